// The layer command functions, the timer and tone functions, the SIP rewriting rules and the
// configuration functions against a real agent: the layers are probe layers that record every
// query and set they receive and answer them, and the elements are test element classes of the
// type keys the functions check.
#include "scriptTestUtil.h"

#include "agent/layerTypes.h"
#include "agent/stackTypes.h"
#include "controller/client.h"
#include "core/protocol.h"
#include "elements/networkElement.h"
#include "scripting/scriptApi.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace vq::test {
namespace {

// What the probe layers received, as "query <words joined by |>" or "set <key>=<value>".
std::mutex seenMutex;
std::vector<std::string> seen;

void record(const std::string& line) {
    std::lock_guard g(seenMutex);
    seen.push_back(line);
}

std::vector<std::string> takeSeen() {
    std::lock_guard g(seenMutex);
    return std::exchange(seen, {});
}

// Replies of the probe layers by the first word of a query; "ok" for any other.
const std::map<std::string, std::string> probeReplies = {
    {"Is_Msg_Request", "true"}, {"Is_Msg_Response", "TRUE"}, {"Msg_Header_Count", "7 headers"},
    {"Send_Message", "sent msg-1 now"}, {"List_Timers", "tick,tock"}, {"Get_Msg", "4869"},
    {"Stop_QoS", "3.5"},
};

// A layer that answers every query and set. A play, say or get command starts its layer's
// events: one "finished" (or "stop", "response") event every 30 ms for a few seconds, so that a
// blocking command never misses the event it waits for.
class probeLayer : public protocol {
public:
    probeLayer() : protocol("probe") {}
    ~probeLayer() override {
        stopping = true;
        if (ticker.joinable()) ticker.join();
    }
    bool query(const std::vector<std::string>& words, std::string& result) override {
        std::string text;
        for (const std::string& w : words) text += (text.empty() ? "" : "|") + w;
        record("query " + text);
        const std::string first = text.substr(0, text.find_first_of(" |"));
        auto found = probeReplies.find(first);
        result = found == probeReplies.end() ? "ok" : found->second;
        const char* word = first == "Play" || first == "Say" ? "finished"
                           : first == "GetConfirmable"        ? "response"
                                                              : nullptr;
        if (word && !ticker.joinable())
            ticker = std::thread([this, word] {
                for (int i = 0; i < 200 && !stopping; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    event("%s %d", word, i);
                }
            });
        return true;
    }
    bool set(const std::string& key, const std::string& value) override {
        record("set " + key + "=" + value);
        return true;
    }

private:
    std::atomic<bool> stopping{false};
    std::thread ticker;
};

// An element of any type key whose layer on the agent is a probe layer. A sip element keeps
// its URL and proxy settings; a wireshark element its capture file.
class probeElement : public networkElement {
public:
    probeElement(clientIf* link, const std::string& name, const std::string& key) : networkElement(key, link, false) {
        setName(name);
    }
    std::string buildNewCommand() override { return "new/" + getName() + " " + getParentName() + " probe"; }
    bool setParameter(const std::string& name, const std::string& value) override {
        settings[name] = value;
        return true;
    }
    bool getParameter(const std::string& name, std::string& value) override {
        auto found = settings.find(name);
        if (found == settings.end()) return networkElement::getParameter(name, value);
        value = found->second;
        return true;
    }
    std::map<std::string, std::string> settings;
};

// A Lua chunk whose main runs each expression under pcall and prints "ok" and its results, or
// the error text.
std::string probeScript(const std::vector<std::string>& expressions) {
    std::string text = unplacedFunction + "function show(...) local t = {} for i = 1, select('#', ...) do t[#t + 1] = "
                       "tostring(select(i, ...)) end return table.concat(t, ',') end\n"
                       "function main()\n";
    for (const std::string& e : expressions)
        text += "  do local r = table.pack(pcall(function() return " + e + " end))\n"
                "     print(r[1] and ('ok ' .. show(table.unpack(r, 2, r.n))) or unplaced(r[2], " +
                std::to_string(nextLine(text)) + ")) end\n";
    return text + "end\n";
}

class layerCommands : public scriptFixture {
protected:
    void SetUp() override {
        scriptFixture::SetUp();
        registerSimpleLayerType<probeLayer>("probe");
        agent = std::make_unique<runningAgent>();
        ASSERT_NO_FATAL_FAILURE(connectAndMakeInterface(*agent, link, interface));
        std::string error;
        for (const auto& [name, key] : std::vector<std::pair<std::string, std::string>>{
                 {"tcp1", "tcp"}, {"sip1", "sip"}, {"pl1", "player"}, {"player", "player"}, {"mq1", "mqtt"}, {"tm1", "timer"},
                 {"gen1", "generator"}, {"det1", "detector"}, {"iot1", "iotSensor"}, {"co1", "coap"},
                 {"tts1", "tts"}, {"qos1", "qos"}, {"ws1", "wireshark"}, {"udp1", "udp"}}) {
            auto* element = new probeElement(link, name, key);
            interface->addChildAndRegister(element);
            ASSERT_TRUE(element->make(error, false, nullptr)) << error;
            elements[name] = element;
        }
        takeSeen();
    }
    void TearDown() override {
        scriptFixture::TearDown();
        agent.reset();
        unregisterLayerType("probe");
        takeSeen();
    }
    // Runs the expressions as one script; what each printed.
    std::vector<std::string> run(const std::vector<std::string>& expressions) {
        output.clear();
        EXPECT_TRUE(runScript(probeScript(expressions)));
        std::vector<std::string> printed;
        for (const std::string& line : output.all())
            if (line.rfind("running", 0) != 0 && line.rfind("done", 0) != 0) printed.push_back(line);
        return printed;
    }

    std::unique_ptr<runningAgent> agent;
    client* link = nullptr;
    networkElement* interface = nullptr;
    std::map<std::string, probeElement*> elements;
};

TEST_F(layerCommands, eachRunnerSendsItsCommandTextAndShapesTheReply) {
    struct row {
        std::string call;
        std::string sent;      // what the layer received; empty: nothing
        std::string printed;   // what the script got
    };
    const std::vector<row> rows = {
        {"tcpListen('A_tcp1')", "query Listen", "ok ok\n"},
        {"tcpListen('A_tcp1', 'x')", "", "queryAux: incorrect argument\n"},
        {"sipAnswer('A_sip1')", "query Answer_Call ", "ok ok\n"},
        {"playerPlay('player')", "query Play", "ok ok\n"},
        {"playerPlay('A_player')", "query Play ", "ok ok\n"},
        {"playerPlay('A_pl1', 'x')", "query Play x", "ok ok\n"},
        {"rtpLoadPayloadStart('A_udp1', 'f.raw')", "query loadpayloadstart f.raw", "ok ok\n"},
        // The layer reads the keep-alive first: the element's, or the layer's 20 s.
        // Each argument of an MQTT function a word of its own, byte for byte.
        {"mqttConnect('A_mq1', 'tcp://h:1883', 'c1')", "query Connect|35|tcp://h:1883|c1", "ok ok\n"},
        {"mqttConnect('A_mq1', 'tcp://h:1883', 'c1', 'u', 'p')", "query Connect|35|tcp://h:1883|c1|u|p", "ok ok\n"},
        {"mqttPublish('A_mq1', 't', 'v', 1)", "query Publish|t|v|1.000000", "ok ok\n"},
        {"mqttPublish('A_mq1', 't', 'v', '1', true)", "query Publish|t|v|1|1", "ok ok\n"},
        {"mqttPublish('A_mq1', 'vq/out', '{\"temp\": 21.5, \"unit\": \"C\"}', 0)",
         "query Publish|vq/out|{\"temp\": 21.5, \"unit\": \"C\"}|0.000000", "ok ok\n"},
        {"mqttPublish('A_mq1', 'vq/out', '', 0)", "query Publish|vq/out||0.000000", "ok ok\n"},
        {"mqttPublish('A_mq1', 'vq/a b', 'x')", "query Publish|vq/a b|x", "ok ok\n"},
        {"mqttPublish('A_mq1', 't', 'back\\\\slash \\\"q\\\"')", "query Publish|t|back\\slash \"q\"", "ok ok\n"},
        {"mqttSubscribe('A_mq1', 'vq/a b', 1)", "query Subscribe|vq/a b|1.000000", "ok ok\n"},
        // Every byte of the data, zero bytes too.
        {"send('A_udp1', 'AB')", "query Send,4142", "ok ok\n"},
        {"send('A_udp1', 'A\\0B', '10.0.0.1')", "query Send,410042, 10.0.0.1", "ok ok\n"},
        {"send('A_udp1', '\\255\\0\\1')", "query Send,FF0001", "ok ok\n"},
        {"send('A_udp1', '\\0')", "query Send,00", "ok ok\n"},
        {"getSipMessageHeader('A_sip1', 2)", "query Get_Header_Info none 2", "ok ok\n"},
        {"getSipMessageHeader('A_sip1', 'm7', 2)", "query Get_Header_Info m7 2", "ok ok\n"},
        {"setSipMessageHeaderValue('A_sip1', 3, 'v')", "query Set_Header_Value none 3 v", "ok ok\n"},
        {"setSipMessageHeaderValue('A_sip1')", "", "Set_Header_Value: null params!\n"},
        {"getSipMessageHeader()", "", "Get_Header_Info: null params!\n"},
        {"isSipMessageRequest('A_sip1', 'm1')", "query Is_Msg_Request m1", "ok true\n"},
        {"isSipMessageResponse('A_sip1', 'm1')", "query Is_Msg_Response m1", "ok false\n"},
        {"getSipMessageHeaderCount('A_sip1', 'm1')", "query Msg_Header_Count m1", "ok 7\n"},
        {"sipSendMessage('A_sip1', 'm1')", "query Send_Message m1", "ok msg-1 now,sent\n"},
        {"getSipMessage('A_sip1', 'm1')", "query Get_Msg m1", "ok Hi\n"},
        {"qosStop('A_qos1')", "query Stop_QoS", "ok 3.5\n"},
        {"gpioPwmStart('A_udp1', 4, 50)", "query PWM_Start 4 50", "ok ok\n"},
        {"iotSensorAddUri('A_iot1', 'temp', 2.9, 20, 21)", "query Add \"2:temp:20:21\"", "ok ok\n"},
        {"iotActuatorAddUri('A_iot1', 'temp', -1.5)", "query Add \"-1:temp\"", "ok ok\n"},
        {"iotSensorAddUri('A_iot1', 'te\"mp', 1)", "", "iotSensorAddUri: incorrect argument\n"},
        {"query('A_udp1', 'a \"quoted\"\\\\ word')", "query a \"quoted\"\\ word", "ok ok\n"},
        {"query('A_udp1', 'two\\nlines')", "", "query: failed to query\n"},
    };
    elements["mq1"]->settings["KeepAlive_Interval"] = "35";
    std::vector<std::string> calls;
    for (const row& r : rows) calls.push_back(r.call);
    const auto printed = run(calls);
    ASSERT_EQ(printed.size(), rows.size()) << output.joined();
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(printed[i], rows[i].printed) << rows[i].call;

    // What reached the layers, in order: nothing of the calls that failed before sending.
    std::vector<std::string> sent;
    for (const row& r : rows)
        if (!r.sent.empty()) sent.push_back(r.sent);
    EXPECT_EQ(takeSeen(), sent);
}

TEST_F(layerCommands, timerToneAndDetectorRequests) {
    struct row {
        std::string call;
        std::string sent;
        std::string printed;
    };
    const std::vector<row> rows = {
        {"timerAdd('A_tm1', 1000, 'tick', '', TRUE, FALSE)", "set Add_Timers=periodic 1000 tick", "ok true\n"},
        {"timerAdd('tm1', 20.7, 'tock', '3', 0, 1)", "set Add_Timers_Tmp/3=onetime 20 tock", "ok true\n"},
        {"timerAdd('A_gen1', 1000, 'tick', '', TRUE, FALSE)", "", "timerAdd: cannot find element A_gen1\n"},
        {"timerAdd('A_tm1', 1000, 'tick', '', TRUE)", "", "timerAdd: incorrect argument\n"},
        {"timerDelete('A_tm1', 'tick')", "set Delete_Timers=tick", "ok true\n"},
        {"timerGetList('A_tm1')", "query List_Timers", "ok tick,tock\n"},
        {"timerGetList('A_tm1/s1')", "", "timerGetList: cannot find element A_tm1/s1\n"},
        // The tone commands of the generator: the frequency, or both in one word.
        {"generatorDouble('A_gen1', 697, 1209)", "query double|1209 697", "ok true\n"},
        {"generatorSingle('A_gen1', 440)", "query single|440", "ok true\n"},
        {"generatorSingle('A_det1', 440)", "", "generatorSingle: cannot find element A_det1\n"},
        // Each item of a Play a word of its own; without items the element's own sequence.
        {"generatorPlay('A_gen1', 'single,1000,100,50  double,350,440,100,0')",
         "query Play|single,1000,100,50|double,350,440,100,0", "ok ok\n"},
        {"generatorPlay('A_gen1')", "query Play|dtmf,1,100,50|single,425,200,0", "ok ok\n"},
        {"generatorPlay()", "", "Play: null params!\n"},
        {"generatorDtmf('A_gen1', '123', 10)", "query dtmf 123 40", "ok true\n"},
        {"generatorDtmf('A_gen1', '#')", "query dtmf # 0", "ok true\n"},
        {"generatorDtmf('A_det1', '1')", "", "generatorDtmf: element A_det1 is not a generator\n"},
        {"generatorDtmf('A_none', '1')", "", "generatorDtmf: cannot find element A_none\n"},
        {"generatorDtmf({}, '1')", "", "generatorDtmf: invalid element \n"},
        {"detectorAddSeqDtmf('A_det1', '1  2', 'done')", "query seq|dtmf|1,,2,done", "ok true\n"},
        {"detectorAddSeqSingle('A_det1', '697 x', 'two')", "query seq|single|697,0,two", "ok true\n"},
        {"detectorAddDtmf('A_det1', 5)", "query add|dtmf|5", "ok true\n"},
        {"detectorRemoveSingle('A_det1', 1209)", "query remove|single|1209", "ok true\n"},
        {"detectorClear('A_det1')", "query clear", "ok true\n"},
        {"detectorClear('A_gen1')", "", "detectorClear: cannot find element A_gen1\n"},
        {"detectorClear()", "", "detectorClear: incorrect argument\n"},
    };
    elements["gen1"]->settings["Playing_Sequence"] = "dtmf,1,100,50 single,425,200,0";
    for (const row& r : rows) {
        const auto printed = run({r.call});
        ASSERT_EQ(printed.size(), 1u) << output.joined();
        EXPECT_EQ(printed[0], r.printed) << r.call;
        const auto got = takeSeen();
        if (r.sent.empty())
            EXPECT_TRUE(got.empty()) << r.call << ": " << (got.empty() ? "" : got[0]);
        else
            EXPECT_EQ(got, std::vector<std::string>{r.sent}) << r.call;
    }
}

// The CoAP requests: the url, the first text and the value each a word of its own, as the coap
// layer reads them (a url or payload with blanks stays one word).
TEST_F(layerCommands, coapRequestsSendTheirTextsAsWords) {
    struct row {
        std::string call;
        std::string sent;
        std::string printed;
    };
    const std::vector<row> rows = {
        {"coapGetConfirmable('A_co1', 'coap://h/x')", "query GetConfirmable|coap://h/x", "ok ok\n"},
        {"coapGetNonConfirmableObserve('A_co1', 'coap://h/t')", "query GetNonConfirmableObserve|coap://h/t", "ok ok\n"},
        {"coapPostConfirmable('A_co1', 'coap://h/x', 'two words')", "query PostConfirmable|coap://h/x|two words", "ok ok\n"},
        {"coapPostNonConfirmable('A_co1', 'v')", "query PostNonConfirmable|none|v", "ok ok\n"},
        {"coapGetConfirmableCancel('A_co1', 'coap://h/t', '0A0B0C0D')",
         "query GetConfirmableCancel|coap://h/t|0A0B0C0D", "ok ok\n"},
        {"coapGetConfirmable('A_none', 'coap://h/x')", "", "queryAux: cannot find element \"A_none\"\n"},
        {"coapPostConfirmable('A_co1')", "", "PostConfirmable: null params!\n"},
        {"coapGetConfirmable()", "", "GetConfirmable: null params!\n"},
    };
    for (const row& r : rows) {
        const auto printed = run({r.call});
        ASSERT_EQ(printed.size(), 1u) << output.joined();
        EXPECT_EQ(printed[0], r.printed) << r.call;
        const auto got = takeSeen();
        if (r.sent.empty())
            EXPECT_TRUE(got.empty()) << r.call << ": " << (got.empty() ? "" : got[0]);
        else
            EXPECT_EQ(got, std::vector<std::string>{r.sent}) << r.call;
    }
}

TEST_F(layerCommands, rewritingRulesCarrySevenFields) {
    struct row {
        std::string call;
        std::string printed;   // the command text returned (and sent), or the error
    };
    const std::vector<row> rows = {
        {"sipSetHeaderRemove('A_sip1', 'h')", "Set_Message_Replacement 1|0|remove|h|n/a|n/a|"},
        {"sipUnsetHeaderRemove('A_sip1', 'h', 'S9')", "Unset_Message_Replacement 1|0|remove|h|n/a|n/a|S9"},
        {"sipSetHeaderReplace('A_sip1', 'From', '<sip:a@b>')", "Set_Message_Replacement 1|0|replace|From|<sip:a@b>|n/a|"},
        {"sipSetSDPParameterReplace('A_sip1', 'a', 'sendrecv', 'sendonly', 's1')",
         "Set_Message_Replacement 0|0|replace|a|sendrecv|sendonly|s1"},
        {"sipSetSDPParameterAdd('A_sip1', 'a', 'ptime:20')", "Set_Message_Replacement 0|0|add|a|ptime:20|n/a|"},
        {"sipUnsetSDPParameterRemove('A_sip1', 'a', 'x')", "Unset_Message_Replacement 0|0|remove|a|x|n/a|"},
        {"sipSetHeaderAdd('A_sip1', 'X-Test', 1)", "Set_Message_Replacement 1|0|add|X-Test|1|n/a|"},
        {"sipSetHeaderAttributeAdd('A_sip1', 'Contact', 'ob')", "Set_Message_Replacement 1|1|add|Contact|ob|n/a|"},
        {"sipUnsetHeaderAttributeRemove('A_sip1', 'To', 'tag')", "Unset_Message_Replacement 1|1|remove|To|tag|n/a|"},
        {"sipSetHeaderAttributeReplace('A_sip1', 'Via', 'rport', 'rport=5060')",
         "Set_Message_Replacement 1|1|replace|Via|rport|rport=5060|"},
        {"sipSetHeaderReplace('A_sip1', 'h', 'a', 'b', 'c')", "sipSetUnsetHeaderReplace: incorrect argument"},
        {"sipUnsetHeaderReplace('A_sip1', 'h')", "sipSetUnsetHeaderReplace: incorrect argument"},
        {"sipSetHeaderAdd('A_sip1', 'h', 'a|b')", "sipSetUnsetHeaderAdd: incorrect argument"},
        {"sipSetHeaderRemove('A_udp1', 'h')", "sipHeader: layer is not SIP"},
        {"sipSetHeaderRemove('A_sip1/s1', 'h')", "sipHeader: layer is not SIP"},
    };
    for (const row& r : rows) {
        const auto printed = run({r.call});
        ASSERT_EQ(printed.size(), 1u) << output.joined();
        const bool ok = r.printed.find("Replacement") != std::string::npos;
        EXPECT_EQ(printed[0], (ok ? "ok " : "") + r.printed + "\n") << r.call;
        const auto got = takeSeen();
        if (ok)
            EXPECT_EQ(got, std::vector<std::string>{"query " + r.printed}) << r.call;
        else
            EXPECT_TRUE(got.empty()) << r.call;
    }
}

TEST_F(layerCommands, aForkedSessionAnswersItsOwnCall) {
    const std::string path = script("f.lua", "function worker()\n"
                                             "  print('fork', sipAnswer('A_sip1'))\n"
                                             "end\n"
                                             "function main()\n"
                                             "  forkSession(worker, 'S7')\n"
                                             "end\n");
    scriptDefinitions definitions;
    ASSERT_TRUE(engine(0).listScriptFunctions(path, definitions));
    owner->setDefinitions(definitions);
    engine(0).setScript(path);
    engine(0).prepareRun("main");
    ASSERT_TRUE(engine(0).start(nullptr, nullptr, definitions));
    engine(0).waitEnded();
    ASSERT_TRUE(eventually([&] { return owner->getLiveSessions() == 0; }));
    EXPECT_TRUE(output.contains("fork\tok")) << output.joined();
    EXPECT_EQ(takeSeen(), std::vector<std::string>{"query Answer_Call s7"});
}

TEST_F(layerCommands, blockingFormsReturnTheEventAndKeepTheBlockingLists) {
    const auto printed = run({
        "startEvent('player')",
        "addBlockingEvent('A_udp1', 'never')",
        "playerPlayBlk('player')",
        "getBlockingElements() .. ' ' .. getBlockingEvents()",
        "startEvent('A_tts1') and ttsSayBlk('A_tts1', 'hello')",
        "startEvent('A_co1') and coapGetConfirmableBlk('A_co1', 'coap://h/x')",
        "getBlockingElements() .. ' ' .. getBlockingEvents()",
    });
    ASSERT_EQ(printed.size(), 7u) << output.joined();
    EXPECT_EQ(printed[2].rfind("ok finished ", 0), 0u) << printed[2];
    EXPECT_EQ(printed[3], "ok A_udp1 never\n");
    EXPECT_EQ(printed[4].rfind("ok finished ", 0), 0u) << printed[4];
    EXPECT_EQ(printed[5].rfind("ok response ", 0), 0u) << printed[5];
    EXPECT_EQ(printed[6], "ok A_udp1 never\n");
    EXPECT_EQ(takeSeen(), (std::vector<std::string>{"query Play", "query Say hello", "query GetConfirmable|coap://h/x"}));

    // A blocking form that fails before its query leaves no word behind for the next query.
    const auto after = run({"generatorPlayBlk()", "generatorPlay('A_gen1', 'x')"});
    ASSERT_EQ(after.size(), 2u) << output.joined();
    EXPECT_EQ(after[0], "Play: null params!\n");
    EXPECT_EQ(after[1], "ok ok\n");

    // playerBlockOnStop enters the layer and "finished" once.
    const auto lists = run({"playerBlockOnStop('A_pl1')", "ttsBlockOnStop('A_pl1')",
                            "getBlockingElements() .. ' ' .. getBlockingEvents()"});
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0], "ok \n");
    EXPECT_EQ(lists[2], "ok A_pl1 finished\n");
}

TEST_F(layerCommands, configurationFunctions) {
    auto* sip = elements["sip1"];
    auto* ws = elements["ws1"];
    const auto printed = run({
        "setSipUrl('A_sip1', 'sip:bob@h')",
        "setSipProxy('A_udp1', 'sip:p')",
        "setSipProxy('A_sip1')",
        "setQoSPESQPlayer('A_qos1', 'A_pl1')",
        "setQoSPlayer('A_qos1', 'A_tts1')",
        "setQoSPESQPlayer('A_pl1', 'A_pl1')",
        "setWiresharkPCAPFilename('A_ws1', 'cap.pcap')",
        "setWiresharkPCAPFilename('A_udp1', 'cap.pcap')",
        "wiresharkPcapStop('A_udp1')",
        "wiresharkPcapStop('A_ws1')",
    });
    ASSERT_EQ(printed.size(), 10u) << output.joined();
    EXPECT_EQ(printed[0], "ok \n");
    EXPECT_EQ(printed[1], "ok \n");
    EXPECT_EQ(printed[2], "setSipProxy: wrong number of parameters\n");
    EXPECT_EQ(printed[3], "ok A_pl1\n");
    EXPECT_EQ(printed[4], "ok A_tts1\n");
    EXPECT_EQ(printed[5], "setQoSPESQPlayer: player is neither player or tts layer\n");
    EXPECT_EQ(printed[6], "ok cap.pcap\n");
    EXPECT_EQ(printed[7], "setWiresharkPCAPFilename: layer is not a wireshark layer\n");
    EXPECT_EQ(printed[8], "wiresharkStopPcap: layer is not a wireshark layer\n");
    EXPECT_EQ(printed[9], "ok A_ws1\n");
    EXPECT_EQ(sip->settings["URL"], "sip:bob@h");
    EXPECT_EQ(ws->settings["PCAP_Filename"], "cap.pcap");
    EXPECT_EQ(takeSeen(), (std::vector<std::string>{"set URL=sip:bob@h", "set QoS_Player=A_pl1", "set QoS_Player=A_tts1",
                                                    "query Stop_PCAP"}));
}

TEST_F(layerCommands, newElementCreatesTheLayerAndSaveCfgWritesIt) {
    const std::string saved = dir / "saved.txt";
    const auto printed = run({
        "newElement('A', 'cfgN', 'vmA', 'config', '')",
        "newElement('A', 'Probe One', 'vmA', 'probe', '')",
        "newElement('A', 'x', 'nowhere', 'config', '')",
        "newElement('Z', 'x', 'vmA', 'config', '')",
        "newElement('A', 'x', 'vmA', 'config')",
        "saveCfg('A', '" + saved + "')",
        "saveCfg('Z', '" + saved + "')",
        "saveCfg('A', '" + std::string(dir / "missing") + "/saved.txt')",
    });
    ASSERT_EQ(printed.size(), 8u) << output.joined();
    EXPECT_EQ(printed[0], "ok true\n");
    // No element class has the type key: nothing is created.
    EXPECT_EQ(printed[1], "ok false\n");
    EXPECT_EQ(printed[2], "newElement: parent not found\n");
    EXPECT_EQ(printed[3], "newElement: client not found\n");
    EXPECT_EQ(printed[4], "newElement: incorrect argument\n");
    EXPECT_EQ(printed[5], "ok true\n");
    EXPECT_EQ(printed[6], "ok false\n");
    EXPECT_EQ(printed[7], "ok false\n");
    networkElement* made = owner->findElement("A_cfgN");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getParent(), interface);
    EXPECT_EQ(owner->findElement("A_Probe One"), nullptr);
    // The agent holds the layer under its name, case kept.
    std::string reply;
    ASSERT_TRUE(link->sendRequest(reply, "get \"cfgN\" cfg", false, nullptr, nullptr));
    EXPECT_NE(reply.find("cfgN"), std::string::npos) << reply;
    const std::string text = readFile(saved);
    EXPECT_NE(text.find(reply), std::string::npos) << text;
}

// Once the agent is gone, a request to its layers raises instead of answering "" or false.
TEST_F(layerCommands, requestsToALostAgentRaise) {
    agent.reset();
    ASSERT_TRUE(eventually([&] { return link->getState() != clientEstablished && link->getState() != clientConnected; }));
    const auto printed = run({"get('A_tm1', 'Period')", "set('A_tm1', 'Period', 5)",
                              "timerAdd('A_tm1', 1000, 'tick', '', TRUE, FALSE)", "timerDelete('A_tm1', 'tick')"});
    ASSERT_EQ(printed.size(), 4u) << output.joined();
    for (const char* function : {"getParameter", "setParameter", "timerAdd", "timerDelete"})
        EXPECT_NE(output.joined().find(std::string(function) + ": lost the agent of the configuration A\n"), std::string::npos)
            << function << " in " << output.joined();
}

TEST_F(layerCommands, theCatalogueRegistersEveryNameWithItsHelpRecord) {
    const auto& table = scriptFunctionTable();
    std::set<std::string> names;
    std::set<lua_CFunction> natives;
    std::map<int, int> kinds;
    std::map<std::string, int> categories;
    for (const scriptFunction& f : table) {
        EXPECT_TRUE(names.insert(f.name).second) << f.name;
        natives.insert(f.function);
        ++kinds[f.kind];
        ++categories[f.category];
    }
    EXPECT_EQ(names.size(), 322u);
    EXPECT_EQ(natives.size(), 302u);
    EXPECT_EQ(kinds, (std::map<int, int>{{0, 46}, {1, 1}, {2, 71}, {3, 204}}));
    EXPECT_EQ(categories, (std::map<std::string, int>{
                              {"util", 71}, {"sip", 70}, {"detector", 22}, {"player", 15}, {"coap", 14},
                              {"http", 13}, {"rtp", 12}, {"gpio", 11}, {"mqtt", 11}, {"generator", 10},
                              {"tts", 10}, {"ip", 9}, {"ble", 7}, {"qos", 7}, {"recorder", 5}, {"tcp", 5},
                              {"ft", 4}, {"iotActuator", 4}, {"iotSensor", 4}, {"asr", 3}, {"timer", 3},
                              {"wireshark", 3}, {"ethernet", 2}, {"i2c", 2}, {"pcap", 2}, {"raw", 1},
                              {"snmp", 1}, {"spi", 1}}));

    // Every name is a global function of a state, with its record.
    lua_State* state = engine(0).createState();
    const auto records = engine(0).getHelpRecords();
    for (const scriptFunction& f : table) {
        lua_getglobal(state, f.name);
        EXPECT_EQ(scriptFunctionOf(state, -1), f.function) << f.name;
        lua_pop(state, 1);
        auto found = records.find(f.name);
        ASSERT_NE(found, records.end()) << f.name;
        EXPECT_EQ(found->second.category, f.category);
        EXPECT_EQ(found->second.description, f.description);
        EXPECT_EQ(found->second.arguments, f.arguments);
        EXPECT_EQ(found->second.kind, f.kind);
    }
    lua::closeState(state);
    auto record = [&](const std::string& name) {
        const scriptFunctionHelp& h = records.at(name);
        return h.category + "|" + h.description + "|" + h.arguments + "|" + std::to_string(h.kind);
    };
    EXPECT_EQ(record("timerAdd"), "timer|Add Timer|layer,period,event,index,periodc,temp|3");
    EXPECT_EQ(record("tearDown"), "sip|Terminate Call|layer,session|3");
    EXPECT_EQ(record("qosStart"), "qos|Start PESQ Computation|layer|3");
    EXPECT_EQ(record("setSipMessageHeaderValue"), "sip|Set Header Value|layer,message,number,value|0");
    EXPECT_EQ(record("iotActuatorAddUri"), "iotActuator|Add URI|layer,uri,delta|3");

    const auto same = run({"call == sipInvite and tearDown == sipBye and qosStart == recorderStartPESQ and "
                           "ttsStart == playerStart and qosStopPESQ == recorderStopPESQ and "
                           "iotActuatorClear == iotSensorClear and setQoSPlayer == setQoSPESQPlayer",
                           "ttsStart == ttsStop"});
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[0], "ok true\n");
    EXPECT_EQ(same[1], "ok false\n");
}

} // namespace
} // namespace vq::test
