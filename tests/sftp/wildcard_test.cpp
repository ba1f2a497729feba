#include <gtest/gtest.h>

#include "sftp/wildcard.h"

namespace {

struct wc_case {
    const char* pattern;
    const char* name;
    int result;
};

const wc_case wc_cases[] = {
    // Stars, and the last fragment anchored at the end of the name.
    {"*.txt", "a.txt", 1},
    {"*.txt", ".txt", 1},
    {"*.txt", "a.txt2", 0},
    {"*.txt", "a.txt.txt", 1},
    {"*.txt", "txt", 0},
    {"a*b*c", "abc", 1},
    {"a*b*c", "aXbYc", 1},
    {"a*b*c", "aXbYcZ", 0},
    {"a*b*c", "aXbYcc", 1},
    {"a*b", "ab", 1},
    {"a*", "a", 1},
    {"a**", "abc", 1},
    {"*", "", 1},
    {"*", "anything", 1},
    {"", "", 1},
    {"", "a", 0},
    {"abc", "abc", 1},
    {"abc", "ab", 0},
    {"abc", "abcd", 0},
    {"abc", "ABC", 0},
    {"*a?c", "xxabc", 1},
    {"*ab", "abab", 1},
    {"OpenSSH_2.[5-9]*", "OpenSSH_2.5p1", 1},
    {"OpenSSH_2.[5-9]*", "OpenSSH_2.4", 0},
    // ? takes exactly one character.
    {"?", "a", 1},
    {"?", "", 0},
    {"a?c", "abc", 1},
    {"a?c", "ac", 0},
    // Classes: ranges either way round, inversion, escapes, empty classes.
    {"[a-c]x", "bx", 1},
    {"[^a-c]x", "bx", 0},
    {"[^a-c]x", "dx", 1},
    {"[c-a]x", "bx", 1},
    {"[abc]", "c", 1},
    {"[abc]", "d", 0},
    {"[\\]]", "]", 1},
    {"[a-\\]]", "_", 1},   // "]" to "a", the escaped end first
    {"[]a", "a", 0},
    {"[^]a", "ba", 1},
    {"[-a]", "-", 1},
    // Backslash makes the next character literal.
    {"\\*", "*", 1},
    {"\\*", "a", 0},
    {"\\?", "?", 1},
    {"\\?", "x", 0},
    {"a\\*b", "a*b", 1},
    // Malformed patterns, once matching reaches the bad part.
    {"a\\", "ab", -1},
    {"*\\", "abc", -1},
    {"[ab", "a", -2},
    {"[^", "a", -2},
    {"[a-", "a", -2},
    {"[a-]", "a", -3},
    {"*[a-]", "xa", -3},
    {"x\\", "ab", 0},  // mismatch before the bad part
    {"a[b", "x", 0},
};

TEST(WcMatch, Table) {
    for (const wc_case& c : wc_cases)
        EXPECT_EQ(wc_match(c.pattern, c.name), c.result)
            << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
}

}  // namespace
