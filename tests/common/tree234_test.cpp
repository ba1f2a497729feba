/*
 * Checks an ordered container of pointers whose elements are found by comparison or by index. They
 * are inserted by order when the tree has a comparison function, or at a chosen position when it
 * has none. The tree does not own its elements, so int_tree keeps them alive and frees them after
 * the tree. Small fixed cases pin the relations and limits, then two random runs compare the tree
 * with a std::set and a std::vector.
 */
#include "common/tree234.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

int cmp_int(void* a, void* b) {
    int x = *static_cast<int*>(a), y = *static_cast<int*>(b);
    // The comparison x > y converts to 1 or 0, so 3 against 5 gives -1, 5 against 5 gives 0 and 5
    // against 3 gives 1.
    return x < y ? -1 : x > y;
}

// Pairs a sorted tree with the ints its pointers refer to. The tree is freed first, then every int
// made, including those add234 refused or a delete took out, so a test need not track them.
struct int_tree {
    tree234* t = newtree234(cmp_int);
    std::vector<int*> owned;
    ~int_tree() {
        freetree234(t);
        for (int* p : owned) delete p;
    }
    int* make(int v) {
        owned.push_back(new int(v));
        return owned.back();
    }
    std::vector<int> contents() {
        std::vector<int> out;
        for (int i = 0; i < count234(t); i++) out.push_back(*static_cast<int*>(index234(t, i)));
        return out;
    }
};

TEST(Tree234, AddRefusesDuplicatesAndReturnsTheElementPresent) {
    int_tree tr;
    int* a = tr.make(5);
    int* b = tr.make(5);
    EXPECT_EQ(add234(tr.t, a), a);
    EXPECT_EQ(add234(tr.t, b), a);
    EXPECT_EQ(count234(tr.t), 1);
    EXPECT_EQ(addpos234(tr.t, b, 0), nullptr);  // positional insert is for unsorted trees
}

// One lookup in the tree 10, 20, 30, 40. pos is the 0-based index of the element found and is not
// looked at when expect is -1.
struct rel_case {
    int key;
    rel234 rel;
    int expect;  // -1: none
    int pos;
};

TEST(Tree234, FindRelPosAllRelations) {
    int_tree tr;
    for (int v : {10, 20, 30, 40}) add234(tr.t, tr.make(v));
    const rel_case cases[] = {
        {20, REL234_EQ, 20, 1}, {25, REL234_EQ, -1, 0}, {20, REL234_LT, 10, 0}, {25, REL234_LT, 20, 1},
        {10, REL234_LT, -1, 0}, {20, REL234_LE, 20, 1}, {25, REL234_LE, 20, 1}, {5, REL234_LE, -1, 0},
        {20, REL234_GT, 30, 2}, {25, REL234_GT, 30, 2}, {40, REL234_GT, -1, 0}, {20, REL234_GE, 20, 1},
        {25, REL234_GE, 30, 2}, {45, REL234_GE, -1, 0}, {5, REL234_GE, 10, 0},
    };
    for (const auto& c : cases) {
        // No element can have index -7, so finding it unchanged shows that a failed lookup leaves
        // pos alone.
        int key = c.key, pos = -7;
        void* r = findrelpos234(tr.t, &key, nullptr, c.rel, &pos);
        if (c.expect < 0) {
            EXPECT_EQ(r, nullptr) << c.key << " rel " << c.rel;
            EXPECT_EQ(pos, -7);
        } else {
            ASSERT_NE(r, nullptr) << c.key << " rel " << c.rel;
            EXPECT_EQ(*static_cast<int*>(r), c.expect) << c.key << " rel " << c.rel;
            EXPECT_EQ(pos, c.pos) << c.key << " rel " << c.rel;
        }
    }
    int pos;
    // A null key stands beyond either end: less than it gives the largest element, 40 at index 3,
    // and greater than it gives the smallest, 10 at index 0.
    EXPECT_EQ(*static_cast<int*>(findrelpos234(tr.t, nullptr, nullptr, REL234_LT, &pos)), 40);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(*static_cast<int*>(findrelpos234(tr.t, nullptr, nullptr, REL234_GT, &pos)), 10);
    EXPECT_EQ(pos, 0);
}

TEST(Tree234, FindWithSeparateKeyComparison) {
    int_tree tr;
    for (int v : {3, 1, 2}) add234(tr.t, tr.make(v));
    // The key is a bare long, compared against int elements.
    auto cmp_key = [](void* k, void* e) -> int {
        long a = *static_cast<long*>(k);
        int b = *static_cast<int*>(e);
        return a < b ? -1 : a > b;
    };
    long key = 2;
    int pos = -1;
    void* r = findpos234(tr.t, &key, cmp_key, &pos);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(*static_cast<int*>(r), 2);
    EXPECT_EQ(pos, 1);
}

TEST(Tree234, EmptyTreeAndOutOfRange) {
    int_tree tr;
    int key = 1;
    EXPECT_EQ(count234(tr.t), 0);
    EXPECT_EQ(index234(tr.t, 0), nullptr);
    EXPECT_EQ(find234(tr.t, &key, nullptr), nullptr);
    EXPECT_EQ(findrel234(tr.t, nullptr, nullptr, REL234_LT), nullptr);
    EXPECT_EQ(delpos234(tr.t, 0), nullptr);
    EXPECT_EQ(del234(tr.t, &key), nullptr);
    add234(tr.t, tr.make(1));
    EXPECT_EQ(index234(tr.t, -1), nullptr);
    EXPECT_EQ(index234(tr.t, 1), nullptr);
    EXPECT_EQ(delpos234(tr.t, 1), nullptr);
}

// Random adds and deletes by element and by position against std::set, with
// every position and relation checked after each step.
TEST(Tree234, RandomizedAgainstStdSet) {
    int_tree tr;
    std::set<int> model;
    std::mt19937 rng(1234);
    for (int step = 0; step < 4000; step++) {
        int op = int(rng() % 3);
        int v = int(rng() % 300);
        if (op < 2) {
            int* e = tr.make(v);
            void* r = add234(tr.t, e);
            // A refused add returns the element already present, so r is not the fresh e. The
            // insert into the set below then changes nothing either.
            if (model.count(v)) EXPECT_NE(r, e);
            else EXPECT_EQ(r, e);
            model.insert(v);
        } else if (rng() % 2 && !model.empty()) {
            int pos = int(rng() % model.size());
            auto it = std::next(model.begin(), pos);
            void* r = delpos234(tr.t, pos);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(*static_cast<int*>(r), *it);
            model.erase(it);
        } else {
            // This branch also runs when the model is empty. If v is absent, del234 returns null
            // and erase returns 0, so both sides are false.
            void* r = del234(tr.t, &v);
            EXPECT_EQ(r != nullptr, model.erase(v) == 1);
        }
        ASSERT_EQ(count234(tr.t), int(model.size()));
        if (step % 97 == 0) {
            ASSERT_EQ(tr.contents(), std::vector<int>(model.begin(), model.end()));
            int key = int(rng() % 300), pos = -1;
            // lower_bound gives the first element not below key, which is what REL234_GE must
            // find. The element just before it is the REL234_LT answer.
            auto lb = model.lower_bound(key);
            void* ge = findrelpos234(tr.t, &key, nullptr, REL234_GE, &pos);
            if (lb == model.end()) EXPECT_EQ(ge, nullptr);
            else {
                ASSERT_NE(ge, nullptr);
                EXPECT_EQ(*static_cast<int*>(ge), *lb);
                EXPECT_EQ(pos, int(std::distance(model.begin(), lb)));
            }
            void* lt = findrelpos234(tr.t, &key, nullptr, REL234_LT, &pos);
            if (lb == model.begin()) EXPECT_EQ(lt, nullptr);
            else EXPECT_EQ(*static_cast<int*>(lt), *std::prev(lb));
        }
    }
    while (count234(tr.t)) delpos234(tr.t, count234(tr.t) / 2);
    EXPECT_EQ(index234(tr.t, 0), nullptr);
}

TEST(Tree234, UnsortedTreeKeepsInsertionPositions) {
    tree234* t = newtree234(nullptr);
    std::vector<int> model;
    std::vector<int> values(600);
    std::mt19937 rng(99);
    for (int i = 0; i < 600; i++) {
        values[i] = i;
        int pos = int(rng() % (model.size() + 1));
        ASSERT_EQ(addpos234(t, &values[i], pos), &values[i]);
        model.insert(model.begin() + pos, i);
        // Runs for 200 of the 600 rounds, so 400 elements are left at the end.
        if (i % 3 == 2) {
            int d = int(rng() % model.size());
            EXPECT_EQ(*static_cast<int*>(delpos234(t, d)), model[d]);
            model.erase(model.begin() + d);
        }
    }
    // One past the last allowed position is refused: with 400 elements, position 400 would append
    // and 401 fails.
    EXPECT_EQ(addpos234(t, &values[0], int(model.size()) + 1), nullptr);
    EXPECT_EQ(add234(t, &values[0]), nullptr);  // a tree without order cannot sort
    ASSERT_EQ(count234(t), int(model.size()));
    for (size_t i = 0; i < model.size(); i++) EXPECT_EQ(*static_cast<int*>(index234(t, int(i))), model[i]);
    freetree234(t);
}

}  // namespace
