// The sip layer against peers that lose packets, repeat requests and send what a strict user agent
// must refuse: sipp scenarios from the kernel end of the veth pair, each answered as RFC 3261
// gives it, with tshark reading every message the layer sends.
// Needs root, sipp, tshark and ethtool; skipped otherwise.
#include "kamailioProxy.h"
#include "sipVethStack.h"

#include "sip/layer/localSipEndPoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace vq::test {
namespace {

// Pieces of the scenarios. A request that sipp repeats carries a branch of its own naming, so
// that the repeat is the same transaction.
const std::string scenarioHead = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"strict\">\n";
const std::string scenarioTail = "</scenario>\n";

std::string sdpOffer(const std::string& port = "[media_port]", const std::string& connection = "[media_ip]")
{
    return "v=0\n"
           "o=sipp 53655765 2353687637 IN IP4 [local_ip]\n"
           "s=-\n"
           "c=IN IP4 " + connection + "\n"
           "t=0 0\n"
           "m=audio " + port + " RTP/AVP 0\n"
           "a=rtpmap:0 PCMU/8000\n";
}

std::string request(const std::string& method, int cseq, const std::string& branch, const std::string& toTag,
                    const std::string& body = "", const std::string& attributes = "retrans=\"500\"")
{
    return "<send " + attributes + "><![CDATA[\n\n" + method + " sip:service@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-" + branch + "-[pid]-[call_number]\n"
           "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
           "To: <sip:service@[remote_ip]:[remote_port]>" + toTag + "\n"
           "Call-ID: [call_id]\n"
           "CSeq: " + std::to_string(cseq) + " " + method + "\n"
           "Contact: <sip:sipp@[local_ip]:[local_port]>\n"
           "Max-Forwards: 70\n" +
           (body.empty() ? "" : "Content-Type: application/sdp\n") +
           "Content-Length: [len]\n\n" + body + "\n]]></send>\n";
}

std::string invite(const std::string& body = sdpOffer()) { return request("INVITE", 1, "inv", "", body); }
// The layer's tag, from the 200 of the INVITE (a later answer may carry another).
const std::string layerTag = ";tag=[$layertag]";
std::string ack() { return request("ACK", 1, "ack", layerTag, "", ""); }
std::string bye(int cseq = 2, const std::string& toTag = layerTag)
{
    return request("BYE", cseq, "bye" + std::to_string(cseq), toTag, "", "retrans=\"500\" start_txn=\"bye\"");
}
std::string recv(int code, const std::string& extra = "")
{
    return "<recv response=\"" + std::to_string(code) + "\"" + extra + "/>\n";
}
// sipp takes a message equal to the last one it received for a repetition of it and sends its own
// last message again: before a repeated request, another exchange (OPTIONS) comes between.
std::string optionsExchange()
{
    return request("OPTIONS", 9, "opt", "", "", "retrans=\"500\" start_txn=\"opt\"") +
           "<recv response=\"200\" response_txn=\"opt\"/>\n";
}
const std::string provisional = recv(100, " optional=\"true\"") + recv(180, " optional=\"true\"");
const std::string answered = provisional +
                             "<recv response=\"200\"><action><ereg regexp=\";tag=([^;>]*)\" search_in=\"hdr\" "
                             "header=\"To:\" assign_to=\"whole,layertag\"/></action></recv>\n"
                             "<Reference variables=\"whole\"/>\n";
// A 405 that names the methods the layer allows (RFC 3261 §20.5); sipp fails the call without.
std::string refusedWithAllow(const std::string& extra = "")
{
    return "<recv response=\"405\"" + extra + "><action><ereg regexp=\"INVITE.*BYE\" search_in=\"hdr\" "
           "header=\"Allow:\" check_it=\"true\" assign_to=\"allow\"/></action></recv>\n"
           "<Reference variables=\"allow\"/>\n";
}
std::string pause(int ms) { return "<pause milliseconds=\"" + std::to_string(ms) + "\"/>\n"; }

class sipStrictPeers : public sipStacks {
protected:
    // A sip layer on udp 5060 answering calls by itself, with one media port (udp 40000).
    void answeringLayer() {
        ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
        ASSERT_NE(session->ok("new/u2 h1 udp 40000").find("/u2"), std::string::npos);
        ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
        session->ok("new r1 codec pcmu 0");
        ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
        ASSERT_NE(layer("s1"), nullptr);
    }
    // The handles of the calls (dialogs that had media) that ended since the event numbered from.
    std::vector<std::string> endedSince(size_t from) {
        std::vector<std::string> handles;
        const auto& all = session->allEvents();
        for (size_t i = from; i < all.size(); ++i) {
            const size_t at = all[i].find("call_terminated ");
            if (at == std::string::npos || all[i].find("event s1 ") == std::string::npos)
                continue;
            const std::string h = all[i].substr(at + 16, 8);
            if (session->countEvents("new_media " + h) > 0)
                handles.push_back(h);
        }
        return handles;
    }
    // What the layer sent: one line per message, start line and CSeq method.
    std::string sentWithMethods(std::string& malformed) {
        return sentStartLines(malformed, " -e sip.CSeq.method");
    }
};

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Each row a call in which the peer loses or repeats something; what the layer must send for it,
// and that every call ends with one "call_terminated" soon after its BYE.
TEST_F(sipStrictPeers, repeatedRequestsLostAcksAndForeignTagsAreAnsweredAsTheRfcGives) {
    ASSERT_NO_FATAL_FAILURE(answeringLayer());
    struct row {
        const char* name;
        std::string steps;
        // Start line and CSeq method of the layer's messages, and how many of each it sends.
        std::vector<std::pair<std::string, size_t>> sent;
    };
    const std::vector<row> rows = {
        // The ACK is lost: the BYE 300 ms later is answered and ends the 2xx's repetition.
        {"lost-ack-then-bye", invite() + answered + pause(300) + bye() + recv(200, " response_txn=\"bye\""),
         {{"SIP/2.0 200 OK\t\tINVITE", 1}, {"SIP/2.0 200 OK\t\tBYE", 1}}},
        // The next call gets the one media port the ended call held.
        {"call-after-the-lost-ack", invite() + answered + ack() + bye() + recv(200, " response_txn=\"bye\""),
         {{"SIP/2.0 200 OK\t\tINVITE", 1}, {"SIP/2.0 200 OK\t\tBYE", 1}}},
        // The BYE's 200 is lost: its repeat gets the 200 again, not 481, after the call ended.
        {"repeated-bye", invite() + answered + ack() + bye() + recv(200, " response_txn=\"bye\"") +
                             optionsExchange() + bye() + recv(200, " response_txn=\"bye\" timeout=\"2500\""),
         {{"SIP/2.0 200 OK\t\tBYE", 2}, {"SIP/2.0 481", 0}}},
        // The 2xx is lost: the repeated INVITE gets it again at once (well before its own
        // repetition 4 s later).
        {"repeated-invite", invite() + answered + optionsExchange() + invite() + recv(200, " timeout=\"2500\"") +
                                ack() + bye() +
                                recv(200, " response_txn=\"bye\""),
         {{"SIP/2.0 200 OK\t\tINVITE", 2}, {"SIP/2.0 200 OK\t\tBYE", 1}}},
        // A method the layer does not know, inside the call: 405 with the methods it allows.
        {"unknown-method-in-the-dialog", invite() + answered + ack() +
                                             request("FROB", 2, "frob", layerTag, "", "retrans=\"500\" start_txn=\"frob\"") +
                                             refusedWithAllow(" response_txn=\"frob\"") + bye(3) +
                                             recv(200, " response_txn=\"bye\""),
         {{"SIP/2.0 405 Method Not Allowed\t\tFROB", 1}, {"SIP/2.0 200 OK\t\tBYE", 1}}},
        // A BYE naming another dialog by its To tag is refused; the right one ends the call.
        {"bye-with-a-foreign-to-tag", invite() + answered + ack() + bye(2, ";tag=foreign") +
                                          recv(481, " response_txn=\"bye\"") +
                                          bye(3) + recv(200, " response_txn=\"bye\""),
         {{"SIP/2.0 481 Call Leg/Transaction Does Not Exist\t\tBYE", 1}, {"SIP/2.0 200 OK\t\tBYE", 1}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(startCapture());
        const size_t before = session->allEvents().size();
        EXPECT_EQ(sipp(r.name, scenarioHead + r.steps + scenarioTail), 0) << readFile(folder + r.name + ".out");
        // Ended at the BYE, not when the 2xx's repetition runs out half a minute later.
        for (int i = 0; i < 30 && endedSince(before).empty(); ++i)
            session->collect(100);
        session->collect(300);
        const std::vector<std::string> ended = endedSince(before);
        ASSERT_EQ(ended.size(), 1u) << "one call_terminated per call";
        EXPECT_EQ(session->countEvents("event s1/" + ended[0] + " call_terminated"), 1u);
        std::string malformed;
        const std::string lines = sentWithMethods(malformed);
        EXPECT_TRUE(malformed.empty()) << malformed;
        for (const auto& [line, count] : r.sent)
            EXPECT_EQ(countOf(lines, line), count) << line << " in\n" << lines;
    }
}

// An OPTIONS outside a call is answered and its dialog goes without "call_terminated": a script
// counting ended calls counts only the call that follows it.
TEST_F(sipStrictPeers, onlyCallsRaiseCallTerminated) {
    ASSERT_NO_FATAL_FAILURE(answeringLayer());
    const size_t before = session->allEvents().size();
    EXPECT_EQ(sipp("options", scenarioHead + optionsExchange() + scenarioTail), 0) << readFile(folder + "options.out");
    EXPECT_EQ(sipp("call", scenarioHead + invite() + answered + ack() + bye() + recv(200, " response_txn=\"bye\"") +
                               scenarioTail),
              0)
        << readFile(folder + "call.out");
    for (int i = 0; i < 30 && endedSince(before).empty(); ++i)
        session->collect(100);
    session->collect(1000);
    const auto& all = session->allEvents();
    size_t terminated = 0;
    for (size_t i = before; i < all.size(); ++i)
        terminated += all[i].find("event s1 call_terminated ") != std::string::npos;
    EXPECT_EQ(endedSince(before).size(), 1u);
    EXPECT_EQ(terminated, 1u);
}

// A CANCEL sent the moment the layer rings, while its auto-answer's 200 is on its way: the INVITE
// gets one final answer, the 200 or the 487, never both; the CANCEL its 200.
TEST_F(sipStrictPeers, aCancelRacingTheAnswerLeavesTheInviteOneFinalAnswer) {
    ASSERT_NO_FATAL_FAILURE(answeringLayer());
    ASSERT_NO_FATAL_FAILURE(startCapture());
    // The CANCEL is the INVITE's transaction: its branch and CSeq number.
    const std::string steps = invite() + recv(100, " optional=\"true\"") + recv(180) +
                              request("CANCEL", 1, "inv", "", "", "") + pause(1500);
    // sipp gives up on whichever answer it did not expect; the capture tells what was sent.
    sipp("cancel-race", scenarioHead + steps + scenarioTail);
    std::string malformed;
    const std::string lines = sentWithMethods(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    EXPECT_EQ(countOf(lines, "SIP/2.0 200 OK\t\tCANCEL"), 1u) << lines << readFile(folder + "cancel-race.out");
    const size_t ok = countOf(lines, "SIP/2.0 200 OK\t\tINVITE") ? 1 : 0;
    const size_t terminated = countOf(lines, "SIP/2.0 487 Request Terminated\t\tINVITE") ? 1 : 0;
    EXPECT_EQ(ok + terminated, 1u) << lines;
}

// The layer's own calls to a sipp callee: the ACK of a 487 carries the INVITE's branch (not the
// branch of the BYE sent while the call rang), and a BYE goes to the callee's Contact as it is,
// parameters included, over UDP and over TCP.
std::string calleeThatRingsUntilBye()
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"rings\">\n"
           "<recv request=\"INVITE\" crlf=\"true\"><action>"
           "<ereg regexp=\"Via: ([[:print:]]*)\" search_in=\"msg\" assign_to=\"vialine,invitevia\"/>"
           "<ereg regexp=\"CSeq: *([0-9]+)\" search_in=\"msg\" assign_to=\"cseqline,number\"/>"
           "</action></recv>\n"
           "<send><![CDATA[\n\nSIP/2.0 180 Ringing\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]callee\n"
           "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:callee@[local_ip]:[local_port]>\nContent-Length: 0\n\n]]></send>\n"
           "<recv request=\"BYE\"><action><ereg regexp=\"Via: ([[:print:]]*)\" search_in=\"msg\" "
           "assign_to=\"byevialine,byevia\"/><ereg regexp=\"CSeq: ([[:print:]]*)\" search_in=\"msg\" "
           "assign_to=\"byecseqline,byecseq\"/></action></recv>\n"
           "<send retrans=\"500\"><![CDATA[\n\nSIP/2.0 487 Request Terminated\nVia: [$invitevia]\n[last_From:]\n"
           "[last_To:]\n[last_Call-ID:]\nCSeq: [$number] INVITE\nContent-Length: 0\n\n]]></send>\n"
           "<recv request=\"ACK\"/>\n"
           "<send><![CDATA[\n\nSIP/2.0 200 OK\nVia: [$byevia]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
           "CSeq: [$byecseq]\nContent-Length: 0\n\n]]></send>\n"
           "<timewait milliseconds=\"300\"/>\n"
           "<Reference variables=\"vialine,cseqline,byevialine,byecseqline\"/>\n</scenario>\n";
}

// As above, but the callee answers the BYE first and ends the INVITE with 487 after it: the 487
// is still acknowledged.
std::string calleeThatAnswersTheByeBeforeThe487()
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"bye-first\">\n"
           "<recv request=\"INVITE\" crlf=\"true\"><action>"
           "<ereg regexp=\"Via: ([[:print:]]*)\" search_in=\"msg\" assign_to=\"vialine,invitevia\"/>"
           "<ereg regexp=\"CSeq: *([0-9]+)\" search_in=\"msg\" assign_to=\"cseqline,number\"/>"
           "</action></recv>\n"
           "<send><![CDATA[\n\nSIP/2.0 180 Ringing\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]callee\n"
           "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:callee@[local_ip]:[local_port]>\nContent-Length: 0\n\n]]></send>\n"
           "<recv request=\"BYE\"/>\n"
           "<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
           "Content-Length: 0\n\n]]></send>\n"
           "<pause milliseconds=\"300\"/>\n"
           "<send retrans=\"500\"><![CDATA[\n\nSIP/2.0 487 Request Terminated\nVia: [$invitevia]\n[last_From:]\n"
           "[last_To:]\n[last_Call-ID:]\nCSeq: [$number] INVITE\nContent-Length: 0\n\n]]></send>\n"
           "<recv request=\"ACK\" timeout=\"5000\"/>\n"
           "<timewait milliseconds=\"300\"/>\n"
           "<Reference variables=\"vialine,cseqline\"/>\n</scenario>\n";
}

// As above, but the callee answers the INVITE with 200 after the BYE's 200: it gets its ACK, and
// a BYE of its own ends the call it set up.
std::string calleeThatAnswersAfterTheBye()
{
    std::string s = calleeThatAnswersTheByeBeforeThe487();
    const std::string from = "<send retrans=\"500\"><![CDATA[\n\nSIP/2.0 487";
    s.erase(s.find(from));
    return s +
           "<send retrans=\"500\"><![CDATA[\n\nSIP/2.0 200 OK\nVia: [$invitevia]\n[last_From:]\n[last_To:]\n"
           "[last_Call-ID:]\nCSeq: [$number] INVITE\nContact: <sip:callee@[local_ip]:[local_port]>\n"
           "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdpOffer() + "]]></send>\n"
           "<recv request=\"ACK\" timeout=\"5000\"/>\n<recv request=\"BYE\" timeout=\"5000\"/>\n"
           "<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
           "Content-Length: 0\n\n]]></send>\n"
           "<timewait milliseconds=\"300\"/>\n"
           "<Reference variables=\"vialine,cseqline\"/>\n</scenario>\n";
}

std::string calleeWithAContactOfParameters()
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"contact\">\n"
           "<recv request=\"INVITE\" crlf=\"true\"/>\n"
           "<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]callee\n"
           "[last_Call-ID:]\n[last_CSeq:]\n"
           "Contact: <sip:alice@[local_ip]:[local_port];line=x42;transport=[transport]>\n"
           "Content-Type: application/sdp\nContent-Length: [len]\n\n" +
           sdpOffer() +
           "]]></send>\n"
           "<recv request=\"ACK\"/>\n<recv request=\"BYE\"/>\n"
           "<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
           "Content-Length: 0\n\n]]></send>\n"
           "<timewait milliseconds=\"300\"/>\n</scenario>\n";
}

TEST_F(sipStrictPeers, aPlacedCallsAckAndByeFollowTheirTransactionAndTheRemoteTarget) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    ASSERT_NE(session->ok("new/t1 h1 tcp 5060").find("/t1"), std::string::npos);
    ASSERT_NE(session->ok("new/s2 t1 sip").find("/s2"), std::string::npos);
    session->ok("query t1 \"Listen\"");
    ASSERT_NE(session->waitEvent("event t1 listening"), "");
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const std::string target = std::string("sip:service@") + kernelAddress + ":5080";
    // The callee runs on a thread of its own; its exit status comes with the join.
    auto callee = [&](const std::string& name, const std::string& text, const std::string& transport, int& status) {
        std::ofstream(folder + name + ".xml") << text;
        const std::string command = "timeout 40 sipp -sf " + folder + name + ".xml -i " + kernelAddress +
                                    " -p 5080 -t " + transport + " -m 1 -timeout 20 -timeout_error -nostdin >" +
                                    folder + name + ".out 2>&1";
        return std::thread([&status, command] { status = shell(command); });
    };
    auto placed = [&](const std::string& layerName, const std::string& uri) {
        const std::string called = session->ok("query " + layerName + " \"Invite\" \"" + uri + "\"");
        EXPECT_EQ(called.substr(0, 7), "called ") << called;
        return called.size() >= 15 ? called.substr(7, 8) : std::string();
    };
    {
        int status = -1;
        std::thread uas = callee("rings", calleeThatRingsUntilBye(), "u1", status);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string h = placed("s1", target);
        EXPECT_FALSE(session->waitEvent("ringtone " + h + " ()").empty()) << readFile(folder + "rings.out");
        EXPECT_EQ(session->ok("query s1 \"Bye " + h + "\""), "terminating " + h);
        uas.join();
        EXPECT_EQ(status, 0) << readFile(folder + "rings.out");
    }
    // The callee answers the BYE sent while it rang first, then ends the INVITE with 487, or
    // answers it with 200 all the same.
    for (const auto& [name, text] : {std::pair{"bye-first", calleeThatAnswersTheByeBeforeThe487()},
                                     std::pair{"answered-after-bye", calleeThatAnswersAfterTheBye()}}) {
        SCOPED_TRACE(name);
        int status = -1;
        std::thread uas = callee(name, text, "u1", status);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string h = placed("s1", target);
        EXPECT_FALSE(session->waitEvent("ringtone " + h + " ()").empty()) << readFile(folder + name + ".out");
        EXPECT_EQ(session->ok("query s1 \"Bye " + h + "\""), "terminating " + h);
        uas.join();
        EXPECT_EQ(status, 0) << readFile(folder + name + ".out");
    }
    for (const auto& [layerName, transport, uri] :
         {std::tuple{"s1", "u1", target}, std::tuple{"s2", "t1", target + ";transport=tcp"}}) {
        SCOPED_TRACE(transport);
        int status = -1;
        std::thread uas = callee(std::string("contact-") + transport, calleeWithAContactOfParameters(), transport,
                                 status);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string h = placed(layerName, uri);
        EXPECT_FALSE(session->waitEvent("call_established " + h).empty());
        EXPECT_EQ(session->ok("query " + std::string(layerName) + " \"Bye " + h + "\""), "terminating " + h);
        uas.join();
        EXPECT_EQ(status, 0) << readFile(folder + "contact-" + transport + ".out");
    }

    std::string malformed;
    const std::string lines = sentWithMethods(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    // One call after the other: the first INVITE, ACK and BYE of the capture are the ringing call's.
    const std::string branches = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Method && ip.src==" +
                                               stackAddress + "' -T fields -E separator='|' -e sip.Method -e sip.Via.branch");
    std::map<std::string, std::string> first;
    std::istringstream in(branches);
    for (std::string line; std::getline(in, line);) {
        const size_t bar = line.find('|');
        if (bar != std::string::npos) first.emplace(line.substr(0, bar), line.substr(bar + 1));
    }
    ASSERT_TRUE(first.count("INVITE") && first.count("ACK") && first.count("BYE")) << branches;
    EXPECT_EQ(first["ACK"], first["INVITE"]) << branches;
    EXPECT_NE(first["BYE"], first["INVITE"]) << branches;
    EXPECT_NE(lines.find("BYE sip:alice@192.0.2.1:5080;line=x42;transport=UDP SIP/2.0"), std::string::npos) << lines;
    EXPECT_NE(lines.find("BYE sip:alice@192.0.2.1:5080;line=x42;transport=TCP SIP/2.0"), std::string::npos) << lines;
}

// A request sent as it is: start line and header lines (Content-Length added), no body.
std::string rawRequest(const std::string& startLine, const std::vector<std::string>& headers)
{
    std::string text = "<send><![CDATA[\n\n" + startLine + "\n";
    for (const std::string& h : headers)
        text += h + "\n";
    return text + "Content-Length: 0\n\n]]></send>\n";
}

// Offers the layer cannot use, malformed requests and a method it does not know, each answered
// with its own status; a call while the one media port carries another is busy; a re-INVITE that
// holds the call is answered recvonly, and the one that takes it back sendrecv.
TEST_F(sipStrictPeers, offersAndRequestsItCannotUseAreRefusedWithTheirStatus) {
    ASSERT_NO_FATAL_FAILURE(answeringLayer());
    const std::string via = "Via: SIP/2.0/UDP [local_ip]:[local_port];branch=z9hG4bK-[pid]-[call_number]";
    const std::string from = "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]";
    const std::string to = "To: <sip:service@[remote_ip]:[remote_port]>";
    const std::string callId = "Call-ID: [call_id]";
    const std::string uri = " sip:service@[remote_ip]:[remote_port] ";
    auto options = [&](std::vector<std::string> headers, const std::string& version = "SIP/2.0") {
        return rawRequest("OPTIONS" + uri + version, headers);
    };
    auto refusedOffer = [&](const std::string& sdp) {
        return request("INVITE", 1, "inv", "", sdp) + recv(100, " optional=\"true\"") + recv(488) +
               request("ACK", 1, "inv", "[peer_tag_param]", "", "");
    };
    struct row {
        const char* name;
        std::string steps;
        const char* status;
        // sipp itself cannot read an answer that repeats a CSeq of no number.
        bool sippReadsTheAnswer = true;
    };
    const std::vector<row> rows = {
        {"port-not-a-number", refusedOffer(sdpOffer("abc")), "488 Not Acceptable Here"},
        {"port-beyond-65535", refusedOffer(sdpOffer("70000")), "488 Not Acceptable Here"},
        {"no-connection-address", refusedOffer(sdpOffer("[media_port]", "")), "488 Not Acceptable Here"},
        {"connection-address-out-of-range", refusedOffer(sdpOffer("[media_port]", "999.1.1.1")),
         "488 Not Acceptable Here"},
        {"no-via", options({from, to, callId, "CSeq: 1 OPTIONS"}) + recv(400), "400 Bad Request"},
        {"no-cseq", options({via, from, to, callId}) + recv(400), "400 Bad Request"},
        {"no-from", options({via, to, callId, "CSeq: 1 OPTIONS"}) + recv(400), "400 Bad Request"},
        {"cseq-not-a-number", options({via, from, to, callId, "CSeq: abc"}) + recv(400), "400 Bad Request", false},
        {"via-without-host", options({"Via: SIP/2.0/UDP ;branch=z9hG4bK-[pid]", from, to, callId, "CSeq: 1 OPTIONS"}) +
                                 recv(400),
         "400 Bad Request"},
        {"another-version", options({via, from, to, callId, "CSeq: 1 OPTIONS"}, "SIP/3.0") + recv(505),
         "505 Version Not Supported"},
        {"unknown-method", rawRequest("FROB" + uri + "SIP/2.0", {via, from, to, callId, "CSeq: 1 FROB"}) +
                               refusedWithAllow(),
         "405 Method Not Allowed"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(startCapture());
        const int status = sipp(r.name, scenarioHead + r.steps + scenarioTail);
        if (r.sippReadsTheAnswer) {
            EXPECT_EQ(status, 0) << readFile(folder + r.name + ".out");
        }
        std::string malformed;
        const std::string lines = sentStartLines(malformed);
        EXPECT_EQ(countOf(lines, std::string("SIP/2.0 ") + r.status), 1u) << lines;
        EXPECT_EQ(countOf(lines, "SIP/2.0 200 OK"), 0u) << lines;
    }

    // One call holds the only media port; the next is busy, its offer being fine.
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const std::string holding = scenarioHead + invite() + answered + ack() + pause(4000) + bye() +
                                recv(200, " response_txn=\"bye\"") + scenarioTail;
    std::ofstream(folder + "holding.xml") << holding;
    int holdingStatus = -1;
    std::thread first([&] {
        holdingStatus = shell("timeout 40 sipp " + std::string(stackAddress) + ":5060 -sf " + folder +
                              "holding.xml -i " + kernelAddress + " -p 5071 -m 1 -timeout 20 -timeout_error -nostdin >" +
                              folder + "holding.out 2>&1");
    });
    EXPECT_FALSE(session->waitEvent("call_established ").empty());
    EXPECT_EQ(sipp("busy", scenarioHead + invite() + recv(100, " optional=\"true\"") + recv(486) +
                               request("ACK", 1, "inv", "[peer_tag_param]", "", "") + scenarioTail),
              0)
        << readFile(folder + "busy.out");
    first.join();
    EXPECT_EQ(holdingStatus, 0) << readFile(folder + "holding.out");
    std::string malformed;
    std::string lines = sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    EXPECT_EQ(countOf(lines, "SIP/2.0 486 Busy Here"), 1u) << lines;
    EXPECT_EQ(countOf(lines, "SIP/2.0 488"), 0u) << lines;

    // Held with a=sendonly, the answer is recvonly; taken back, sendrecv.
    ASSERT_NO_FATAL_FAILURE(startCapture());
    auto reInvite = [&](int cseq, const std::string& direction) {
        return request("INVITE", cseq, "reinv" + std::to_string(cseq), layerTag, sdpOffer() + direction + "\n") +
               "<recv response=\"200\"><action><ereg regexp=\"a=(sendrecv|sendonly|recvonly|inactive)\" "
               "search_in=\"body\" assign_to=\"d" + std::to_string(cseq) + "\"/></action></recv>\n" +
               request("ACK", cseq, "reack" + std::to_string(cseq), layerTag, "", "");
    };
    EXPECT_EQ(sipp("hold", scenarioHead + invite() + answered + ack() + reInvite(2, "a=sendonly") +
                               reInvite(3, "a=sendrecv") + bye(4) + recv(200, " response_txn=\"bye\"") +
                               "<Reference variables=\"d2,d3\"/>\n" + scenarioTail),
              0)
        << readFile(folder + "hold.out");
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    const std::string directions =
        commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Status-Code==200 && sip.CSeq.method==INVITE && ip.src==" +
                      stackAddress + "' -T fields -e sip.CSeq.seq -e sdp.media_attr");
    std::istringstream in(directions);
    std::map<std::string, std::string> byCSeq;
    for (std::string line; std::getline(in, line);)
        byCSeq.emplace(line.substr(0, line.find('\t')), line);
    EXPECT_NE(byCSeq["2"].find("recvonly"), std::string::npos) << directions;
    EXPECT_NE(byCSeq["3"].find("sendrecv"), std::string::npos) << directions;
}

// The methods the layer's Allow names are answered: a PUBLISH outside a call and one inside it get
// 200 with the entity tag and the expiry RFC 3903 gives, and a refresh naming that tag is taken.
TEST_F(sipStrictPeers, aPublishIsAnsweredAsItsAllowHeaderPromises) {
    ASSERT_NO_FATAL_FAILURE(answeringLayer());
    const std::string pidf = "<?xml version=\"1.0\"?>\n<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
                             "entity=\"sip:sipp@[local_ip]\"><tuple id=\"t1\"><status><basic>open</basic></status>"
                             "</tuple></presence>";
    auto publish = [&](int cseq, const std::string& toTag, const std::string& headers, const std::string& body) {
        std::string text = request("PUBLISH", cseq, "pub" + std::to_string(cseq), toTag, body,
                                   "retrans=\"500\" start_txn=\"pub" + std::to_string(cseq) + "\"");
        text.insert(text.find("Max-Forwards"), "Event: presence\n" + headers);
        if (!body.empty())
            text.replace(text.find("application/sdp"), 15, "application/pidf+xml");
        return text;
    };
    auto published = [&](int cseq, const std::string& expires) {
        const std::string n = std::to_string(cseq);
        return "<recv response=\"200\" response_txn=\"pub" + n + "\"><action>"
               "<ereg regexp=\"[^ ]+\" search_in=\"hdr\" header=\"SIP-ETag:\" check_it=\"true\" assign_to=\"etag" + n +
               "\"/><ereg regexp=\"^ *" + expires + "$\" search_in=\"hdr\" header=\"Expires:\" check_it=\"true\" "
               "assign_to=\"expires" + n + "\"/></action></recv>\n<Reference variables=\"expires" + n + "\"/>\n";
    };
    struct row {
        const char* name;
        std::string steps;
    };
    const std::vector<row> rows = {
        {"outside-a-call", publish(1, "", "Expires: 600\n", pidf) + published(1, "600") +
                               publish(2, "", "Expires: 600\nSIP-If-Match: [$etag1]\n", "") + published(2, "600") +
                               "<Reference variables=\"etag2\"/>\n"},
        {"inside-a-call", invite() + answered + ack() + publish(2, layerTag, "", pidf) + published(2, "3600") +
                              "<Reference variables=\"etag2\"/>\n" + bye(3) + recv(200, " response_txn=\"bye\"")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(startCapture());
        EXPECT_EQ(sipp(r.name, scenarioHead + r.steps + scenarioTail), 0) << readFile(folder + r.name + ".out");
        std::string malformed;
        const std::string lines = sentWithMethods(malformed);
        EXPECT_TRUE(malformed.empty()) << malformed;
        EXPECT_EQ(countOf(lines, "SIP/2.0 405"), 0u) << lines;
    }
}

// A PUBLISH is taken as RFC 3903 §6 gives it: without Event 489, a SIP-If-Match naming no
// publication 412, an interval under the minimum 423 with Min-Expires; a publication refreshed or
// removed by its tag, each refresh under a new tag that replaces the old one.
TEST_F(sipStrictPeers, aPublishKeepsItsStateAsItsRfcGives) {
    ASSERT_NO_FATAL_FAILURE(answeringLayer());
    const std::string pidf = "<?xml version=\"1.0\"?>\n<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
                             "entity=\"sip:sipp@[local_ip]\"><tuple id=\"t1\"><status><basic>open</basic></status>"
                             "</tuple></presence>";
    auto publish = [&](int cseq, const std::string& headers, const std::string& body) {
        const std::string n = std::to_string(cseq);
        std::string text = request("PUBLISH", cseq, "pub" + n, "", body, "retrans=\"500\" start_txn=\"pub" + n + "\"");
        text.insert(text.find("Max-Forwards"), headers);
        if (!body.empty())
            text.replace(text.find("application/sdp"), 15, "application/pidf+xml");
        return text;
    };
    auto answeredWith = [&](int cseq, int code, const std::string& header = "", const std::string& value = "") {
        const std::string n = std::to_string(cseq);
        if (header.empty())
            return "<recv response=\"" + std::to_string(code) + "\" response_txn=\"pub" + n + "\"/>\n";
        return "<recv response=\"" + std::to_string(code) + "\" response_txn=\"pub" + n + "\"><action>"
               "<ereg regexp=\"" + value + "\" search_in=\"hdr\" header=\"" + header + "\" check_it=\"true\" "
               "assign_to=\"v" + n + "\"/></action></recv>\n<Reference variables=\"v" + n + "\"/>\n";
    };
    const std::string event = "Event: presence\n";
    struct row {
        const char* name;
        std::string steps;
    };
    const std::vector<row> rows = {
        {"without-event", publish(1, "Expires: 600\n", pidf) + answeredWith(1, 489)},
        {"unknown-tag", publish(1, event + "Expires: 600\nSIP-If-Match: nosuchtag\n", "") + answeredWith(1, 412)},
        {"too-brief", publish(1, event + "Expires: 30\n", pidf) + answeredWith(1, 423, "Min-Expires:", "60")},
        // Published, refreshed (the old tag goes), removed; the removed tag names nothing.
        {"refreshed-and-removed",
         publish(1, event + "Expires: 600\n", pidf) + answeredWith(1, 200, "SIP-ETag:", "[^ ]+") +
             publish(2, event + "Expires: 600\nSIP-If-Match: [$v1]\n", "") + answeredWith(2, 200, "SIP-ETag:", "[^ ]+") +
             publish(3, event + "Expires: 600\nSIP-If-Match: [$v1]\n", "") + answeredWith(3, 412) +
             publish(4, event + "Expires: 0\nSIP-If-Match: [$v2]\n", "") + answeredWith(4, 200, "Expires:", "^ *0$") +
             publish(5, event + "Expires: 600\nSIP-If-Match: [$v2]\n", "") + answeredWith(5, 412)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(startCapture());
        EXPECT_EQ(sipp(r.name, scenarioHead + r.steps + scenarioTail), 0) << readFile(folder + r.name + ".out");
        std::string malformed;
        sentWithMethods(malformed);
        EXPECT_TRUE(malformed.empty()) << malformed;
    }
    auto ep = layer("s1")->getEndpoint();
    EXPECT_EQ(ep->CountPublications(), 0u) << "the removed publication is gone";
}

// The successful calls of sipp's last screen (its cumulative column); -1 when there is none.
int successfulCalls(const std::string& screen)
{
    const std::string label = "Successful call";
    const size_t at = screen.rfind(label);
    if (at == std::string::npos)
        return -1;
    // "Successful call | <periodic> | <cumulative>"
    const size_t second = screen.find('|', screen.find('|', at) + 1);
    if (second == std::string::npos)
        return -1;
    return std::atoi(screen.c_str() + second + 1);
}

// With one message in ten lost, calls still hold: sipp calls the layer as it calls sipp's own
// callee (the comparison), and the layer calls a sipp callee that loses as much. Each call in
// progress has a media port of its own (udp 40000#20/2: twenty ports).
TEST_F(sipStrictPeers, callsHoldWhenOneMessageInTenIsLost) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000#20/2").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    const std::string lossy = " -m 100 -r 20 -l 10 -d 200 -lost 10 -timeout 90 -nostdin";
    {
        child callee("timeout 120 sipp -sn uas -i " + std::string(kernelAddress) + " -p 5090 -nostdin >" + folder +
                     "comparison-uas.out 2>&1");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        shell("timeout 120 sipp -sn uac " + std::string(kernelAddress) + ":5090 -i " + kernelAddress + " -p 5091" +
              lossy + " >" + folder + "comparison.out 2>&1");
    }
    const int comparison = successfulCalls(readFile(folder + "comparison.out"));
    shell("timeout 120 sipp -sn uac " + std::string(stackAddress) + ":5060 -i " + kernelAddress + " -p 5070" + lossy +
          " >" + folder + "called.out 2>&1");
    const int called = successfulCalls(readFile(folder + "called.out"));
    EXPECT_GE(called, 97) << "sipp against sipp: " << comparison << "\n" << readFile(folder + "called.out");

    // The layer calls, ten calls at a time, each ended by command once it is established.
    std::ofstream(folder + "lossy-uas.sh") << "exec sipp -sn uas -i " << kernelAddress
                                           << " -p 5080 -lost 10 -m 100 -timeout 100 -nostdin";
    child callee("timeout 120 sh " + folder + "lossy-uas.sh >" + folder + "lossy-uas.out 2>&1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string target = std::string("\"sip:service@") + kernelAddress + ":5080\"";
    int established = 0;
    for (int batch = 0; batch < 10; ++batch) {
        std::vector<std::string> handles;
        for (int i = 0; i < 10; ++i) {
            const std::string called = session->ok("query s1 \"Invite\" " + target);
            if (called.size() >= 15)
                handles.push_back(called.substr(7, 8));
        }
        for (const std::string& h : handles) {
            if (session->waitEvent("call_established " + h, 30000).empty())
                continue;
            ++established;
            session->ok("query s1 \"Bye " + h + "\"");
        }
    }
    EXPECT_GE(established, 97);
    EXPECT_TRUE(eventually([&] { return successfulCalls(readFile(folder + "lossy-uas.out")) >= 97; }, 60000))
        << readFile(folder + "lossy-uas.out");
}

// Blind transfer with the layer as transferee: sipp's REFER is accepted and reported "100
// Trying"; sipp's BYE makes the layer call the Refer-To target (a sipp callee), and that call's
// answer is reported "200 OK" to the transferor.
TEST_F(sipStrictPeers, aBlindTransferCallsTheReferToTargetAfterTheTransferorsBye) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000#4/2").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    child target("timeout 40 sipp -sn uas -i " + std::string(kernelAddress) + " -p 5082 -m 1 -nostdin >" + folder +
                 "target.out 2>&1");
    const std::string answerNotify =
        "<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
        "Content-Length: 0\n\n]]></send>\n";
    auto notify = [&](const std::string& name, const std::string& status) {
        return "<recv request=\"NOTIFY\"><action><ereg regexp=\"" + status + "\" search_in=\"body\" check_it=\"true\" "
               "assign_to=\"" + name + "\"/></action></recv>\n" + answerNotify;
    };
    std::string refer = request("REFER", 2, "refer", layerTag, "", "retrans=\"500\" start_txn=\"refer\"");
    refer.insert(refer.find("Max-Forwards"), "Refer-To: <sip:target@[local_ip]:5082>\n");
    const std::string steps = invite() + answered + ack() + refer + recv(202, " response_txn=\"refer\"") +
                              notify("trying", "SIP/2.0 100 Trying") + bye(3) + recv(200, " response_txn=\"bye\"") +
                              notify("succeeded", "SIP/2.0 200 OK") + "<Reference variables=\"trying,succeeded\"/>\n";
    EXPECT_EQ(sipp("transferor", scenarioHead + steps + scenarioTail), 0) << readFile(folder + "transferor.out");
    // The call placed for the transfer reports its ACK with the transfer flag.
    std::string h;
    for (int i = 0; i < 50 && h.empty(); ++i) {
        session->collect(100);
        for (const std::string& e : session->allEvents())
            if (e.find("event s1 invite_ack ") != std::string::npos && e.find(" (1)") != std::string::npos)
                h = e.substr(e.find("invite_ack ") + 11, 8);
    }
    ASSERT_FALSE(h.empty()) << "no call placed for the transfer";
    EXPECT_EQ(session->ok("query s1 \"Bye " + h + "\""), "terminating " + h);
    EXPECT_TRUE(eventually([&] { return successfulCalls(readFile(folder + "target.out")) == 1; }, 20000))
        << readFile(folder + "target.out");
    std::string malformed;
    const std::string lines = sentWithMethods(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    EXPECT_NE(lines.find("SIP/2.0 202 Accepted\t\tREFER"), std::string::npos) << lines;
    EXPECT_NE(lines.find("INVITE sip:target@192.0.2.1:5082"), std::string::npos) << lines;
}

// The layer as transferor: its REFER is accepted, and once the transferee's NOTIFY says it tries
// the target ("SIP/2.0 100 Trying"), the layer answers it and leaves the call with BYE.
TEST_F(sipStrictPeers, theTransferorLeavesTheCallOnceTheTransfereeTries) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const std::string transferee =
        scenarioHead +
        "<recv request=\"INVITE\" crlf=\"true\"/>\n"
        "<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]ee\n[last_Call-ID:]\n"
        "[last_CSeq:]\nContact: <sip:transferee@[local_ip]:[local_port]>\nContent-Type: application/sdp\n"
        "Content-Length: [len]\n\n" + sdpOffer() + "]]></send>\n"
        "<recv request=\"ACK\"/>\n"
        "<recv request=\"REFER\"><action><ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" "
        "assign_to=\"referrer\"/></action></recv>\n"
        "<send><![CDATA[\n\nSIP/2.0 202 Accepted\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
        "[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n"
        "<send retrans=\"500\"><![CDATA[\n\nNOTIFY sip:ua@[remote_ip]:[remote_port] SIP/2.0\n"
        "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "From: <sip:service@[local_ip]:[local_port]>;tag=[pid]ee\nTo: [$referrer]\n[last_Call-ID:]\nCSeq: 1 NOTIFY\n"
        "Contact: <sip:transferee@[local_ip]:[local_port]>\nEvent: refer\nSubscription-State: active;expires=60\n"
        "Max-Forwards: 70\nContent-Type: message/sipfrag\nContent-Length: [len]\n\nSIP/2.0 100 Trying\n]]></send>\n"
        "<recv response=\"200\"/>\n"
        "<recv request=\"BYE\"/>\n"
        "<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
        "Content-Length: 0\n\n]]></send>\n<timewait milliseconds=\"300\"/>\n" +
        scenarioTail;
    std::ofstream(folder + "transferee.xml") << transferee;
    int status = -1;
    std::thread callee([&] {
        status = shell("timeout 40 sipp -sf " + folder + "transferee.xml -i " + kernelAddress +
                       " -p 5080 -m 1 -timeout 20 -timeout_error -nostdin >" + folder + "transferee.out 2>&1");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string called = session->ok(std::string("query s1 \"Invite\" \"sip:service@") + kernelAddress + ":5080\"");
    const std::string h = called.size() >= 15 ? called.substr(7, 8) : std::string();
    EXPECT_FALSE(session->waitEvent("call_established " + h).empty());
    EXPECT_EQ(session->ok("query s1 \"Refer\" \"" + h + "\" \"sip:target@" + std::string(kernelAddress) + ":5099\"")
                  .substr(0, 6),
              "refer ");
    callee.join();
    EXPECT_EQ(status, 0) << readFile(folder + "transferee.out");
    std::string malformed;
    const std::string lines = sentWithMethods(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    const size_t notifyOk = lines.find("SIP/2.0 200 OK\t\tNOTIFY");
    const size_t bye = lines.find("\tBYE sip:transferee@");
    EXPECT_NE(notifyOk, std::string::npos) << lines;
    EXPECT_NE(bye, std::string::npos) << lines;
    EXPECT_LT(notifyOk, bye) << lines;
}

// Two calls over an audio and a video rtp layer: the first with both media, the second with video
// alone. Starting and ending the second call's media leaves the first call's audio leg as it is:
// the leg is removed only at its own BYE, and the generator's tone keeps leaving for it after the
// second call ended.
TEST_F(sipStrictPeers, endingACallWithoutAudioLeavesTheOtherCallsAudioFlowing) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000#4/2").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/u3 h1 udp 42000#4/2").find("/u3"), std::string::npos);
    ASSERT_NE(session->ok("new/rv u3 rtp video 0").find("/rv"), std::string::npos);
    session->ok("new rv codec h264 96");
    ASSERT_NE(session->ok("new/s1 u1 sip r1 rv").find("/s1"), std::string::npos);
    ASSERT_FALSE(session->ok("new/g1 r1 generator").empty());
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const std::string video = "m=video [media_port+2] RTP/AVP 96\na=rtpmap:96 H264/90000\n";
    const std::string both = sdpOffer() + video;
    const std::string videoOnly = "v=0\no=sipp 53655765 2353687637 IN IP4 [local_ip]\ns=-\nc=IN IP4 [media_ip]\n"
                                  "t=0 0\n" + video;
    std::ofstream(folder + "both.xml") << scenarioHead + invite(both) + answered + ack() + pause(8000) + bye() +
                                              recv(200, " response_txn=\"bye\"") + scenarioTail;
    int bothStatus = -1;
    std::thread first([&] {
        bothStatus = shell("timeout 40 sipp " + std::string(stackAddress) + ":5060 -sf " + folder + "both.xml -i " +
                           kernelAddress + " -p 5071 -mp 6000 -m 1 -timeout 20 -timeout_error -nostdin >" + folder +
                           "both.out 2>&1");
    });
    const std::string audioLeg = "(192.0.2.10:40000/192.0.2.1:6000)";
    const std::string added = session->waitEvent("event r1 added ");
    EXPECT_NE(added.find(audioLeg), std::string::npos) << added;
    session->ok("query g1 single 1000");
    const size_t before = session->allEvents().size();
    EXPECT_EQ(sipp("video-only", scenarioHead + invite(videoOnly) + answered + ack() + bye() +
                                     recv(200, " response_txn=\"bye\"") + scenarioTail),
              0)
        << readFile(folder + "video-only.out");
    EXPECT_TRUE(eventually([&] {
        session->collect(100);
        return endedSince(before).size() == 1;
    }));
    session->collect(300);
    auto removedAudio = [&] {
        const auto& all = session->allEvents();
        return std::count_if(all.begin(), all.end(), [&](const std::string& e) {
            return e.find("event r1 removed ") != std::string::npos && e.find(audioLeg) != std::string::npos;
        });
    };
    auto removals = [&] {
        std::string text;
        for (const std::string& e : session->allEvents())
            if (e.find(" removed ") != std::string::npos)
                text += e;
        return text;
    };
    EXPECT_EQ(removedAudio(), 0) << "the first call's audio leg was ended with the second call:\n" << removals();
    first.join();
    EXPECT_EQ(bothStatus, 0) << readFile(folder + "both.out");
    EXPECT_TRUE(eventually([&] {
        session->collect(100);
        return removedAudio() == 1;
    })) << removals();
    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    // The second call's BYE, then the first call's: the tone leaves for the first call in between.
    const std::string byes = commandOutput("tshark -n -r " + captureFile +
                                           " -Y 'sip.Method==BYE' -T fields -e frame.time_epoch -e udp.srcport");
    double secondBye = 0, firstBye = 0;
    std::istringstream rows(byes);
    for (std::string line; std::getline(rows, line);) {
        const double at = std::atof(line.c_str());
        if (line.find("\t5070") != std::string::npos && secondBye == 0)
            secondBye = at;
        if (line.find("\t5071") != std::string::npos && firstBye == 0)
            firstBye = at;
    }
    ASSERT_GT(secondBye, 0) << byes;
    ASSERT_GT(firstBye, secondBye) << byes;
    const std::string between = commandOutput(
        "tshark -n -r " + captureFile + " -d udp.port==6000,rtp -Y 'rtp && ip.src==" + stackAddress +
        " && udp.srcport==40000 && udp.dstport==6000 && frame.time_epoch > " + std::to_string(secondBye + 0.5) +
        " && frame.time_epoch < " + std::to_string(firstBye) + "' -T fields -e rtp.seq | wc -l");
    EXPECT_GE(std::atoi(between.c_str()), 20) << "no tone left for the first call after the second call's BYE";
}

// Through kamailio checking the digest of every INVITE and of every request inside a dialog: the
// registration with a wrong password is refused and the layer gives up; with the right one it is
// accepted; the call to a user sipp registered is challenged, placed with credentials and ended by
// a BYE whose own credentials (for BYE, the next nonce count) kamailio accepts at once; a BYE the
// proxy challenges is sent again with credentials for that challenge.
TEST_F(sipStrictPeers, throughADigestCheckingProxyTheLayerRegistersAndPlacesAndEndsACall) {
    if (shell("command -v kamailio >/dev/null") != 0) GTEST_SKIP() << "kamailio missing";
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip").find("/s1"), std::string::npos);
    session->ok("set s1 \"Username\" \"alice\"");
    session->ok("set s1 \"Authorization_Username\" \"alice\"");
    session->ok("set s1 \"Authorization_Password\" \"wrong\"");
    session->ok("set s1 \"Registration_Expires\" \"600\"");
    kamailiotest::kamailioProxy proxy;
    ASSERT_TRUE(proxy.start(root, kernelAddress, 5070, true)) << readFile(proxy.log);
    const std::string at = std::string(kernelAddress) + ":5070";

    // sipp registers "service" at the proxy, then answers on the same port behind it.
    std::string reg = readFile(std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipRegisterAuth.xml");
    reg.replace(reg.find("\"FINAL\""), 7, "\"200\"");
    std::ofstream(folder + "register.xml") << reg;
    std::ofstream(folder + "users.csv") << "SEQUENTIAL\nservice;\n";
    ASSERT_EQ(shell("timeout 30 sipp " + at + " -sf " + folder + "register.xml -inf " + folder +
                    "users.csv -au service -ap pw5 -i " + kernelAddress + " -p 5080 -m 1 -timeout 15 "
                    "-timeout_error -nostdin >" + folder + "register.out 2>&1"),
              0)
        << readFile(folder + "register.out") << readFile(proxy.log);
    ASSERT_NO_FATAL_FAILURE(startCapture());

    const std::string url = "sip:alice@" + at;
    const std::string refused = session->ok("query s1 \"Register\" \"" + url + "\"");
    ASSERT_EQ(refused.substr(0, 12), "registering ") << refused;
    EXPECT_TRUE(session->waitEvent("registered " + refused.substr(12, 8), 4000).empty()) << "a wrong password";
    session->ok("set s1 \"Authorization_Password\" \"s3cret\"");
    const std::string accepted = session->ok("query s1 \"Register\" \"" + url + "\"");
    ASSERT_EQ(accepted.substr(0, 12), "registering ") << accepted;
    EXPECT_FALSE(session->waitEvent("registered " + accepted.substr(12, 8)).empty()) << readFile(proxy.log);

    // The second callee's Contact names the user whose first BYE the proxy challenges again: the
    // BYE is sent once more with credentials for that challenge and still ends the call.
    std::string callee = readFile(std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipUasRecordRoute.xml");
    std::ofstream(folder + "callee.xml") << callee;
    const std::string contact = "Contact: <sip:";
    for (size_t at = callee.find(contact); at != std::string::npos; at = callee.find(contact, at + 1))
        callee.insert(at + contact.size(), "stale@");
    std::ofstream(folder + "challenged.xml") << callee;
    for (const char* name : {"callee", "challenged"}) {
        SCOPED_TRACE(name);
        std::ofstream(folder + name + ".sh") << "exec sipp -sf " << folder << name << ".xml -i " << kernelAddress
                                             << " -p 5080 -m 1 -timeout 20 -timeout_error -nostdin";
        int status = -1;
        std::thread uas([&] { status = shell("timeout 40 sh " + folder + name + ".sh >" + folder + name + ".out 2>&1"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string called = session->ok("query s1 \"Invite\" \"sip:service@" + at + "\"");
        const std::string h = called.size() >= 15 ? called.substr(7, 8) : std::string();
        EXPECT_FALSE(session->waitEvent("call_established " + h).empty()) << called << "\n" << readFile(proxy.log);
        EXPECT_EQ(session->ok("query s1 \"Bye " + h + "\""), "terminating " + h);
        uas.join();
        EXPECT_EQ(status, 0) << readFile(folder + name + ".out") << readFile(proxy.log);
        EXPECT_FALSE(session->waitEvent("call_terminated " + h).empty());
    }

    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    const std::string flow = commandOutput("tshark -n -r " + captureFile + " -Y 'sip && !icmp' -T fields "
                                           "-E separator='|' -e sip.Method -e sip.Status-Code -e sip.CSeq.method");
    // Method or status of each message, by its CSeq method.
    std::map<std::string, std::vector<std::string>> byMethod;
    std::istringstream in(flow);
    for (std::string line; std::getline(in, line);)
        byMethod[line.substr(line.rfind('|') + 1)].push_back(line.substr(0, line.rfind('|')));
    const std::vector<std::string>& registers = byMethod["REGISTER"];
    const std::vector<std::string>& invites = byMethod["INVITE"];
    const std::vector<std::string>& byes = byMethod["BYE"];
    // Wrong: challenged at every attempt, and the layer stops after a few; right: granted.
    size_t granted = 0, challenged = 0;
    for (const std::string& r : registers) {
        granted += r == "|200";
        challenged += r == "|401";
    }
    EXPECT_EQ(granted, 1u) << flow;
    EXPECT_GE(challenged, 2u) << flow;
    EXPECT_LE(registers.size(), 12u) << flow;
    ASSERT_FALSE(registers.empty());
    EXPECT_EQ(registers.back(), "|200") << flow;
    // Each INVITE once without, once with credentials; the first call's BYE once, answered by the
    // callee; the second's challenged, then answered.
    EXPECT_EQ(std::count(invites.begin(), invites.end(), "INVITE|"), 4) << flow;
    EXPECT_EQ(std::count(invites.begin(), invites.end(), "|407"), 2) << flow;
    EXPECT_EQ(byes, (std::vector<std::string>{"BYE|", "|200", "BYE|", "|407", "BYE|", "|200"})) << flow;
    const std::string credentials = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Method == INVITE || "
                                                  "sip.Method == BYE' -T fields -e sip.Method -e sip.auth.nc");
    EXPECT_NE(credentials.find("BYE\t00000002"), std::string::npos) << credentials;
}

// Through kamailio recording the route: the layer calls a user that sipp registered at the
// proxy, holds the call, resumes it and ends it. Every request of the call after the INVITE goes
// to the proxy with the recorded route, and the proxy routes the re-INVITEs and the BYE on to
// sipp, which answers them.
TEST_F(sipStrictPeers, aCallThroughARecordRoutingProxyIsHeldResumedAndEndedThroughIt) {
    if (shell("command -v kamailio >/dev/null") != 0) GTEST_SKIP() << "kamailio missing";
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    kamailiotest::kamailioProxy proxy;
    ASSERT_TRUE(proxy.start(root, kernelAddress, 5070)) << readFile(proxy.log);
    const std::string at = std::string(kernelAddress) + ":5070";
    std::string reg = readFile(std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipRegisterAuth.xml");
    reg.replace(reg.find("\"FINAL\""), 7, "\"200\"");
    std::ofstream(folder + "register.xml") << reg;
    std::ofstream(folder + "users.csv") << "SEQUENTIAL\nservice;\n";
    ASSERT_EQ(shell("timeout 30 sipp " + at + " -sf " + folder + "register.xml -inf " + folder +
                    "users.csv -au service -ap pw5 -i " + kernelAddress + " -p 5080 -m 1 -timeout 15 "
                    "-timeout_error -nostdin >" + folder + "register.out 2>&1"),
              0)
        << readFile(folder + "register.out") << readFile(proxy.log);
    ASSERT_NO_FATAL_FAILURE(startCapture());

    const std::string sdp = "Content-Type: application/sdp\nContent-Length: [len]\n\nv=0\n"
                            "o=user1 53655765 2353687637 IN IP[local_ip_type] [local_ip]\ns=-\n"
                            "c=IN IP[media_ip_type] [media_ip]\nt=0 0\nm=audio [media_port] RTP/AVP 0\n"
                            "a=rtpmap:0 PCMU/8000\n";
    auto ok = [&](bool routed) {
        return "<send retrans=\"500\"><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n" +
               std::string(routed ? "[last_Record-Route:]\n" : "") +
               "[last_From:]\n[last_To:]" + (routed ? ";tag=[pid]SIPpTag01[call_number]" : "") +
               "\n[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:[local_ip]:[local_port];transport=[transport]>\n" +
               sdp + "]]></send>\n";
    };
    const std::string callee =
        scenarioHead + "<recv request=\"INVITE\" crlf=\"true\"/>\n" + ok(true) + "<recv request=\"ACK\"/>\n" +
        "<recv request=\"INVITE\"/>\n" + ok(false) + "<recv request=\"ACK\"/>\n" + "<recv request=\"INVITE\"/>\n" +
        ok(false) + "<recv request=\"ACK\"/>\n<recv request=\"BYE\"/>\n"
        "<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
        "Content-Length: 0\n\n]]></send>\n" + pause(300) + scenarioTail;
    std::ofstream(folder + "held.xml") << callee;
    std::ofstream(folder + "held.sh") << "exec sipp -sf " << folder << "held.xml -i " << kernelAddress
                                      << " -p 5080 -m 1 -timeout 30 -timeout_error -nostdin";
    int status = -1;
    std::thread uas([&] { status = shell("timeout 50 sh " + folder + "held.sh >" + folder + "held.out 2>&1"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string called = session->ok("query s1 \"Invite\" \"sip:service@" + at + "\"");
    const std::string h = called.size() >= 15 ? called.substr(7, 8) : std::string();
    EXPECT_FALSE(session->waitEvent("call_established " + h).empty()) << called << "\n" << readFile(proxy.log);
    auto acks = [&](size_t n) {
        return eventually([&] {
            session->collect(100);
            return session->countEvents("sip_request " + h + " (> ACK)") >= n;
        });
    };
    EXPECT_TRUE(acks(1));
    EXPECT_EQ(session->ok("query s1 \"OnHold\" \"" + h + "\""), "onhold " + h);
    EXPECT_TRUE(acks(2)) << readFile(proxy.log);
    EXPECT_EQ(session->ok("query s1 \"Restore_Media\" \"" + h + "\""), "onhold " + h);
    EXPECT_TRUE(acks(3)) << readFile(proxy.log);
    EXPECT_EQ(session->ok("query s1 \"Bye " + h + "\""), "terminating " + h);
    EXPECT_FALSE(session->waitEvent("call_terminated " + h).empty());
    uas.join();
    EXPECT_EQ(status, 0) << readFile(folder + "held.out") << readFile(proxy.log);

    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    // What the layer sent for the call: each request to the proxy, those after the INVITE with
    // the route it recorded; the hold offer, then the resuming one.
    std::istringstream sent(commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Method && ip.src==" +
                                          stackAddress + "' -T fields -E separator='|' -e sip.Method "
                                          "-e udp.dstport -e sip.Route -e sdp.media_attr -e sdp.connection_info"));
    std::vector<std::string> methods, holds;
    std::string all;
    for (std::string line; std::getline(sent, line);) {
        all += line + "\n";
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');)
            f.push_back(field);
        f.resize(5);
        if (f[0] == "REGISTER")
            continue;
        methods.push_back(f[0]);
        EXPECT_EQ(f[1], "5070") << line;
        if (methods.size() > 1)
            EXPECT_NE(f[2].find(at + ";lr"), std::string::npos) << line;
        if (f[0] == "INVITE")
            holds.push_back(f[3].find("sendonly") != std::string::npos || f[4].find("0.0.0.0") != std::string::npos
                                ? "held"
                                : "open");
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"INVITE", "ACK", "INVITE", "ACK", "INVITE", "ACK", "BYE"})) << all;
    EXPECT_EQ(holds, (std::vector<std::string>{"open", "held", "open"})) << all;
    const std::string log = readFile(proxy.log);
    EXPECT_EQ(countOf(log, "loose-routed INVITE "), 2u) << log;
    EXPECT_EQ(countOf(log, "loose-routed BYE "), 1u) << log;
}

} // namespace
} // namespace vq::test

namespace vq::test {
namespace {

// The resident size of this process (the agent runs in it), in bytes.
long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// An rtp layer on a port range keeps one codec object per port: a telephone-event entry on 2000
// ports is answered as a pcmu entry is, and costs about what a pcmu entry costs.
TEST_F(sipStrictPeers, aTelephoneEventEntryOnAPortRangeCostsAboutWhatAPcmuEntryCosts) {
    constexpr int ports = 2000;
    const std::string range = "#" + std::to_string(ports) + "/2";
    ASSERT_NE(session->ok("new/u2 h1 udp 42000" + range).find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    ASSERT_NE(session->ok("new/u3 h1 udp 48000" + range).find("/u3"), std::string::npos);
    ASSERT_NE(session->ok("new/r2 u3 rtp audio 0").find("/r2"), std::string::npos);
    ASSERT_NE(session->ok("new r2 codec pcmu 0").find("pcmu"), std::string::npos);
    // What one more entry over the range costs: pcmu on the first layer, telephone-event beside
    // the pcmu entry of the second.
    const long before = residentBytes();
    ASSERT_NE(session->ok("new r1 codec pcmu 0").find("pcmu"), std::string::npos);
    const long pcmu = residentBytes() - before;
    const long middle = residentBytes();
    ASSERT_NE(session->ok("new r2 codec telephone-event 101").find("telephone-event"), std::string::npos);
    const long telephoneEvent = residentBytes() - middle;
    EXPECT_LT(telephoneEvent, std::max(pcmu, 0L) + 50L * 1024 * 1024)
        << "pcmu " << pcmu / 1024 << " KB, telephone-event " << telephoneEvent / 1024 << " KB";
}

// A call on a port range whose rtp layer has pcmu and telephone-event entries: the generator's
// digits leave as RFC 4733 events on the call's port, each with durations that grow by a packet
// time to the digit's length and three end packets.
TEST_F(sipStrictPeers, aCallOnAPortRangeSendsDigitsAsTelephoneEvents) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 42000#4/2").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    ASSERT_NE(session->ok("new r1 codec pcmu 0").find("pcmu"), std::string::npos);
    ASSERT_NE(session->ok("new r1 codec telephone-event 101").find("telephone-event"), std::string::npos);
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_FALSE(session->ok("new/g1 r1 generator").empty());
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const std::string offer = "v=0\no=sipp 53655765 2353687637 IN IP4 [local_ip]\ns=-\nc=IN IP4 [media_ip]\nt=0 0\n"
                              "m=audio 6000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n"
                              "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-15\n";
    int status = -1;
    std::thread caller([&] {
        status = sipp("digits", scenarioHead + invite(offer) + answered + ack() + pause(4000) + bye() +
                                    recv(200, " response_txn=\"bye\"") + scenarioTail);
    });
    const std::string established = session->waitEvent("event s1 call_established ");
    EXPECT_FALSE(established.empty());
    session->collect(300);
    session->ok("query g1 dtmf 159 100");
    caller.join();
    EXPECT_EQ(status, 0) << readFile(folder + "digits.out");
    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    const std::string media = commandOutput("tshark -n -r " + captureFile + " -Y 'sip.Status-Code == 200 && "
                                            "sip.CSeq.method == INVITE' -T fields -e sdp.media | head -1");
    const int port = std::atoi(media.c_str() + media.find(' ') + 1);
    EXPECT_TRUE(port >= 42000 && port <= 42006) << media;
    std::istringstream rows(commandOutput(
        "tshark -n -r " + captureFile + " -d udp.port==6000,rtp -o rtpevent.event_payload_type_value:101 -Y 'rtpevent && "
        "ip.src==" + stackAddress + " && udp.srcport==" + std::to_string(port) + " && udp.dstport==6000' -T fields "
        "-e rtp.timestamp -e rtpevent.event_id -e rtpevent.end_of_event -e rtpevent.duration"));
    std::vector<unsigned> order;
    std::map<unsigned, std::vector<std::tuple<int, int, int>>> events; // timestamp -> (id, end, duration)
    for (std::string line; std::getline(rows, line);) {
        unsigned timestamp = 0;
        int id = 0, end = 0, duration = 0;
        if (std::sscanf(line.c_str(), "%u\t%d\t%d\t%d", &timestamp, &id, &end, &duration) != 4)
            continue;
        if (!events.count(timestamp))
            order.push_back(timestamp);
        events[timestamp].emplace_back(id, end, duration);
    }
    std::string keys;
    for (unsigned timestamp : order) {
        const auto& packets = events[timestamp];
        keys += char('0' + std::get<0>(packets.front()));
        SCOPED_TRACE(keys);
        int previous = 0, ends = 0;
        for (const auto& [id, end, duration] : packets) {
            EXPECT_EQ(id, std::get<0>(packets.front()));
            if (!end) {
                EXPECT_EQ(ends, 0) << "a packet after an end packet";
                EXPECT_EQ(duration, previous + 160);
            }
            EXPECT_GE(duration, previous);
            previous = duration;
            ends += end;
        }
        EXPECT_EQ(previous, 800);
        EXPECT_EQ(ends, 3);
    }
    EXPECT_EQ(keys, "159");
}

// An rtp layer that negotiates SRTP, offered plain RTP without a key: the answer is plain RTP
// (the offer's profile, no crypto attribute) and plain packets from the caller are received,
// none counted as errors.
TEST_F(sipStrictPeers, aPlainOfferToAnSrtpLayerIsAnsweredAndCarriedInPlainRtp) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 1,1,1,0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const int media = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(media, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(6000);
    inet_pton(AF_INET, kernelAddress, &own.sin_addr);
    ASSERT_EQ(::bind(media, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    int status = -1;
    std::thread caller([&] {
        status = sipp("plain-to-srtp", scenarioHead + invite() + answered + ack() + pause(2500) + bye() +
                                           recv(200, " response_txn=\"bye\"") + scenarioTail);
    });
    ASSERT_FALSE(session->waitEvent("new_media ").empty());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(40000);
    inet_pton(AF_INET, stackAddress, &to.sin_addr);
    constexpr int packets = 20;
    for (int i = 0; i < packets; ++i) {
        uint8_t rtp[12 + 160] = {0x80, 0x00, uint8_t(i >> 8), uint8_t(i), 0, 0, uint8_t(i >> 8), uint8_t(i), 1, 2, 3, 4};
        std::memset(rtp + 12, 0xff, 160);
        ::sendto(media, rtp, sizeof rtp, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(eventually([&] { return session->ok("get r1 stats \"Total_Count\"") == std::to_string(packets); }))
        << session->ok("get r1 stats \"Total_Count\"");
    EXPECT_EQ(session->ok("get r1 stats \"Error_Count\""), "0");
    caller.join();
    ::close(media);
    EXPECT_EQ(status, 0) << readFile(folder + "plain-to-srtp.out");
    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    const std::string answer = commandOutput("tshark -n -r " + captureFile +
                                             " -Y 'sip.Status-Code == 200 && sip.CSeq.method == INVITE' -T fields "
                                             "-e sdp.media -e sdp.media_attr");
    EXPECT_EQ(answer.substr(0, answer.find('\t')), "audio 40000 RTP/AVP 0") << answer;
    EXPECT_EQ(answer.find("crypto"), std::string::npos) << answer;
}

// More calls at once than the media range has ports (two): the calls that found a port are
// answered, held and ended; each of the others is refused with 503 and Retry-After, which sipp
// acknowledges on the INVITE's branch.
TEST_F(sipStrictPeers, callsBeyondTheMediaRangeAreRefusedWithRetryAfterWhileTheTakenOnesComplete) {
    ASSERT_NE(session->ok("new/u1 h1 udp 5060").find("/u1"), std::string::npos);
    ASSERT_NE(session->ok("new/u2 h1 udp 40000#2/2").find("/u2"), std::string::npos);
    ASSERT_NE(session->ok("new/r1 u2 rtp audio 0").find("/r1"), std::string::npos);
    session->ok("new r1 codec pcmu 0");
    ASSERT_NE(session->ok("new/s1 u1 sip r1").find("/s1"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const std::string refused =
        "<recv response=\"503\" optional=\"true\" next=\"refused\"><action>"
        "<ereg regexp=\"[0-9]+\" search_in=\"hdr\" header=\"Retry-After:\" check_it=\"true\" assign_to=\"retry\"/>"
        "<ereg regexp=\";tag=([^;>]*)\" search_in=\"hdr\" header=\"To:\" assign_to=\"refusedwhole,refusedtag\"/>"
        "</action></recv>\n<Reference variables=\"retry,refusedwhole\"/>\n";
    const std::string steps = invite() + provisional + refused + answered.substr(provisional.size()) + ack() +
                              pause(3000) + bye() + "<recv response=\"200\" response_txn=\"bye\" next=\"done\"/>\n"
                              "<label id=\"refused\"/>\n" + request("ACK", 1, "inv", ";tag=[$refusedtag]", "", "") +
                              "<label id=\"done\"/>\n" + pause(100);
    std::ofstream(folder + "overload.xml") << scenarioHead + steps + scenarioTail;
    constexpr int calls = 6;
    const int status = shell("timeout 60 sipp " + std::string(stackAddress) + ":5060 -sf " + folder +
                             "overload.xml -i " + kernelAddress + " -p 5070 -m " + std::to_string(calls) +
                             " -r 20 -timeout 30 -timeout_error -nostdin >" + folder + "overload.out 2>&1");
    EXPECT_EQ(status, 0) << readFile(folder + "overload.out");
    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    // Per call: the final answers to its INVITE and whether its BYE was answered.
    std::map<std::string, std::string> byCall;
    std::istringstream answers(commandOutput(
        "tshark -n -r " + captureFile + " -Y 'sip.Status-Code >= 200 && ip.src==" + stackAddress +
        "' -T fields -e sip.Call-ID -e sip.Status-Code -e sip.CSeq.method -e sip.Retry-After | sort -u"));
    for (std::string line; std::getline(answers, line);) {
        std::istringstream fields(line);
        std::string callId, code, method, retry;
        fields >> callId >> code >> method >> retry;
        byCall[callId] += code + " " + method + (retry.empty() ? "" : " retry " + retry) + ";";
    }
    int taken = 0, refusedCalls = 0;
    std::string all;
    for (const auto& [callId, text] : byCall) {
        all += callId + ": " + text + "\n";
        taken += text == "200 BYE;200 INVITE;";
        refusedCalls += text == "503 INVITE retry 5;";
    }
    EXPECT_EQ(taken, 2) << all;
    EXPECT_EQ(refusedCalls, calls - 2) << all;
}

// The datagrams that reach a socket within the time, one text each.
std::vector<std::string> datagramsWithin(int socket, int ms)
{
    std::vector<std::string> texts;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return texts;
        timeval wait{0, int(std::min<long>(left.count(), 200)) * 1000};
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buffer[4096];
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n > 0)
            texts.emplace_back(buffer, size_t(n));
    }
}

// A call from sipp through a loose-routing proxy (its Record-Route names a socket of the test):
// the layer's hold re-INVITE and its BYE go to the proxy's address with the Route header, and
// the re-INVITE left unanswered is not sent again once the BYE has gone.
TEST_F(sipStrictPeers, theLayersRequestsInARoutedCallGoToTheProxy) {
    ASSERT_NO_FATAL_FAILURE(answeringLayer());
    const int proxy = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(proxy, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(5090);
    inet_pton(AF_INET, kernelAddress, &own.sin_addr);
    ASSERT_EQ(::bind(proxy, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const std::string route = "<sip:" + std::string(kernelAddress) + ":5090;lr>";
    std::string routedInvite = invite();
    routedInvite.replace(routedInvite.find("Max-Forwards: 70\n"), 17, "Record-Route: " + route + "\nMax-Forwards: 70\n");
    int status = -1;
    std::thread caller([&] { status = sipp("routed", scenarioHead + routedInvite + answered + ack() + pause(6000) + scenarioTail); });
    const std::string established = session->waitEvent("event s1 call_established ");
    ASSERT_FALSE(established.empty());
    const size_t at = established.find("call_established ");
    const std::string h = established.substr(at + 17, 8);
    session->collect(500);
    session->ok("query s1 \"OnHold\" \"" + h + "\"");
    const std::vector<std::string> hold = datagramsWithin(proxy, 1500);
    session->ok("query s1 \"Bye\" \"" + h + "\"");
    const std::vector<std::string> after = datagramsWithin(proxy, 3500);
    caller.join();
    ::close(proxy);
    EXPECT_EQ(status, 0) << readFile(folder + "routed.out");
    auto starting = [](const std::vector<std::string>& texts, const std::string& start) {
        return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(start, 0) == 0; });
    };
    ASSERT_GE(starting(hold, "INVITE sip:sipp@"), 1);
    for (const std::string& t : hold)
        EXPECT_NE(t.find("\r\nRoute: " + route + "\r\n"), std::string::npos) << t;
    ASSERT_GE(starting(after, "BYE sip:sipp@"), 1);
    const auto bye = std::find_if(after.begin(), after.end(), [](const std::string& t) { return t.rfind("BYE ", 0) == 0; });
    EXPECT_NE(bye->find("\r\nRoute: " + route + "\r\n"), std::string::npos) << *bye;
    // Nothing of the re-INVITE after the BYE.
    EXPECT_EQ(std::count_if(bye, after.end(), [](const std::string& t) { return t.rfind("INVITE ", 0) == 0; }), 0);
    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
}

} // namespace
} // namespace vq::test

namespace vq::test {
namespace {

// The SIP messages of a capture, one a line: time, sender, method, status, CSeq number and method,
// To tag, destination port, Unsupported and the SDP's media lines and attributes.
struct wireMessage {
    double at = 0;
    bool fromLayer = false;
    std::string method, status, cseq, cseqMethod, toTag, port, unsupported, media, attributes, requestLine;
};

std::vector<wireMessage> sipMessages(const std::string& captureFile)
{
    std::vector<wireMessage> all;
    std::istringstream in(commandOutput(
        "tshark -n -r " + captureFile + " -Y 'sip && !icmp' -T fields -E separator='|' -E occurrence=a "
        "-E aggregator=',' -e frame.time_epoch -e ip.src -e sip.Method -e sip.Status-Code -e sip.CSeq.seq "
        "-e sip.CSeq.method -e sip.to.tag -e udp.dstport -e sip.Unsupported -e sdp.media -e sdp.media_attr "
        "-e sip.Request-Line"));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string v; std::getline(fields, v, '|');)
            f.push_back(v);
        f.resize(12);
        all.push_back({std::atof(f[0].c_str()), f[1] == stackAddress, f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9],
                       f[10], f[11]});
    }
    return all;
}

std::string listed(const std::vector<wireMessage>& all)
{
    std::string text;
    for (const wireMessage& m : all)
        text += std::to_string(m.at) + (m.fromLayer ? " layer " : " peer ") + m.method + m.status + " " + m.cseq +
                " " + m.cseqMethod + " tag " + m.toTag + " port " + m.port + " " + m.requestLine + "\n";
    return text;
}

// The layer's UDP packets from its media port (40000) between two times.
int mediaSentBetween(const std::string& captureFile, double from, double to)
{
    return std::atoi(commandOutput("tshark -n -r " + captureFile + " -Y 'ip.src==" + stackAddress +
                                   " && udp.srcport==40000 && frame.time_epoch > " + std::to_string(from) +
                                   " && frame.time_epoch < " + std::to_string(to) +
                                   "' -T fields -e frame.number | wc -l")
                         .c_str());
}

// The layer placed the call and its hold re-INVITE crossed the peer's: the peer's gets 491 (no
// 200), and after the peer's 491 to the hold the layer ACKs it and sends the hold again once the
// wait of the side that made the Call-ID is over (RFC 3261 §14.1: 2.1 s at least).
void glareOnTheWire(const std::string& captureFile)
{
    const auto all = sipMessages(captureFile);
    auto refused = std::find_if(all.begin(), all.end(), [](const wireMessage& m) {
        return m.fromLayer && m.status == "491" && m.cseq == "7";
    });
    EXPECT_NE(refused, all.end()) << listed(all);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const wireMessage& m) {
                  return m.fromLayer && m.status == "200" && m.cseq == "7";
              }), 0) << listed(all);
    const auto theirs = std::find_if(all.begin(), all.end(), [](const wireMessage& m) {
        return !m.fromLayer && m.status == "491";
    });
    ASSERT_NE(theirs, all.end()) << listed(all);
    EXPECT_NE(std::find_if(theirs, all.end(), [&](const wireMessage& m) {
                  return m.fromLayer && m.method == "ACK" && m.cseq == theirs->cseq;
              }), all.end()) << listed(all);
    const auto again = std::find_if(theirs, all.end(), [&](const wireMessage& m) {
        return m.fromLayer && m.method == "INVITE" && m.cseq != theirs->cseq;
    });
    ASSERT_NE(again, all.end()) << listed(all);
    EXPECT_GT(std::stoi(again->cseq), std::stoi(theirs->cseq)) << listed(all);
    // At least the wait; at most its 4 s with room for a loaded machine.
    EXPECT_GE(again->at - theirs->at, 2.1) << listed(all);
    EXPECT_LT(again->at - theirs->at, 8.0) << listed(all);
}

// An inactive re-offer is answered inactive, and the layer's RTP, flowing before it, stops.
void inactiveOnTheWire(const std::string& captureFile)
{
    const auto all = sipMessages(captureFile);
    const auto answer = std::find_if(all.begin(), all.end(), [](const wireMessage& m) {
        return m.fromLayer && m.status == "200" && m.cseq == "2" && m.cseqMethod == "INVITE";
    });
    ASSERT_NE(answer, all.end()) << listed(all);
    EXPECT_NE(answer->attributes.find("inactive"), std::string::npos) << answer->attributes;
    EXPECT_EQ(answer->attributes.find("sendrecv"), std::string::npos) << answer->attributes;
    EXPECT_GT(mediaSentBetween(captureFile, answer->at - 1.0, answer->at), 10) << "no RTP before the re-offer";
    // What was under way when the answer left may still arrive; nothing after that.
    EXPECT_EQ(mediaSentBetween(captureFile, answer->at + 0.5, 1e12), 0);
}

// The second branch's 200 is ACKed and its dialog ended with a BYE to its own target; the call's
// BYE goes to the first branch.
void forkOnTheWire(const std::string& captureFile)
{
    const auto all = sipMessages(captureFile);
    auto sent = [&](const std::string& method, const std::string& port, const std::string& tag) {
        return std::count_if(all.begin(), all.end(), [&](const wireMessage& m) {
            return m.fromLayer && m.method == method && m.port == port && m.toTag == tag;
        });
    };
    EXPECT_GE(sent("ACK", "5072", "callee2"), 1) << listed(all);
    EXPECT_EQ(sent("BYE", "5072", "callee2"), 1) << listed(all);
    EXPECT_EQ(sent("BYE", "5070", "callee1"), 1) << listed(all);
}

// The layer's 200 to an INVITE without SDP carries its offer; the answer comes in the ACK.
void delayedOfferOnTheWire(const std::string& captureFile)
{
    const auto all = sipMessages(captureFile);
    const auto ok = std::find_if(all.begin(), all.end(), [](const wireMessage& m) {
        return m.fromLayer && m.status == "200" && m.cseqMethod == "INVITE";
    });
    ASSERT_NE(ok, all.end()) << listed(all);
    EXPECT_EQ(ok->media.substr(0, 22), "audio 40000 RTP/AVP 0") << ok->media;
    EXPECT_NE(std::find_if(all.begin(), all.end(), [](const wireMessage& m) {
                  return !m.fromLayer && m.method == "ACK" && m.media.rfind("audio 6000 ", 0) == 0;
              }), all.end()) << listed(all);
}

// The BYE of a call the layer answered names the caller's Contact with all its parameters.
void remoteTargetOnTheWire(const std::string& captureFile)
{
    const auto all = sipMessages(captureFile);
    const auto bye = std::find_if(all.begin(), all.end(), [](const wireMessage& m) {
        return m.fromLayer && m.method == "BYE";
    });
    ASSERT_NE(bye, all.end()) << listed(all);
    EXPECT_EQ(bye->requestLine, "BYE sip:alice@" + std::string(kernelAddress) + ":5070;line=x42;transport=udp SIP/2.0");
}

// An INVITE requiring an extension the layer lacks is refused with 420 naming it, never answered 200.
void unknownRequireOnTheWire(const std::string& captureFile)
{
    const auto all = sipMessages(captureFile);
    const auto refused = std::find_if(all.begin(), all.end(), [](const wireMessage& m) {
        return m.fromLayer && m.status == "420" && m.cseqMethod == "INVITE";
    });
    ASSERT_NE(refused, all.end()) << listed(all);
    EXPECT_EQ(refused->unsupported, "foo-bar");
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const wireMessage& m) {
                  return m.fromLayer && m.status == "200" && m.cseqMethod == "INVITE";
              }), 0) << listed(all);
}

struct uaCall {
    const char* scenario;   // of tests/sip/data/sipStrictUa.py
    bool layerCalls;        // the layer places the call to the user agent, else answers it
    const char* query;      // sent for the call once it is established ("" for none)
    int queryAfterMs;
    bool established;       // the call raises call_established
    bool mediaReceived;     // the user agent's RTP is counted while the call lasts
    void (*onTheWire)(const std::string& captureFile);
};

std::ostream& operator<<(std::ostream& out, const uaCall& c) { return out << c.scenario; }

// One call per row against a small python user agent on the kernel end of the veth pair, doing
// what a strict peer does where sipp cannot; tshark reads the wire, with no malformed message.
class sipStrictUaCalls : public sipStrictPeers, public ::testing::WithParamInterface<uaCall> {};

TEST_P(sipStrictUaCalls, theLayerAnswersAsTheRfcsGive) {
    const uaCall& row = GetParam();
    if (shell("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 missing";
    ASSERT_NO_FATAL_FAILURE(answeringLayer());
    ASSERT_FALSE(session->ok("new/g1 r1 generator").empty());
    ASSERT_NO_FATAL_FAILURE(startCapture());
    const std::string out = folder + "ua.out";
    int status = -1;
    std::thread ua([&] {
        status = shell("timeout 40 python3 " + std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sipStrictUa.py " +
                       row.scenario + " " + kernelAddress + " " + stackAddress + " >" + out + " 2>&1");
    });
    std::string h;
    if (row.layerCalls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string called =
            session->ok("query s1 \"Invite\" \"sip:bob@" + std::string(kernelAddress) + ":5070\"");
        EXPECT_EQ(called.substr(0, 7), "called ") << called;
        h = called.size() >= 15 ? called.substr(7, 8) : std::string();
    }
    if (row.established) {
        const std::string established = session->waitEvent("event s1 call_established " + h);
        EXPECT_FALSE(established.empty()) << readFile(out);
        if (!established.empty() && h.empty())
            h = established.substr(established.find("call_established ") + 17, 8);
        if (!session->waitEvent("event r1 added ").empty())
            session->ok("query g1 single 1000");
        if (row.mediaReceived) {
            EXPECT_TRUE(eventually([&] { return std::atoi(session->ok("get r1 stats \"Total_Count\"").c_str()) > 0; }))
                << "no RTP counted\n" << readFile(out);
        }
        if (*row.query) {
            session->collect(row.queryAfterMs);
            session->ok("query s1 \"" + std::string(row.query) + "\" \"" + h + "\"");
        }
    }
    ua.join();
    EXPECT_EQ(status, 0) << readFile(out);
    std::string malformed;
    sentStartLines(malformed);
    EXPECT_TRUE(malformed.empty()) << malformed;
    row.onTheWire(captureFile);
}

INSTANTIATE_TEST_SUITE_P(
    rows, sipStrictUaCalls,
    ::testing::Values(uaCall{"glare", true, "OnHold", 500, true, false, glareOnTheWire},
                      uaCall{"inactive", false, "", 0, true, false, inactiveOnTheWire},
                      uaCall{"fork", true, "Bye", 2000, true, false, forkOnTheWire},
                      uaCall{"delayed", false, "", 0, true, true, delayedOfferOnTheWire},
                      uaCall{"target", false, "Bye", 500, true, false, remoteTargetOnTheWire},
                      uaCall{"require", false, "", 0, false, false, unknownRequireOnTheWire}),
    [](const ::testing::TestParamInfo<uaCall>& info) { return std::string(info.param.scenario); });

} // namespace
} // namespace vq::test
