// A stop, or another script's exit, ends a script whatever it is doing: waiting inside pcall,
// looping inside pcall, or catching the break and going on. Nothing after the stop runs.
#include "scriptTestUtil.h"

namespace vq::test {
namespace {

using stopInPcall = scriptFixture;

struct caughtCase {
    const char* name;
    const char* body;   // the inside of main(); "ready" is printed once the script waits
};

const caughtCase caughtCases[] = {
    {"sleep inside pcall", "  print('ready')\n  pcall(sleep, 60000)\n  print('after')\n"},
    {"sleep inside a caught function",
     "  print('ready')\n  local ok = pcall(function() sleep(60000) end)\n  print('after', ok)\n"},
    {"a script function called after the caught break",
     "  print('ready')\n  pcall(sleep, 60000)\n  resolveAddress('localhost')\n  print('after')\n"},
};

TEST_F(stopInPcall, aStopEndsTheScriptWhateverItCaught) {
    for (const caughtCase& c : caughtCases) {
        SCOPED_TRACE(c.name);
        output.clear();
        ASSERT_TRUE(startScript(0, "s.lua", std::string("function main()\n") + c.body + "end\n"));
        ASSERT_TRUE(eventually([&] { return output.has("ready\n"); }));
        owner->setRunState(2);
        engine(0).waitEnded();
        EXPECT_FALSE(output.contains("after")) << output.joined();
        EXPECT_TRUE(engine(0).lastRunFailed());
        owner->setRunState(0);
    }
}

TEST_F(stopInPcall, anotherScriptsExitEndsAScriptWaitingInsidePcall) {
    ASSERT_TRUE(startScript(0, "wait.lua", "function main()\n  print('ready')\n  pcall(sleep, 60000)\n"
                                           "  print('after')\nend\n"));
    ASSERT_TRUE(eventually([&] { return output.has("ready\n"); }));
    ASSERT_TRUE(startScript(1, "quit.lua", "function main()\n  exit()\nend\n"));
    engine(1).waitEnded();
    engine(0).waitEnded();
    EXPECT_FALSE(output.contains("after")) << output.joined();
}

} // namespace
} // namespace vq::test
