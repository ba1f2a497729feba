// Host name patterns as OpenSSH's files write them: "*" for any run of
// characters, "?" for one, a leading "!" negates. Names and patterns are
// compared without regard to ASCII case, as host names are.
#pragma once
#include <string_view>

// fold_case false compares exactly (file names).
bool ssh_wildcard_match(std::string_view pattern, std::string_view text, bool fold_case = true);

// A list of patterns (known_hosts: comma-separated; ssh config: the words
// of a Host line, already split, passed one at a time to the matcher).
// 1 when an entry matches and no negated entry does, -1 when a negated entry
// matches (which overrides every other entry), 0 otherwise.
enum { pattern_negated = -1, pattern_none = 0, pattern_matched = 1 };
int ssh_pattern_list_match(std::string_view list, char separator, std::string_view text);
