/*
 * Turns OpenSSH client configuration text into the values that apply to one host. The text is cut
 * into lines and words, and a single parser object takes each keyword in turn, remembering whether
 * the current block applies. A single-valued keyword is stored only while its field is still
 * unset, so the first usable value wins, also across included files. Identity and known-hosts
 * paths are kept raw until the last line is read, because their tokens depend on the final host
 * name, user and port; Include paths are expanded at once. Problems become notes in the result,
 * and parsing goes on.
 */
#include "ssh/ssh_config.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ssh/host_pattern.h"

namespace {

// A config file is a few kilobytes; more than this is not read.
constexpr size_t config_max_bytes = 1 << 20;

// Folds ASCII letters only, so keywords compare the same under every locale.
std::string lower(std::string s) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return s;
}

bool read_text(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // One byte more than the limit is asked for: a file of 1048576 bytes is accepted, while a
    // larger one fills all 1048577 and is refused. A shorter file ends the read early and puts the
    // stream in its fail state, so the length comes from gcount and that state is not taken as an
    // error.
    out.assign(config_max_bytes + 1, '\0');
    in.read(out.data(), std::streamsize(out.size()));
    out.resize(size_t(in.gcount()));
    return out.size() <= config_max_bytes;
}

// Keyword and arguments: white space separates, one "=" may follow the
// keyword, double quotes hold white space. False for an unclosed quote.
bool split_line(std::string_view line, std::vector<std::string>& words) {
    words.clear();
    auto is_space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; };
    size_t i = 0;
    while (i < line.size() && is_space(line[i])) i++;
    // A blank or comment line succeeds with no words, which the caller skips.
    if (i == line.size() || line[i] == '#') return true;
    size_t start = i;
    while (i < line.size() && !is_space(line[i]) && line[i] != '=') i++;
    words.emplace_back(line.substr(start, i - start));
    while (i < line.size() && is_space(line[i])) i++;
    // "Port 22", "Port=22" and "Port = 22" all give the words "Port" and "22". Only this one "="
    // is dropped; later ones belong to the arguments.
    if (i < line.size() && line[i] == '=') i++;
    for (;;) {
        while (i < line.size() && is_space(line[i])) i++;
        if (i == line.size()) return true;
        std::string word;
        // A quote counts only at the start of a word, and its closing quote ends the word: "a b"c
        // gives the two words a b and c. An empty pair of quotes gives an empty word.
        if (line[i] == '"') {
            size_t close = line.find('"', i + 1);
            // The words found so far stay in the vector, so the caller must drop the line when
            // this returns false.
            if (close == std::string_view::npos) return false;
            word = line.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            while (i < line.size() && !is_space(line[i])) word += line[i++];
        }
        words.push_back(std::move(word));
    }
}

// The files an Include argument names: its last component may hold * or ?.
std::vector<std::string> include_files(const std::string& pattern) {
    std::filesystem::path p(pattern);
    std::string leaf = p.filename().string();
    // A name without wildcards is returned without looking for it, so a missing file gets a note
    // when it is opened. A pattern that matches nothing gives an empty list and no note.
    if (leaf.find_first_of("*?") == std::string::npos) return {pattern};
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable directory from throwing; the loop just
    // ends.
    for (auto it = std::filesystem::directory_iterator(p.parent_path(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ssh_wildcard_match(leaf, it->path().filename().string(), false)) out.push_back(it->path().string());
    }
    // Directory order is unspecified. Sorting fixes which file is read first, and with it which
    // value wins.
    std::sort(out.begin(), out.end());
    return out;
}

// Holds references to the host, the context and the result, so all three must outlive it.
struct parser {
    parser(const std::string& h, const ssh_config_context& c, ssh_config_values& out) : host(h), ctx(c), v(out) {}
    const std::string& host;
    const ssh_config_context& ctx;
    ssh_config_values& v;
    // True until the first Host or Match line, so that lines above the first block apply to every
    // host.
    bool active = true;
    bool have_known_hosts = false;
    bool match_noted = false;
    // Unexpanded arguments: %h, %r and %p may depend on lines that come later. finish() expands
    // them.
    std::vector<std::string> identity_raw, known_hosts_raw;

    void text(const std::string& all, int depth, const std::string& name) {
        std::vector<std::string> words;
        size_t pos = 0, number = 0;
        while (pos <= all.size()) {
            size_t nl = all.find('\n', pos);
            std::string_view line(all.data() + pos, (nl == std::string::npos ? all.size() : nl) - pos);
            // Without a final newline the position moves past the end, which stops the loop: in
            // "a\nb" it goes 0, 2, 4. Text that does end in a newline gives one more empty line,
            // which has no words.
            pos = nl == std::string::npos ? all.size() + 1 : nl + 1;
            number++;
            if (!split_line(line, words)) {
                v.notes.push_back(name + " line " + std::to_string(number) + ": unclosed quote, line ignored");
                continue;
            }
            if (!words.empty()) keyword(lower(words[0]), words, depth);
        }
    }

    void keyword(const std::string& key, const std::vector<std::string>& w, int depth) {
        if (key == "host") {
            // One matching pattern turns the block on, but a negated match turns it off whatever
            // came before. "Host a* !ab" applies to ac and not to ab. A Host line without patterns
            // applies to nothing.
            active = false;
            for (size_t i = 1; i < w.size(); i++) {
                int m = ssh_pattern_list_match(w[i], '\0', host);
                if (m == pattern_negated) {
                    active = false;
                    break;
                }
                if (m == pattern_matched) active = true;
            }
            return;
        }
        if (key == "match") {
            active = w.size() == 2 && lower(w[1]) == "all";
            if (!active && !match_noted) {
                v.notes.push_back("only \"Match all\" blocks are read; the lines of other Match blocks are ignored");
                match_noted = true;
            }
            return;
        }
        // Host and Match are handled above this test because they must be seen inside a block that
        // does not apply; otherwise no later block could become active.
        if (!active || w.size() < 2) return;
        if (key == "include") include(w, depth);
        else if (key == "hostname" && v.hostname.empty()) v.hostname = w[1];
        else if (key == "user" && v.user.empty()) v.user = w[1];
        else if (key == "port" && v.port == 0) port(w[1]);
        else if (key == "identityfile") identity_raw.push_back(w[1]);
        else if (key == "identitiesonly" && v.identities_only == -1) yes_no(w[1], v.identities_only);
        else if (key == "userknownhostsfile" && !have_known_hosts) {
            // The first line supplies the whole list; later lines do not add to it, unlike
            // IdentityFile, which accumulates.
            have_known_hosts = true;
            known_hosts_raw.assign(w.begin() + 1, w.end());
        }
    }

    void port(const std::string& text) {
        int n = 0;
        // At most five digits keep n at 99999 or below, so the sum cannot overflow before the
        // range check. A rejected port leaves the field 0, and a later Port line can still set it.
        bool ok = !text.empty() && text.size() <= 5;
        for (char ch : text) ok = ok && ch >= '0' && ch <= '9' && (n = n * 10 + (ch - '0'), true);
        if (ok && n >= 1 && n <= 65535) v.port = n;
        else v.notes.push_back("Port \"" + text + "\" is not a port number; ignored");
    }

    void yes_no(const std::string& text, int& out) {
        std::string t = lower(text);
        if (t == "yes") out = 1;
        else if (t == "no") out = 0;
        else v.notes.push_back("\"" + text + "\" is neither yes nor no; ignored");
    }

    void include(const std::vector<std::string>& w, int depth) {
        // Stops recursion after one level, so a file that includes itself ends here.
        if (depth > 0) {
            v.notes.push_back("Include inside an included file is not followed");
            return;
        }
        // The file is still being read, so %h is the host as given and %p is 22, whatever HostName
        // and Port lines say.
        ssh_config_tokens t{ctx.home, ctx.local_user, host, ctx.mount_user, host, "22"};
        for (size_t i = 1; i < w.size(); i++) {
            std::string path;
            if (!ssh_config_expand(w[i], t, path)) {
                v.notes.push_back("Include \"" + w[i] + "\" has an unknown token; ignored");
                continue;
            }
            if (path.empty() || path[0] != '/') path = ctx.home + "/.ssh/" + path;
            for (const std::string& file : include_files(path)) {
                std::string body;
                if (read_text(file, body)) text(body, depth + 1, file);
                else v.notes.push_back("Include file \"" + file + "\" cannot be read");
            }
        }
    }

    // Runs once, after the last line. HostName is settled first because %h in the file paths means
    // the resulting name.
    void finish() {
        ssh_config_tokens t{ctx.home, ctx.local_user, host, "", host, std::to_string(v.port ? v.port : 22)};
        if (!v.hostname.empty()) {
            std::string name;
            // HostName knows %h (the name given) and %%.
            ssh_config_tokens h{"", "", host, "", host, ""};
            // For the host "web", "%h.example.org" becomes "web.example.org". A name that fails to
            // expand is cleared below, so the host as given is used.
            if (ssh_config_expand(v.hostname, h, name)) v.hostname = name;
            else {
                v.notes.push_back("HostName \"" + v.hostname + "\" has an unknown token; ignored");
                v.hostname.clear();
            }
        }
        t.remote_host = v.hostname.empty() ? host : v.hostname;
        t.remote_user = !ctx.mount_user.empty() ? ctx.mount_user : !v.user.empty() ? v.user : ctx.local_user;
        auto expand_all = [&](const std::vector<std::string>& raw, std::vector<std::string>& out, const char* what) {
            for (const std::string& r : raw) {
                // Compared before expansion and in any letter case; only this entry is dropped,
                // without a note.
                if (lower(r) == "none") continue;
                std::string path;
                if (ssh_config_expand(r, t, path)) out.push_back(path);
                else v.notes.push_back(std::string(what) + " \"" + r + "\" has an unknown token; ignored");
            }
        };
        expand_all(identity_raw, v.identity_files, "IdentityFile");
        expand_all(known_hosts_raw, v.known_hosts_files, "UserKnownHostsFile");
        // Relative names are taken from the home directory, as ssh does.
        for (auto* list : {&v.identity_files, &v.known_hosts_files})
            for (std::string& p : *list)
                if (!p.empty() && p[0] != '/') p = ctx.home + "/" + p;
    }
};

}  // namespace

bool ssh_config_expand(const std::string& raw, const ssh_config_tokens& t, std::string& out) {
    out.clear();
    size_t i = 0;
    // Only a leading "~" that stands alone or before "/" is the home directory; "~bob/x" keeps its
    // tilde. The slash is copied by the loop.
    if (!raw.empty() && raw[0] == '~' && (raw.size() == 1 || raw[1] == '/')) {
        out = t.home;
        i = 1;
    }
    for (; i < raw.size(); i++) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        // A lone "%" at the end fails like an unknown token. On failure out holds a partial
        // expansion that callers must not use. Inserted values are not scanned again, so a "%"
        // inside one stays as it is.
        if (++i == raw.size()) return false;
        switch (raw[i]) {
        case '%': out += '%'; break;
        case 'd': out += t.home; break;
        case 'u': out += t.local_user; break;
        case 'h': out += t.remote_host; break;
        case 'r': out += t.remote_user; break;
        case 'n': out += t.alias; break;
        case 'p': out += t.port; break;
        default: return false;
        }
    }
    return true;
}

ssh_config_values ssh_config_parse(const std::string& text, const std::string& host, const ssh_config_context& ctx,
                                   const std::string& name) {
    ssh_config_values v;
    parser p(host, ctx, v);
    p.text(text, 0, name);
    p.finish();
    return v;
}

ssh_config_values ssh_config_read(const std::string& path, const std::string& host, const ssh_config_context& ctx) {
    std::string text;
    if (read_text(path, text)) return ssh_config_parse(text, host, ctx, path);
    ssh_config_values v;
    std::error_code ec;
    // A missing file is normal and gives no note. One that exists but cannot be opened, or is over
    // the size limit, gives one.
    if (std::filesystem::exists(path, ec)) v.notes.push_back("\"" + path + "\" cannot be read; not used");
    return v;
}
