/*
 * Registers callbacks for descriptors, then checks that enumeration runs in ascending descriptor
 * order and that dispatch calls back for a registered descriptor but not for an unknown or removed
 * one. A seen object is passed as the owner pointer and collects the calls.
 */
#include "common/fd_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct seen {
    std::vector<std::pair<int, int>> events;
};

void record(void* owner, int fd, int event) { static_cast<seen*>(owner)->events.push_back({fd, event}); }

TEST(FdWatch, EnumeratesInDescriptorOrderWithMasks) {
    fd_watch_registry* reg = fd_watch_new();
    seen s;
    fd_watch_set(reg, 9, FD_WATCH_READ, record, &s);
    fd_watch_set(reg, 3, FD_WATCH_READ | FD_WATCH_WRITE, record, &s);
    // An empty mask does not unregister: descriptor 5 is still enumerated below, with mask 0.
    fd_watch_set(reg, 5, 0, record, &s);
    fd_watch_set(reg, 3, FD_WATCH_EXCEPT, record, &s);  // update, not a second entry
    std::vector<std::pair<int, int>> got;
    int mask, iter;
    // Descriptors are not negative, so a negative return ends the walk.
    for (int fd = fd_watch_first(reg, &mask, &iter); fd >= 0; fd = fd_watch_next(reg, &mask, &iter))
        got.push_back({fd, mask});
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{3, FD_WATCH_EXCEPT}, {5, 0}, {9, FD_WATCH_READ}}));

    fd_watch_dispatch(reg, 9, FD_WATCH_READ);
    fd_watch_dispatch(reg, 4, FD_WATCH_READ);  // unknown: ignored
    fd_watch_remove(reg, 9);
    fd_watch_dispatch(reg, 9, FD_WATCH_READ);
    EXPECT_EQ(s.events, (std::vector<std::pair<int, int>>{{9, FD_WATCH_READ}}));
    EXPECT_EQ(fd_watch_first(reg, &mask, &iter), 3);
    fd_watch_remove(reg, 3);
    fd_watch_remove(reg, 5);
    EXPECT_EQ(fd_watch_first(reg, &mask, &iter), -1);
    fd_watch_free(reg);
}

}  // namespace
