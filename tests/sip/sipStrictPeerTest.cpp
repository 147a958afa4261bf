// The sip layer against peers that lose packets, repeat requests and send what a strict user agent
// must refuse: sipp scenarios from the kernel end of the veth pair, each answered as RFC 3261
// gives it, with tshark reading every message the layer sends.
// Needs root, sipp, tshark and ethtool; skipped otherwise.
#include "sipVethStack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::test {
namespace {

// Pieces of the scenarios. A request that sipp repeats carries a branch of its own naming, so
// that the repeat is the same transaction.
const std::string scenarioHead = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"strict\">\n";
const std::string scenarioTail = "<Reference variables=\"whole\"/>\n</scenario>\n";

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
                             "header=\"To:\" assign_to=\"whole,layertag\"/></action></recv>\n";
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

} // namespace
} // namespace vq::test
