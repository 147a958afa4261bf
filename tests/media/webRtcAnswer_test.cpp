// The rtp layer's answer to a browser's offer: codecs matched by encoding name at the browser's
// payload types, one bundled DTLS-SRTP transport, fresh ICE credentials per answer, and the
// fingerprint of the certificate as openssl reports it.
#include "common/commandTools.h"
#include "common/tempFolder.h"
#include "media/codec/codecCatalogue.h"
#include "media/layers/rtp.h"
#include "media/layers/webRtcAnswer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace vq {
namespace {

// Four payload types are offered, in the order 111 0 8 126. The fixture's layer has codecs for 111
// and 0, so PCMA and telephone-event have no partner and must drop out of the answer.
const char* const browserOffer =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 0 8 126\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Ab1c\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:126 telephone-event/8000\r\n";

class webRtcAnswerTest : public ::testing::Test {
protected:
    // The opus codec gets its stack before it is added, while g711u is added as made. SRTP is
    // switched on last; without it the layer gives no answer, as a later test shows.
    void SetUp() override
    {
        auto opus = makeCodecByClassName("opus");
        ASSERT_TRUE(opus->createStack());
        ASSERT_TRUE(layer.addCodec(opus));
        ASSERT_TRUE(layer.addCodec(makeCodecByClassName("g711u")));
        ASSERT_TRUE(layer.set("Negotiate_SRTP", "1"));
    }
    rtp layer;
    test::tempDir folder;
};

// The search resumes one character after a hit, not after the whole piece, so overlapping hits
// count too: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

TEST_F(webRtcAnswerTest, AnswersWithOneBundledSecureTransport)
{
    const std::string dir = folder.path.string();
    // The key is left unencrypted by -nodes, so openssl does not stop to ask for a passphrase. A
    // non-zero exit status ends the test here, before a missing certificate can confuse the checks
    // below.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench -days 2 -keyout '" + dir +
                           "/key.pem' -out '" + dir + "/cert.pem' 2>/dev/null")
                              .c_str()),
              0);
    std::string expected = test::commandOutput("openssl x509 -noout -fingerprint -sha256 -in '" + dir + "/cert.pem'");
    expected = expected.substr(expected.find('=') + 1);
    // The cast matters because isspace has undefined behaviour for a negative char.
    while (!expected.empty() && std::isspace(static_cast<unsigned char>(expected.back())))
        expected.pop_back();

    const webRtcAnswer a = buildWebRtcAnswer(layer, browserOffer, {dir + "/cert.pem", "h1"});
    const std::string& sdp = a.sdp;
    EXPECT_EQ(sdp.rfind("v=0\no=- ", 0), 0u) << sdp;
    EXPECT_NE(sdp.find(" 2 IN IP4 h1\n"), std::string::npos);
    EXPECT_NE(sdp.find("a=group:BUNDLE 0\n"), std::string::npos);
    EXPECT_EQ(count(sdp, "a=fingerprint:sha-256 " + expected + "\n"), 1u) << sdp;
    // The answer lists 0 before 111, although both the offer and SetUp put opus first. The test
    // pins this order, and with it the absence of 8 and 126.
    EXPECT_NE(sdp.find("m=audio 9 UDP/TLS/RTP/SAVPF 0 111\n"), std::string::npos) << sdp;
    // The fmtp values are the layer's own: the offer's minptime=10;useinbandfec=1 is not echoed.
    EXPECT_NE(sdp.find("a=rtpmap:111 opus/48000/2\na=fmtp:111 maxplaybackrate=8000; stereo=0; usedtx=0\n"),
              std::string::npos);
    for (const char* line : {"a=setup:passive\n", "a=rtcp-mux\n", "a=mid:0\n"})
        EXPECT_EQ(count(sdp, line), 1u) << line;
    EXPECT_EQ(sdp.find("a=crypto"), std::string::npos);
    // The length is asserted first because the loop below would pass on an empty fragment without
    // checking a character.
    ASSERT_EQ(a.iceUfrag.size(), 4u);
    for (char c : a.iceUfrag)
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c)));
    EXPECT_NE(sdp.find("a=ice-ufrag:" + a.iceUfrag + "\na=ice-pwd:" + a.icePwd + "\n"), std::string::npos);
    EXPECT_EQ(a.icePwd.size(), 24u);
    EXPECT_EQ(a.msid.size(), 64u);

    const webRtcAnswer b = buildWebRtcAnswer(layer, browserOffer, {dir + "/cert.pem", "h1"});
    // The three values are joined before comparing, so one difference is enough. Four capital
    // letters alone give 26^4 = 456,976 fragments, and two answers could share one by chance.
    EXPECT_NE(a.iceUfrag + a.icePwd + a.msid, b.iceUfrag + b.icePwd + b.msid);
}

TEST_F(webRtcAnswerTest, NothingWithoutSrtpOrAMatchAndNoFingerprintWithoutCertificate)
{
    // Without a certificate file and host name there is still an answer: the fingerprint line is
    // left out, and the origin line ends in a blank where the host would stand.
    const webRtcAnswer plain = buildWebRtcAnswer(layer, browserOffer, {"", ""});
    EXPECT_FALSE(plain.sdp.empty());
    EXPECT_EQ(plain.sdp.find("a=fingerprint"), std::string::npos);
    EXPECT_NE(plain.sdp.find(" 2 IN IP4 \n"), std::string::npos);

    // Payload type 96 names an encoding the layer has no codec for, so no format is left and the
    // whole answer is empty.
    EXPECT_EQ(buildWebRtcAnswer(layer, "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 foo/8000\r\n", {}).sdp, "");
    // The filler alone is one character over the limit, so the text is refused for its length,
    // although a usable offer follows the filler.
    EXPECT_EQ(buildWebRtcAnswer(layer, std::string(WEBRTC_OFFER_LIMIT + 1, 'a') + browserOffer, {}).sdp, "");
    ASSERT_TRUE(layer.set("Negotiate_SRTP", "0"));
    EXPECT_EQ(buildWebRtcAnswer(layer, browserOffer, {}).sdp, "");
}

// The encoding text of an offered format goes into the answer as one token: what follows it on
// the offer's line (blanks, control characters, a lone CR) stays out.
TEST_F(webRtcAnswerTest, AnOfferedEncodingIsTakenUpToItsEnd)
{
    const std::string head = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\n";
    // The first line needs its explicit length of 26, since a string built from the bare literal
    // would end at the NUL. It counts 20 characters up to 8000, then NUL, 0x01, 0x90, x, CR and
    // LF.
    const std::vector<std::string> lines = {
        std::string("a=rtpmap:0 PCMU/8000\0\x01\x90x\r\n", 26),
        "a=rtpmap:0 PCMU/8000\rc=IN IP4 6.6.6.6\r\n",
        "a=rtpmap:0 PCMU/8000 a=setup:active\n",
    };
    for (const std::string& line : lines) {
        const std::string sdp = buildWebRtcAnswer(layer, head + line, {}).sdp;
        // The line break must come directly after 8000 and the ICE line directly after that, so
        // even a byte such as 0x90, which the character check below lets through, would fail here.
        EXPECT_NE(sdp.find("\na=rtpmap:0 PCMU/8000\na=ice-ufrag:"), std::string::npos) << sdp;
        for (unsigned char c : sdp)
            EXPECT_TRUE(c >= 0x20 || c == '\n') << int(c);
        // The third line tries to bring in a=setup:active behind a blank. A count of one leaves
        // room for the answer's own setup line alone.
        EXPECT_EQ(count(sdp, "a=setup:"), 1u) << sdp;
    }
}

} // namespace
} // namespace vq
