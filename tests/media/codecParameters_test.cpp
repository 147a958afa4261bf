// The parameters of the speech codec families through the agent protocol: each class lists its
// own lines after the ten common ones, in its order, and takes its own names by "set"; the fmtp
// texts the classes write and the remote fmtp they take. The agent tests need root and socat.
#include "agent/httpVethStack.h"
#include "media/codec/codecCatalogue.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vq::test {
namespace {

// With one element per listed line, tests can count from either end: ownLines skips the common
// lines at the front, while the video test counts back from the last line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Gives each test a fresh RTP audio layer r1, holding the codecs created in SetUp, and drives it
// through the agent session only. What a test sets is therefore checked through the listing, not
// on a codec object.
class codecParameters : public vethStack {
protected:
    void SetUp() override
    {
        vethStack::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be noticed here before the session is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        session->ok("new/u1 h1 udp 4000");
        session->ok("new/r1 u1 rtp audio 0");
        // The agent knows the codecs by their encoding names, such as g723 and amr-wb, whereas
        // makeCodecByClassName takes class names such as g7231 and amrwb.
        for (const char* name : {"opus", "g722", "g726", "g729", "g723", "g728", "isac", "evs", "amr",
                                 "amr-wb", "gsm-efr", "mpa"})
            EXPECT_NE(session->ok(std::string("new r1 codec \"") + name + "\"").find(name), std::string::npos) << name;
    }
    // Only the fact of the refusal counts; the text of the reply is dropped.
    bool refused(const std::string& line)
    {
        std::string reply;
        return !session->command(line, reply);
    }
    // The codec's own lines: what follows its ten common ones.
    std::vector<std::string> ownLines(const std::string& codec)
    {
        auto all = lines(session->ok("get r1 codec \"" + codec + "\""));
        EXPECT_GE(all.size(), 10u);
        // The last character of the line is put back into the expected text, so the flag may be 0
        // or 1 while everything before it must match exactly. This pins the place where the common
        // lines end.
        EXPECT_EQ(all[9], "set r1 codec " + codec + " Allow_Dynamic_PT " + all[9].substr(all[9].size() - 1));
        return std::vector<std::string>(all.begin() + std::min<size_t>(10, all.size()), all.end());
    }
    // One setting and what should follow from it. The rows of a table act on the same codecs in
    // turn, so a later row builds on the values left by earlier ones.
    struct step {
        const char* codec;
        const char* name;
        const char* value;
        bool accepted;
        const char* shown; // a line of the next listing ("" none to check)
    };
    // Sends each row as a quoted "set", checks that it is accepted or refused, then looks for the
    // shown text in a new listing. On a refused row this proves that the old value stands: g726
    // refuses Compression_Rate 4 and still lists 1.
    void run(const std::vector<step>& steps)
    {
        for (const step& s : steps) {
            const std::string line =
                std::string("set r1 codec \"") + s.codec + "\" \"" + s.name + "\" \"" + s.value + "\"";
            if (s.accepted) {
                EXPECT_EQ(session->ok(line), "ok") << line;
            } else {
                EXPECT_TRUE(refused(line)) << line;
            }
            if (*s.shown) {
                const std::string listing = session->ok(std::string("get r1 codec \"") + s.codec + "\"");
                EXPECT_NE(listing.find(std::string("set r1 codec ") + s.codec + " " + s.shown), std::string::npos)
                    << line << "\n" << listing;
            }
        }
    }
};

TEST_F(codecParameters, SpeechClassesListTheirLinesInOrder)
{
    using v = std::vector<std::string>;
    EXPECT_EQ(ownLines("opus"), v{"set r1 codec opus DTX 0"});
    EXPECT_EQ(ownLines("g722"), v{"set r1 codec g722 QMF 1"});
    // The extra parentheses are needed because the preprocessor would split the macro argument at
    // the comma inside the braces; lists of one element do without.
    EXPECT_EQ(ownLines("g726"), (v{"set r1 codec g726 Compression_Rate 3", "set r1 codec g726 AAL2 0"}));
    EXPECT_EQ(ownLines("g729"), (v{"set r1 codec g729 Annex_D 0", "set r1 codec g729 Annex_E 0"}));
    EXPECT_EQ(ownLines("g723"), v{"set r1 codec g723 Compression_Rate 1"});
    EXPECT_EQ(ownLines("isac"), v{"set r1 codec isac Sample_Rate 16000"});
    // Payload type 14 carries the RFC 2250 header from the start: without it no standard
    // receiver decodes the stream.
    EXPECT_EQ(ownLines("mpa"), (v{"set r1 codec mpa MP3 0", "set r1 codec mpa RFC3119 1",
                                  "set r1 codec mpa Include_Fragmentation_Header 1"}));
    EXPECT_EQ(ownLines("amr"),
              (v{"set r1 codec amr RFC4867_Support 1", "set r1 codec amr Bandwidth_Efficient 0",
                 "set r1 codec amr Any_Rate 1", "set r1 codec amr Reorder 1", "set r1 codec amr Transmission_Rate 0",
                 "set r1 codec amr Robust_Sorting 0"}));
    // Transmission_Rate is the fifth line, as for amr, but starts at 8 here instead of 0.
    EXPECT_EQ(ownLines("amr-wb")[4], "set r1 codec amr-wb Transmission_Rate 8");
    EXPECT_TRUE(ownLines("gsm-efr").empty());
    // Compression_Rate and Transmission_Rate show the same number because they are two names for
    // one value: in EvsSettings, setting the first to 16 shows 16 under the second.
    EXPECT_EQ(ownLines("evs"),
              (v{"set r1 codec evs Compression_Rate 5", "set r1 codec evs Transmission_Rate 5",
                 "set r1 codec evs Channel-Aware_Mode 0", "set r1 codec evs FEC_Indicator 0",
                 "set r1 codec evs FEC_Offset 3", "set r1 codec evs Compact_Format 0", "set r1 codec evs Channels 1",
                 "set r1 codec evs CMR 2", "set r1 codec evs Primary_Mode 1", "set r1 codec evs Enforce_Remote_CMR 0",
                 "set r1 codec evs DTX 1"}));
}

TEST_F(codecParameters, SpeechFamilySettings)
{
    // The flags in this table are on only for the text 1: "2", "yes" and "on" are accepted with
    // "ok" but leave 0. Parameter names must match in case, so Annex_d and mp3 are refused.
    run({
        {"opus", "DTX", "1", true, "DTX 1"},
        {"opus", "DTX", "2", true, "DTX 0"}, // only the exact text 1 switches on
        {"opus", "Sampling_Rate", "48000", true, "Sampling_Rate 48000"},
        {"opus", "Sampling_Rate", "44100", false, "Sampling_Rate 48000"},
        {"g722", "QMF", "0", true, "QMF 0"},
        {"g726", "Transmission_Rate", "1", true, "Compression_Rate 1"},
        {"g726", "Compression_Rate", "4", false, "Compression_Rate 1"},
        {"g726", "AAL2", "1", true, "AAL2 1"},
        {"g729", "Annex_D", "yes", true, "Annex_D 0"},
        {"g729", "Annex_E", "1", true, "Annex_E 1"},
        {"g729", "Annex_d", "1", false, ""},
        {"g723", "Compression_Rate", "0", true, "Compression_Rate 0"},
        {"g728", "Compression_Rate", "2", true, "Compression_Rate 2"},
        {"isac", "Sample_Rate", "8000", false, "Sample_Rate 16000"},
        {"isac", "Sample_Rate", "32000", true, "Sample_Rate 32000"},
        {"g722", "Packet_Duration", "30", true, "Packet_Duration 30"}, // common names still answer
        {"mpa", "Include_Fragmentation_Header", "0", true, "Include_Fragmentation_Header 0"},
        {"mpa", "RFC3119", "0", true, "RFC3119 0"},
        {"mpa", "MP3", "1", true, "MP3 1"},
        {"mpa", "MP3", "on", true, "MP3 0"},
        {"mpa", "mp3", "1", false, ""},
    });
    EXPECT_NE(session->ok("get r1 codec g726").find("AAL2"), std::string::npos);
    // For g726, Transmission_Rate is accepted as another name for Compression_Rate, but the
    // listing shows the value under the latter only.
    EXPECT_EQ(session->ok("get r1 codec g726").find("Transmission_Rate"), std::string::npos);
}

TEST_F(codecParameters, AmrFamilySettings)
{
    // Bandwidth_Efficient is read as a number, so 2 switches it on and the word "on" reads 0,
    // unlike the exact text that the opus DTX flag wants. The highest rate index is 7 for amr and
    // 8 for amr-wb; one more is refused and the earlier value stays.
    run({
        {"amr", "Bandwidth_Efficient", "2", true, "Bandwidth_Efficient 1"},
        {"amr", "Bandwidth_Efficient", "on", true, "Bandwidth_Efficient 0"},
        {"amr", "Transmission_Rate", "7", true, "Transmission_Rate 7"},
        {"amr", "Transmission_Rate", "8", false, "Transmission_Rate 7"},
        {"amr-wb", "Transmission_Rate", "2", true, "Transmission_Rate 2"},
        {"amr-wb", "Transmission_Rate", "9", false, "Transmission_Rate 2"},
        {"amr", "Robust_Sorting", "1", true, "Robust_Sorting 1"},
        {"amr", "Sampling_Rate", "2", true, "Sampling_Rate 32000"}, // the common rule's rate list
        {"gsm-efr", "RFC4867_Support", "1", false, ""},
    });
}

TEST_F(codecParameters, EvsSettings)
{
    // A rate may be given in bits per second or as an index: 13200 is stored as 3, while 16 is
    // kept as it is. A rate can also change the mode: Primary_Mode, 1 in the default listing,
    // shows 0 after 12650. Of the high numbers, 24 is stored as 21 and 23 is refused.
    run({
        {"evs", "Compression_Rate", "13200", true, "Compression_Rate 3"},
        {"evs", "Compression_Rate", "32000", true, "Sampling_Rate 16000"},
        {"evs", "Transmission_Rate", "12650", true, "Primary_Mode 0"},
        {"evs", "Compression_Rate", "16", true, "Transmission_Rate 16"},
        {"evs", "Compression_Rate", "24", true, "Compression_Rate 21"},
        {"evs", "Compression_Rate", "23", false, "Compression_Rate 21"},
        {"evs", "Compression_Rate", "-1", false, ""},
        {"evs", "CMR", "0", true, "CMR 0"},
        {"evs", "CMR", "2", true, "CMR 2"},
        {"evs", "Primary_Mode", "5", true, "Primary_Mode 1"},
        {"evs", "Sampling_Rate", "32000", true, "Sampling_Rate 32000"},
        {"evs", "FEC_Offset", "7", true, "FEC_Offset 7"},
        {"evs", "Channel-Aware_Mode", "3", true, "Channel-Aware_Mode 1"},
        {"evs", "DTX", "0", true, "DTX 0"},
        {"evs", "Dtx", "0", false, ""},
    });
}

TEST_F(codecParameters, VideoFamilySettings)
{
    session->ok("new/rv u1 rtp video 0");
    for (const char* name : {"h264", "h265", "h263", "h261", "vp8", "mpv", "mp4v-es", "theora"})
        EXPECT_NE(session->ok(std::string("new rv codec \"") + name + "\"").find(name), std::string::npos) << name;
    // The size lines name the layer by its instance number, the class lines by its tag.
    std::string id;
    // The instance number is known only at run time, so it is cut out of the Width line: the text
    // between "set " and the next blank.
    for (const auto& line : lines(session->ok("get rv codec h264")))
        if (line.find(" codec h264 Width ") != std::string::npos)
            id = line.substr(4, line.find(' ', 4) - 4);
    ASSERT_FALSE(id.empty());
    EXPECT_NE(id, "rv");
    // Counting from the end keeps the checks independent of how many lines come before; the
    // minimum keeps the start inside the vector when the listing is short.
    auto tail = [&](const std::string& codec, size_t n) {
        auto all = lines(session->ok("get rv codec \"" + codec + "\""));
        return std::vector<std::string>(all.end() - std::min(n, all.size()), all.end());
    };
    using v = std::vector<std::string>;
    const auto h264 = tail("h264", 4);
    EXPECT_EQ(h264[0], "set " + id + " codec h264 Width 176");
    EXPECT_EQ(h264[1], "set " + id + " codec h264 Height 144");
    // Finding the text at position 0 means that the line starts with it; the value after it is
    // left open.
    EXPECT_EQ(h264[2].rfind("set rv codec h264 Profile ", 0), 0u);
    EXPECT_EQ(h264[3].rfind("set rv codec h264 Level ", 0), 0u);
    EXPECT_EQ(tail("h263", 2), (v{"set rv codec h263 RFC2429_Support 0", "set rv codec h263 H263_Plus 0"}));
    EXPECT_EQ(tail("h265", 2)[0].rfind("set rv codec h265 Transport ", 0), 0u);
    // Height as the last line shows that vp8 adds no lines of its own after the picture size,
    // which fits the refusal of its Profile below. The same holds for mp4v-es and theora.
    EXPECT_EQ(tail("vp8", 1), v{"set " + id + " codec vp8 Height 144"});
    EXPECT_EQ(tail("mpv", 2), (v{"set " + id + " codec mpv Height 144", "set rv codec mpv RFC2250 1"}));
    EXPECT_EQ(tail("mp4v-es", 1), v{"set " + id + " codec mp4v-es Height 144"});
    EXPECT_EQ(tail("theora", 1), v{"set " + id + " codec theora Height 144"});

    // The shown text is a std::string here, unlike in the fixture's table, because it is joined
    // with the instance number and must own the result.
    struct step {
        const char *codec, *name, *value;
        bool accepted;
        std::string shown;
    };
    // Two kinds of flag meet here: High_Tier and H263_Plus are on for any number but zero (5 gives
    // 1), while RFC2250 wants the exact text 1, so "01" gives 0. Width 0 and Height 4097 are
    // refused and leave the size as it was.
    const std::vector<step> steps = {
        {"h264", "Profile", "100", true, "set rv codec h264 Profile 100"},
        {"h264", "Level", "31", true, "set rv codec h264 Level 31"},
        {"h265", "High_Tier", "5", true, "set rv codec h265 High_Tier 1"},
        {"h265", "High_Tier", "on", true, "set rv codec h265 High_Tier 0"},
        {"h265", "Transport", "1", true, "set rv codec h265 Transport 1"},
        {"h263", "RFC2429_Support", "1", true, "set rv codec h263 RFC2429_Support 1"},
        {"h263", "H263_Plus", "2", true, "set rv codec h263 H263_Plus 1"},
        {"h261", "Width", "352", true, "set " + id + " codec h261 Width 352"},
        {"h261", "Width", "0", false, "set " + id + " codec h261 Width 352"},
        {"h261", "Height", "4097", false, "set " + id + " codec h261 Height 144"},
        {"vp8", "Profile", "1", false, ""},
        {"mpv", "RFC2250", "01", true, "set rv codec mpv RFC2250 0"},
        {"mpv", "RFC2250", "1", true, "set rv codec mpv RFC2250 1"},
        {"mpv", "RFC2250", "yes", true, "set rv codec mpv RFC2250 0"},
        {"mp4v-es", "RFC2250", "1", false, ""},
    };
    for (const step& s : steps) {
        const std::string line = std::string("set rv codec \"") + s.codec + "\" \"" + s.name + "\" \"" + s.value + "\"";
        if (s.accepted) {
            EXPECT_EQ(session->ok(line), "ok") << line;
        } else {
            EXPECT_TRUE(refused(line)) << line;
        }
        if (!s.shown.empty()) {
            EXPECT_NE(session->ok(std::string("get rv codec \"") + s.codec + "\"").find(s.shown), std::string::npos)
                << line;
        }
    }
}

// ---- fmtp, without the agent -----------------------------------------------------------------

TEST(codecFmtp, WrittenAndTakenPerClass)
{
    opus o;
    ASSERT_TRUE(o.createStack());
    EXPECT_EQ(o.getFmtp(1), "maxplaybackrate=8000; stereo=0; usedtx=0");
    // The remote playback rate and DTX flag become the codec's own: the next fmtp repeats them and
    // the sampling rate moves from 8000 to 48000. The useinbandfec entry is accepted but not
    // written back.
    o.processSdp("maxplaybackrate=48000; useinbandfec=1; usedtx=1", "opus/48000/2", 0);
    EXPECT_EQ(o.getFmtp(1), "maxplaybackrate=48000; stereo=0; usedtx=1");
    EXPECT_EQ(o.getSamplingRate(), 48000);

    amr a;
    ASSERT_TRUE(a.createStack());
    EXPECT_EQ(a.getFmtp(1), "octet-align=1; robust-sorting=0; mode-set=0");
    a.processSdp("octet-align=1; mode-set=7", "AMR/8000", 0);
    EXPECT_EQ(a.getFmtp(1), "octet-align=1; robust-sorting=0; mode-set=7");
    // Bandwidth_Efficient is the opposite of octet-align in the fmtp, so switching it on writes
    // octet-align=0. Only the start of the text is compared.
    ASSERT_TRUE(a.set("Bandwidth_Efficient", "1"));
    EXPECT_EQ(a.getFmtp(1).rfind("octet-align=0;", 0), 0u);

    amrwb w;
    ASSERT_TRUE(w.createStack());
    EXPECT_EQ(w.getFmtp(1), "octet-align=1; robust-sorting=0; mode-set=8");
    EXPECT_EQ(w.getSamplingRate(), 16000);

    evs e;
    ASSERT_TRUE(e.createStack());
    // The default rate index 5 of the listing is written here as br=24.4.
    EXPECT_EQ(e.getFmtp(1), "dtx=1;br=24.4;bw=nb;evs-mode-switch=0;hf-only=1;cmr=1");
    // 12.65 kbit/s is an AMR-WB rate, number 2 in that codec's mode list, so the fmtp turns to the
    // interoperable mode with mode-set=2 and evs-mode-switch=1.
    ASSERT_TRUE(e.set("Transmission_Rate", "12650"));
    const std::string io = e.getFmtp(1);
    EXPECT_NE(io.find("mode-set=2"), std::string::npos) << io;
    EXPECT_NE(io.find("evs-mode-switch=1"), std::string::npos) << io;

    // G.722.1 shares payload type 110 with G.726, so it is set here rather than on the layer.
    g7221 wide;
    ASSERT_TRUE(wide.createStack());
    EXPECT_TRUE(wide.set("Compression_Rate", "1"));
    // Asking the engine, not the codec, shows that the setting reached the coder.
    EXPECT_EQ(wide.getEngine()->GetCompressionRate(), 1);

    // Classes without an fmtp of their own write none; a prototype without engine writes none.
    g726 g;
    ASSERT_TRUE(g.createStack());
    EXPECT_EQ(g.getFmtp(1), "");
    EXPECT_EQ(opus().getFmtp(1), "");
    // Without an engine the class's own parameter is refused, even though its name and value are
    // valid.
    EXPECT_FALSE(opus().set("DTX", "1"));
}

// Remote fmtp texts that a peer may send: every class with its engine takes them and still writes
// its own fmtp and listing (the sanitizers watch the parsing).
TEST(codecFmtp, EveryClassTakesOddRemoteTexts)
{
    // The texts cover empty values, keys without a value, negative numbers, numbers beyond 32 bits
    // such as 99999999999, stray separators and a name of 5000 characters.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"", ""},
        {"opus/48000/2", "maxplaybackrate=; usedtx"},
        {"EVS/16000/99999999999", "br=99999999999;bw=;cmr=-7;mode-set=9,,;hf-only"},
        {"AMR/8000/", "mode-set=-1; octet-align=99999999999999; robust-sorting"},
        {"x//", ";;;=;==;" + std::string(5000, 'a')},
    };
    vq::protocol layer("rtp");
    for (const codecClassInfo& row : codecClasses()) {
        auto codec = makeCodecByClassName(row.className);
        ASSERT_TRUE(codec) << row.className;
        codec->createStack();
        // All texts go to the same codec in turn, so each one also meets whatever state the one
        // before it left.
        for (const auto& [encoding, fmtp] : texts) {
            // The arguments are swapped against the table: a pair holds the encoding first, while
            // processSdp takes the fmtp first.
            codec->processSdp(fmtp, encoding, 1);
            (void)codec->getFmtp(1);
            // Allow_Dynamic_PT is the last of the common lines, so finding it shows that the
            // listing still gets at least that far.
            EXPECT_NE(codec->get(layer).find(" Allow_Dynamic_PT "), std::string::npos) << row.className;
        }
    }
}

} // namespace
} // namespace vq::test
