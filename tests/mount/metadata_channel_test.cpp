// The metadata channel: while a large file is read through the mount, the
// names, attributes and listings asked for meanwhile are answered by the
// server process of the session channel, and the file's data past its first
// stripe by another one; where the server refuses further channels (sshd's
// MaxSessions 1) one channel carries everything. Contents and listings are
// the server's either way, across a log-off in the middle of the read too.
// Real sshd, real FUSE mount; needs root and /dev/fuse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mount_fixture.h"

namespace fs = std::filesystem;

namespace {

using kvtest::bin;
using kvtest::sh;

// Every server process logs its requests (stat, lstat, opendir, open, close
// with the bytes read) to a file of its own, named by its process id.
const std::string per_process_server = "/usr/lib/openssh/sftp-server -e -l VERBOSE 2>>@WORK@/sftp.$$.log";

class ChannelSuite : public kvtest::MountSuite {
protected:
    static std::vector<std::string> server_logs() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(work))
            if (e.path().filename().string().rfind("sftp.", 0) == 0) {
                std::ifstream in(e.path());
                out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        return out;
    }

    static long long bytes_read(const std::string& log, const fs::path& file) {
        long long n = 0;
        std::regex line("close \"" + file.string() + "\" bytes read (\\d+)");
        for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) n += std::stoll((*it)[1]);
        return n;
    }

    static size_t count(const std::string& log, const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
        return n;
    }

    std::string diag_log() const { return sh("cat " + (work / "kvpsftp.log").string()).out; }

    // A file of `bytes` random bytes on the server's side.
    std::string make_file(const std::string& name, size_t bytes) const {
        auto r = sh("head -c " + std::to_string(bytes) + " /dev/urandom > " + (local / name).string());
        EXPECT_EQ(r.status, 0) << r.out;
        std::ifstream in(local / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Directories d0.. on the server's side, file k of each k * 100 bytes long.
    void make_dirs(int dirs, int files) const {
        for (int d = 0; d < dirs; d++) {
            fs::create_directories(local / ("d" + std::to_string(d)));
            for (int k = 1; k <= files; k++)
                std::ofstream(local / ("d" + std::to_string(d)) / ("f" + std::to_string(k))) << std::string(k * 100, 'x');
        }
    }

    // Lists every directory through the mount with each file's size: as made.
    void list_dirs(int dirs, int files) const {
        for (int d = 0; d < dirs; d++) {
            std::map<std::string, uintmax_t> seen, want;
            for (int k = 1; k <= files; k++) want["f" + std::to_string(k)] = uintmax_t(k) * 100;
            for (const auto& e : fs::directory_iterator(remote / ("d" + std::to_string(d))))
                seen[e.path().filename().string()] = fs::file_size(e.path());
            EXPECT_EQ(seen, want) << "d" << d;
        }
    }

    // Reads `name` through the mount in 1 MiB pieces; `during` runs once the
    // first 8 MiB are in, while the read goes on (or, with `hold`, while it
    // waits for `during` to end before it goes on). What was read.
    std::string read_while(const std::string& name, const std::function<void()>& during, bool hold = false) const {
        std::atomic<size_t> got{0};
        std::atomic<bool> done{false};
        std::string data;
        int fd = open((remote / name).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << strerror(errno);
        if (fd < 0) return data;
        std::thread reader([&] {
            std::vector<char> buf(1 << 20);
            for (;;) {
                ssize_t n = read(fd, buf.data(), buf.size());
                if (n <= 0) {
                    EXPECT_EQ(n, 0) << strerror(errno);
                    break;
                }
                data.append(buf.data(), size_t(n));
                got = data.size();
                while (hold && got >= (8u << 20) && !done) usleep(1000);
            }
            got = SIZE_MAX;
        });
        while (got < (8u << 20)) usleep(1000);
        during();
        done = true;
        reader.join();
        close(fd);
        return data;
    }

    // Reads a file of `size` random bytes "big" while `dirs` directories of
    // `files` files are listed: every byte and every name as made, on a
    // connection of `channels` SFTP channels.
    void read_while_listing(size_t size, int dirs, int files, int channels) const {
        const std::string want = make_file("big", size);
        make_dirs(dirs, files);
        std::string got = read_while("big", [&] { list_dirs(dirs, files); });
        EXPECT_TRUE(got == want) << "read " << got.size() << " bytes of " << want.size();
        EXPECT_NE(diag_log().find("SFTP channels: " + std::to_string(channels)), std::string::npos) << diag_log();
    }
};

class MetadataChannel : public ChannelSuite {
protected:
    // One data channel whatever the round trip under load: auto would open four.
    static void SetUpTestSuite() { start_suite("metadata-channel-test", per_process_server, ";channels=1"); }
    static void TearDownTestSuite() { stop_suite(); }
};

// Listings and stats during the read come from the session channel's
// server, which reads little of the file; another server reads the rest.
TEST_F(MetadataChannel, NamesAndListingsDuringAReadAreAnsweredByTheirOwnServer) {
    const size_t size = 96u << 20;
    read_while_listing(size, 12, 6, 2);

    // The process that listed the directories...
    const auto logs = server_logs();
    const std::string* meta = nullptr;
    for (const auto& log : logs)
        if (count(log, "opendir \"" + (local / "d").string())) {
            EXPECT_EQ(meta, nullptr) << "listings answered by two servers";
            meta = &log;
        }
    ASSERT_NE(meta, nullptr);
    EXPECT_GE(count(*meta, "opendir \"" + (local / "d").string()), 12u);
    // ... read only the start of the file (its first stripe and what went
    // out before the file was open on the other channel), another the rest.
    EXPECT_LE(bytes_read(*meta, local / "big"), 20 << 20);
    long long elsewhere = 0;
    for (const auto& log : logs) {
        if (&log == meta) continue;
        EXPECT_EQ(count(log, "opendir \"" + local.string()), 0u) << log;
        EXPECT_EQ(count(log, "stat name \"" + local.string()), 0u) << log;
        elsewhere += bytes_read(log, local / "big");
    }
    EXPECT_GE(elsewhere, (long long)(size) - (20 << 20));
}

// A log-off in the middle of the read (held there, so that it cannot end
// first): the file goes on on the new connection, whose lanes the file is
// opened on again; every byte intact.
TEST_F(MetadataChannel, ReadGoesOnAcrossALogOff) {
    const std::string want = make_file("big", 48u << 20);
    std::string got = read_while("big", [&] {
        auto r = sh(bin + "/kvsftp logoff " + remote.string());
        EXPECT_EQ(r.status, 0) << r.out;
    }, true);
    EXPECT_TRUE(got == want) << "read " << got.size() << " bytes of " << want.size();
    // Both sessions ran two channels and wrote no failure.
    const std::string log = diag_log();
    EXPECT_GE(count(log, "SFTP channels: 2"), 2u) << log;
    EXPECT_EQ(log.find("not opened on SFTP channel"), std::string::npos) << log;
}

// Writes past the first stripe go on the data channel too, and what the
// server holds is what was written.
TEST_F(MetadataChannel, WritesPastTheFirstStripeLeaveTheSessionChannel) {
    auto r = copied_in_intact(24u << 20, "copy");
    EXPECT_EQ(r.status, 0) << r.out;
    // The session channel created the file; the data channel opened it
    // without creating or cutting.
    const std::string file = (local / "copy").string();
    std::regex created("open \"" + file + "\" flags [A-Z,]*CREATE");
    std::regex line("close \"" + file + "\" bytes read \\d+ written (\\d+)");
    long long first = -1, elsewhere = 0;
    for (const auto& log : server_logs()) {
        long long n = 0;
        for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) n += std::stoll((*it)[1]);
        if (std::regex_search(log, created)) first = n;
        else elsewhere += n;
    }
    EXPECT_EQ(first, 1 << 20);
    EXPECT_EQ(elsewhere, (24 << 20) - (1 << 20));
}

// sshd allows one session channel: the mount runs on that one alone.
class OneChannel : public ChannelSuite {
protected:
    static void SetUpTestSuite() {
        sshd_config = "'MaxSessions 1'";
        start_suite("one-channel-test", per_process_server);
        sshd_config.clear();
    }
    static void TearDownTestSuite() { stop_suite(); }
};

TEST_F(OneChannel, ServerRefusingMoreChannelsServesEverythingOnOne) {
    const size_t size = 32u << 20;
    read_while_listing(size, 4, 3, 1);
    auto r = copied_in_intact(3u << 20, "copy");
    EXPECT_EQ(r.status, 0) << r.out;
    const auto logs = server_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(count(logs[0], "opendir \"" + (local / "d").string()), 4u);
    EXPECT_EQ(bytes_read(logs[0], local / "big"), (long long)size);
}

// Without the metadata channel, channels=3 is three channels in all: a
// file's writes spread over the three server processes, and each of its
// bytes is the server's; what is read through the mount is the server's too.
class DataChannels : public ChannelSuite {
protected:
    static void SetUpTestSuite() {
        start_suite("data-channels-test", per_process_server, ";channels=3;metadata_channel=no");
    }
    static void TearDownTestSuite() { stop_suite(); }
};

TEST_F(DataChannels, WritesSpreadOverEveryChannelAndArriveIntact) {
    const size_t size = 12u << 20;
    auto r = copied_in_intact(size, "copy");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string want = make_file("big", 8u << 20);
    std::ifstream in(remote / "big", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == want);

    const std::string log = diag_log();
    EXPECT_NE(log.find("SFTP channels: 3 ("), std::string::npos) << log;
    EXPECT_EQ(log.find("names and listings only"), std::string::npos) << log;
    // Each channel's handle is closed at the release, which may come a
    // little after close(2): bounded wait until every close is logged.
    std::regex line("close \"" + (local / "copy").string() + "\" bytes read \\d+ written (\\d+)");
    std::vector<long long> written;
    for (int tries = 0; tries < 50; tries++, usleep(100000)) {
        written.clear();
        for (const auto& one : server_logs()) {
            long long n = 0;
            for (std::sregex_iterator it(one.begin(), one.end(), line), end; it != end; ++it) n += std::stoll((*it)[1]);
            written.push_back(n);
        }
        if (std::accumulate(written.begin(), written.end(), 0LL) == (long long)size) break;
    }
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(std::accumulate(written.begin(), written.end(), 0LL), (long long)size);
    for (long long n : written) EXPECT_GE(n, 1 << 20) << "a channel that wrote less than a stripe";
}

// With max_conns=2 the second connection carries open files only: it opens
// no channel for names (one channel of channels=1), where the first opens
// its metadata channel and one for data.
class ExtraConnections : public ChannelSuite {
protected:
    static void SetUpTestSuite() {
        start_suite("extra-connections-test", per_process_server, ";channels=1;max_conns=2");
    }
    static void TearDownTestSuite() { stop_suite(); }
};

TEST_F(ExtraConnections, OpenNoMetadataChannel) {
    // Files open at once go to both connections in turn.
    std::vector<std::string> want;
    std::vector<std::ifstream> files;
    for (int i = 0; i < 4; i++) {
        want.push_back(make_file("f" + std::to_string(i), 3u << 20));
        files.emplace_back(remote / ("f" + std::to_string(i)), std::ios::binary);
    }
    for (int i = 0; i < 4; i++) {
        std::string got(std::istreambuf_iterator<char>(files[size_t(i)]), {});
        EXPECT_TRUE(got == want[size_t(i)]) << "f" << i << ": read " << got.size() << " bytes";
    }
    files.clear();

    const std::string log = diag_log();
    EXPECT_EQ(count(log, "SFTP channels: 2 ("), 1u) << log;
    EXPECT_EQ(count(log, "SFTP channels: 1 ("), 1u) << log;
    EXPECT_EQ(server_logs().size(), 3u);
}

}  // namespace
