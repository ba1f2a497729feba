// Every fixture under tests/data/keys (hostile files, fuzzer finds) goes
// through every reader without a crash; the sanitizer build checks the rest.
#include <gtest/gtest.h>

#include <filesystem>

#include "keys/fuzz/read_all.h"

TEST(KeyReaderFixtures, EveryReaderSurvivesEveryFixture) {
    const std::filesystem::path dir = std::filesystem::path(KV_SOURCE_DIR) / "tests/data/keys";
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no fixtures";
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        SCOPED_TRACE(e.path().string());
        kvtest::read_with_every_reader(e.path().string());
        n++;
    }
    EXPECT_GT(n, 0);
}
