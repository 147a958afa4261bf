// The sensor and actuator entry fuzz target's seeds, run through the target's own entry in the sanitizer build.
// The entry is renamed: the program holds another fuzz target's entry too.
#define LLVMFuzzerTestOneInput iotEntriesFuzzEntry
#include "fuzz/iot_entries.cpp"
#undef LLVMFuzzerTestOneInput

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace vq::test {
namespace {

TEST(iotEntriesSeeds, everySeedAndEveryCutRunsClean) {
    const std::filesystem::path folder = std::filesystem::path(VQ_SOURCE_DIR) / "fuzz/corpus/iot_entries";
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_FALSE(bytes.empty()) << entry.path();
        EXPECT_EQ(iotEntriesFuzzEntry(bytes.data(), bytes.size()), 0);
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            // Each cut in a buffer of exactly its size, so a read past it is seen.
            std::vector<uint8_t> part(bytes.begin(), bytes.begin() + long(cut));
            iotEntriesFuzzEntry(part.data(), part.size());
        }
        ++seeds;
    }
    EXPECT_GE(seeds, 5u);
}

} // namespace
} // namespace vq::test
