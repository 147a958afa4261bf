// The peripheral-command fuzz target's seeds, run through the target's own entry in the
// sanitizer build. The entry is renamed: the program holds other fuzz targets' entries too.
#define LLVMFuzzerTestOneInput peripheralCommandsFuzzEntry
#include "fuzz/peripheral_commands.cpp"
#undef LLVMFuzzerTestOneInput

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace vq::test {
namespace {

TEST(peripheralSeeds, everySeedAndEveryCutRunsClean) {
    const std::filesystem::path folder = std::filesystem::path(VQ_SOURCE_DIR) / "fuzz/corpus/peripheral_commands";
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_FALSE(bytes.empty()) << entry.path();
        EXPECT_EQ(peripheralCommandsFuzzEntry(bytes.data(), bytes.size()), 0);
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            std::vector<uint8_t> part(bytes.begin(), bytes.begin() + long(cut));
            peripheralCommandsFuzzEntry(part.data(), part.size());
        }
        ++seeds;
    }
    EXPECT_GE(seeds, 4u);
}

} // namespace
} // namespace vq::test
