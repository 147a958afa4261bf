// Script functions called as a careless or hostile script would call them: each either does its
// job or fails with its own error text, and what reaches the layer on the agent is exactly what
// the script asked for or nothing.
#include "scriptTestUtil.h"

#include "agent/layerTypes.h"
#include "agent/stackTypes.h"
#include "controller/client.h"
#include "core/protocol.h"
#include "elements/networkElement.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vq::test {
namespace {

// What the layers received, as "query <words joined by |>" or "set <key>=<value>".
std::mutex receivedMutex;
std::vector<std::string> received;

std::vector<std::string> takeReceived() {
    std::lock_guard g(receivedMutex);
    return std::exchange(received, {});
}

// A layer that records every query and set and answers them with "ok".
class recordingLayer : public protocol {
public:
    recordingLayer() : protocol("hostileprobe") {}
    bool query(const std::vector<std::string>& words, std::string& result) override {
        std::string text;
        for (const std::string& w : words) text += (text.empty() ? "" : "|") + w;
        std::lock_guard g(receivedMutex);
        received.push_back("query " + text);
        result = "ok";
        return true;
    }
    bool set(const std::string& key, const std::string& value) override {
        std::lock_guard g(receivedMutex);
        received.push_back("set " + key + "=" + value);
        return true;
    }
};

// An element of any type key whose layer on the agent is a recording layer.
class recordingElement : public networkElement {
public:
    recordingElement(clientIf* link, const std::string& name, const std::string& key)
        : networkElement(key, link, false) {
        setName(name);
    }
    std::string buildNewCommand() override { return "new/" + getName() + " " + getParentName() + " hostileprobe"; }
};

class hostileArguments : public scriptFixture {
protected:
    void SetUp() override {
        scriptFixture::SetUp();
        registerSimpleLayerType<recordingLayer>("hostileprobe");
        agent = std::make_unique<runningAgent>();
        // One virtual interface; the recording layers go on it below.
        networkElement* interface = nullptr;
        ASSERT_NO_FATAL_FAILURE(connectAndMakeInterface(*agent, link, interface));
        std::string error;
        for (const auto& [name, key] : std::vector<std::pair<std::string, std::string>>{{"udp1", "udp"}, {"tm1", "timer"}}) {
            auto* element = new recordingElement(link, name, key);
            interface->addChildAndRegister(element);
            ASSERT_TRUE(element->make(error, false, nullptr)) << error;
        }
        takeReceived();
    }
    void TearDown() override {
        scriptFixture::TearDown();
        agent.reset();
        unregisterLayerType("hostileprobe");
        takeReceived();
    }

    std::unique_ptr<runningAgent> agent;
    client* link = nullptr;
};

TEST_F(hostileArguments, eachCallDoesItsJobOrFailsAndTheLayerGetsExactlyWhatWasAsked) {
    const std::string folder = dir / "project";
    std::filesystem::create_directories(folder);
    writeFile(folder + "/inside.txt", "in");
    writeFile(dir / "outside.txt", "secret");
    const std::string outside = dir / "outside.txt";
    // A number as printf writes it with the format, all its digits.
    auto formatted = [](const char* format, double value) {
        std::string text(size_t(snprintf(nullptr, 0, format, value)), '\0');
        snprintf(text.data(), text.size() + 1, format, value);
        return text;
    };
    struct row {
        std::string call;
        std::string received;   // what the layer got; empty: nothing
        std::string printed;    // what the script got
    };
    const std::vector<row> rows = {
        // A zero byte would reach the layer as the end of its word: a shorter command than asked.
        {"query('A_udp1', 'reset\\0x')", "", "query: failed to query\n"},
        {"set('A_udp1', 'Blocked', 'a\\0b')", "", "ok false,A_udp1: Blocked=a.b refused\n"},
        {"addEventAction('A_udp1', 'ev', 'reset\\0x')", "", "ok false,A_udp1: Set_Event_Filter=ev+reset.x refused\n"},
        {"query('A_udp1', 'reset')", "query reset", "ok ok\n"},
        // A large number goes out with all its digits, not cut to a buffer's size.
        {"mqttPublish('A_udp1', 't', 1e300)", "query Publish|t|" + formatted("%f", 1e300), "ok ok\n"},
        {"iotSensorAddUri('A_udp1', 'temp', -1e300)", "query Add \"" + formatted("%.0f", -1e300) + ":temp\"", "ok ok\n"},
        // A period that is not a number has no whole value.
        {"timerAdd('A_tm1', 0/0, 'tick', '', 1, 0)", "", "timerAdd: incorrect argument\n"},
        // A negative time-out looks once; its text is not read as -1 (no limit).
        {"recv('A_udp1', -1e308)", "", "ok ,true\n"},
        {"recv('A_udp1', -2.5)", "", "ok ,true\n"},
        {"recv('A_udp1', '-7')", "", "ok ,true\n"},
        // A script kept to its folder copies no file from outside it.
        {"fetchUrl('copy1.txt', '" + outside + "')", "",
         "fetchUrl: file name outside the project folder refused: " + outside + "\n"},
        {"fetchUrl('copy2.txt', 'file://" + outside + "')", "",
         "fetchUrl: file name outside the project folder refused: " + outside + "\n"},
        {"fetchUrl('copy3.txt', '../outside.txt')", "", "fetchUrl: file name with '..' refused: ../outside.txt\n"},
        {"fetchUrl('copy4.txt', 'inside.txt')", "", "ok \n"},
    };
    std::string text = unplacedFunction + "function show(...) local t = {} for i = 1, select('#', ...) do t[#t + 1] = "
                       "tostring(select(i, ...)) end return table.concat(t, ',') end\n"
                       "function main()\n";
    for (const row& r : rows)
        text += "  do local r = table.pack(pcall(function() return " + r.call + " end))\n"
                "     print(r[1] and ('ok ' .. show(table.unpack(r, 2, r.n))) or unplaced(r[2], " +
                std::to_string(nextLine(text)) + ")) end\n";
    text += "end\n";

    engine(0).restrictTo(folder);
    const std::string path = folder + "/s.lua";
    writeFile(path, text);
    engine(0).setScript(path);
    // A call that waits without limit is ended by a break after half a minute, and counts as hung.
    std::atomic<bool> ended{false}, hung{false};
    std::thread guard([&] {
        for (int i = 0; i < 600 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (ended) return;
        hung = true;
        owner->setRunState(2);
    });
    engine(0).run("main", "", {}, nullptr);
    ended = true;
    guard.join();
    EXPECT_FALSE(hung);

    std::vector<std::string> lines;
    for (const std::string& line : output.all())
        if (line.rfind("running", 0) != 0 && line.rfind("done", 0) != 0) lines.push_back(line);
    ASSERT_EQ(lines.size(), rows.size()) << output.joined();
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(lines[i], rows[i].printed) << rows[i].call;
    std::vector<std::string> expected;
    for (const row& r : rows)
        if (!r.received.empty()) expected.push_back(r.received);
    EXPECT_EQ(takeReceived(), expected);
    EXPECT_EQ(readFile(folder + "/copy4.txt"), "in");
    for (const char* name : {"copy1.txt", "copy2.txt", "copy3.txt"})
        EXPECT_FALSE(std::filesystem::exists(folder + "/" + name)) << name;
}

} // namespace
} // namespace vq::test
