// Wildcard matching of file names (directory listings, server version texts).
//
// "*" matches any run of characters, "?" any one character, "[...]" a class
// ("^" first inverts; single characters and ranges "a-z" in either order;
// "\" escapes either end), "\" makes the next character literal; everything
// else matches itself, case-sensitively.
#pragma once

// 1 match, 0 no match; a malformed pattern gives a negative code once
// matching reaches the malformed part.
enum : int {
    WC_TRAILINGBACKSLASH = -1,  // "\" at the end of the pattern
    WC_UNCLOSEDCLASS = -2,      // "[" without its "]"
    WC_INVALIDRANGE = -3,       // "-" right before "]": a range without its upper end
};

int wc_match(const char* pattern, const char* name);
