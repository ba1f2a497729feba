// Runs crypto tests once on the portable code and once on the CPU's AES, SHA,
// PCLMULQDQ or AVX2 instructions; the accelerated run skips where the CPU has none.
#pragma once
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/cpu_accel.h"

namespace kvtest {

enum class crypto_path { portable, accelerated };

inline const crypto_path both_paths[] = {crypto_path::portable, crypto_path::accelerated};

inline std::string path_name(crypto_path p) { return p == crypto_path::portable ? "Portable" : "Accelerated"; }
inline void PrintTo(crypto_path p, std::ostream* os) { *os << path_name(p); }

// Which instructions a test needs for its accelerated run to mean anything.
enum class accel_kind { aes, sha, clmul, chacha, none };

// Sets the process-wide path; false when the accelerated run has nothing to
// run on (the caller skips).
inline bool select_path(crypto_path p, accel_kind need) {
    kv::crypto_force_portable(p == crypto_path::portable);
    if (p == crypto_path::portable) return true;
    kv::crypto_accel a = kv::crypto_accel_available();
    switch (need) {
    case accel_kind::aes: return a.aes;
    case accel_kind::sha: return a.sha;
    case accel_kind::clmul: return a.aes && a.clmul;
    case accel_kind::chacha: return a.chacha;
    default: return false;
    }
}

// Fixture for suites whose only parameter is the path.
template <accel_kind Need>
class on_paths : public ::testing::TestWithParam<crypto_path> {
protected:
    void SetUp() override {
        if (!select_path(GetParam(), Need)) GTEST_SKIP() << "this CPU has no accelerated path for it";
    }
    void TearDown() override { kv::crypto_force_portable(false); }
};

// Fixture for suites over a table of cases, each run on both paths; a case
// says what its accelerated run needs in its member accel.
template <class Case>
class cases_on_paths : public ::testing::TestWithParam<std::tuple<Case, crypto_path>> {
protected:
    const Case& test_case() const { return std::get<0>(this->GetParam()); }
    void SetUp() override {
        if (!select_path(std::get<1>(this->GetParam()), test_case().accel))
            GTEST_SKIP() << "this CPU has no accelerated path for it";
    }
    void TearDown() override { kv::crypto_force_portable(false); }
};

// Restores the CPU's paths when a test that switches between them ends.
struct path_reset {
    ~path_reset() { kv::crypto_force_portable(false); }
};

}  // namespace kvtest

#define KV_INSTANTIATE_ON_PATHS(suite)                                                   \
    INSTANTIATE_TEST_SUITE_P(Paths, suite, ::testing::ValuesIn(kvtest::both_paths),     \
                             [](const auto& info) { return kvtest::path_name(info.param); })

namespace kvtest {
// Every case on the portable path, and on the accelerated one where it has one.
template <class Case, size_t N>
std::vector<std::tuple<Case, crypto_path>> on_their_paths(const Case (&cases)[N]) {
    std::vector<std::tuple<Case, crypto_path>> v;
    for (const Case& c : cases) {
        v.emplace_back(c, crypto_path::portable);
        if (c.accel != accel_kind::none) v.emplace_back(c, crypto_path::accelerated);
    }
    return v;
}
}  // namespace kvtest

// For cases_on_paths suites, named LABEL_PATH; a case struct prints as its label.
#define KV_INSTANTIATE_CASES_ON_PATHS(suite, cases)                                           \
    INSTANTIATE_TEST_SUITE_P(Files, suite, ::testing::ValuesIn(kvtest::on_their_paths(cases)), \
                             [](const auto& info) {                                           \
                                 return std::string(std::get<0>(info.param).label) + "_" +    \
                                        kvtest::path_name(std::get<1>(info.param));           \
                             })
