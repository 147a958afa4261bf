// The seeds of the recorder query fuzz target run through the same driver in the sanitizer build.
#define LLVMFuzzerTestOneInput recorderQueriesFuzzInput
#include "../../fuzz/recorder_queries.cpp"
#undef LLVMFuzzerTestOneInput

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TEST(recorderQueriesSeeds, everySeedRunsCleanlyAndLeavesNoFile)
{
    const std::filesystem::path folder = std::filesystem::path(VQ_SOURCE_DIR) / "fuzz/corpus/recorder_queries";
    const std::string temp = vq::privateTempFolder() + "/";
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        const std::string seed = s.str();
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(recorderQueriesFuzzInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
        ++seeds;
    }
    EXPECT_GE(seeds, 4);
    for (const char* name : {"seed.wav", "seed.mpeg", "seed.avi", "escape.wav"})
        EXPECT_NE(::access((temp + name).c_str(), F_OK), 0) << name;
}
