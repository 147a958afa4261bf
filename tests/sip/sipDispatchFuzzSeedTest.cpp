// The seeds of the endpoint fuzz target run through the same driver in the sanitizer build.
#include "../../fuzz/sip_endpoint.cpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TEST(SipDispatchFuzzSeedTest, EverySeedRunsCleanly)
{
    const std::filesystem::path folder = std::filesystem::path(VQ_SOURCE_DIR) / "fuzz/corpus/sip_endpoint";
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        const std::string seed = s.str();
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
        ++seeds;
    }
    EXPECT_GE(seeds, 4);
}
