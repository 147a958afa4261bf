// A pause asked for while a script sleeps: the script holds in the sleep at once (a sleeping
// script runs too few instructions for the engine's periodic look at the run state), goes on
// when continued, and a break while it is held ends it.
#include "scriptTestUtil.h"

namespace vq::test {
namespace {

using sleepPause = scriptFixture;

TEST_F(sleepPause, aSleepingScriptHoldsAtOnceAndGoesOnWhenContinued) {
    ASSERT_TRUE(startScript(0, "s.lua", "function main()\n  print('before')\n  sleep(3000)\n  print('after')\nend\n"));
    ASSERT_TRUE(eventually([&] { return output.has("before\n"); }));
    owner->setRunState(1);
    ASSERT_TRUE(eventually([&] { return output.has("\npaused at line 3"); }));
    EXPECT_EQ(owner->getCurrentLine(), 3);
    // Held well before the end of its sleep.
    EXPECT_FALSE(output.has("after\n"));
    EXPECT_TRUE(engine(0).isRunning());
    owner->setRunState(0);
    engine(0).waitEnded();
    EXPECT_EQ(output.count("\npaused at line 3"), 1);
    const std::vector<std::string> all = output.all();
    const auto resumed = std::find(all.begin(), all.end(), "resuming execution...");
    const auto after = std::find(all.begin(), all.end(), "after\n");
    ASSERT_NE(resumed, all.end());
    EXPECT_LT(resumed, after);
    EXPECT_FALSE(engine(0).lastRunFailed());
}

TEST_F(sleepPause, aBreakWhileHeldEndsTheScript) {
    ASSERT_TRUE(startScript(0, "b.lua", "function main()\n  sleep(60000)\n  print('after')\nend\n"));
    ASSERT_TRUE(eventually([&] { return engine(0).getActiveSessions() == 1; }));
    owner->setRunState(1);
    ASSERT_TRUE(eventually([&] { return output.has("\npaused at line 2"); }));
    owner->setRunState(2);
    engine(0).waitEnded();
    EXPECT_TRUE(output.has("break at line 2"));
    EXPECT_FALSE(output.has("after\n"));
    EXPECT_TRUE(engine(0).lastRunFailed());
}

} // namespace
} // namespace vq::test
