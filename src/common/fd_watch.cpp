/*
 * Keeps one heap entry per descriptor in a tree sorted by descriptor number. The tree stores only
 * pointers, so this code allocates and deletes the entries itself, and lookups pass a stack entry
 * in which only fd matters.
 */
#include "common/fd_watch.h"

#include <new>

#include "common/tree234.h"

namespace {

struct watched_fd {
    int fd;
    int mask;
    fd_watch_fn fn;
    void* owner;
};

int compare_fd(void* a, void* b) {
    int x = static_cast<watched_fd*>(a)->fd, y = static_cast<watched_fd*>(b)->fd;
    // Yields -1, 0 or 1 by comparing, since a subtraction could overflow.
    return x < y ? -1 : x > y;
}

}  // namespace

struct fd_watch_registry {
    tree234* fds;
};

fd_watch_registry* fd_watch_new() {
    fd_watch_registry* reg = new (std::nothrow) fd_watch_registry;
    if (!reg) return nullptr;
    reg->fds = newtree234(compare_fd);
    if (!reg->fds) {
        delete reg;
        return nullptr;
    }
    return reg;
}

void fd_watch_free(fd_watch_registry* reg) {
    if (!reg) return;
    while (void* e = delpos234(reg->fds, 0)) delete static_cast<watched_fd*>(e);
    // This frees the tree's own nodes only, so the entries had to be deleted first.
    freetree234(reg->fds);
    delete reg;
}

static watched_fd* find_fd(fd_watch_registry* reg, int fd) {
    watched_fd key{fd, 0, nullptr, nullptr};
    return static_cast<watched_fd*>(find234(reg->fds, &key, nullptr));
}

void fd_watch_set(fd_watch_registry* reg, int fd, int mask, fd_watch_fn fn, void* owner) {
    if (!reg || fd < 0) return;
    watched_fd* w = find_fd(reg, fd);
    if (!w) {
        w = new (std::nothrow) watched_fd{fd, mask, fn, owner};
        if (!w) return;
        // Any other result means w did not get into the tree, so it is still ours to delete.
        if (add234(reg->fds, w) != w) {
            delete w;
            return;
        }
    }
    w->mask = mask;
    w->fn = fn;
    w->owner = owner;
}

void fd_watch_remove(fd_watch_registry* reg, int fd) {
    if (!reg) return;
    if (watched_fd* w = find_fd(reg, fd)) {
        // Has to precede the delete, because del234 finds the entry by reading its fd.
        del234(reg->fds, w);
        delete w;
    }
}

int fd_watch_first(fd_watch_registry* reg, int* mask, int* iter) {
    *iter = 0;
    return fd_watch_next(reg, mask, iter);
}

int fd_watch_next(fd_watch_registry* reg, int* mask, int* iter) {
    if (!reg) return -1;
    // iter is a position, not a descriptor, so the set should not change during a walk: with 3, 5
    // and 7 registered, removing 3 after it was returned makes the next call give 7.
    watched_fd* w = static_cast<watched_fd*>(index234(reg->fds, *iter));
    if (!w) return -1;
    ++*iter;
    if (mask) *mask = w->mask;
    return w->fd;
}

void fd_watch_dispatch(fd_watch_registry* reg, int fd, int event) {
    if (!reg) return;
    watched_fd* w = find_fd(reg, fd);
    // w is not touched once the callback has started, so the callback may remove its own
    // descriptor.
    if (w && w->fn) w->fn(w->owner, fd, event);
}
