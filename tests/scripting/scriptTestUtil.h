#pragma once
// Helpers of the script tests: a folder of script files, an output that records every text an
// engine hands it (each call one entry), and a coordinator whose ten engines are real ones.
#include "agent/agentTestUtil.h"
#include "common/tempFolder.h"

#include "controller/client.h"
#include "controller/coordinator.h"
#include "scripting/luascript.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace vq::test {

// Defines unplaced(e, line) for the script whose first line it begins (the lines keep their
// numbers): the text of an error that the script's line raised, its place ("<file>:<line>: ", as
// Lua writes it) taken off; any other error comes back whole behind "unplaced: ".
inline const std::string unplacedFunction =
    "local function unplaced(e, line) local p = debug.getinfo(1, 'S').short_src .. ':' .. line .. ': ' "
    "if type(e) == 'string' and e:sub(1, #p) == p then return e:sub(#p + 1) end return 'unplaced: ' .. tostring(e) end ";

// The number of the line that the next text appended to the script begins.
inline int nextLine(const std::string& script) {
    return int(std::count(script.begin(), script.end(), '\n')) + 1;
}

// Every text handed to it, one entry per call; thread-safe.
class outputRecorder {
public:
    std::function<void(const char*, size_t)> sink() {
        return [this](const char* text, size_t length) {
            std::lock_guard g(m);
            texts.emplace_back(text, length);
        };
    }
    void clear() {
        std::lock_guard g(m);
        texts.clear();
    }
    std::vector<std::string> all() {
        std::lock_guard g(m);
        return texts;
    }
    std::string joined() {
        std::string out;
        for (auto& t : all()) out += t;
        return out;
    }
    bool has(const std::string& text) {
        auto list = all();
        return std::find(list.begin(), list.end(), text) != list.end();
    }
    bool contains(const std::string& part) { return joined().find(part) != std::string::npos; }
    int count(const std::string& text) {
        auto list = all();
        return int(std::count(list.begin(), list.end(), text));
    }

private:
    std::mutex m;
    std::vector<std::string> texts;
};

// A coordinator with ten real engines, each printing into the recorder.
// A configuration of one virtual interface, "vmA", for layers that a test puts on it.
inline const char* const virtualInterfaceVmA =
    "-!-!-!-!-\n"
    "0,418,199,0,255,0,virtual layer,virtualPhy,80,25,-1,1,1\n"
    "Group_Name:STACK\n"
    "Type:virtualPhy\n"
    "Name=vmA\n"
    "-!-!-!-!-\n";

class scriptFixture : public ::testing::Test {
protected:
    void SetUp() override {
        installScriptEngine();
        owner = std::make_unique<coordinator>();
        coordinator::setScriptEngineMaker(nullptr);
        for (int i = 0; i < coordinator::engineCount; ++i) engine(i).setOutput(output.sink());
    }
    void TearDown() override {
        owner->setRunState(2);
        for (int i = 0; i < coordinator::engineCount; ++i) engine(i).waitEnded();
        owner.reset();
    }
    lua& engine(int i) { return *std::dynamic_pointer_cast<lua>(owner->getScriptEngine(i)); }
    // Writes the script and returns its path.
    std::string script(const std::string& name, const std::string& text) {
        const std::string path = dir / name;
        writeFile(path, text);
        return path;
    }
    // Runs the entry function of the script as a main session on engine 0, on this thread.
    bool runScript(const std::string& text, const std::string& entry = "main") {
        const std::string path = script("s.lua", text);
        engine(0).setScript(path);
        return engine(0).run(entry, std::string(), {}, nullptr);
    }
    // Starts the script as the main session of engine i (on its own thread).
    bool startScript(int i, const std::string& name, const std::string& text, const std::string& entry = "main") {
        engine(i).setScript(script(name, text));
        engine(i).prepareRun(entry);
        return engine(i).start(nullptr, nullptr, {});
    }

    // Connects the coordinator's client "A" to the agent and applies the configuration text
    // through it (written to a.cfg in the test's folder). Call it under ASSERT_NO_FATAL_FAILURE.
    void connectAndApply(runningAgent& agent, const std::string& configuration, client*& link) {
        ASSERT_EQ(agent.state, 1);
        link = owner->addClient("127.0.0.1:" + std::to_string(agent.port()), "A");
        ASSERT_NE(link, nullptr);
        link->connect();
        ASSERT_TRUE(eventually([&] { return link->getState() == clientEstablished; }));
        ASSERT_TRUE(link->restart());
        writeFile(dir / "a.cfg", configuration);
        ASSERT_TRUE(link->loadConfigurationFile(dir / "a.cfg", false));
        std::string error;
        ASSERT_TRUE(link->applyConfiguration(error)) << error;
    }

    // connectAndApply with the one virtual interface, which is then made on the agent (an
    // interface without layers on it is left out of an apply) for the test's layers to go on.
    void connectAndMakeInterface(runningAgent& agent, client*& link, networkElement*& interface) {
        ASSERT_NO_FATAL_FAILURE(connectAndApply(agent, virtualInterfaceVmA, link));
        interface = owner->findElement("A_vmA");
        ASSERT_NE(interface, nullptr);
        std::string error;
        ASSERT_TRUE(interface->make(error, false, nullptr)) << error;
    }

    tempDir dir;
    outputRecorder output;
    std::unique_ptr<coordinator> owner;
};

} // namespace vq::test
