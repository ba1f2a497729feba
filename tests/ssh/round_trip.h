// A file of random bytes written through SFTP and read back: the end-to-end
// check every real-server test makes.
#pragma once
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sftp_mini.h"

inline std::string random_data(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& ch : s) ch = char(rng());
    return s;
}

// Writes a file of random bytes through SFTP and reads it back.
inline void round_trip(connection_context& ctx, const std::string& path, size_t size, unsigned seed) {
    sftp_mini sftp(ctx);
    ASSERT_TRUE(sftp.init());
    std::string data = random_data(size, seed);
    std::string h = sftp.open(path, 2 | 8 | 16);
    ASSERT_FALSE(h.empty());
    ASSERT_TRUE(sftp.write_all(h, data));
    ASSERT_TRUE(sftp.close(h));
    h = sftp.open(path, 1);
    std::string back;
    ASSERT_TRUE(sftp.read_all(h, size, back));
    sftp.close(h);
    EXPECT_TRUE(back == data);
}
