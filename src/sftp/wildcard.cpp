#include "sftp/wildcard.h"

#include <cstring>
#include <utility>

namespace {

// One class "[...]" at *p (just past the "["), tried against c. Leaves *p
// past the closing "]".
int wc_match_class(const char** p, unsigned char c) {
    const char* f = *p;
    bool invert = false, matched = false;
    if (*f == '^') {
        invert = true;
        f++;
    }
    while (*f != ']') {
        if (*f == '\\') f++;
        if (!*f) return WC_UNCLOSEDCLASS;
        unsigned char lower = static_cast<unsigned char>(*f++);
        if (*f == '-') {
            f++;
            if (*f == ']') return WC_INVALIDRANGE;
            if (*f == '\\') f++;
            if (!*f) return WC_UNCLOSEDCLASS;
            unsigned char upper = static_cast<unsigned char>(*f++);
            if (upper < lower) std::swap(lower, upper);
            if (c >= lower && c <= upper) matched = true;
        } else if (c == lower) {
            matched = true;
        }
    }
    *p = f + 1;
    return matched != invert ? 1 : 0;
}

// Matches the fragment at *fragment (up to the next unescaped "*" or the end)
// against the start of *target; each element takes exactly one character. On
// a match both cursors move past it.
int wc_match_fragment(const char** fragment, const char** target) {
    const char* f = *fragment;
    const char* t = *target;
    while (*f && *f != '*' && *t) {
        if (*f == '\\') {
            if (!f[1]) return WC_TRAILINGBACKSLASH;
            if (f[1] != *t) return 0;
            f += 2;
        } else if (*f == '?') {
            f++;
        } else if (*f == '[') {
            f++;
            int r = wc_match_class(&f, static_cast<unsigned char>(*t));
            if (r <= 0) return r;
        } else {
            if (*f != *t) return 0;
            f++;
        }
        t++;
    }
    if (*f && *f != '*') return 0;  // the name ran out inside the fragment
    *fragment = f;
    *target = t;
    return 1;
}

}  // namespace

int wc_match(const char* wildcard, const char* target) {
    if (*wildcard != '*') {
        int ret = wc_match_fragment(&wildcard, &target);
        if (ret <= 0) return ret;
    }
    while (*wildcard) {
        while (*wildcard == '*') wildcard++;
        if (!*wildcard) return 1;  // a trailing star takes the rest
        int ret = 0;
        for (; *target; target++) {
            const char* w = wildcard;
            const char* t = target;
            ret = wc_match_fragment(&w, &t);
            if (ret < 0) return ret;
            if (ret == 0) continue;
            if (!*w && *t) {
                // The last fragment must end the name: try it on the tail.
                size_t used = size_t(t - target);
                const char* tail = t + std::strlen(t) - used;
                w = wildcard;
                return wc_match_fragment(&w, &tail);
            }
            wildcard = w;
            target = t;
            break;
        }
        if (ret == 0) return 0;
    }
    return *target ? 0 : 1;
}
