// Script functions that need no agent: the event predicates, the fields of event texts, the
// address tests, the error texts of the waiting, query, file and user functions, the blocking
// lists, time, and the output window.
#include "scriptTestUtil.h"

#include "scripting/scriptQueries.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace vq::test {
namespace {

using eventText = scriptFixture;

// Each expression's error text, or "ok" and its values when it did not fail.
std::string probeScript(const std::vector<std::string>& expressions) {
    std::string text = unplacedFunction + "function show(...) local t = {} for i = 1, select('#', ...) do t[#t + 1] = tostring(select(i, ...)) end\n"
                       "  return table.concat(t, ',') end\n"
                       "function main()\n";
    for (const std::string& e : expressions)
        text += "  do local r = table.pack(pcall(function() return " + e + " end))\n"
                "     print(r[1] and ('ok ' .. show(table.unpack(r, 2, r.n))) or unplaced(r[2], " +
                std::to_string(nextLine(text)) + ")) end\n";
    return text + "end\n";
}

struct row {
    std::string call;
    std::string result;
};

void expectRows(scriptFixture& fixture, outputRecorder& output, const std::vector<row>& rows,
                const std::function<bool(const std::string&)>& run) {
    std::vector<std::string> calls;
    for (const row& r : rows) calls.push_back(r.call);
    ASSERT_TRUE(run(probeScript(calls))) << output.joined();
    const std::vector<std::string> printed = output.all();
    ASSERT_EQ(printed.size(), rows.size() + 2) << output.joined();
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(printed[i + 1], rows[i].result + "\n") << rows[i].call;
    (void)fixture;
}

TEST_F(eventText, everyPredicateTestsItsWordInItsMode) {
    // name, word, mode: p prefix, s presence, n number, t text.
    const struct {
        const char* name;
        const char* word;
        char mode;
    } predicates[] = {
        {"isEventRawData", "data", 'p'}, {"isEventTcpConnected", "connected", 'p'},
        {"isEventTcpTerminated", "terminated", 'p'}, {"isEventHttpBodyRx", "postBodyRx", 's'},
        {"isEventHttpTypeTx", "tx", 's'}, {"isEventHttpTypeRx", "rx", 's'},
        {"isEventHttpRequest", "request", 'p'}, {"isEventHttpResponse", "response", 'p'},
        {"isEventHttpStored", "stored", 'p'}, {"isEventHttpTimeout", "timeout", 'p'},
        {"isEventSipReplyCode", "reply", 'n'}, {"isEventSipRequest", "request", 't'},
        {"isEventSipCallEstablished", "call_established", 'p'}, {"isEventSipCallTerminated", "call_terminated", 'p'},
        {"isEventSipCallRinging", "call_ringing", 'p'}, {"isEventSipNewMedia", "new_media", 'p'},
        {"isEventSipEndMedia", "end_media", 'p'}, {"isEventSipRegistered", "registered", 'p'},
        {"isEventSipSubscribed", "subscribed", 'p'}, {"isEventSipOptions", "options", 'p'},
        {"isEventSipInfo", "info", 'p'}, {"isEventSipMessage", "sip_message", 'p'},
        {"isEventBleGapConnected", "gap_connected", 'p'}, {"isEventBleGapDisconnected", "gap_disconnected", 'p'},
        {"isEventBleL2CapSetup", "l2cap_setup", 'p'}, {"isEventBleL2CapReleased", "l2cap_released", 'p'},
        {"isEventBleData", "data_in", 'p'}, {"isEventMqttConnected", "connected", 'p'},
        {"isEventMqttRequest", "request", 'p'}, {"isEventMqttData", "data", 'p'},
        {"isEventCoapResponse", "response", 'p'}, {"isEventRtpSilence", "silence", 'p'},
        {"isEventRtpVad", "vad", 'p'}, {"isEventRtpAdd", "added", 'p'},
        {"isEventRtpRemoved", "removed", 'p'}, {"isEventAsrStop", "finished", 'p'},
        {"isEventAsrRecognized", "recognized", 'p'}, {"isEventPlayerStart", "started", 'p'},
        {"isEventTtsStart", "started", 'p'}, {"isEventPlayerStop", "finished", 'p'},
        {"isEventTtsStop", "finished", 'p'}, {"isEventIpIfUp", "ifup", 'p'},
        {"isEventIpIfDown", "ifdown", 'p'}, {"isEventGeneratorStart", "start", 'p'},
        {"isEventGeneratorStop", "stop", 'p'}, {"isEventDetectorStart", "start", 'p'},
        {"isEventDetectorStop", "stop", 'p'}, {"isEventDetectorSequence", "seq", 'p'},
        {"isEventDetector0", "0", 'p'}, {"isEventDetector1", "1", 'p'}, {"isEventDetector2", "2", 'p'},
        {"isEventDetector3", "3", 'p'}, {"isEventDetector4", "4", 'p'}, {"isEventDetector5", "5", 'p'},
        {"isEventDetector6", "6", 'p'}, {"isEventDetector7", "7", 'p'}, {"isEventDetector8", "8", 'p'},
        {"isEventDetector9", "9", 'p'}, {"isEventDetectorPound", "#", 'p'}, {"isEventDetectorStar", "*", 'p'},
    };
    ASSERT_EQ(std::size(predicates), 60u);
    std::vector<row> rows;
    for (const auto& p : predicates) {
        const std::string f = p.name, w = p.word;
        // At the start, later in the text, no argument, two arguments, an empty text, a table.
        const std::string calls = f + "('" + w + " -12 x'), " + f + "('y " + w + "7'), " + f + "(), " + f +
                                  "('" + w + "', '" + w + "'), " + f + "(''), " + f + "({})";
        std::string expected;
        switch (p.mode) {
        case 'p': expected = "true,false,false,false,false,false"; break;
        case 's': expected = "true,true,false,false,false,false"; break;
        case 'n': expected = "-12,7,0,0,0,0"; break;
        default: expected = " -12 x,7,,,,"; break;
        }
        rows.push_back({calls, "ok " + expected});
    }
    // A shared native function answers the same; the detector's "*" and "#" are told apart.
    rows.push_back({"isEventDetectorStar('*'), isEventDetectorStar('#'), isEventDetectorPound('#')", "ok true,false,true"});
    rows.push_back({"isEventSipReplyCode('reply Busy'), isEventSipRequest('x')", "ok 0,"});
    expectRows(*this, output, rows, [&](const std::string& s) { return runScript(s); });
}

TEST_F(eventText, fieldsOfEventTextsAndAddresses) {
    const std::vector<row> rows = {
        {"getEventName('call_established'), getEventId('call_established')", "ok call_established,"},
        {"getEventId('call_established ABC12 x'), getEventSipMessage('call_established ABC12 x')", "ok abc12,ABC12"},
        {"getEventSipSession('call_established ABC12 x'), getEventData('call_established ABC12 x')", "ok x,ABC12 x"},
        {"getEventData('data_in  hello'), getEventMqttData('data v 1')", "ok  hello,v"},
        {"getEventName('a b'), getEventName(), getEventId({}), getEventSipSession('a b')", "ok a,,,"},
        {"getEventCoapData('response 7 2.05 1 \"21.5\" end'), getEventCoapData('response 7 4.04 1 x')", "ok 21.5,4.04 1 x"},
        {"getEventCoapData('response'), getEventCoapData('response 7'), getEventCoapData('r 7 2.05 1 \"5\"')", "ok ,7,\"5\""},
        {"httpGetEventUrl('request 3 GET / 414243'), httpGetEventMethod('request 3 GET / 414243')", "ok /,GET"},
        {"httpGetBody('request 3 GET / 414243'), httpGetBody('request 3 GET / 41004243'), httpGetEventUrl('request 3 GET')",
         "ok ABC,A,"},
        {"isEvent(''), isEvent('x'), isEvent(), isEvent('%d %s')", "ok false,true,false,true"},
        {"getEventData('x %s%n y')", "ok %s%n y"},
        {"isIpv4Address('10.0.0.1'), isIpv4Address('0.0.0.0'), isIpv4Address('fe80::1'), isIpv4Address('127.0.0.1')",
         "ok true,false,false,true"},
        {"isIpv6Address('[::1]'), isIpv6Address('fe80::1%3'), isIpv6Address('10.0.0.1'), isIpv6Address('::')",
         "ok true,true,false,false"},
        {"isIpv6Address('host.example'), isIpv4Address({}), isIpv4Address('10.0.0.300')", "ok false,false,false"},
        {"isIpv4Address()", "isItIPv4Address: incorrect argument"},
        {"isIpv6Address('a', 'b')", "isItIPv6Address: incorrect argument"},
    };
    expectRows(*this, output, rows, [&](const std::string& s) { return runScript(s); });
}

TEST_F(eventText, wrongArgumentsAndMissingElementsRaiseTheFunctionsTexts) {
    const std::string missing = dir / "missing.txt";
    const std::vector<row> rows = {
        {"getEvent()", "getEvent: incorrect argument"},
        {"getEvent({})", "getEvent: cannot find main element"},
        {"getEvent('x/S1', 10)", "getEvent: cannot find element x/S1"},
        {"waitForEvent()", "waitForEvent: incorrect argument"},
        {"waitForEvent('a', 'b', 1, 2)", "waitForEvent: incorrect argument"},
        {"waitForEvent({})", "waitForEvent: missing interface"},
        {"waitForEvent('x', 'a,b', 0)", "waitForEvent: unexpected error (element:x)"},
        {"sipWaitForCallEstablished()", "sipWaitForCallEstablished: incorrect argument"},
        {"sipWaitForCallEstablished({}, 1)", "sipWaitForCallEstablished: missing interface"},
        {"sipWaitForCallEstablished('x', 0)", "ok "},
        {"qosWaitForScore('a', 1, 2)", "qosWaitForScore: incorrect argument"},
        {"qosWaitForScore(true)", "qosWaitForScore: missing interface"},
        {"qosWaitForScore('x', 0)", "qosWaitForScore: unexpected error (element:x)"},
        {"blockForEvent('a')", "blockForEvent: incorrect argument"},
        {"blockForEvent('a', string.rep('e', 1280))", "blockForEvent: incorrect argument"},
        {"addBlockingEvent('a')", "addBlockingEvent: incorrect argument"},
        {"removeBlockingEvent()", "removeBlockingEvent: incorrect argument"},
        {"waitForIpUp()", "waitForIpUp: incorrect number of arguments"},
        {"waitForIpUp({})", "waitForIpUp: invalid interface"},
        {"waitForIpUp('x', 0)", "waitForIpUp: cannot find element \"x\""},
        {"isIpUp()", "isIpUp: incorrect number of arguments"},
        {"isIpUp(nil)", "isIpUp: invalid interface"},
        {"isIpUp('x')", "ok false"},
        {"query()", "queryAux: incorrect argument"},
        {"query('x', 'Start_PCAP')", "queryAux: cannot find element \"x\""},
        {"rtpRemoveCodec('x')", "rtpAddCodecAux: incorrect argument"},
        {"rtpAddCodec('x', 'PCMU')", "rtpAddCodecAux: cannot find element x"},
        {"save('Z'), save()", "ok false,false"},
        {"download()", "download: incorrect argument"},
        {"getLog('t', 'Z', 3)", "getLog: incorrect argument"},
        {"getLog('t', 'Z')", "download: cannot find agent 'Z'"},
        {"download('f', 't', 'Z')", "download: cannot find agent 'Z'"},
        // (written so that the loader's rewriting of fork calls leaves the line alone)
        {"_G['fork' .. 'Session']('a')", "run: incorrect argument"},
        {"_G['fork' .. 'Session']({}, 's')", "run: cannot find function/parameter"},
        {"saveOutput()", "saveOutput: wrong number of arguments"},
        {"watch('a', 'b')", "watch: incorrect argument"},
        {"watchPlain('a', 'b', {})", "watchPlain: incorrect argument"},
        {"getWatch('a')", "getWatch: incorrect argument"},
        {"incWatch()", "incWatch: incorrect argument"},
        {"decWatch(1, 2, 3)", "decWatch: incorrect argument"},
        {"clearWatch('a')", "clearWatch: incorrect argument"},
        {"showResults()", "showResults: incorrect argument"},
        {"showResults(1, 2, 3, 4)", "showResults: incorrect argument"},
        {"clearResults(1, 2)", "clearResults: incorrect argument"},
        {"clearEvents(1)", "clearEvents: incorrect argument"},
        {"clearCommands(1)", "clearCommands: incorrect argument"},
        {"messageBox()", "messageBox: incorrect argument"},
        {"inputBox()", "inputbox: incorrect argument"},
        {"time(1)", "time: incorrect argument"},
        {"clock(1)", "clock: incorrect argument"},
        {"sleep('x')", "sleep: incorrect argument"},
        {"rate()", "rate: incorrect argument"},
        {"setSession()", "setSession: incorrect argument"},
        {"setSession(string.rep('s', 256))", "setSession: incorrect argument"},
        {"resolveAddress()", "resolveAddress: incorrect argument"},
        {"resolveAddress('127.0.0.1')", "resolveAddress: failed to resolve"},
        {"smtpSend(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)", "smtpSend: incorrect number of arguments"},
        {"fetchUrl('a')", "fetchUrl: incorrect argument"},
        {"recv('a', 1, 2)", "recvFunc: incorrect argument"},
        {"mkdir()", "mkdir: incorrect argument"},
        {"rmdir('a', 'b')", "rmdir: incorrect argument"},
        {"remove('" + missing + "')", "remove: failed to remove filename \"" + missing + "\""},
        {"rename('" + missing + "', 'b')", "rename: failed to rename \"" + missing + "\" into \"b\""},
        {"rename('a')", "rename: incorrect argument"},
    };
    expectRows(*this, output, rows, [&](const std::string& s) { return runScript(s); });
}

TEST_F(eventText, blockingListsOfAState) {
    const std::vector<row> rows = {
        {"addBlockingEvent('a', 'x'), addBlockingEvent('a', 'x'), getBlockingElements(), getBlockingEvents()",
         "ok x,x,a,x"},
        {"addBlockingEvent('ab', 'y'), getBlockingElements(), getBlockingEvents()", "ok y,a,ab,x,y"},
        {"addBlockingEvent('b', 'x'), getBlockingElements(), getBlockingEvents()", "ok x,a,ab,x,y"},
        {"blockForEvent('sip1,sip2', 'e'), removeBlockingEvent('SIP1', 'x'), getBlockingElements()", "ok e,x,none,sip2"},
        {"blockForEvent(), getBlockingElements(), getBlockingEvents()", "ok nil,,"},
        {"addBlockingEvent(string.rep('l', 1279), 'e'), addBlockingEvent('m', 'f')", "addBlockingEvent: incorrect argument"},
    };
    expectRows(*this, output, rows, [&](const std::string& s) { return runScript(s); });
}

TEST_F(eventText, timeSessionsAndTheBaseCoordinatorsAnswers) {
    const std::vector<row> rows = {
        {"math.abs(time() - os.time()) <= 1, clock() >= 0", "ok true,true"},
        {"getWatch('t', 'v'), incWatch('t', 'v'), listBox('p', 'a', 'b')", "ok ,,-1"},
        {"inputBox('name?')", "ok ,false"},
        {"setSession('S1'), getSession()", "ok S1,S1"},
        {"sleep(0), sleep(-5), rate(0), rate(-5)", "ok 0,-5,0,-5"},
        {"getOutput()", "ok "},
    };
    expectRows(*this, output, rows, [&](const std::string& s) { return runScript(s); });
}

TEST_F(eventText, rateKeepsEachPassToItsPeriodAndSleepEndsOnAStop) {
    ASSERT_TRUE(runScript("function main()\n"
                          "  rate(1000)\n"
                          "  local t0 = clock()\n"
                          "  for i = 1, 5 do rate(20) end\n"
                          "  print(clock() - t0 >= 240)\n"
                          "end\n"));
    EXPECT_TRUE(output.has("true\n")) << output.joined();
    // A stop ends a long sleep at once, not only at its next whole second.
    ASSERT_TRUE(startScript(1, "sleep.lua", "function main()\n  sleep(60000)\n  print('after')\nend\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    owner->setRunState(2);
    engine(1).waitEnded();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_FALSE(output.has("after\n"));
}

TEST_F(eventText, foldersAndFilesOnTheControllersMachine) {
    const std::string folder = dir / "a";
    writeFile(dir / "src.txt", "source");
    writeFile(dir / "dst.txt", "old");
    ASSERT_TRUE(runScript("function main()\n"
                          "  mkdir('" + folder + "') mkdir('" + folder + "')\n"
                          "  rename('" + dir / "src.txt" + "', '" + dir / "dst.txt" + "')\n"
                          "  mkdir('" + folder + "/b') rmdir('" + folder + "/b') rmdir('" + folder + "/missing')\n"
                          "  writeFile = io.open('" + folder + "/f', 'w') writeFile:write('x') writeFile:close()\n"
                          "  rmdir('" + folder + "')\n"
                          "  remove('" + folder + "/f')\n"
                          "  rmdir('" + folder + "')\n"
                          "end\n")) << output.joined();
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(std::filesystem::exists(dir / "src.txt"));
    EXPECT_EQ(readFile(dir / "dst.txt"), "source");
}

TEST_F(eventText, fetchUrlCopiesALocalFileIntoNewFoldersAndKeepsTheOldFileOnFailure) {
    writeFile(dir / "page.html", std::string("<p>\0x</p>", 9));
    const std::string target = dir / "new/sub/copy.html";
    writeFile(dir / "kept.txt", "kept");
    ASSERT_TRUE(runScript("function main()\n"
                          "  fetchUrl('" + target + "', '" + dir / "page.html" + "')\n"
                          "  fetchUrl('" + dir / "file.html" + "', 'file://" + dir / "page.html" + "')\n"
                          "  print(pcall(fetchUrl, '" + dir / "kept.txt" + "', '" + dir / "none.html" + "'))\n"
                          "end\n")) << output.joined();
    EXPECT_EQ(readFile(target), std::string("<p>\0x</p>", 9));
    EXPECT_EQ(readFile(dir / "file.html"), std::string("<p>\0x</p>", 9));
    EXPECT_TRUE(output.has("false\tfetchUrl: failed to fetch url \"" + dir / "none.html" + "\"\n")) << output.joined();
    EXPECT_EQ(readFile(dir / "kept.txt"), "kept");
}

} // namespace
} // namespace vq::test
