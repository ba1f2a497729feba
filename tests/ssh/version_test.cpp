#include <gtest/gtest.h>

#include <string>

#include "conn_fixture.h"

namespace {

TEST(VersionCompare, Table) {
    struct { const char* a; const char* b; int want; } cases[] = {
        {"2.0", "1.99", 1}, {"1.99", "1.99", 0}, {"1.5", "1.99", -1}, {"1.51", "1.5", 1},
        {"3.0", "1.99", 1}, {"1.3", "1.5", -1}, {"", "0", 0}, {"2", "2.0", 0},
    };
    for (auto& t : cases) EXPECT_EQ(ssh_version_compare(t.a, t.b), t.want) << t.a << " vs " << t.b;
}

TEST(VersionString, SpacesAndDashesAfterTheSecondDashBecomeUnderscores) {
    std::string s = "SSH-2.0-Kavrel-Local: kvpsftp 3.1.5.846 Jul 21 2016 22:42:11";
    ssh_fix_verstring(s);
    EXPECT_EQ(s, "SSH-2.0-Kavrel_Local:_kvpsftp_3.1.5.846_Jul_21_2016_22:42:11");
}

TEST(ServerBugs, DetectedFromTheSoftwareVersion) {
    struct { const char* line; uint32_t bugs; } cases[] = {
        {"SSH-2.0-OpenSSH_9.2p1 Debian-2", 0},
        {"SSH-2.0-OpenSSH_2.5.2p2", BUG_SSH2_RSA_PADDING | BUG_SSH2_REKEY},
        {"SSH-2.0-OpenSSH_2.1.1", BUG_SSH2_PK_SESSIONID | BUG_SSH2_REKEY},
        {"SSH-2.0-OpenSSH_3.1p1", BUG_SSH2_RSA_PADDING},
        {"SSH-1.5-1.2.22", BUG_CHOKES_ON_SSH1_IGNORE},
        {"SSH-1.5-Cisco-1.25", BUG_CHOKES_ON_SSH1_IGNORE | BUG_NEEDS_SSH1_PLAIN_PASSWORD | BUG_CHOKES_ON_RSA},
        {"SSH-2.0-2.0.10 SSH Secure Shell", BUG_SSH2_HMAC | BUG_SSH2_DERIVEKEY},
        {"SSH-2.0-2.0.10 VShell", 0},
        {"SSH-2.0-WeOnlyDo-2.1", BUG_SSH2_REKEY},
    };
    for (auto& t : cases) {
        conn_fixture f;
        EXPECT_EQ(ssh_detect_server_bugs(f.c.get(), t.line), t.bugs) << t.line;
    }
}

TEST(ServerBugs, ForcedModesNeedNoMatch) {
    conn_fixture f;
    f.c->cfg.server_bug_modes[7] = BUG_FORCE_ON;
    f.c->cfg.server_bug_modes[5] = BUG_FORCE_OFF;
    EXPECT_EQ(ssh_detect_server_bugs(f.c.get(), "SSH-2.0-OpenSSH_3.1p1"), BUG_SSH2_REKEY);
    EXPECT_TRUE(f.ctx.has_event("We believe remote version has SSH-2 rekey bug"));
}

struct feed_case {
    const char* name;
    std::string input;
    std::string server_version;  // empty: the connection must have ended
};

// ctest names carry the printed parameter: keep it readable and stable.
void PrintTo(const feed_case& c, std::ostream* os) { *os << c.name; }

class IdentificationLine : public ::testing::TestWithParam<feed_case> {};

TEST_P(IdentificationLine, ParsedOrRefused) {
    conn_fixture f;
    const feed_case& t = GetParam();
    // Byte by byte and in one piece must agree.
    for (bool bytewise : {false, true}) {
        conn_fixture g;
        const auto* p = reinterpret_cast<const uint8_t*>(t.input.data());
        if (bytewise) {
            for (size_t i = 0; i < t.input.size() && !ssh_closed(g.c.get()); i++) ssh_receive_bytes(g.c.get(), p + i, 1);
        } else {
            ssh_receive_bytes(g.c.get(), p, t.input.size());
        }
        if (t.server_version.empty()) {
            EXPECT_TRUE(ssh_closed(g.c.get())) << t.name;
            EXPECT_EQ(g.ctx.fatal.size(), 1u) << t.name;
        } else {
            EXPECT_FALSE(ssh_closed(g.c.get())) << t.name << "\n" << g.ctx.event_log();
            EXPECT_EQ(g.c->tp->server_version, t.server_version) << t.name;
            EXPECT_EQ(g.c->version, 2);
            // Our KEXINIT follows the line at once; it waits in the send path.
            EXPECT_TRUE(g.ctx.has_event("Using SSH protocol version 2")) << t.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, IdentificationLine,
    ::testing::Values(
        feed_case{"crlf", "SSH-2.0-OpenSSH_9.2\r\n", "SSH-2.0-OpenSSH_9.2"},
        feed_case{"lf", "SSH-2.0-OpenSSH_9.2\n", "SSH-2.0-OpenSSH_9.2"},
        feed_case{"banner lines first", "Welcome\r\nnot SSH-2.0-x\r\nSSH-1.99-OpenSSH_3.9p1\r\n",
                  "SSH-1.99-OpenSSH_3.9p1"},
        feed_case{"unknown version 3.0 is taken as SSH-2", "SSH-3.0-x\r\n", "SSH-3.0-x"},
        feed_case{"long protocol version cut for the comparison", "SSH-2.000000000001-x\r\n",
                  "SSH-2.000000000001-x"},
        feed_case{"255 bytes with CR LF", "SSH-2.0-" + std::string(245, 'a') + "\r\n",
                  "SSH-2.0-" + std::string(245, 'a')},
        feed_case{"256 bytes", "SSH-2.0-" + std::string(246, 'a') + "\r\n", ""},
        feed_case{"no line end", "SSH-2.0-" + std::string(5000, 'a'), ""},
        feed_case{"endless other lines", std::string(1024 * 1024 + 10, '\n'), ""}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(uint8_t(ch))) ch = '_';
        return n;
    });

TEST(IdentificationLine, BytesAfterTheLineGoToThePacketReader) {
    conn_fixture f;
    // A plaintext IGNORE packet right behind the line, in the same read.
    std::string in = "SSH-2.0-x\r\n";
    uint8_t pkt[16] = {0, 0, 0, 12, 10, SSH2_MSG_IGNORE};
    in.append(reinterpret_cast<char*>(pkt), sizeof pkt);
    ssh_receive_bytes(f.c.get(), reinterpret_cast<const uint8_t*>(in.data()), in.size());
    EXPECT_FALSE(ssh_closed(f.c.get()));
    EXPECT_EQ(f.c->tp->in_seq, 1u);
    EXPECT_EQ(f.c->tp->rd_stage, 0);
}

}  // namespace
