// The broker fuzz target's seeds, run through the target's own entry in the sanitizer build.
#include "fuzz/mqtt_broker_input.cpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace vq::test {
namespace {

TEST(mqttBrokerSeeds, everySeedRunsClean) {
    const std::filesystem::path folder = std::filesystem::path(VQ_SOURCE_DIR) / "fuzz/corpus/mqtt_broker_input";
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_FALSE(bytes.empty()) << entry.path();
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
        // Every cut of the seed too: records and packets end anywhere.
        for (size_t cut = 1; cut < bytes.size(); ++cut) LLVMFuzzerTestOneInput(bytes.data(), cut);
        ++seeds;
    }
    EXPECT_GE(seeds, 5u);
}

} // namespace
} // namespace vq::test
