// The seeds of the sip command fuzz target run through the same driver in the sanitizer build.
#define LLVMFuzzerTestOneInput sipCommandsFuzzInput
#include "../../fuzz/sip_commands.cpp"
#undef LLVMFuzzerTestOneInput

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TEST(SipCommandsFuzzSeedTest, EverySeedRunsCleanly)
{
    const std::filesystem::path folder = std::filesystem::path(VQ_SOURCE_DIR) / "fuzz/corpus/sip_commands";
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        const std::string seed = s.str();
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(sipCommandsFuzzInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
        ++seeds;
    }
    EXPECT_GE(seeds, 4);
}
