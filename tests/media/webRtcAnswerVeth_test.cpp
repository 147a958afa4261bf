// A browser's offer posted with curl to the agent's http layer, answered by the rtp layer the
// path names, with the fingerprint of the tls layer's certificate. Needs root, curl and socat.
#include "agent/httpVethStack.h"
#include "applayers/tlsTestCerts.h"
#include "core/util/textConversion.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vq::test {
namespace {

// Payload types 111 and 0 name opus and PCMU, the two codecs the test gives to r1. The lines end
// in CR LF, while the answer is checked for plain LF endings.
const char* const browserOffer =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:Ab1c\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=setup:actpass\r\na=mid:0\r\na=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 useinbandfec=1\r\na=rtpmap:0 PCMU/8000\r\n";

class webRtcAnswerVeth : public vethStack {
protected:
    tlsTestCerts certs;
};

TEST_F(webRtcAnswerVeth, CurlGetsTheAnswerOfTheNamedRtpLayer)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string folder = home() + "certs";
    shell("mkdir -p '" + folder + "'");
    ASSERT_TRUE(certs.make(folder));
    session->ok("new/u1 h1 udp 4000");
    // The tls layer s1 and the rtp layer r1 both sit on u1. The path used below names r1, yet the
    // fingerprint expected in its answer is that of the certificate given to s1.
    session->ok("new/s1 u1 tls " + quoteCommandWord(certs.ca()) + " " + quoteCommandWord(certs.serverKey()) + " " +
                quoteCommandWord(certs.serverCert()));
    session->ok("new/r1 u1 rtp audio 0");
    session->ok("new r1 codec opus");
    session->ok("new r1 codec pcmu");
    session->ok("set r1 \"Negotiate_SRTP\" 1");
    session->ok("new/t1 h1 tcp 8080");
    ASSERT_NE(session->ok("new/w1 t1 http").find("/w1"), std::string::npos);
    // curl may connect only once t1 listens; a request sent earlier could be refused and would
    // look like a missing answer.
    ASSERT_NE(session->waitEvent("event t1 listening"), "");

    const std::string offerFile = home() + "/offer.sdp";
    std::ofstream(offerFile) << browserOffer;
    // openssl prints a label, an equals sign and the colon-separated digest. The two cuts below
    // keep what lies between the equals sign and the line end, which is the form the SDP line
    // uses.
    std::string expected = commandOutput("openssl x509 -noout -fingerprint -sha256 -in '" + certs.serverCert() + "'");
    expected = expected.substr(expected.find('=') + 1);
    expected = expected.substr(0, expected.find_first_of("\r\n"));

    const std::string post = "--data-binary '@" + offerFile + "' "; // the home folder holds a blank
    const std::string first = curl(post + site + "/r1/sdpOffer");
    EXPECT_EQ(first.rfind("v=0\n", 0), 0u) << first;
    for (const std::string& line : {std::string("a=group:BUNDLE 0\n"), "a=fingerprint:sha-256 " + expected + "\n",
                                    std::string("a=setup:passive\n"), std::string("a=rtcp-mux\n"),
                                    std::string("a=mid:0\n")})
        EXPECT_NE(first.find(line), std::string::npos) << line << "\n" << first;
    // Keys come from the DTLS handshake, so the answer must not also carry SDES keys in a=crypto
    // lines.
    EXPECT_EQ(first.find("a=crypto"), std::string::npos);
    const size_t ufrag = first.find("a=ice-ufrag:");
    ASSERT_NE(ufrag, std::string::npos);
    // The piece runs from the ufrag line up to the fingerprint line and so takes in the ICE
    // password that stands between them.
    const std::string credentials = first.substr(ufrag, first.find("a=fingerprint") - ufrag);
    // The line is 16 characters long: 12 for "a=ice-ufrag:" and 4 for the fragment. ABCD merely
    // supplies the length.
    EXPECT_EQ(first.find('\n', ufrag) - ufrag, std::string("a=ice-ufrag:ABCD").size());

    const std::string second = curl(post + site + "/r1/sdpOffer");
    // The same offer posted again must not bring back the same ufrag and password.
    EXPECT_EQ(second.find(credentials), std::string::npos);

    // The layer stays in place and the path stays valid; switching SRTP off is enough to end the
    // answers.
    session->ok("set r1 \"Negotiate_SRTP\" 0");
    EXPECT_EQ(curl(post + site + "/r1/sdpOffer").find("v=0"), std::string::npos);
}

} // namespace
} // namespace vq::test
