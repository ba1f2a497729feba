// Connecting, logging off, time-outs and PostOp's result rules.
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "plugin/resource.h"
#include "sftp/packet.h"
#include "sftp_fixture.h"

namespace {

using namespace kvtest;
namespace fs = std::filesystem;

// Drives the plug-in's tables as a host would and checks when it connects, logs off and
// reconnects, and which result code comes back. Mounting connects at once and leaves the outcome
// in root_result; later calls use the same resource, so the resolved directory, cached login and
// time-out count carry over. The backend is the real sftp-server on a scratch directory, a script
// that answers requests, or a mode in which set-up fails. Checks read a shared record of set-ups,
// frees and packets, whose packet list is cleared before a step that is measured on its own, and
// the log text since a log_mark.
bool have_server() { return access("/usr/lib/openssh/sftp-server", X_OK) == 0; }

// Asks for resource information of type 0, one 32-bit word. The tests expect 13 while connected
// and 12 after a log-off or a broken stream. The result code is dropped; v starts at 0, so a query
// that wrote nothing matches neither.
uint32_t query_state(mounted& m) {
    uint32_t v = 0, len = 0;
    m.t()->g2->QueryResource(m.res(), 0, &v, 4, &len);
    return v;
}

// Throws the entries away, for tests that need just the result code or the packets. On a resource
// that is logged off, the call connects first.
uint32_t list_root(mounted& m) {
    return m.t()->g4->List(m.res(), &m.root->cell, "*", [](uintptr_t, const kv_attributes*, const char*) {}, 0);
}

TEST(Lifecycle, ConnectResolvesDirectoriesAndControlLogsOff) {
    if (!have_server()) GTEST_SKIP() << "no sftp-server";
    scratch_dir tmp{"plug"};
    std::string root = tmp.path;
    fs::create_directory(root + "/docs");
    backend_config c;
    c.root = root;
    log_mark mark;
    // The relative defaultdir is resolved against the directory the server reports for ".", so
    // "docs" becomes root + "/docs" in the log.
    mounted m(c, "u@localhost", {{"defaultdir", "docs"}});
    ASSERT_EQ(m.root_result, 0u);
    std::string log = mark.since();
    EXPECT_NE(log.find("Remote working directory is " + root + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Remote default directory is " + root + "/docs\n"), std::string::npos) << log;
    EXPECT_EQ(query_state(m), 13u);

    // Code 7 is accepted with result 0 but leaves the connection alone; code 1 is the log-off.
    EXPECT_EQ(m.t()->g0->Control(m.res(), nullptr, 7, 1, 2, 3), 0u);
    EXPECT_EQ(query_state(m), 13u);
    EXPECT_EQ(m.t()->g0->Control(m.res(), nullptr, 1, 0, 0, 0), 0u);
    EXPECT_EQ(record().eofs_sent, 1);
    EXPECT_EQ(record().frees, 1);
    EXPECT_EQ(query_state(m), 12u);

    // The next operation connects again and starts from the resolved value.
    record().clear_events();
    fs::create_directory(root + "/docs/sub");
    uint32_t rc;
    object_ptr sub = m.lookup(nullptr, "sub", &rc);
    EXPECT_EQ(rc, 0u);
    // clear_events drops the packets but not the counters, so this is one set-up from mounting and
    // one from the look-up.
    EXPECT_EQ(record().inits, 2);
    auto realpaths = record().sent(SSH_FXP_REALPATH);
    ASSERT_EQ(realpaths.size(), 2u);
    EXPECT_EQ(realpaths[0].path, ".");
    // Sending the absolute path instead of "docs" keeps the second session in the same directory
    // even if the server were to start it somewhere else.
    EXPECT_EQ(realpaths[1].path, root + "/docs");
    EXPECT_EQ(record().sent(SSH_FXP_STAT)[0].path, root + "/docs/sub");
    m.release(sub);
}

TEST(Lifecycle, HandlesOfAnEarlierSessionNeverReachTheNewOne) {
    if (!have_server()) GTEST_SKIP() << "no sftp-server";
    scratch_dir tmp{"plug"};
    std::string root = tmp.path;
    write_file(root + "/a", "aaaa", 0644);
    write_file(root + "/b", "bbbb", 0644);
    backend_config c;
    c.root = root;
    mounted m(c, "u@localhost", {{"defaultdir", root}});
    ASSERT_EQ(m.root_result, 0u);
    uint32_t rc;
    object_ptr a = m.lookup(nullptr, "a", &rc), b = m.lookup(nullptr, "b", &rc);
    ASSERT_EQ(m.t()->g5->Open(m.res(), &a->cell, 0x02), 0u);
    // Logs off with a still open, so the handle kept for it belongs to a finished session.
    ASSERT_EQ(m.t()->g0->Control(m.res(), nullptr, 1, 0, 0, 0), 0u);
    // The new session hands b the handle bytes a had in the old one.
    ASSERT_EQ(m.t()->g5->Open(m.res(), &b->cell, 0x02), 0u);
    // Starts at a value that differs from the expected 4, so a Write that leaves count alone is
    // noticed.
    uint32_t count = 9;
    log_mark mark;
    // a is opened again by its path, never through the old handle bytes.
    record().clear_events();
    EXPECT_EQ(m.t()->g5->Write(m.res(), &a->cell, 0, 0, "XXXX", 4, &count), 0u);
    EXPECT_EQ(count, 4u);
    auto opens = record().sent(SSH_FXP_OPEN);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].path, root + "/a");
    EXPECT_EQ(m.t()->g5->Flush(m.res(), &a->cell), 0u);
    char buf[4];
    EXPECT_EQ(m.t()->g5->Read(m.res(), &a->cell, 0, 0, buf, 4, &count), 0u);
    EXPECT_EQ(std::string(buf, count), "XXXX");
    // The whole text is compared: Write, Flush and Read together reopened a once and logged
    // nothing else.
    EXPECT_EQ(mark.since(), "Opened " + root + "/a again on the new connection\n");
    kv_attributes attrs{};
    EXPECT_EQ(m.t()->g3->GetAttributes(m.res(), &a->cell, &attrs), 0u);
    EXPECT_EQ(host_u64(&attrs, KV_ATTR_SIZE), 4u);
    EXPECT_EQ(m.t()->g5->Close(m.res(), &a->cell), 0u);
    EXPECT_EQ(m.t()->g5->Write(m.res(), &b->cell, 0, 0, "BBBB", 4, &count), 0u);
    EXPECT_EQ(m.t()->g5->Close(m.res(), &b->cell), 0u);
    // Had the Write used a's old handle bytes, XXXX would have gone into b and a would still hold
    // aaaa. The text of b alone would not show it, as BBBB later covers the same four bytes.
    EXPECT_EQ(file_text(root + "/a"), "XXXX");
    EXPECT_EQ(file_text(root + "/b"), "BBBB");
    // A file closed in an earlier session sends no CLOSE to this one.
    ASSERT_EQ(m.t()->g5->Open(m.res(), &a->cell, 0), 0u);
    ASSERT_EQ(m.t()->g0->Control(m.res(), nullptr, 1, 0, 0, 0), 0u);
    ASSERT_EQ(m.t()->g5->Open(m.res(), &b->cell, 0), 0u);
    record().clear_events();
    // Close succeeds without a packet. A CLOSE with a's old bytes could hit b's handle in this
    // session and make the Close of b fail.
    EXPECT_EQ(m.t()->g5->Close(m.res(), &a->cell), 0u);
    EXPECT_TRUE(record().sent(SSH_FXP_CLOSE).empty());
    EXPECT_EQ(m.t()->g5->Close(m.res(), &b->cell), 0u);
    m.release(a);
    m.release(b);
}

TEST(Lifecycle, DefaultDirectoryMissingOrSlash) {
    if (!have_server()) GTEST_SKIP() << "no sftp-server";
    scratch_dir tmp{"plug"};
    backend_config c;
    c.root = tmp.path;
    {
        log_mark mark;
        mounted m(c, "u@localhost", {{"defaultdir", "nope/deeper"}});
        ASSERT_EQ(m.root_result, 0u);
        // A directory that cannot be resolved gives a warning, not a failure: mounting returned 0,
        // and paths now start at "/".
        EXPECT_NE(mark.since().find("Warning: failed to resolve default directory: no such file or directory\n"),
                  std::string::npos)
            << mark.since();
        uint32_t rc;
        object_ptr tmpdir = m.lookup(nullptr, "tmp", &rc);  // the server's own root
        EXPECT_EQ(rc, 0u);
        m.release(tmpdir);
        EXPECT_EQ(record().sent(SSH_FXP_STAT).back().path, "/tmp");
        // Logging off makes the listing set up a session of its own, which shows what is
        // remembered of the failed directory.
        m.t()->g0->Control(m.res(), nullptr, 1, 0, 0, 0);
        record().clear_events();
        EXPECT_EQ(list_root(m), 0u);
        EXPECT_EQ(record().sent(SSH_FXP_REALPATH).size(), 1u);  // "." only: no retry
    }
    {
        // The slash after the host names the server's root, which needs no second REALPATH.
        mounted m(c, "u@localhost/", {});
        ASSERT_EQ(m.root_result, 0u);
        EXPECT_EQ(record().sent(SSH_FXP_REALPATH).size(), 1u);
        EXPECT_EQ(list_root(m), 0u);
        EXPECT_EQ(record().sent(SSH_FXP_OPENDIR).back().path, "/");
    }
    // A directory that resolves to the server's root stands for it too.
    mounted m(c, "u@localhost", {{"defaultdir", "/tmp/.."}});
    ASSERT_EQ(m.root_result, 0u);
    uint32_t rc;
    object_ptr tmpdir = m.lookup(nullptr, "tmp", &rc);
    EXPECT_EQ(rc, 0u);
    // Joining must not double the slash: "/" and "tmp" give "/tmp", not "//tmp".
    EXPECT_EQ(record().sent(SSH_FXP_STAT).back().path, "/tmp");
    m.release(tmpdir);
}

// Builds a backend whose requests are answered by a function. A null rest is enough for the tests
// that just connect, query or log off. A script_reply holds the packets to send, then a delay,
// then whether to hang up.
backend_config scripted(script_fn rest) {
    backend_config c;
    c.mode = backend_mode::script;
    c.script = basic_script(std::move(rest));
    return c;
}

// A regular file of 10 bytes with mode 0644; the flags announce size and permissions but no times.
// At namespace scope the scripts can use it without a capture.
const std::string file_attrs = attrs_bytes(SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS, 10, 0100644, 0, 0);

TEST(Lifecycle, BrokenStreamLogsOffAndNextOperationReconnects) {
    mounted m(scripted([](const request& r) -> script_reply {
        if (r.type == SSH_FXP_STAT) return {{}, 0, true};  // hangs up instead of answering
        if (r.type == SSH_FXP_OPENDIR) return {{reply_handle(r.id, "d")}};
        // End of file at once makes an empty directory, which still lists with result 0.
        if (r.type == SSH_FXP_READDIR) return {{reply_status(r.id, SSH_FX_EOF)}};
        return {{reply_status(r.id, SSH_FX_OK)}};
    }));
    ASSERT_EQ(m.root_result, 0u);
    uint32_t rc;
    // A look-up is safe to repeat: once more on a new connection, which
    // breaks as well.
    EXPECT_FALSE(m.lookup(nullptr, "f", &rc));
    EXPECT_EQ(rc, uint32_t(KV_NOT_CONNECTED));
    // One set-up from mounting and one for the repeat. Both connections are freed, so the failure
    // leaves none behind.
    EXPECT_EQ(record().inits, 2);
    EXPECT_EQ(record().frees, 2);
    EXPECT_EQ(record().eofs_sent, 0);  // nothing is said to a broken stream
    EXPECT_EQ(query_state(m), 12u);
    EXPECT_EQ(list_root(m), 0u);
    EXPECT_EQ(record().inits, 3);
}

// The first request after the connection broke under it: answered on a new
// connection when it is safe to repeat, failed when it may have been carried
// out already.
TEST(Lifecycle, RequestCaughtByABrokenStreamIsRepeatedOnlyWhenSafe) {
    int stats = 0, mkdirs = 0;
    mounted m(scripted([&](const request& r) -> script_reply {
        // The type is tested first, so ++stats runs for STAT requests alone: the first hangs up,
        // the second falls through to the next line.
        if (r.type == SSH_FXP_STAT && ++stats == 1) return {{}, 0, true};
        if (r.type == SSH_FXP_STAT) return {{reply_attrs(r.id, file_attrs)}};
        // A repeated MKDIR would get past this line and be answered OK, so a wrong repeat would
        // show as a success and as mkdirs == 2.
        if (r.type == SSH_FXP_MKDIR && ++mkdirs == 1) return {{}, 0, true};
        return {{reply_status(r.id, SSH_FX_OK)}};
    }));
    ASSERT_EQ(m.root_result, 0u);
    log_mark mark;
    uint32_t rc;
    object_ptr f = m.lookup(nullptr, "f", &rc);
    EXPECT_TRUE(f);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(stats, 2);
    EXPECT_EQ(record().inits, 2);
    EXPECT_NE(mark.since().find("The connection broke during the request: repeating it on a new connection\n"),
              std::string::npos)
        << mark.since();
    m.release(f);
    // MKDIR may have been carried out before the stream broke: not repeated.
    kv_object_result made{};
    EXPECT_EQ(m.t()->g4->MakeDirectory(m.res(), &m.root->cell, "d", 0, &made), uint32_t(KV_NOT_CONNECTED));
    EXPECT_EQ(mkdirs, 1);
    // Still 2: the failed MKDIR opens no new connection, which is left to the next operation.
    EXPECT_EQ(record().inits, 2);
    EXPECT_EQ(query_state(m), 12u);
}

TEST(Lifecycle, CloseMidReadReportsNoPartialData) {
    int reads = 0;
    mounted m(scripted([&reads](const request& r) -> script_reply {
        if (r.type == SSH_FXP_STAT) return {{reply_attrs(r.id, file_attrs)}};
        if (r.type == SSH_FXP_OPEN) return {{reply_handle(r.id, "h")}};
        // The first READ gets 32768 bytes and later ones a hang-up. reads is not reset by a
        // reconnect, so the repeated read meets the hang-up straight away.
        if (r.type == SSH_FXP_READ && ++reads == 1) return {{reply_data(r.id, std::string(32768, 'a'))}};
        if (r.type == SSH_FXP_READ) return {{}, 0, true};
        return {{reply_status(r.id, SSH_FX_OK)}};
    }));
    uint32_t rc;
    object_ptr f = m.lookup(nullptr, "f", &rc);
    ASSERT_TRUE(f);
    ASSERT_EQ(m.t()->g5->Open(m.res(), &f->cell, 0), 0u);
    // One reply of 32768 bytes cannot fill this, so the break comes when part of the data has
    // already been sent.
    std::string buf(100000, 0);
    uint32_t count = 0;
    rc = m.t()->g5->Read(m.res(), &f->cell, 0, 0, buf.data(), 100000, &count);
    EXPECT_EQ(rc, uint32_t(KV_NOT_CONNECTED));
    // The read ran once more on a new connection, which gave nothing.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(record().inits, 2);
    m.release(f);
}

TEST(Lifecycle, RefusedConnectionsGive19AndAbandonedOnes10) {
    {
        backend_config c;
        c.mode = backend_mode::refuse_init;
        log_mark mark;
        mounted m(c);
        EXPECT_EQ(m.root_result, uint32_t(KV_NOT_CONNECTED));
        EXPECT_NE(mark.since().find("ssh_init: Connection refused\n"), std::string::npos);
        // Control on a resource that cannot connect.
        EXPECT_EQ(m.t()->g0->Control(m.res(), nullptr, 1, 0, 0, 0), uint32_t(KV_NOT_CONNECTED));
        EXPECT_EQ(record().inits, 2);
    }
    backend_config c;
    c.mode = backend_mode::abandon;
    log_mark mark;
    mounted m(c);
    EXPECT_EQ(m.root_result, uint32_t(KV_ACCESS_DENIED));
    EXPECT_NE(mark.since().find("ssh_init: error during SSH connection setup\n"), std::string::npos);
    // The set-up got far enough to own a connection, which has to be freed although it was never
    // usable.
    EXPECT_EQ(record().frees, 1);
    // The mark is cleared by PostOp: a refused TCP connection afterwards is 19.
    backend_config refuse;
    refuse.mode = backend_mode::refuse_init;
    // Swaps the backend for later connections but keeps the resource, so a mark left by the
    // abandoned set-up would still be in force.
    use_backend(refuse);
    EXPECT_EQ(m.open_root(), uint32_t(KV_NOT_CONNECTED));
}

TEST(Lifecycle, QueryResourceTypeTwoConnectsFirst) {
    backend_config c;
    c.mode = backend_mode::refuse_init;
    mounted m(c);
    uint32_t words[6] = {}, len = 0;
    EXPECT_EQ(m.t()->g2->QueryResource(m.res(), 2, words, 24, &len), uint32_t(KV_NOT_CONNECTED));
    use_backend(scripted(nullptr));
    // One byte short of six 32-bit words: the call fails, and len tells the size needed, 6 * 4 =
    // 24.
    EXPECT_EQ(m.t()->g2->QueryResource(m.res(), 2, words, 23, &len), uint32_t(KV_BUFFER_TOO_SMALL));
    EXPECT_EQ(len, 24u);
    ASSERT_EQ(m.t()->g2->QueryResource(m.res(), 2, words, 24, &len), 0u);
    EXPECT_EQ(std::vector<uint32_t>(words, words + 6), (std::vector<uint32_t>{1, 1, 1, 0, 1, 0}));
    EXPECT_EQ(query_state(m), 13u);
}

TEST(Lifecycle, FailedSetupWipesTheCredentialCache) {
    backend_config c;
    c.mode = backend_mode::refuse_init;
    mounted m(c);
    // Relies on the host's resource pointer being the address of the SftpResource. Filling the
    // cache directly takes the place of an earlier login that worked.
    auto* r = reinterpret_cast<SftpResource*>(m.res());
    strcpy(r->ctx.credentials.cached_user, "me");
    r->ctx.credentials.cached_secret.assign("secret", 6);
    r->ctx.credentials.credentials_confirmed = 1;
    // A server that cannot be reached refused nothing: the login that worked
    // is kept for the next attempt.
    EXPECT_EQ(m.open_root(), uint32_t(KV_NOT_CONNECTED));
    EXPECT_EQ(r->ctx.credentials.credentials_confirmed, 1);
    EXPECT_EQ(std::string(r->ctx.credentials.cached_secret.reveal().c_str()), "secret");
    // A login that failed may have failed on what was typed.
    backend_config abandon;
    abandon.mode = backend_mode::abandon;
    use_backend(abandon);
    EXPECT_EQ(m.open_root(), uint32_t(KV_ACCESS_DENIED));
    // Name, secret and flag are wiped together, so nothing from the failed login is offered again.
    EXPECT_EQ(r->ctx.credentials.cached_user[0], 0);
    EXPECT_TRUE(r->ctx.credentials.cached_secret.empty());
    EXPECT_EQ(r->ctx.credentials.credentials_confirmed, 0);

    // A successful set-up confirms them.
    use_backend(scripted(nullptr));
    EXPECT_EQ(m.open_root(), 0u);
    EXPECT_EQ(r->ctx.credentials.credentials_confirmed, 1);
}

TEST(Lifecycle, SetupTimeoutGrowsWithEveryFailure) {
    backend_config c;
    c.mode = backend_mode::silent;
    log_mark mark;
    // Taken before mounting, because the constructor already contains the first wait.
    auto t0 = std::chrono::steady_clock::now();
    mounted m(c, "u@localhost", {{"timeout", "1"}});
    EXPECT_EQ(m.root_result, uint32_t(KV_NOT_CONNECTED));
    auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(m.open_root(), uint32_t(KV_NOT_CONNECTED));
    auto t2 = std::chrono::steady_clock::now();
    std::string log = mark.since();
    // The count is of earlier failures on this resource: 1 second at count 0, 2 seconds at count
    // 1. One search string spans both lines, so the set-up error must directly follow the
    // time-out.
    EXPECT_NE(log.find("Timed out after 1 seconds (count 0)!!!\nssh_init: error during SSH connection setup\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Timed out after 2 seconds (count 1)!!!\n"), std::string::npos) << log;
    // Lower bounds only: the second wait is twice the first.
    EXPECT_GE(t1 - t0, std::chrono::milliseconds(950));
    EXPECT_GE(t2 - t1, std::chrono::milliseconds(1950));
}

TEST(Lifecycle, SilenceWhileConnectedNeverFails) {
    mounted m(scripted([](const request& r) -> script_reply {
                  // The reply is delayed by 2500 ms, past the one-second time-out, and the look-up
                  // still succeeds: the time-out limits setting up a connection, not waiting for
                  // an answer.
                  if (r.type == SSH_FXP_STAT) return {{reply_attrs(r.id, file_attrs)}, 2500};
                  return {{reply_status(r.id, SSH_FX_OK)}};
              }),
              "u@localhost", {{"timeout", "1"}});
    ASSERT_EQ(m.root_result, 0u);
    uint32_t rc;
    object_ptr f = m.lookup(nullptr, "slow", &rc);
    EXPECT_EQ(rc, 0u);
    m.release(f);
}

TEST(Lifecycle, LogOffGivesUpOnAServerThatNeverCloses) {
    backend_config c = scripted(nullptr);
    // The server keeps its side open after the end-of-file, so the log-off must end by its own
    // wait.
    c.ignore_eof = true;
    mounted m(c, "u@localhost", {{"timeout", "1"}});
    ASSERT_EQ(m.root_result, 0u);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(m.t()->g0->Control(m.res(), nullptr, 1, 0, 0, 0), 0u);
    // It waits a moment for the server, but log-off acts within a second.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(record().eofs_sent, 1);
    EXPECT_EQ(record().frees, 1);
    EXPECT_EQ(query_state(m), 12u);
}

}  // namespace
