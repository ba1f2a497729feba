/*
 * Matches host names against wildcard patterns, singly or as a list in which negated entries win.
 */
#include "ssh/host_pattern.h"

namespace {

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; }

}  // namespace

bool ssh_wildcard_match(std::string_view p, std::string_view t, bool fold_case) {
    auto same = [fold_case](char a, char b) { return fold_case ? lower(a) == lower(b) : a == b; };
    // Greedy with one back-track point: linear in practice, never exponential.
    size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        // A "*" in the pattern is kept out of the literal comparison, so it stays a wildcard even
        // where the text holds a "*".
        if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && same(p[pi], t[ti])))) {
            pi++;
            ti++;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one more character: "a*bc" on "abbc" fails at the second b,
            // retries from there and matches.
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') pi++;
    return pi == p.size();
}

int ssh_pattern_list_match(std::string_view list, char separator, std::string_view text) {
    int result = pattern_none;
    while (!list.empty()) {
        size_t end = list.find(separator);
        std::string_view entry = list.substr(0, end);
        list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
        if (entry.empty()) continue;
        bool negated = entry[0] == '!';
        if (negated) entry.remove_prefix(1);
        if (!ssh_wildcard_match(entry, text)) continue;
        if (negated) return pattern_negated;
        // The scan goes on, since a later negated entry still overrides this match: "*.org,!a.org"
        // gives -1 for "a.org".
        result = pattern_matched;
    }
    return result;
}
