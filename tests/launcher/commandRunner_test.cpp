// Outside commands: argument vectors without a shell, output collected and bounded.
#include "launcher/commandRunner.h"
#include "launcher/loopbackAdapter.h"
#include "common/tempFolder.h"

#include <gtest/gtest.h>

using namespace vq;
using namespace vq::test;

TEST(commandRunner, collectsOutputAndErrorAndTheExitStatus)
{
    const commandRunner runner;
    const commandResult r = runner.runAndCapture({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, "out\nerr\n");
}

TEST(commandRunner, findsProgramsOnlyInItsOwnFoldersAndPassesWordsUnchanged)
{
    tempDir t;
    const commandRunner fixed({t.path.string()});
    EXPECT_FALSE(fixed.runAndCapture({"echo", "x"}).started);   // not in its folders
    const commandRunner runner;
    const std::string marker = t / "made";
    const commandResult r = runner.runAndCapture({"echo", "a; touch " + marker, "$(id)"});
    EXPECT_EQ(r.output, "a; touch " + marker + " $(id)\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(commandRunner, keepsTheFirstPartOfLongOutputAndStillSeesTheEnd)
{
    const commandRunner runner;
    const commandResult r = runner.runAndCapture({"head", "-c", "300000", "/dev/zero"});
    EXPECT_EQ(r.status, 0);   // read to its end, not cut off by a closed pipe
    EXPECT_EQ(r.output.size(), commandRunner::OUTPUT_LIMIT);
}

TEST(loopbackAdapter, isListedOnlyUnderItsExactName)
{
    struct {
        const char* listing;
        bool listed;
    } cases[] = {
        {"VQM@VQM-agent    UP             aa:bb:cc:dd:ee:01 <BROADCAST>\n", true},
        {"lo UNKNOWN\nVQM DOWN 00:11:22:33:44:55 <BROADCAST>\n", true},
        {"VQM-agent@VQM    UP             aa:bb:cc:dd:ee:02 <BROADCAST>\n", false},
        {"VQM2 UP\nxVQM UP\nvqm UP\n", false},
        {"eth0 UP 00:11:22:33:44:55 <VQM>\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(adapterListed(c.listing), c.listed) << c.listing;
}
