// Counted 2-3-4 tree (a B-tree of minimum degree 2). Insertion splits full
// nodes on the way down and deletion tops up thin nodes on the way down, so
// neither ever has to walk back up. Every operation works on positions;
// the sorted calls first turn an element into a position.
#include "common/tree234.h"

#include <new>

namespace {

struct node234 {
    int nkeys = 0;
    void* keys[3] = {};
    node234* kids[4] = {};
    int counts[4] = {};  // elements in each child's subtree
    bool leaf() const { return kids[0] == nullptr; }
};

int subtree_size(const node234* n) {
    if (!n) return 0;
    int s = n->nkeys;
    for (int i = 0; i <= n->nkeys; i++) s += n->counts[i];
    return s;
}

void free_nodes(node234* n) {
    if (!n) return;
    for (int i = 0; i <= n->nkeys; i++) free_nodes(n->kids[i]);
    delete n;
}

// Splits the full child j of x; its middle key moves up into x at slot j.
bool split_child(node234* x, int j) {
    node234* y = x->kids[j];
    node234* z = new (std::nothrow) node234;
    if (!z) return false;
    z->nkeys = 1;
    z->keys[0] = y->keys[2];
    z->kids[0] = y->kids[2];
    z->kids[1] = y->kids[3];
    z->counts[0] = y->counts[2];
    z->counts[1] = y->counts[3];
    void* mid = y->keys[1];
    y->nkeys = 1;
    y->keys[1] = y->keys[2] = nullptr;
    y->kids[2] = y->kids[3] = nullptr;
    y->counts[2] = y->counts[3] = 0;
    for (int i = x->nkeys; i > j; i--) {
        x->keys[i] = x->keys[i - 1];
        x->kids[i + 1] = x->kids[i];
        x->counts[i + 1] = x->counts[i];
    }
    x->keys[j] = mid;
    x->kids[j + 1] = z;
    x->counts[j] = subtree_size(y);
    x->counts[j + 1] = subtree_size(z);
    x->nkeys++;
    return true;
}

// Removes key j and child j+1 of x (after a merge), shifting the rest left.
void drop_slot(node234* x, int j) {
    for (int i = j; i < x->nkeys - 1; i++) {
        x->keys[i] = x->keys[i + 1];
        x->kids[i + 1] = x->kids[i + 2];
        x->counts[i + 1] = x->counts[i + 2];
    }
    x->nkeys--;
    x->keys[x->nkeys] = nullptr;
    x->kids[x->nkeys + 1] = nullptr;
    x->counts[x->nkeys + 1] = 0;
}

// Merges child j, key j and child j+1 of x into child j.
void merge_children(node234* x, int j) {
    node234* a = x->kids[j];
    node234* b = x->kids[j + 1];
    a->keys[a->nkeys] = x->keys[j];
    for (int i = 0; i < b->nkeys; i++) a->keys[a->nkeys + 1 + i] = b->keys[i];
    for (int i = 0; i <= b->nkeys; i++) {
        a->kids[a->nkeys + 1 + i] = b->kids[i];
        a->counts[a->nkeys + 1 + i] = b->counts[i];
    }
    a->nkeys += 1 + b->nkeys;
    x->counts[j] += 1 + x->counts[j + 1];
    drop_slot(x, j);
    delete b;
}

// Gives child j of x (which has one key) a second key from a sibling, or
// merges it with one. Returns the child index that now holds the old child's
// elements, and adjusts *pos (a position inside child j) to match.
int top_up(node234* x, int j, int* pos) {
    node234* c = x->kids[j];
    if (j > 0 && x->kids[j - 1]->nkeys > 1) {  // rotate right
        node234* l = x->kids[j - 1];
        for (int i = c->nkeys; i > 0; i--) c->keys[i] = c->keys[i - 1];
        for (int i = c->nkeys + 1; i > 0; i--) {
            c->kids[i] = c->kids[i - 1];
            c->counts[i] = c->counts[i - 1];
        }
        c->keys[0] = x->keys[j - 1];
        c->kids[0] = l->kids[l->nkeys];
        c->counts[0] = l->counts[l->nkeys];
        c->nkeys++;
        x->keys[j - 1] = l->keys[l->nkeys - 1];
        int moved = 1 + l->counts[l->nkeys];
        l->keys[l->nkeys - 1] = nullptr;
        l->kids[l->nkeys] = nullptr;
        l->counts[l->nkeys] = 0;
        l->nkeys--;
        x->counts[j - 1] -= moved;
        x->counts[j] += moved;
        *pos += moved;
        return j;
    }
    if (j < x->nkeys && x->kids[j + 1]->nkeys > 1) {  // rotate left
        node234* r = x->kids[j + 1];
        c->keys[c->nkeys] = x->keys[j];
        c->kids[c->nkeys + 1] = r->kids[0];
        c->counts[c->nkeys + 1] = r->counts[0];
        c->nkeys++;
        x->keys[j] = r->keys[0];
        int moved = 1 + r->counts[0];
        for (int i = 0; i < r->nkeys - 1; i++) r->keys[i] = r->keys[i + 1];
        for (int i = 0; i < r->nkeys; i++) {
            r->kids[i] = r->kids[i + 1];
            r->counts[i] = r->counts[i + 1];
        }
        r->nkeys--;
        r->keys[r->nkeys] = nullptr;
        r->kids[r->nkeys + 1] = nullptr;
        r->counts[r->nkeys + 1] = 0;
        x->counts[j] += moved;
        x->counts[j + 1] -= moved;
        return j;
    }
    if (j < x->nkeys) {
        merge_children(x, j);
        return j;
    }
    *pos += x->counts[j - 1] + 1;
    merge_children(x, j - 1);
    return j - 1;
}

// Removes and returns the element at pos of the subtree x; every node on the
// way down except x itself has at least two keys when entered.
void* delete_at(node234* x, int pos) {
    for (;;) {
        if (x->leaf()) {
            void* e = x->keys[pos];
            for (int i = pos; i < x->nkeys - 1; i++) x->keys[i] = x->keys[i + 1];
            x->nkeys--;
            x->keys[x->nkeys] = nullptr;
            return e;
        }
        int j = 0;
        while (j < x->nkeys && pos > x->counts[j]) {
            pos -= x->counts[j] + 1;
            j++;
        }
        if (j < x->nkeys && pos == x->counts[j]) {  // the element is key j of x
            void* e = x->keys[j];
            if (x->kids[j]->nkeys > 1) {
                x->keys[j] = delete_at(x->kids[j], x->counts[j] - 1);
                x->counts[j]--;
                return e;
            }
            if (x->kids[j + 1]->nkeys > 1) {
                x->keys[j] = delete_at(x->kids[j + 1], 0);
                x->counts[j + 1]--;
                return e;
            }
            int at = x->counts[j];
            merge_children(x, j);
            x->counts[j]--;
            x = x->kids[j];
            pos = at;
            continue;
        }
        if (x->kids[j]->nkeys == 1) j = top_up(x, j, &pos);
        x->counts[j]--;
        x = x->kids[j];
    }
}

}  // namespace

struct tree234 {
    node234* root = nullptr;
    cmpfn234 cmp = nullptr;
};

tree234* newtree234(cmpfn234 cmp) {
    tree234* t = new (std::nothrow) tree234;
    if (t) t->cmp = cmp;
    return t;
}

void freetree234(tree234* t) {
    if (!t) return;
    free_nodes(t->root);
    delete t;
}

int count234(tree234* t) { return t ? subtree_size(t->root) : 0; }

static void* insert_at(tree234* t, void* e, int index) {
    if (!t->root) {
        t->root = new (std::nothrow) node234;
        if (!t->root) return nullptr;
    }
    if (t->root->nkeys == 3) {
        node234* r = new (std::nothrow) node234;
        if (!r) return nullptr;
        r->kids[0] = t->root;
        r->counts[0] = subtree_size(t->root);
        if (!split_child(r, 0)) {
            delete r;
            return nullptr;
        }
        t->root = r;
    }
    node234* x = t->root;
    int* raised[64];  // counts raised on the way down, undone if a split fails
    int nraised = 0;
    for (;;) {
        if (x->leaf()) {
            for (int i = x->nkeys; i > index; i--) x->keys[i] = x->keys[i - 1];
            x->keys[index] = e;
            x->nkeys++;
            return e;
        }
        int j = 0, pos = index;
        while (j < x->nkeys && pos > x->counts[j]) {
            pos -= x->counts[j] + 1;
            j++;
        }
        if (x->kids[j]->nkeys == 3) {
            if (!split_child(x, j)) {
                while (nraised) (*raised[--nraised])--;
                return nullptr;
            }
            continue;  // re-choose among the two halves
        }
        x->counts[j]++;
        if (nraised < 64) raised[nraised++] = &x->counts[j];
        x = x->kids[j];
        index = pos;
    }
}

// Finds e's position: *found set when an equal element exists; *lower is the
// number of elements that sort before e.
static void* locate(tree234* t, void* e, cmpfn234 cmp, int* lower, bool* found) {
    *found = false;
    int base = 0;
    node234* x = t->root;
    while (x) {
        int j = 0;
        for (; j < x->nkeys; j++) {
            int c = cmp(e, x->keys[j]);
            if (c < 0) break;
            if (c == 0) {
                *lower = base + x->counts[j];
                *found = true;
                return x->keys[j];
            }
            base += x->counts[j] + 1;
        }
        x = x->kids[j];
    }
    *lower = base;
    return nullptr;
}

void* add234(tree234* t, void* e) {
    if (!t || !t->cmp) return nullptr;
    int lower;
    bool found;
    void* old = locate(t, e, t->cmp, &lower, &found);
    if (found) return old;
    return insert_at(t, e, lower);
}

void* addpos234(tree234* t, void* e, int index) {
    if (!t || t->cmp || index < 0 || index > count234(t)) return nullptr;
    return insert_at(t, e, index);
}

void* index234(tree234* t, int index) {
    if (!t || index < 0 || index >= count234(t)) return nullptr;
    node234* x = t->root;
    for (;;) {
        int j = 0;
        while (j < x->nkeys && index > x->counts[j]) {
            index -= x->counts[j] + 1;
            j++;
        }
        if (j < x->nkeys && index == x->counts[j]) return x->keys[j];
        x = x->kids[j];
    }
}

void* findrelpos234(tree234* t, void* e, cmpfn234 cmp, rel234 relation, int* index) {
    if (!t) return nullptr;
    int n = count234(t);
    int pos;
    if (!e) {
        if (relation == REL234_LT) pos = n - 1;
        else if (relation == REL234_GT) pos = 0;
        else return nullptr;
    } else {
        if (!cmp) cmp = t->cmp;
        if (!cmp || n == 0) return nullptr;
        int lower;
        bool found;
        locate(t, e, cmp, &lower, &found);
        switch (relation) {
        case REL234_EQ: pos = found ? lower : -1; break;
        case REL234_LT: pos = lower - 1; break;
        case REL234_LE: pos = found ? lower : lower - 1; break;
        case REL234_GT: pos = found ? lower + 1 : lower; break;
        case REL234_GE: pos = lower; break;
        default: return nullptr;
        }
    }
    void* r = index234(t, pos);
    if (r && index) *index = pos;
    return r;
}

void* find234(tree234* t, void* e, cmpfn234 cmp) { return findrelpos234(t, e, cmp, REL234_EQ, nullptr); }
void* findrel234(tree234* t, void* e, cmpfn234 cmp, rel234 relation) {
    return findrelpos234(t, e, cmp, relation, nullptr);
}
void* findpos234(tree234* t, void* e, cmpfn234 cmp, int* index) {
    return findrelpos234(t, e, cmp, REL234_EQ, index);
}

void* delpos234(tree234* t, int index) {
    if (!t || index < 0 || index >= count234(t)) return nullptr;
    void* e = delete_at(t->root, index);
    node234* r = t->root;
    if (r->nkeys == 0) {
        t->root = r->kids[0];  // null once the last element is gone
        delete r;
    }
    return e;
}

void* del234(tree234* t, void* e) {
    int index;
    if (!findrelpos234(t, e, nullptr, REL234_EQ, &index)) return nullptr;
    return delpos234(t, index);
}
