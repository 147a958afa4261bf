// The MQTT client fuzz target's seeds, run through the target's own entry in the sanitizer build.
// The entry is renamed: the program holds another fuzz target's entry too.
#define LLVMFuzzerTestOneInput mqttClientFuzzEntry
#include "fuzz/mqtt_client_input.cpp"
#undef LLVMFuzzerTestOneInput

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace vq::test {
namespace {

TEST(mqttClientSeeds, everySeedAndEveryCutRunsClean) {
    const std::filesystem::path folder = std::filesystem::path(VQ_SOURCE_DIR) / "fuzz/corpus/mqtt_client_input";
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_FALSE(bytes.empty()) << entry.path();
        EXPECT_EQ(mqttClientFuzzEntry(bytes.data(), bytes.size()), 0);
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            // Each cut in a buffer of exactly its size, so a read past it is seen.
            std::vector<uint8_t> part(bytes.begin(), bytes.begin() + long(cut));
            mqttClientFuzzEntry(part.data(), part.size());
        }
        ++seeds;
    }
    EXPECT_GE(seeds, 8u);
}

} // namespace
} // namespace vq::test
