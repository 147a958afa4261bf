// The script engine: sessions and their reports, the state's record, the run state (pause,
// break, exit) across sessions, the forkSession preparation and the script's function list.
#include "scriptTestUtil.h"

#include "scripting/scriptApi.h"

#include <lauxlib.h>

namespace vq::test {
namespace {

using engineSession = scriptFixture;

TEST_F(engineSession, aMainSessionReportsItsStartAndEndAndPrintsWholeLines) {
    const std::string path = script("s.lua", "function main()\n  print('a', 1, true, nil)\n  print()\nend\n");
    engine(0).setScript(path);
    EXPECT_TRUE(engine(0).run("main", "", {}, nullptr));
    EXPECT_EQ(output.all(),
              (std::vector<std::string>{"running (0) => " + path, "a\t1\ttrue\tnil\n", "\n", "done (0) <= " + path + "\n"}));
    EXPECT_FALSE(engine(0).lastRunFailed());
}

TEST_F(engineSession, failuresArePrintedWithTheirLineAndEndTheSession) {
    struct row {
        const char* script;
        const char* printed;   // the text printed before the done line ("@" stands for the path)
    };
    const row rows[] = {
        {"function main()\n  local x = 1\n  error('boom')\nend\n", "@:3: boom in line 3"},
        {"function main()\n  error(string.rep('x', 3) .. '\\nsecond line')\nend\n", "@:2: xxx in line 2"},
        {"function main()\n  local t = nil\n  return t.field\nend\n", "@:3: attempt to index local 't' (a nil value) in line 3"},
        {"function main(\n  x = = 1\nend\n", "@:2: ')' expected near '='"},
        {"x = 1\ny = 2\n", "cannot find function 'main' in line 2"},
        {"local n = 0\nerror('early')\nfunction main() end\n", "@:2: early in line 2"},
        // A script function's error names the file as Lua's own errors do.
        {"function main()\n  get()\nend\n", "@:2: getParameter: incorrect argument in line 2"},
        {"function main()\n  local ok, e = pcall(get)\n  error(e, 0)\nend\n", "@:3: getParameter: incorrect argument in line 3"},
        {"function main()\n  pcall(get)\n  error('own', 0)\nend\n", "own in line 3"},
        // A caught error of a script function names the file and the line that called it, as a
        // caught error of Lua's own functions does; the text follows unchanged.
        {"function main()\n  local _, a = pcall(function() string.rep() end)\n  local _, b = pcall(function() get() end)\n"
         "  error(a .. ' | ' .. b, 0)\nend\n",
         "@:2: bad argument #1 to 'rep' (string expected, got no value) | @:3: getParameter: incorrect argument in line 4"},
        {"function helper()\n  set('x', 'p')\nend\nfunction main()\n  local ok, e = pcall(helper)\n  error('caught: ' .. e, 0)\nend\n",
         "caught: @:2: setParameter: incorrect argument in line 6"},
        {"function helper()\n  set('x', 'p')\nend\nfunction main()\n  helper()\nend\n",
         "@:2: setParameter: incorrect argument in line 2"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.script);
        output.clear();
        const std::string path = script("e.lua", r.script);
        engine(0).setScript(path);
        EXPECT_FALSE(engine(0).run("main", "", {}, nullptr));
        std::string printed = r.printed;
        for (size_t at = printed.find('@'); at != std::string::npos; at = printed.find('@', at + path.size()))
            printed.replace(at, 1, path);
        EXPECT_EQ(output.all(),
                  (std::vector<std::string>{"running (0) => " + path, printed, "done (0) <= " + path + "\n"}));
        EXPECT_TRUE(engine(0).lastRunFailed());
        EXPECT_FALSE(engine(0).lastRunExited());
    }
}

TEST_F(engineSession, aScriptThatCannotBeReadOrAnEmptyPathRunsNothing) {
    EXPECT_FALSE(engine(0).run("main", "", {}, nullptr));
    EXPECT_TRUE(output.all().empty());
    engine(0).setScript(dir / "missing.lua");
    EXPECT_FALSE(engine(0).run("main", "", {}, nullptr));
    EXPECT_EQ(output.all(), (std::vector<std::string>{"running (0) => " + dir / "missing.lua", "Cannot pre-process lua file..."}));
    EXPECT_TRUE(engine(0).lastRunFailed());
}

TEST_F(engineSession, trueAndFalseAreNumbersAndDefinitionsNameTheirFunctions) {
    engine(0).setScript(script("t.lua", "function worker() end\n"
                                        "function main()\n"
                                        "  print(type(TRUE), TRUE, FALSE, worker_)\n"
                                        "end\n"));
    EXPECT_TRUE(engine(0).run("main", "", {"worker_", "main_"}, nullptr));
    EXPECT_TRUE(output.has("number\t1\t0\tworker\n"));
}

TEST_F(engineSession, aProgramLineAndAByteOrderMarkKeepTheLineNumbers) {
    EXPECT_FALSE(runScript("\xEF\xBB\xBF#!/usr/bin/lua\nfunction main()\n  error('x')\nend\n"));
    EXPECT_TRUE(output.contains(":3: x in line 3")) << output.joined();
}

TEST_F(engineSession, theStateCarriesItsSessionAndClientAndForkedSessionsReportNothing) {
    engine(0).setClientName("A");
    const std::string path = script("f.lua", "function worker()\n  print(getSession())\nend\n");
    engine(0).setScript(path);
    int parent = 0;
    EXPECT_TRUE(engine(0).run("worker", "call_7", {}, &parent));
    // A forked session prints what the script prints, but no running or done line.
    EXPECT_EQ(output.all(), (std::vector<std::string>{"call_7\n"}));
}

TEST_F(engineSession, anErrorInAForkedSessionStopsTheOtherScripts) {
    ASSERT_TRUE(startScript(1, "loop.lua", "function main()\n  while true do end\nend\n"));
    const std::string path = script("f.lua", "function worker()\n  error('fork failed')\nend\n");
    engine(0).setScript(path);
    int parent = 0;
    EXPECT_FALSE(engine(0).run("worker", "s1", {}, &parent));
    engine(1).waitEnded();
    EXPECT_TRUE(output.has(path + ":2: fork failed in line 2"));
    EXPECT_TRUE(output.contains("break at line 2"));
    EXPECT_TRUE(engine(1).lastRunFailed());
    EXPECT_FALSE(engine(1).lastRunExited());
}

TEST_F(engineSession, exitInOneSessionEndsEveryRunningScript) {
    ASSERT_TRUE(startScript(0, "a.lua", "function main()\n  while true do end\nend\n"));
    ASSERT_TRUE(startScript(1, "b.lua", "function main()\n  local n = 0\n  while true do n = n + 1 end\nend\n"));
    ASSERT_TRUE(startScript(2, "c.lua", "function main()\n  for i = 1, 1000 do end\n  exit()\n  print('not here')\nend\n"));
    for (int i = 0; i < 3; ++i) engine(i).waitEnded();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(engine(i).lastRunFailed());
        EXPECT_TRUE(engine(i).lastRunExited());
    }
    EXPECT_FALSE(output.contains("not here"));
    // An exit prints no break line.
    EXPECT_FALSE(output.contains("break"));
}

// exit with a number other than 0 ends the script as a failure; without one, or with 0, true or
// false, the script ended as it meant to.
TEST_F(engineSession, exitWithANumberOtherThanZeroEndsTheRunAsFailed) {
    struct row {
        const char* call;
        bool failed;
    };
    const row rows[] = {
        {"exit(1)", true}, {"exit(-3)", true}, {"exit(0.5)", true}, {"exit()", false},
        {"exit(0)", false}, {"exit(true)", false}, {"exit(false)", false}, {"exit('1')", false},
        {"pcall(exit, 2)", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.call);
        const std::string path = script("x.lua", std::string("function main()\n  ") + r.call + "\n  print('not here')\nend\n");
        engine(0).setScript(path);
        EXPECT_FALSE(engine(0).run("main", "", {}, nullptr));
        EXPECT_TRUE(engine(0).lastRunFailed());
        EXPECT_EQ(engine(0).lastRunExited(), !r.failed);
        EXPECT_FALSE(output.contains("not here"));
        owner->setRunState(0);
    }
    // The next run starts afresh.
    EXPECT_TRUE(runScript("function main() end\n"));
    EXPECT_FALSE(engine(0).lastRunFailed());
}

// A forked session's exit(n) is its main session's: the script that forked it failed, the
// others were only ended.
TEST_F(engineSession, aForksFailingExitFailsTheScriptThatForkedIt) {
    // Forks run on the first engine, from its script.
    const std::string path = script("forks.lua", "function worker()\n  exit(4)\nend\n"
                                                 "function main()\n  forkSession(worker, 's1')\n  while true do end\nend\n");
    scriptDefinitions definitions;
    ASSERT_TRUE(engine(1).listScriptFunctions(path, definitions));
    owner->setDefinitions(definitions);
    engine(0).setScript(path);
    ASSERT_TRUE(startScript(2, "other.lua", "function main()\n  while true do end\nend\n"));
    engine(1).setScript(path);
    engine(1).prepareRun("main");
    ASSERT_TRUE(engine(1).start(nullptr, nullptr, definitions));
    engine(1).waitEnded();
    engine(2).waitEnded();
    ASSERT_TRUE(eventually([&] { return owner->getLiveSessions() == 0; }));
    EXPECT_TRUE(engine(1).lastRunFailed()) << output.joined();
    EXPECT_FALSE(engine(1).lastRunExited());
    EXPECT_TRUE(engine(2).lastRunExited());
}

TEST_F(engineSession, theEndOrTheErrorOfOneMainSessionLeavesTheOthersRunning) {
    bool ended[2] = {false, false};
    auto done = [](void* context) { *static_cast<bool*>(context) = true; };
    engine(1).setScript(script("b.lua", "function main()\n"
                                        "  local t = os.clock()\n"
                                        "  while os.clock() - t < 0.3 do end\n"
                                        "  print('survived')\n"
                                        "end\n"));
    engine(1).prepareRun("main");
    ASSERT_TRUE(engine(1).start(done, &ended[1], {}));
    engine(0).setScript(script("a.lua", "function main()\n  error('first')\nend\n"));
    engine(0).prepareRun("main");
    ASSERT_TRUE(engine(0).start(done, &ended[0], {}));
    engine(0).waitEnded();
    engine(1).waitEnded();
    EXPECT_TRUE(ended[0] && ended[1]);
    EXPECT_TRUE(engine(0).lastRunFailed());
    EXPECT_FALSE(engine(1).lastRunFailed());
    EXPECT_TRUE(output.has("survived\n"));
    // The last main session to end breaks what the scripts forked.
    EXPECT_EQ(owner->getRunState(), 2);
}

TEST_F(engineSession, pauseResumeAndStopFromOutside) {
    ASSERT_TRUE(startScript(0, "p.lua", "function main()\n  local n = 0\n  while true do\n    n = n + 1\n  end\nend\n"));
    owner->setRunState(1);
    ASSERT_TRUE(eventually([&] { return output.contains("\npaused at line "); }));
    EXPECT_TRUE(engine(0).isRunning());
    owner->setRunState(0);
    ASSERT_TRUE(eventually([&] { return output.has("resuming execution..."); }));
    owner->setRunState(2);
    engine(0).waitEnded();
    EXPECT_EQ(output.count("resuming execution..."), 1);
    EXPECT_TRUE(output.contains("break at line "));
    EXPECT_TRUE(engine(0).lastRunFailed());
    EXPECT_FALSE(engine(0).isRunning());
    EXPECT_EQ(owner->getRunState(), 0);
}

TEST_F(engineSession, aScriptThatCatchesTheBreakEndsAtItsNextInstruction) {
    ASSERT_TRUE(startScript(0, "c.lua", "function main()\n"
                                        "  local ok = pcall(function() while true do end end)\n"
                                        "  print('caught', ok)\n"
                                        "end\n"));
    ASSERT_TRUE(eventually([&] { return engine(0).getActiveSessions() == 1; }));
    owner->setRunState(2);
    engine(0).waitEnded();
    EXPECT_FALSE(output.contains("caught"));
    EXPECT_TRUE(engine(0).lastRunFailed());
    EXPECT_EQ(owner->getRunState(), 0);
}

TEST_F(engineSession, aLongLoopRunsWithoutPacing) {
    // 300,000 passes: at one instruction per millisecond this would take minutes.
    EXPECT_TRUE(runScript("function main()\n  local x = 0\n  for i = 1, 300000 do x = x + i end\n  print(x)\nend\n"));
    EXPECT_TRUE(output.has("45000150000\n"));
}

TEST(scriptPreparation, forkSessionCallsPassTheFunctionsName) {
    tempDir dir;
    struct row {
        const char* line;
        const char* prepared;
    };
    const row rows[] = {
        {"forkSession(worker, \"s1\")", "forkSession(worker_, \"s1\")"},
        {"  forkSession( \"Worker\" , id)", "  forkSession( \"Worker_\" , id)"},
        {"handler(1) forkSession(handler, x)", "handler_(1) forkSession(handler, x)"},
        {"forkSession(worker)", "forkSession(worker)"},
        {"forkSession", "forkSession"},
        {"print('no call')", "print('no call')"},
    };
    for (const row& r : rows) {
        writeFile(dir / "p.lua", std::string(r.line) + "\n");
        std::string text;
        ASSERT_TRUE(lua::preprocessScript(dir / "p.lua", text));
        EXPECT_EQ(text, std::string(r.prepared) + "\n");
    }
}

TEST(scriptPreparation, theScriptsFunctionsAreListedWithAnUnderscore) {
    tempDir dir;
    writeFile(dir / "l.lua", "function main()\nlocal function helper(a)\n-- function commented(x)\n"
                             "function M.field()\nfunction noBracket\n  x = 1\n");
    installScriptEngine();
    lua engine;
    coordinator::setScriptEngineMaker(nullptr);
    scriptDefinitions list;
    ASSERT_TRUE(engine.listScriptFunctions(dir / "l.lua", list));
    EXPECT_EQ(list, (scriptDefinitions{"main_", "helper_", "commented_", "M.field_"}));
    EXPECT_FALSE(engine.listScriptFunctions(dir / "none.lua", list));
}

TEST(scriptRegistration, everyFunctionHasItsHelpRecordAndIsAGlobalOfEveryState) {
    lua engine;
    const auto records = engine.getHelpRecords();
    // Every fixed function has its record; the generated accessors add theirs.
    for (const scriptFunction& f : scriptFunctionTable()) EXPECT_EQ(records.count(f.name), 1u) << f.name;
    for (const auto& [name, record] : records) EXPECT_EQ(name, record.name);
    const scriptFunctionHelp& get = records.at("get");
    EXPECT_EQ(get.category, "util");
    EXPECT_EQ(get.arguments, "layer,parameter");
    EXPECT_EQ(get.description, "Get Parameter of Component");
    EXPECT_EQ(get.kind, 0);
    EXPECT_EQ(records.at("coapGetData").category, "coap");
    EXPECT_EQ(records.at("startEvent").kind, 2);
    EXPECT_EQ(records.at("exitApp").arguments, "");
    EXPECT_EQ(records.at("exit").kind, 3);

    lua_State* state = engine.createState();
    ASSERT_NE(scriptStateOf(state), nullptr);
    EXPECT_EQ(scriptStateOf(state)->currentLine, -1);
    for (const scriptFunction& f : scriptFunctionTable()) {
        lua_getglobal(state, f.name);
        EXPECT_EQ(scriptFunctionOf(state, -1), f.function) << f.name;
        lua_pop(state, 1);
    }
    lua::closeState(state);

    // A record the editor put in stays; a second state adds nothing.
    engine.withHelpRecords([](auto& map) { map["get"].description = "changed"; });
    lua::closeState(engine.createState());
    EXPECT_EQ(engine.getHelpRecords().at("get").description, "changed");
}

TEST(scriptRegistration, completionWordsHoldTheInterpretersNamesAndTheEntries) {
    lua engine;
    auto words = engine.getCompletionWords();
    EXPECT_EQ(words.count("TRUE"), 1u);
    EXPECT_EQ(words.count("FALSE"), 1u);
    EXPECT_EQ(words.count("print"), 1u);
    EXPECT_EQ(words.count("insert"), 1u);   // a member of the table library
    EXPECT_EQ(words.count("getStats"), 1u);
    EXPECT_EQ(words.count("_G"), 0u);       // a word must begin with a lower-case letter
    engine.addCompletionEntry("A_udp1", "udp");
    EXPECT_EQ(engine.getCompletionWords().at("A_udp1"), 5);
    engine.removeCompletionEntry("A_udp1");
    EXPECT_EQ(engine.getCompletionWords().count("A_udp1"), 0u);
    EXPECT_EQ(engine.getCompletionEntries().count("A_udp1"), 0u);
}

// An element or project item named like a word the engine already knows takes the word away
// only when it was the one that brought it in.
TEST(scriptRegistration, removingAnEntryKeepsOtherWordsOfTheSameName) {
    lua engine;
    engine.addCompletionWord("myHelper", true, 6);   // a function defined in a script
    const struct {
        const char* name;
        int kind;
    } cases[] = {{"print", 4}, {"getStats", 4}, {"TRUE", 4}, {"myHelper", 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.addCompletionEntry(c.name, "udp");
        EXPECT_EQ(engine.getCompletionEntries().count(c.name), 1u);
        engine.removeCompletionEntry(c.name);
        EXPECT_EQ(engine.getCompletionEntries().count(c.name), 0u);
        ASSERT_EQ(engine.getCompletionWords().count(c.name), 1u);
        EXPECT_EQ(engine.getCompletionWords().at(c.name), c.kind);
    }
}

} // namespace
} // namespace vq::test
