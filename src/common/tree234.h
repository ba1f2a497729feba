// tree234: a sorted balanced 2-3-4 tree whose nodes count the elements below
// each child, so elements are reachable both by key and by position.
//
// A tree made with a comparison function is sorted and holds no two equal
// elements (add234 hands back the one already there). A tree made without one
// keeps insertion order and is used through the positional calls only.
// Elements are opaque pointers the tree never owns or frees.
#pragma once

struct tree234;

// Returns <0, 0 or >0 as a sorts before, equal to or after b.
using cmpfn234 = int (*)(void* a, void* b);

enum rel234 { REL234_EQ, REL234_LT, REL234_LE, REL234_GT, REL234_GE };

// nullptr only when memory runs out.
tree234* newtree234(cmpfn234 cmp);
// Frees the nodes, not the elements. nullptr is ignored.
void freetree234(tree234* t);
int count234(tree234* t);

// Sorted trees: inserts e and returns it, or returns the equal element already
// present (e is then not inserted). nullptr when memory runs out.
void* add234(tree234* t, void* e);
// Unsorted trees: inserts e so that it ends up at position index (0..count);
// returns e, or nullptr for a sorted tree, a bad index or no memory.
void* addpos234(tree234* t, void* e, int index);

// Element at position index, nullptr when out of range.
void* index234(tree234* t, int index);

// Look-up in a sorted tree. cmp, when not null, compares a key (its first
// argument) with an element; otherwise the tree's own comparison is used.
// findrelpos234 finds the element equal to, or the nearest before/after, e:
// with REL234_LT and e null it returns the last element, with REL234_GT and
// e null the first. *index receives the element's position when found.
void* find234(tree234* t, void* e, cmpfn234 cmp);
void* findrel234(tree234* t, void* e, cmpfn234 cmp, rel234 relation);
void* findpos234(tree234* t, void* e, cmpfn234 cmp, int* index);
void* findrelpos234(tree234* t, void* e, cmpfn234 cmp, rel234 relation, int* index);

// Removal: by element (sorted trees; the element found equal is removed and
// returned) or by position (any tree). nullptr when nothing was removed.
void* del234(tree234* t, void* e);
void* delpos234(tree234* t, int index);
