// Public key texts: escaping in the RFC 4716 block and the one-line form.
#include <gtest/gtest.h>

#include "keytool/public_output.h"

using namespace kv;

// Feeds small fixed blobs to the three text builders and compares the results, checking line
// breaks by the positions of the newlines and covering the cases where a comment or bit count is
// left out.
TEST(PublicOutput, BlockEscapesAndWrapsAt64) {
    std::vector<uint8_t> blob(100, 0xAB);
    std::string block = ssh2_public_block(blob, "a \"b\" c\\d");
    // The first line ends at position 31, so the search from 32 finds the end of the Comment line.
    EXPECT_EQ(block.substr(0, block.find('\n', 32) + 1),
              "---- BEGIN SSH2 PUBLIC KEY ----\nComment: \"a \\\"b\\\" c\\\\d\"\n");
    std::string body = block.substr(block.find("\"\n") + 2);
    EXPECT_EQ(body.find('\n'), 64u);
    EXPECT_EQ(body.find('\n', 65), 129u);  // 100 bytes: 136 characters
    // 136 characters make lines of 64, 64 and 8; the last runs from 130 to 137.
    EXPECT_EQ(body.find('\n', 130), 138u);
    EXPECT_EQ(block.substr(block.size() - 30), "---- END SSH2 PUBLIC KEY ----\n");
    EXPECT_EQ(ssh2_public_block(blob, "").find("Comment"), std::string::npos);
}

TEST(PublicOutput, OneLineFormHasNoTrailingSpaceWithoutComment) {
    std::vector<uint8_t> blob{1, 2, 3};
    EXPECT_EQ(openssh_public_line("ssh-rsa", blob, ""), "ssh-rsa AQID\n");
    EXPECT_EQ(openssh_public_line("ssh-dss", blob, "me@host"), "ssh-dss AQID me@host\n");
}

TEST(PublicOutput, BlobFingerprintLeavesOutUnknownBits) {
    std::vector<uint8_t> empty;
    // MD5 of the empty string.
    EXPECT_EQ(blob_fingerprint("ssh-foo", -1, empty), "ssh-foo d4:1d:8c:d9:8f:00:b2:04:e9:80:09:98:ec:f8:42:7e");
    EXPECT_EQ(blob_fingerprint("ssh-rsa", 2048, empty).substr(0, 13), "ssh-rsa 2048 ");
}
