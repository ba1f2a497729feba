// Identification lines, protocol choice and server compatibility flags; the
// path of received bytes to the packet reader.
#include <cstring>

#include "common/fd_watch.h"
#include "ssh/ssh.h"
#include "ssh/ssh1.h"
#include "ssh/transport.h"

// Holds spaces and a '-', which the SSH software version field may not contain; version_line_done
// runs it through ssh_fix_verstring before sending.
const char ssh_software_version[] = "Kavrel-Local: kvpsftp 3.1.5.846 " __DATE__ " " __TIME__;

namespace {

// Glob match of the whole text: '*' any run, '[a-b]' a range, others literal.
bool bug_match(const char* pat, const char* s) {
    for (;;) {
        if (!*pat) return !*s;
        if (*pat == '*') {
            // Tries the rest of the pattern at every tail of the text, the empty one included, so
            // a closing '*' also matches nothing.
            for (const char* t = s;; t++) {
                if (bug_match(pat + 1, t)) return true;
                if (!*t) return false;
            }
        }
        if (!*s) return false;
        // The checks run left to right and stop at the terminator, so a short pattern is not read
        // past its end. A '[' in any other form is compared literally.
        if (*pat == '[' && pat[1] && pat[2] == '-' && pat[3] && pat[4] == ']') {
            if (*s < pat[1] || *s > pat[3]) return false;
            pat += 5;
        } else {
            if (*pat != *s) return false;
            pat++;
        }
        s++;
    }
}

bool match_any(const char* text, std::initializer_list<const char*> pats) {
    for (const char* p : pats)
        if (bug_match(p, text)) return true;
    return false;
}

bool exact_any(const char* text, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (!strcmp(text, n)) return true;
    return false;
}

// Leading decimal number of *p, advancing past it; 0 when there is none.
long read_number(const char*& p) {
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        // Stops growing at nine digits, at most 999999999, which fits a 32-bit long. Further
        // digits are still stepped over, so the caller lands on the separator.
        if (v < 100000000) v = v * 10 + (*p - '0');
        p++;
    }
    return v;
}

// States 0 to 3 count how many characters of "SSH-" have matched. VS_COLLECT gathers the protocol
// number, VS_COLLECT + 1 the rest of the line, and VS_SKIP passes over a line that is not the
// identification.
enum { VS_START = 0, VS_COLLECT = 4, VS_SKIP = 10 };

// Feeds one byte; true when the server's line is complete.
bool version_byte(ssh_conn* c, uint8_t ch) {
    if (c->tp->vs_state < VS_COLLECT) {
        c->tp->vs_seen++;
        if (ch == "SSH-"[c->tp->vs_state]) {
            if (++c->tp->vs_state == VS_COLLECT) {
                c->tp->vs_line = "SSH-";
                c->tp->vs_proto.clear();
            }
        } else {
            // A mismatch rules out the whole line, since "SSH-" counts only at its start. A
            // newline is itself the mismatch on an empty or short line, so the next byte already
            // begins a new one.
            c->tp->vs_state = ch == '\n' ? VS_START : VS_SKIP;
        }
        return false;
    }
    if (c->tp->vs_state == VS_SKIP) {
        c->tp->vs_seen++;
        if (ch == '\n') c->tp->vs_state = VS_START;
        return false;
    }
    c->tp->vs_line.push_back(char(ch));
    if (c->tp->vs_state == VS_COLLECT) {
        // The dash ends the protocol number: "SSH-2.0-x" leaves "2.0" in vs_proto. At most nine
        // characters are kept there, while vs_line gets them all.
        if (ch == '-') c->tp->vs_state = VS_COLLECT + 1;
        else if (c->tp->vs_proto.size() < 9) c->tp->vs_proto.push_back(char(ch));
    } else if (ch == '\n') {
        return true;
    }
    return false;
}

void version_line_done(ssh_conn* c) {
    std::string line = c->tp->vs_line;
    size_t cut = line.find_first_of("\r\n");
    if (cut != std::string::npos) line.resize(cut);
    ssh_logevent(c, "Server version: %s", line.c_str());
    c->tp->remote_bugs = ssh_detect_server_bugs(c, line.c_str());

    // Servers that speak both protocols announce 1.99, so 1.99 and 2.0 take SSH-2 while 1.5 goes
    // to SSH-1.
    bool has_ssh2 = ssh_version_compare(c->tp->vs_proto.c_str(), "1.99") >= 0;
    if (!has_ssh2) {
        ssh1_version_chosen(c, c->tp->vs_proto);
        return;
    }
    c->version = 2;
    std::string verstring = std::string("SSH-2.0-") + ssh_software_version;
    ssh_fix_verstring(verstring);
    // Both lines are stored without CR LF, the form the SSH-2 exchange hash covers; the line
    // ending is added only for the wire.
    c->tp->client_version = verstring;
    c->tp->server_version = line;
    ssh2_install_dispatch(c);
    ssh_logevent(c, "We claim version: %s", verstring.c_str());
    verstring += "\r\n";
    if (c->tp->s) sk_write(c->tp->s, verstring.data(), verstring.size());
    c->state = SSH_STATE_BEFORE_SIZE;
    do_ssh2_transport(c, nullptr, nullptr);
    // Starting the transport can close the connection, so nothing more is reported then.
    if (ssh_closed(c)) return;
    ssh_logevent(c, "Using SSH protocol version %d", c->version);
}

// One packet of the chosen protocol, when the bytes complete one.
void read_and_dispatch(ssh_conn* c, const uint8_t** data, size_t* len) {
    // The reader moves data and len past the bytes it took and returns null while a packet is
    // incomplete. The callers loop until len is 0, so each call must take bytes, freeze the input
    // or close the connection.
    if (c->version == 1) {
        packet_ptr pkt = ssh1_read_packet(c, data, len);
        if (pkt) ssh1_dispatch(c, pkt.get());
        return;
    }
    packet_ptr pkt = ssh2_read_packet(c, data, len);
    if (pkt) ssh2_dispatch(c, pkt.get());
}

void drain_queued_input(ssh_conn* c) {
    while (!c->tp->frozen && bufchain_size(&c->tp->queued_input) && !ssh_closed(c)) {
        void* p;
        size_t n;
        bufchain_prefix(&c->tp->queued_input, &p, &n);
        const uint8_t* data = static_cast<const uint8_t*>(p);
        size_t left = n;
        // A dispatched packet may freeze the input or close the connection, so both are checked
        // again before the next one.
        while (left && !c->tp->frozen && !ssh_closed(c)) {
            read_and_dispatch(c, &data, &left);
        }
        if (ssh_closed(c)) return;
        // Removes only what was read: with n 100 and left 30, 70 bytes go and 30 stay at the front
        // for the next drain. This comes after the dispatch because data points into the queued
        // block.
        bufchain_consume(&c->tp->queued_input, n - left);
    }
}

}  // namespace

// Compares major, then minor, as numbers and not as text, so 1.10 is above 1.9. A missing part
// counts as 0, which makes "2" equal to "2.0".
int ssh_version_compare(const char* a, const char* b) {
    long a1 = read_number(a), b1 = read_number(b);
    if (a1 != b1) return a1 < b1 ? -1 : 1;
    if (*a == '.') a++;
    if (*b == '.') b++;
    long a2 = read_number(a), b2 = read_number(b);
    if (a2 != b2) return a2 < b2 ? -1 : 1;
    return 0;
}

uint32_t ssh_detect_server_bugs(ssh_conn* c, const char* line) {
    // The software version follows the second '-'.
    const char* imp = line;
    // "SSH-2.0-OpenSSH_2.9" leaves imp at "OpenSSH_2.9". With fewer than two dashes imp is empty,
    // no pattern fits, and only forced flags are set.
    for (int dashes = 0; *imp && dashes < 2; imp++)
        if (*imp == '-') dashes++;
    const int32_t* mode = c->cfg.server_bug_modes;
    uint32_t bugs = 0;
    // idx is the position in server_bug_modes, so these numbers must stay in step with the
    // configuration. Forced on ignores the pattern, automatic follows it, and any other mode
    // leaves the bit clear.
    auto flag = [&](int idx, bool cond, uint32_t bit, const char* msg) {
        if (mode[idx] == BUG_FORCE_ON || (mode[idx] == BUG_AUTO && cond)) {
            bugs |= bit;
            ssh_logevent(c, "%s", msg);
        }
    };
    // The bare version numbers tested for flags 3 and 4 would also match a text ending in "
    // VShell", so it is excluded there.
    bool vshell = bug_match("* VShell", imp);
    flag(0, exact_any(imp, {"1.2.18", "1.2.19", "1.2.20", "1.2.21", "1.2.22", "Cisco-1.25", "OSU_1.4alpha3",
                            "OSU_1.5alpha4"}),
         BUG_CHOKES_ON_SSH1_IGNORE, "We believe remote version has SSH-1 ignore bug");
    flag(1, exact_any(imp, {"Cisco-1.25", "OSU_1.4alpha3"}), BUG_NEEDS_SSH1_PLAIN_PASSWORD,
         "We believe remote version needs a plain SSH-1 password");
    flag(2, exact_any(imp, {"Cisco-1.25"}), BUG_CHOKES_ON_RSA,
         "We believe remote version can't handle SSH-1 RSA authentication");
    flag(3, !vshell && match_any(imp, {"2.1.0*", "2.0.*", "2.2.0*", "2.3.0*", "2.1 *"}), BUG_SSH2_HMAC,
         "We believe remote version has SSH-2 HMAC bug");
    flag(4, !vshell && match_any(imp, {"2.0.0*", "2.0.10*"}), BUG_SSH2_DERIVEKEY,
         "We believe remote version has SSH-2 key-derivation bug");
    flag(5, match_any(imp, {"OpenSSH_2.[5-9]*", "OpenSSH_3.[0-2]*"}), BUG_SSH2_RSA_PADDING,
         "We believe remote version has SSH-2 RSA padding bug");
    flag(6, match_any(imp, {"OpenSSH_2.[0-2]*"}), BUG_SSH2_PK_SESSIONID,
         "We believe remote version has SSH-2 public-key-session-ID bug");
    flag(7, match_any(imp, {"DigiSSH_2.0", "OpenSSH_2.[0-4]*", "OpenSSH_2.5.[0-3]*", "Sun_SSH_1.0",
                            "Sun_SSH_1.0.1", "WeOnlyDo-*"}),
         BUG_SSH2_REKEY, "We believe remote version has SSH-2 rekey bug");
    return bugs;
}

void ssh_fix_verstring(std::string& line) {
    size_t first = line.find('-');
    size_t second = first == std::string::npos ? first : line.find('-', first + 1);
    // Without the prefix or a second dash the line stays as it is. Otherwise the two separating
    // dashes are kept and only the software part changes: "SSH-2.0-a b-c" becomes "SSH-2.0-a_b_c".
    if (line.compare(0, 4, "SSH-") != 0 || second == std::string::npos) return;
    for (size_t i = second + 1; i < line.size(); i++)
        if (line[i] == ' ' || line[i] == '-') line[i] = '_';
}

// Takes bytes in pieces of any size, first for the identification line, then for packets. Returns
// 0 once the connection is closed or has failed, otherwise 1, also when the input was only queued.
int ssh_receive_bytes(ssh_conn* c, const uint8_t* data, size_t len) {
    while (!c->tp->vs_done && len) {
        uint8_t ch = *data++;
        len--;
        bool done = version_byte(c, ch);
        // VS_SKIP is numerically above VS_COLLECT and must be left out by name, as no
        // identification line is being gathered then.
        if (c->tp->vs_state >= VS_COLLECT && c->tp->vs_state != VS_SKIP && c->tp->vs_line.size() > ssh_max_version_line) {
            bombout(c, "Server's identification line is longer than %zu bytes", ssh_max_version_line);
            return 0;
        }
        // Counts skipped lines and the characters tested against "SSH-", so a server that never
        // identifies itself cannot keep this loop going without end.
        if (c->tp->vs_seen > ssh_max_preversion_bytes) {
            bombout(c, "Server sent more than %zu bytes before its identification line",
                    ssh_max_preversion_bytes);
            return 0;
        }
        if (done) {
            // Ends the loop, so bytes that follow the newline in the same read go on to the packet
            // reader.
            c->tp->vs_done = true;
            version_line_done(c);
        }
        if (ssh_closed(c)) return 0;
    }
    while (bufchain_size(&c->tp->queued_input) || len) {
        if (c->tp->frozen) {
            // Input lost would put the stream out of step.
            if (!bufchain_add(&c->tp->queued_input, data, len)) {
                bombout(c, "Out of memory!");
                return 0;
            }
            break;
        }
        // Older queued bytes go before the new ones, to keep stream order. If the drain freezes
        // the input again, the next round appends data behind what is left.
        if (bufchain_size(&c->tp->queued_input)) {
            drain_queued_input(c);
        } else {
            read_and_dispatch(c, &data, &len);
        }
        if (ssh_closed(c)) return 0;
    }
    return 1;
}
