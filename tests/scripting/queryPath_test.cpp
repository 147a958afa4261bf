// The query path and its result shapes, the block-on word, codec changes, SIP requests and the
// recorder's download, on elements whose agent link is a recording stand-in.
#include "scriptTestUtil.h"

#include "controller/client.h"
#include "elements/credentialMask.h"
#include "elements/fakeLink.h"
#include "elements/telephonyRequests.h"
#include "scripting/scriptQueries.h"

#include <lauxlib.h>

#include <thread>

namespace vq::test {
namespace {

// A SIP element as the SIP element class answers requests.
class sipTestElement : public networkElement, public sipRequestIf {
public:
    sipTestElement(clientIf* link, const std::string& name) : networkElement("sip", link, false) { setName(name); }
    bool sendSipRequest(std::string& result, const std::string& request, const std::string& first,
                        const std::string& second, const std::string& third, const std::string& fourth,
                        const std::string& fifth, int flag) override {
        requests.push_back(request + "|" + first + "|" + second + "|" + third + "|" + fourth + "|" + fifth + "|" +
                           std::to_string(flag));
        result = answer;
        return !answer.empty();
    }
    std::vector<std::string> requests;
    std::string answer;
};

class rtpTestElement : public networkElement, public codecListIf {
public:
    rtpTestElement(clientIf* link, const std::string& name) : networkElement("rtp", link, false) { setName(name); }
    bool addCodec(const std::string& codec, int) override {
        codecs.push_back("+" + codec);
        return codec != "bad";
    }
    bool removeCodec(const std::string& codec, int) override {
        codecs.push_back("-" + codec);
        return true;
    }
    std::vector<std::string> codecs;
};

class queryPath : public scriptFixture {
protected:
    void SetUp() override {
        scriptFixture::SetUp();
        link = owner->addClient("127.0.0.1:1", "A");
        ASSERT_NE(link, nullptr);
        sip = own(std::make_unique<sipTestElement>(&fake, "sip1"));
        rtp = own(std::make_unique<rtpTestElement>(&fake, "rtp1"));
        plain = own(std::make_unique<networkElement>("udp", &fake, false));
        plain->setName("udp1");
        link->addElement(plain);
        recorder = own(std::make_unique<networkElement>("recorder", &fake, false));
        recorder->setName("rec1");
        link->addElement(recorder);
    }
    void TearDown() override {
        for (auto& e : elements) link->removeElement(e.get());
        scriptFixture::TearDown();
        elements.clear();
    }
    template <class T>
    T* own(std::unique_ptr<T> element) {
        T* raw = element.get();
        if (!dynamic_cast<networkElement*>(raw)->getRawName().empty()) link->addElement(raw);
        elements.push_back(std::move(element));
        return raw;
    }
    // The queries the stand-in received, as "target: words".
    std::vector<std::string> queries() {
        std::vector<std::string> out;
        for (const auto& c : fake.calls) {
            if (c.kind != "query") continue;
            std::string line = c.target + ":";
            for (const auto& w : c.words) line += " " + w;
            out.push_back(line);
        }
        return out;
    }

    fakeLink fake;
    client* link = nullptr;
    std::vector<std::unique_ptr<networkElement>> elements;
    sipTestElement* sip = nullptr;
    rtpTestElement* rtp = nullptr;
    networkElement* plain = nullptr;
    networkElement* recorder = nullptr;
};

std::string probe(const std::vector<std::string>& expressions) {
    std::string text = unplacedFunction + "function show(...) local t = {} for i = 1, select('#', ...) do t[#t + 1] = tostring(select(i, ...)) end\n"
                       "  return table.concat(t, ',') end\n"
                       "function main()\n";
    for (const std::string& e : expressions)
        text += "  do local r = table.pack(pcall(function() return " + e + " end))\n"
                "     print(r[1] and ('ok ' .. show(table.unpack(r, 2, r.n))) or unplaced(r[2], " +
                std::to_string(nextLine(text)) + ")) end\n";
    return text + "end\n";
}

TEST_F(queryPath, theReplyAndItsBinaryPartInEveryShape) {
    fake.replies["query udp1 Start_PCAP"] = "ok";
    fake.replies["query udp1 bin"] = "ok+4869";
    fake.replies["query udp1 zero"] = "ok++48006900";
    fake.replies["query udp1 plus"] = "ok+";
    fake.replies["query udp1 head"] = "+4142";
    fake.replies["query udp1/5 n"] = "12.5 apples";
    fake.replies["query udp1 pair"] = "first   second third";
    fake.replies["query udp1 single"] = "alone";
    fake.replies["query udp1 true"] = "true";
    fake.replies["query udp1 TRUE"] = "TRUE";
    fake.replies["query udp1 blank"] = "true ";
    const std::vector<std::string> calls = {
        "query('udp1', 'Start_PCAP')",
        "query('udp1', 'bin')",
        "#select(2, query('udp1', 'zero')), select(2, query('udp1', 'zero')) == 'H\\0i\\0'",
        "query('udp1', 'plus')",
        "query('udp1', 'head')",
        "query('udp1', 'silent')",
        "query('udp1/5', 'n')",
    };
    ASSERT_TRUE(runScript(probe(calls)));
    const auto printed = output.all();
    ASSERT_EQ(printed.size(), calls.size() + 2) << output.joined();
    EXPECT_EQ(printed[1], "ok ok\n");
    EXPECT_EQ(printed[2], "ok ok,Hi\n");
    EXPECT_EQ(printed[3], "ok 4,true\n");
    EXPECT_EQ(printed[4], "ok ok\n");
    EXPECT_EQ(printed[5], "query: failed to query\n");
    EXPECT_EQ(printed[6], "query: failed to query\n");
    EXPECT_EQ(printed[7], "ok 12.5 apples\n");

    // The converters the layer command functions end in.
    lua_State* state = engine(0).createState();
    auto convert = [&](lua_CFunction f, const std::string& layer, const std::string& action) {
        lua_settop(state, 0);
        lua_pushcfunction(state, f);
        lua_pushstring(state, layer.c_str());
        lua_pushstring(state, action.c_str());
        std::string shown;
        if (lua_pcall(state, 2, LUA_MULTRET, 0) != LUA_OK) return std::string("error ") + lua_tostring(state, -1);
        for (int i = 1; i <= lua_gettop(state); ++i)
            shown += (i > 1 ? "|" : "") + std::string(luaL_tolstring(state, i, nullptr)), lua_pop(state, 1);
        return shown;
    };
    EXPECT_EQ(convert(luaQueryPushNumber, "udp1/5", "n"), "12.5");
    EXPECT_EQ(convert(luaQueryPushNumber, "udp1", "silent"), "error queryPushNumber: failed to query");
    EXPECT_EQ(convert(luaQueryPushPair, "udp1", "pair"), "second third|first");
    EXPECT_EQ(convert(luaQueryPushPair, "udp1", "single"), "alone|");
    EXPECT_EQ(convert(luaQueryPushFlag, "udp1", "true"), "true");
    EXPECT_EQ(convert(luaQueryPushFlag, "udp1", "TRUE"), "false");
    EXPECT_EQ(convert(luaQueryPushFlag, "udp1", "blank"), "false");
    EXPECT_EQ(convert(luaQueryPushFlag, "udp1", "silent"), "false");
    EXPECT_EQ(convert(luaQueryPushInteger, "udp1/5", "n"), "12");
    EXPECT_EQ(convert(luaQueryPushInteger, "udp1", "silent"), "0");
    EXPECT_EQ(convert(luaQueryPushFlag, "nothing", "x"), "error queryAux: cannot find element \"nothing\"");
    lua::closeState(state);
}

TEST_F(queryPath, aForkedSessionsQueriesGoToItsSessionAndTheBlockOnWordIsUsedOnce) {
    fake.replies["query udp1/abc Start_PCAP"] = "ok";
    lua_State* state = engine(0).createState();
    scriptStateInfo* info = scriptStateOf(state);
    info->sessionId = "abc";
    info->blockingElements = "x,y";
    info->blockingEvents = "e";
    info->blockOnWord = "finished";
    lua_pushcfunction(state, luaQuery);
    lua_pushstring(state, "udp1");
    lua_pushstring(state, "Start_PCAP");
    // The block-on word makes the query wait for "finished" on udp1 (session abc).
    std::thread filer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        plain->setQueueing(true);
        plain->event("ABC/other 1");
        plain->event("abc/finished 2");
    });
    plain->setQueueing(true);
    ASSERT_EQ(lua_pcall(state, 2, 1, 0), LUA_OK) << lua_tostring(state, -1);
    filer.join();
    EXPECT_STREQ(lua_tostring(state, -1), "finished 2");
    EXPECT_EQ(queries(), (std::vector<std::string>{"udp1/abc: Start_PCAP"}));
    EXPECT_EQ(info->blockOnWord, "");
    EXPECT_EQ(info->blockingElements, "x,y");
    EXPECT_EQ(info->blockingEvents, "e");
    lua::closeState(state);
}

TEST_F(queryPath, aBlockingListWaitsOnlyForTheLayerAsTheScriptWroteIt) {
    fake.replies["query udp1 Play"] = "ok";
    fake.replies["query udp1/2 Play"] = "ok";
    plain->setQueueing(true);
    std::thread filer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        plain->event("none/stop 1");
    });
    ASSERT_TRUE(runScript("function main()\n"
                          "  blockForEvent('udp1', 'stop')\n"
                          "  print(query('udp1/2', 'Play'))\n"
                          "  print(query('udp1', 'Play'))\n"
                          "  print(getBlockingElements(), getBlockingEvents())\n"
                          "end\n"))
        << output.joined();
    filer.join();
    const auto printed = output.all();
    ASSERT_EQ(printed.size(), 5u) << output.joined();
    EXPECT_EQ(printed[1], "ok\n");
    EXPECT_EQ(printed[2], "stop 1\n");
    EXPECT_EQ(printed[3], "udp1\tstop\n");
}

TEST_F(queryPath, codecsSipRequestsAndTheRecordersFile) {
    sip->answer = "abc123";
    fake.replies["get rec1 Destination"] = "\"C:\\rec\\call.wav\"";
    const std::vector<std::string> calls = {
        "rtpAddCodec('rtp1', 'PCMU'), rtpAddCodec('rtp1', 'bad'), rtpRemoveCodec('rtp1', 'PCMA')",
        "rtpAddCodec('udp1', 'PCMU')",
        "sipRequest('sip1', 'Register')",
        "sipRequest('sip1', 'Invite')",
        "sipRequest('sip1', 'Invite', 'sip:a@b', 'proxy')",
        "sipRequest('sip1', 'Refer', 's1', 'sip:c@d', 'realm', 'x')",
        "sipRequest('udp1', 'Invite', 'u')",
        "download('anything', '" + dir / "rec.wav" + "', 'rec1')",
    };
    // The SIP request runner behind the request functions, called here with its word as the
    // second argument.
    lua_State* state = engine(0).createState();
    lua_pushcfunction(state, [](lua_State* s) -> int {
        static thread_local std::string word;
        word = lua_tostring(s, 2);
        lua_remove(s, 2);
        return sipRequestAux(s, word.c_str());
    });
    lua_setglobal(state, "sipRequest");
    ASSERT_EQ(luaL_dostring(state, probe(calls).c_str()), LUA_OK);
    lua_getglobal(state, "main");
    ASSERT_EQ(lua_pcall(state, 0, 0, 0), LUA_OK) << lua_tostring(state, -1);
    lua::closeState(state);
    const auto printed = output.all();
    ASSERT_EQ(printed.size(), calls.size()) << output.joined();
    EXPECT_EQ(printed[0], "ok true,false,true\n");
    EXPECT_EQ(rtp->codecs, (std::vector<std::string>{"+PCMU", "+bad", "-PCMA"}));
    EXPECT_EQ(printed[1], "rtpAddCodecAux: cannot find element udp1\n");
    EXPECT_EQ(printed[2], "ok abc123\n");
    EXPECT_EQ(printed[3], "execute: incorrect argument (Invite)\n");
    EXPECT_EQ(printed[4], "ok abc123\n");
    EXPECT_EQ(printed[5], "execute: incorrect argument (Refer)\n");
    EXPECT_EQ(printed[6], "execute: cannot find element \"udp1\" (Invite)\n");
    EXPECT_EQ(sip->requests, (std::vector<std::string>{"Register||||||0", "Invite|sip:a@b|proxy||||0"}));
    // The recorder's own file, reduced to its name, whatever the first argument says.
    EXPECT_EQ(printed[7], "ok " + dir / "rec.wav" + "\n");
    ASSERT_FALSE(fake.calls.empty());
    EXPECT_EQ(fake.calls.back(), (fakeLink::call{"download", "call.wav", {dir / "rec.wav"}}));

    // A request answered with a message id gives two values; a failed one names layer and word.
    sip->answer = "abc/7";
    output.clear();
    state = engine(0).createState();
    lua_pushcfunction(state, [](lua_State* s) -> int { return sipRequestAux(s, "Publish"); });
    lua_setglobal(state, "publish");
    ASSERT_EQ(luaL_dostring(state, "local a, b = publish('sip1', 'u') print(a, b)\n"
                                   "print(pcall(publish, 'sip1', 'u', 'p', 'r', 'x'))"),
              LUA_OK);
    sip->answer.clear();
    ASSERT_EQ(luaL_dostring(state, "print(pcall(publish, 'sip1', 'u'))"), LUA_OK);
    lua::closeState(state);
    EXPECT_EQ(output.all(), (std::vector<std::string>{"abc\t7\n", "false\texecute: incorrect argument (Publish)\n",
                                                      "false\texecute: failed to process request \"sip1\" (Publish)\n"}));
}

TEST_F(queryPath, waitsTakeTheirResultsFromTheEventsThatEndThem) {
    plain->setQueueing(true);
    std::thread filer([&] {
        const std::pair<int, const char*> events[] = {
            {100, "none/QoS 3.45"}, {250, "none/invite_ack ABC12 x"}, {400, "none/data_in 410042"},
            {550, "none/terminated"}, {800, "none/data 42"}};
        const auto start = std::chrono::steady_clock::now();
        for (const auto& [ms, text] : events) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
            plain->event(text);
        }
    });
    ASSERT_TRUE(runScript("function main()\n"
                          "  print(qosWaitForScore('udp1', 3000))\n"
                          "  print(sipWaitForCallEstablished('udp1'))\n"
                          "  local data, open = recv('udp1', '3000')\n"
                          "  print(#data, data == 'A\\0B', open)\n"
                          "  print(recv('udp1'))\n"
                          "  print(recv('udp1', 100))\n"
                          "  print(pcall(recv))\n"
                          "  sleep(400)\n"
                          "  print(recv('udp1', 0))\n"
                          "end\n"))
        << output.joined();
    filer.join();
    const auto printed = output.all();
    ASSERT_EQ(printed.size(), 9u) << output.joined();
    EXPECT_EQ(printed[1], "3.45\n");
    EXPECT_EQ(printed[2], "ABC12\n");
    EXPECT_EQ(printed[3], "3\ttrue\ttrue\n");
    EXPECT_EQ(printed[4], "\tfalse\n");
    EXPECT_EQ(printed[5], "\ttrue\n");
    EXPECT_EQ(printed[6], "false\trecvFunc: incorrect argument\n");
    // Data that arrived between two calls is the stream's next part: recv takes it.
    EXPECT_EQ(printed[7], "B\ttrue\n");
}

TEST_F(queryPath, aSessionInCapitalsReadsTheLowerCasedQueue) {
    plain->setQueueing(true);
    plain->event("ABC/first");
    plain->event("abc/second");
    ASSERT_TRUE(runScript("function main()\n"
                          "  print(getEvent('udp1/ABC'), getEvent('udp1/abc'), getEvent('udp1/ABC'))\n"
                          "end\n"));
    EXPECT_TRUE(output.has("first\tsecond\t\n")) << output.joined();
}

TEST_F(queryPath, theByteRunnersSendHexTextAndDecodeTheReply) {
    fake.replies["query udp1 Read 4"] = "410042";
    fake.replies["query udp1 WriteRead 410042 2"] = "6869";
    fake.replies["query udp1 WriteRead 43 1"] = "msg-mode   the rest";
    fake.replies["query udp1 WriteRead 44 1"] = "msg-mode";
    lua_State* state = engine(0).createState();
    lua_pushcfunction(state, [](lua_State* s) { return cmdQueryCodeParRetBin(s, "Read"); });
    lua_setglobal(state, "readBytes");
    lua_pushcfunction(state, [](lua_State* s) { return cmdQueryCodePar2RetBin(s, "WriteRead"); });
    lua_setglobal(state, "writeRead");
    ASSERT_EQ(luaL_dostring(state, "print(readBytes('udp1', 4) == 'A\\0B', writeRead('udp1', 'A\\0B', 2))\n"
                                   "print(writeRead('udp1', 'C', 1), writeRead('udp1', 'D', 1))\n"
                                   "print(pcall(readBytes, 'udp1', 5))"),
              LUA_OK)
        << lua_tostring(state, -1);
    lua::closeState(state);
    EXPECT_EQ(output.all(), (std::vector<std::string>{"true\thi\n", "the rest\tWriteRead 44 1\n",
                                                      "false\tcmdQueryCodeParRetBin: incorrect argument\n"}));
}

TEST(credentialMask, theUserAndPasswordOfAnMqttConnectAreNotShown) {
    EXPECT_EQ(maskQueryCredentials("mqtt", "Connect tcp://h:1883 c1 user secret"), "Connect tcp://h:1883 c1 **** ****");
    EXPECT_EQ(maskQueryCredentials("mqtt", "Connect tcp://h:1883 c1  "), "Connect tcp://h:1883 c1  ");
    EXPECT_EQ(maskQueryCredentials("mqtt", "Publish t v 1"), "Publish t v 1");
    EXPECT_EQ(maskQueryCredentials("tcp", "Connect a b c d"), "Connect a b c d");
}

} // namespace
} // namespace vq::test
