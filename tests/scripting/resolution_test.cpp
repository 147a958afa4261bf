// Layer arguments, event queues and waits, blocking lists, the event test of the predicates and
// the builders of layer commands, on elements of a client that has no agent.
#include "scriptTestUtil.h"

#include "controller/client.h"
#include "elements/networkElement.h"
#include "scripting/scriptApi.h"

#include <lauxlib.h>

#include <thread>

namespace vq::test {
namespace {

class resolution : public scriptFixture {
protected:
    void SetUp() override {
        scriptFixture::SetUp();
        link = owner->addClient("127.0.0.1:1", "A");
        ASSERT_NE(link, nullptr);
        for (const char* name : {"c1", "c2"}) {
            networkElement* e = link->createElement("config", name);
            ASSERT_NE(e, nullptr);
            link->getRootElement()->addChildAndRegister(e);
        }
        c1 = link->findElement("c1");
        c2 = link->findElement("c2");
        state = engine(0).createState();
        info = scriptStateOf(state);
    }
    void TearDown() override {
        lua::closeState(state);
        scriptFixture::TearDown();
    }
    // Files an event from another thread after a pause.
    std::thread later(networkElement* e, const std::string& text, int ms) {
        return std::thread([e, text, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            e->event(text);
        });
    }
    std::string wait(int timeoutMs, const std::string& filter, const std::string& layers) {
        return waitForEventOnLayers(state, timeoutMs, filter, layers);
    }

    client* link = nullptr;
    networkElement* c1 = nullptr;
    networkElement* c2 = nullptr;
    lua_State* state = nullptr;
    scriptStateInfo* info = nullptr;
};

TEST_F(resolution, layerArgumentsTakeTheDefaultSessionOfTheState) {
    EXPECT_EQ(splitLayerArgument(*info, "A_c1/ABC", "").session, "ABC");
    EXPECT_EQ(splitLayerArgument(*info, "A_c1", "").session, "");
    EXPECT_EQ(splitLayerArgument(*info, "A_c1", "none").session, "none");
    info->sessionId = "call_7";
    const layerArgument forked = splitLayerArgument(*info, "c1", "none");
    EXPECT_EQ(forked.name, "c1");
    EXPECT_EQ(forked.session, "call_7");
    EXPECT_EQ(findLayerElement(*info, "A_c1"), c1);
    EXPECT_EQ(findLayerElement(*info, "c2"), c2);
    EXPECT_EQ(findLayerElement(*info, "A"), link->getRootElement());
    info->clientName = "B";
    EXPECT_EQ(findLayerElement(*info, "c2"), nullptr);
    EXPECT_EQ(findLayerElement(*info, "A_c2"), c2);
}

TEST_F(resolution, readingAQueueWaitsForTheNextEventUpToItsTimeOut) {
    c1->event("ABC/first 1");
    EXPECT_EQ(readEventFromQueue(owner.get(), c1, "abc", 0), "first 1");
    // The queue exists and is empty: the read waits for the next event.
    std::thread filer = later(c1, "ABC/second 2", 100);
    EXPECT_EQ(readEventFromQueue(owner.get(), c1, "abc", 5000), "second 2");
    filer.join();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readEventFromQueue(owner.get(), c1, "abc", 150), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(readEventFromQueue(owner.get(), c1, "abc", -5), "");
}

TEST_F(resolution, everyEndOfTheRunStateEndsAnUnlimitedWait) {
    for (int runState : {2, 3, 4, 5}) {
        SCOPED_TRACE(runState);
        owner->setRunState(0);
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            owner->setRunState(runState);
        });
        EXPECT_EQ(readEventFromQueue(owner.get(), c1, "none", -1), "");
        stopper.join();
        owner->setRunState(0);
        stopper = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            owner->setRunState(runState);
        });
        EXPECT_EQ(wait(-1, "", "A_c1"), "");
        stopper.join();
    }
}

TEST_F(resolution, waitingDropsWhatWasQueuedAndWhatDoesNotMatch) {
    c1->event("none/old 1");
    std::thread filer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c1->event("none/tick 2");
        c2->event("none/other 3");
        c2->event("none/rx 4");
    });
    EXPECT_EQ(wait(5000, "rx,tock", "A_c1,A_c2"), "rx 4");
    filer.join();
    localLockGuard hold(c1->getEventLock());
    EXPECT_TRUE(c1->getEventQueues()["none"]->texts.empty());
}

TEST_F(resolution, aWaitWithoutFilterTakesAnyEventAndATimeOutEndsIt) {
    c2->event("S1/ring 1");
    EXPECT_EQ(wait(0, "", "c2/S1"), "");   // queued before the call: dropped
    std::thread filer = later(c2, "s1/ring 2", 50);
    EXPECT_EQ(wait(5000, "", "nosuch,c2/S1"), "ring 2");
    filer.join();
    EXPECT_EQ(wait(100, "", "c2/S1"), "");
}

TEST_F(resolution, blockingListsAddOnceAndRemoveByNone) {
    addBlockingEntry(*info, "A_c1", "tick");
    addBlockingEntry(*info, "A_c1", "tock");
    addBlockingEntry(*info, "A_c2", "tick");
    EXPECT_EQ(info->blockingElements, "A_c1,A_c2");
    EXPECT_EQ(info->blockingEvents, "tick,tock");
    removeBlockingEntry(*info, "a_c1", "TICK");
    EXPECT_EQ(info->blockingElements, "none,A_c2");
    EXPECT_EQ(info->blockingEvents, "none,tock");
}

TEST_F(resolution, theEventTestOfThePredicates) {
    struct row {
        const char* event;
        const char* word;
        bool extract, asNumber, flagOnly;
        const char* result;   // tostring of the pushed value
    };
    const row rows[] = {
        {"call_established ABC", "call_established", false, false, false, "true"},
        {"x call_established", "call_established", false, false, false, "false"},
        {"", "call_established", false, false, false, "false"},
        {"anything", "", false, false, false, "true"},
        {"response 200 OK", "response ", true, true, false, "200"},
        {"response 200 OK", "response ", true, false, false, "200 OK"},
        {"response 200 OK", "OK", true, false, true, "true"},
        {"response 200 OK", "missing", true, true, false, "0"},
        {"response 200 OK", "missing", true, false, false, ""},
        {"response 200 OK", "missing", true, false, true, "false"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.event) + " / " + r.word);
        lua_settop(state, 0);
        lua_pushstring(state, r.event);
        ASSERT_EQ(luaMatchEvent(state, r.word, r.extract, r.asNumber, r.flagOnly), 1);
        EXPECT_EQ(std::string(luaL_tolstring(state, -1, nullptr)), r.result);
    }
}

// Stands in for the query functions: returns the layer and the command text it was given.
int echoFinish(lua_State* s) {
    lua_pushfstring(s, "%d:%s|%s", lua_gettop(s), lua_tostring(s, -2), lua_tostring(s, -1));
    return 1;
}

// Runs one builder over the arguments and returns what the finish saw, or the error text.
std::string build(lua_State* s, int (*builder)(lua_State*, const char*, lua_CFunction), const char* word,
                  const std::vector<std::string>& args) {
    static int (*current)(lua_State*, const char*, lua_CFunction);
    static const char* currentWord;
    current = builder;
    currentWord = word;
    lua_settop(s, 0);
    lua_pushcfunction(s, [](lua_State* l) { return current(l, currentWord, echoFinish); });
    for (const std::string& a : args) {
        if (a == "#true") lua_pushboolean(s, 1);
        else if (a == "#nil") lua_pushnil(s);
        else if (a.size() > 1 && a[0] == '#') lua_pushnumber(s, std::stod(a.substr(1)));
        else lua_pushlstring(s, a.data(), a.size());
    }
    lua_pcall(s, int(args.size()), 1, 0);
    return lua_tostring(s, -1);
}

TEST_F(resolution, layerCommandBuilders) {
    using builderFn = int (*)(lua_State*, const char*, lua_CFunction);
    struct row {
        builderFn builder;
        const char* word;
        std::vector<std::string> args;
        const char* result;
    };
    const row rows[] = {
        {layerCommand, "Answer_Call", {"sip1"}, "2:sip1|Answer_Call "},
        {layerCommand, "Play", {"player"}, "2:player|Play"},
        {layerCommand, "Play", {"p1", "file.wav"}, "2:p1|Play file.wav"},
        {layerFlagCommand, "Play", {"player"}, "2:player|Play "},
        {layerCommand2, "Get_Header_Info", {"sip1", "#2"}, "2:sip1|Get_Header_Info none 2"},
        {layerCommand2, "Get", {"sip1", "m", "#2"}, "2:sip1|Get m 2"},
        {layerCommand3, "Set", {"sip1", "m", "#2", "v"}, "2:sip1|Set m 2 v"},
        {layerCommand3, "Set", {"sip1", "#2", "v"}, "2:sip1|Set none 2 v"},
        {layerDataCommand, "Send", {"raw1", std::string("AB\0C", 4)}, "2:raw1|Send,41420043"},
        {layerDataCommand, "Send", {"raw1", "A", "x", "#5"}, "2:raw1|Send,41, x, 5"},
        {queryWithArguments, "Publish", {"mqtt1", "t", "#1", "#true"}, "2:mqtt1|Publish t 1.000000 1"},
        {layerCommand, "Play", {}, "Play: null params!"},
        {layerCommand, "Play", {"#nil"}, "Play: null params!"},
        {layerCommand2, "Get", {"sip1"}, "Get: null params!"},
        {layerCommand3, "Set", {"sip1", "#nil", "v"}, "Set: null params!"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.result);
        EXPECT_EQ(build(state, r.builder, r.word, r.args), r.result);
    }
    // In a forked session the layer alone takes the fork's session as the argument.
    info->sessionId = "c7";
    EXPECT_EQ(build(state, layerCommand, "Answer_Call", {"sip1"}), "2:sip1|Answer_Call c7");
    EXPECT_EQ(build(state, layerDataCommand, "Send", {"AB"}), "2:c7|Send,4142");
}

} // namespace
} // namespace vq::test
