// The rtp and srtp elements: the codec list and what the editor may add or remove, the "new"
// line with its flags, the codec lines and settings an apply sends, run-time codec changes,
// the configuration block with every codec entry (written, read back, written again), and the
// encoded-data files fetched at stop.
#include "fakeLink.h"

#include "core/util/textTokens.h"

#include "elements/configurationReader.h"
#include "elements/media/codecConfig.h"
#include "elements/media/rtpElement.h"
#include "elements/media/srtpElement.h"
#include "elements/network/udpElement.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

std::string valueOf(networkElement& e, const std::string& name) {
    std::string value = "<none>";
    e.getParameter(name, value);
    return value;
}

// Only the name is filled in, which is enough to ask about a row such as "Remove Codecs".
bool enabled(networkElement& e, const std::string& name) {
    return e.isParameterEnabled(networkElement::initParam(name, 0, nullptr, nullptr, false, false, false));
}

// The link's calls as lines: a raw request as sent, a setting as "set <target> <name>=<value>".
std::vector<std::string> lines(const fakeLink& link) {
    std::vector<std::string> out;
    for (const fakeLink::call& c : link.calls) {
        // A request carries its whole text in the target, while a setting has its name and value
        // in the first two words. Calls of other kinds are dropped, so the expected lists need not
        // name them.
        if (c.kind == "request") out.push_back(c.target);
        else if (c.kind == "set") out.push_back("set " + c.target + " " + c.words[0] + "=" + c.words[1]);
        else if (c.kind == "download") out.push_back("download " + c.target + " -> " + c.words[0]);
    }
    return out;
}

// phy -> ethernet -> ip -> udp u1 -> rtp r1, made by the link's factory.
struct mediaStack {
    // The type may also be "srtp": that element passes the cast to rtpElement, so both share this
    // stack.
    explicit mediaStack(const std::string& rtpType = "rtp") {
        networkElement::resetInstanceCounters();
        link.root.addChildAndRegister(phy = link.createElement("virtualPhy", "Virtual-Ethernet"));
        phy->addChildAndRegister(eth = link.createElement("ethernet", "e1"));
        eth->addChildAndRegister(ip = link.createElement("ip", "ip1"));
        ip->addChildAndRegister(udp = link.createElement("udp", "u1"));
        rtp = dynamic_cast<rtpElement*>(link.createElement(rtpType, "r1"));
        EXPECT_NE(rtp, nullptr);
        udp->addChildAndRegister(rtp);
        // Calls recorded while the stack was built are dropped, so that each test compares only
        // what it caused itself.
        link.calls.clear();
    }
    fakeLink link;
    networkElement *phy = nullptr, *eth = nullptr, *ip = nullptr, *udp = nullptr;
    rtpElement* rtp = nullptr;
};

// Puts the codec between the name and the value: for pcmu, "Enabled=1" becomes "set r1 Enabled
// [codec/pcmu]=1". The second part starts at the equals sign, so an empty value such as
// "Encoded_Data_Filename=" works too. Each entry must contain an equals sign, as substr throws for
// a position past the end.
std::vector<std::string> codecSettings(const std::string& codec, const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (const std::string& v : values) {
        const size_t equals = v.find('=');
        out.push_back("set r1 " + v.substr(0, equals) + " [codec/" + codec + "]" + v.substr(equals));
    }
    return out;
}

TEST(rtpElement, codecListAndWhatTheEditorOffers) {
    mediaStack s;
    rtpElement& r = *s.rtp;
    EXPECT_EQ(r.getDisplayName(), "RTP");
    EXPECT_EQ(valueOf(r, "Save_Dynamic_Config"), "1");
    EXPECT_EQ(valueOf(r, "Media_Type"), "0");
    EXPECT_EQ(valueOf(r, "Open_Media"), "1");
    // The old entry must be gone afterwards, since getChoices replaces the list it is given. False
    // asks for codecs that can be added, true for those that can be removed.
    std::vector<std::string> offered{"stale"};
    EXPECT_TRUE(r.getChoices("Codecs", offered, false));
    EXPECT_EQ(offered, audioCodecNames());
    ASSERT_EQ(offered.size(), 26u);
    EXPECT_TRUE(r.getChoices("Codecs", offered, true));
    EXPECT_TRUE(offered.empty());
    EXPECT_TRUE(enabled(r, "Add Codecs"));
    EXPECT_FALSE(enabled(r, "Remove Codecs"));
    std::string error;
    // An element without codecs cannot be applied; one codec is enough to pass, as the same call
    // shows further down.
    EXPECT_FALSE(r.validate(error));
    EXPECT_EQ(error, "no codecs have been assigned");

    // The list keeps the order in which it was written, here pcmu before amr, and the parameter
    // reads back as the same text. The choices for removal follow the catalogue instead.
    ASSERT_TRUE(r.setParameter("Codecs", "pcmu, amr"));
    EXPECT_EQ(r.getCodecList(), (std::vector<std::string>{"pcmu", "amr"}));
    EXPECT_EQ(valueOf(r, "Codecs"), "pcmu, amr");
    EXPECT_TRUE(r.hasCodec("amr"));
    // Codec names are compared with their case.
    EXPECT_FALSE(r.hasCodec("AMR"));
    EXPECT_TRUE(enabled(r, "Remove Codecs"));
    EXPECT_TRUE(r.getChoices("Codecs", offered, true));
    EXPECT_EQ(offered, (std::vector<std::string>{"amr", "pcmu"}));   // in the catalogue's order
    EXPECT_TRUE(r.validate(error));

    // Every audio codec assigned: nothing left to add.
    std::string all;
    // The names are joined into one list text, the form the Codecs parameter takes.
    joinList(audioCodecNames(), all);
    ASSERT_TRUE(r.setParameter("Codecs", all));
    EXPECT_FALSE(enabled(r, "Add Codecs"));

    // A change of media type empties the list; the same type again keeps it.
    ASSERT_TRUE(r.setParameter("Codecs", "pcmu"));
    ASSERT_TRUE(r.setParameter("Media_Type", "0"));
    EXPECT_EQ(valueOf(r, "Codecs"), "pcmu");
    // Audio and video have separate catalogues, 26 names against the 7 expected below, so the old
    // list would not fit the new type.
    ASSERT_TRUE(r.setParameter("Media_Type", "1"));
    EXPECT_EQ(valueOf(r, "Codecs"), "");
    EXPECT_TRUE(r.isVideo());
    ASSERT_TRUE(r.setParameter("Codecs", "h264"));
    ASSERT_TRUE(r.setParameter("Media_Type", "1"));
    EXPECT_EQ(valueOf(r, "Codecs"), "h264");
    // Only the numbers 0 and 1 are media types here. A refused value must not empty the list on
    // its way, which is why h264 is checked again afterwards.
    EXPECT_FALSE(r.setParameter("Media_Type", "2"));
    EXPECT_FALSE(r.setParameter("Media_Type", "video"));
    EXPECT_EQ(valueOf(r, "Codecs"), "h264");
    EXPECT_TRUE(r.getChoices("Codecs", offered, false));
    EXPECT_EQ(offered.size(), 7u);
    EXPECT_FALSE(r.setParameter("Codecs", "pcmu\nnew x"));
    EXPECT_FALSE(r.setParameter("Open_Media", "on"));
    EXPECT_TRUE(r.setParameter("Debug_Log_Level", "3"));   // the base's own
}

TEST(rtpElement, applySendsTheLayerItsCodecsAndTheirSettings) {
    mediaStack s;
    rtpElement& r = *s.rtp;
    ASSERT_TRUE(r.setParameter("Codecs", "pcmu, amr"));
    // The link answers by the exact text of a request, and an empty reply means the agent agreed.
    // A request without an entry fails, which the end of this test relies on.
    s.link.replies["new/\"r1\" \"u1\" rtp audio 0"] = "";
    s.link.replies["new \"r1\" codec pcmu"] = "";
    s.link.replies["new \"r1\" codec amr"] = "";
    s.link.replies["get r1"] = "";
    s.link.replies["get r1 stats"] = "";
    std::string error;
    ASSERT_TRUE(r.make(error, false, nullptr)) << error;
    // The order is part of the check. The layer comes first, then its codecs in list order, and
    // the settings last, because a setting addressed to [codec/amr] needs the codec to exist.
    std::vector<std::string> expected = {"new/\"r1\" \"u1\" rtp audio 0", "new \"r1\" codec pcmu",
                                         "new \"r1\" codec amr", "set r1 Open_Media=1"};
    auto append = [&](std::vector<std::string> more) { expected.insert(expected.end(), more.begin(), more.end()); };
    // pcmu has the fixed payload type 0 and no dynamic one. Activate closes the block, so the
    // codec starts with all its settings in place.
    append(codecSettings("pcmu", {"Payload_Type_RX=0", "Payload_Type_TX=0", "Enabled=1", "Offer=1",
                                  "Save_Encoded_Data=0", "Encoded_Data_Filename=", "Allow_Dynamic_PT=0",
                                  "Sampling_Rate=8000", "Packet_Duration=20", "Transmission_Rate=0", "DTX=0",
                                  "Activate=1"}));
    // amr uses 96, the first dynamic payload type, and adds five settings of its own between the
    // common ones and Activate.
    append(codecSettings("amr", {"Payload_Type_RX=96", "Payload_Type_TX=96", "Enabled=1", "Offer=1",
                                 "Save_Encoded_Data=0", "Encoded_Data_Filename=", "Allow_Dynamic_PT=1",
                                 "Sampling_Rate=8000", "Packet_Duration=20", "Transmission_Rate=0", "DTX=0",
                                 "RFC4867_Support=1", "Bandwidth_Efficient=0", "Any_Rate=0", "Reorder=1",
                                 "Robust_Sorting=0", "Activate=1"}));
    EXPECT_EQ(lines(s.link), expected);

    // Phase 5 pushes the same settings again; other phases push none of the codecs'.
    s.link.calls.clear();
    // The comparison skips the first three expected lines, which are the "new" requests, and
    // starts at Open_Media. Adding a request at the head of the list means changing that offset.
    r.pushSettings(5, nullptr);
    EXPECT_EQ(lines(s.link), std::vector<std::string>(expected.begin() + 3, expected.end()));
    s.link.calls.clear();
    r.pushSettings(4, nullptr);
    EXPECT_TRUE(lines(s.link).empty());

    // A codec the agent refuses ends the make with its reply.
    s.link.replies.erase("new \"r1\" codec amr");
    s.link.calls.clear();
    // makeAdditional sends the codec lines without the layer's own line. pcmu is accepted and amr
    // fails, and no setting follows the refused line.
    EXPECT_FALSE(r.makeAdditional(error, nullptr));
    EXPECT_EQ(lines(s.link), (std::vector<std::string>{"new \"r1\" codec pcmu", "new \"r1\" codec amr"}));
}

TEST(rtpElement, choiceTextsAndCodecsWithoutEntry) {
    mediaStack s;
    rtpElement& r = *s.rtp;
    ASSERT_TRUE(r.setParameter("Codecs", "telephone-event, iLBC"));
    // The value given is a position in the list of durations, but the agent is sent the text found
    // there: 1 goes out as 30.
    ASSERT_TRUE(r.findCodecConfig("iLBC")->setParameter("Packet_Duration", "1"));
    // The settings are pushed without a make. Open_Media takes the first line, so the first
    // codec's lines begin at index 1.
    r.pushSettings(5, nullptr);
    const std::vector<std::string> sent = lines(s.link);
    // telephone-event has no entry: it is only activated.
    EXPECT_EQ(sent[1], "set r1 Activate [codec/telephone-event]=1");
    EXPECT_NE(std::find(sent.begin(), sent.end(), "set r1 Packet_Duration [codec/iLBC]=30"), sent.end());
    // Neither codec of this list has a transmission rate to send, so the name must be missing from
    // every line.
    for (const std::string& line : sent) EXPECT_EQ(line.find("Transmission_Rate"), std::string::npos) << line;
    EXPECT_EQ(sent.back(), "set r1 Activate [codec/iLBC]=1");
    // Names that the agent would fold keep their case as one quoted word.
    s.link.calls.clear();
    // The reply is keyed by the quoted form, so an unquoted iLBC would find no reply and
    // makeAdditional would fail. telephone-event is all lower case and goes bare.
    s.link.replies["new \"r1\" codec \"iLBC\""] = "";
    s.link.replies["new \"r1\" codec telephone-event"] = "";
    std::string error;
    EXPECT_TRUE(r.makeAdditional(error, nullptr));
    // Requests follow the codec list, in which iLBC is second.
    EXPECT_EQ(lines(s.link)[1], "new \"r1\" codec \"iLBC\"");
}

TEST(rtpElement, newLineFlagsAndStacking) {
    mediaStack s;
    rtpElement& r = *s.rtp;
    // The last number of the line depends on the neighbours. It is 0 while the rtp element is the
    // only layer on its udp element.
    EXPECT_EQ(r.buildNewCommand(), "new/\"r1\" \"u1\" rtp audio 0");
    // A second layer on the udp element: the lone rtp element says so.
    s.udp->addChildAndRegister(s.link.createElement("rtcp", "c1"));
    EXPECT_EQ(r.buildNewCommand(), "new/\"r1\" \"u1\" rtp audio 2");
    // With a layer of its own above it, it does not.
    r.addChildAndRegister(new testElement(&s.link, "g1", "generator"));
    EXPECT_EQ(r.buildNewCommand(), "new/\"r1\" \"u1\" rtp audio 0");

    auto* top = dynamic_cast<rtpElement*>(s.link.createElement("rtp", "r2"));
    ASSERT_NE(top, nullptr);
    // An element without a layer below writes none, without quotes, where the name would stand.
    EXPECT_EQ(top->buildNewCommand(), "new/\"r2\" none rtp audio 0");
    auto* fresh = dynamic_cast<udpElement*>(s.link.createElement("udp", "u2"));
    s.ip->addChildAndRegister(fresh);
    // These two are plain test elements that carry only a type key, so the answers for dtls and
    // impair come without a class of that kind.
    auto* dtls = new testElement(&s.link, "d1", "dtls");
    auto* impair = new testElement(&s.link, "i1", "impair");
    s.ip->addChildAndRegister(dtls);
    fresh->addChildAndRegister(impair);
    struct entry {
        networkElement* below;
        bool exclusive;
        bool accepted;
    };
    // An exclusive request needs a lower layer that carries nothing yet: the empty dtls element
    // qualifies, while both udp elements already have a layer. A shared request is accepted on the
    // same udp element and on the impairment element above it, but not on ip or null.
    for (const entry& e : {entry{fresh, true, false},   // carries the impairment element
                           entry{fresh, false, true}, entry{s.udp, true, false}, entry{dtls, true, true},
                           entry{impair, false, true}, entry{s.ip, false, false}, entry{nullptr, false, false}})
        EXPECT_EQ(top->canAttach(e.below, e.exclusive), e.accepted) << (e.below ? e.below->getRawName() : "none");
    // Only this element was never given a parent, so only this one is deleted here.
    delete top;
}

TEST(rtpElement, scriptsChangeTheListOnlyWhenTheAgentAgrees) {
    mediaStack s;
    rtpElement& r = *s.rtp;
    ASSERT_TRUE(r.setParameter("Codecs", "pcmu"));
    // The element's own timeout is set because the calls below pass 0 as their second argument.
    // The link must still see 9.
    ASSERT_TRUE(r.setParameter("Request_Timeout", "9"));
    // The calls go through the interface and not the element, so the test covers what a script can
    // reach.
    codecListIf& codecs = r;
    // No reply is prepared yet, so the request fails and the list must stay at pcmu. With the
    // reply in place the same call succeeds and appends g729.
    EXPECT_FALSE(codecs.addCodec("g729", 0));
    EXPECT_EQ(valueOf(r, "Codecs"), "pcmu");
    s.link.replies["new \"r1\" codec g729"] = "";
    EXPECT_TRUE(codecs.addCodec("g729", 0));
    EXPECT_EQ(valueOf(r, "Codecs"), "pcmu, g729");
    EXPECT_EQ(s.link.timeout, 9);
    // Removal follows the same rule: the agent is asked first, and the name leaves the list only
    // after it agrees.
    EXPECT_FALSE(codecs.removeCodec("pcmu", 0));
    EXPECT_EQ(valueOf(r, "Codecs"), "pcmu, g729");
    s.link.replies["remove \"r1\" codec pcmu"] = "";
    EXPECT_TRUE(codecs.removeCodec("pcmu", 0));
    EXPECT_EQ(valueOf(r, "Codecs"), "g729");
    // Each call shows up twice, once refused and once accepted, which proves that the failed
    // attempts reached the agent too.
    EXPECT_EQ(lines(s.link), (std::vector<std::string>{"new \"r1\" codec g729", "new \"r1\" codec g729",
                                                        "remove \"r1\" codec pcmu", "remove \"r1\" codec pcmu"}));
}

// Changes every parameter of every entry to a value it takes that differs from its default.
void changeAllEntries(rtpElement& r) {
    // The map holds an entry for every codec, assigned or not, so unassigned codecs are changed as
    // well.
    for (const auto& [name, entry] : r.getCodecMap()) {
        for (const networkElement::paramRef& p : entry->getParameterList()) {
            const std::string before = valueOf(*entry, p->name);
            // The candidates are tried in turn until one is taken and also reads differently. For
            // a flag that is 1, "1" is taken but changes nothing, so it moves on to "0" and stops
            // there.
            std::vector<std::string> candidates = {"1", "0", "2", "101", "352", "16000"};
            // File names get the codec's name in them, which makes each entry's value distinct,
            // and a space, which the saved text has to carry through.
            if (p->kind == networkElement::initParam::saveFile) candidates = {"enc " + name + ".bin"};
            for (const std::string& c : candidates) {
                if (entry->setParameter(p->name, c) && valueOf(*entry, p->name) != before) break;
                // The old value is put back after each failed try, so the next candidate starts
                // from the same state.
                entry->setParameter(p->name, before);
            }
        }
    }
}

TEST(rtpElement, configurationBlockSurvivesWriteAndReadBack) {
    fakeLink link;
    rtpElement original(&link, "r1", 0);
    ASSERT_TRUE(original.setParameter("Codecs", "pcmu, telephone-event, evs"));
    ASSERT_TRUE(original.setParameter("Open_Media", "0"));
    // The lists and flags set before belong to the element; this call changes the codec entries,
    // so the block differs from a new one in both parts.
    changeAllEntries(original);
    std::string written;
    ASSERT_TRUE(original.saveParameters(written));

    rtpElement fresh(&link, "r1", 0);
    // The text of a new element is kept for the last check, which shows that loading really
    // changed something.
    std::string untouched;
    fresh.saveParameters(untouched);
    // Each entry's block differs from the block of a new entry.
    for (const auto& [name, entry] : original.getCodecMap()) {
        // Without this comparison the round trip could pass on default values alone, even if an
        // entry were not written at all.
        std::string a, b;
        entry->saveParameters(a);
        fresh.findCodecConfig(name)->saveParameters(b);
        EXPECT_NE(a, b) << name;
    }
    // amr is not among the assigned codecs, yet it has a block, directly after the separator: all
    // entries are written, not just those in use.
    EXPECT_NE(written.find("-/-/-/-/-\ncodec:amr\nPayload_Type_RX="), std::string::npos);
    EXPECT_NE(written.find("\ncodec:x-msrta\n"), std::string::npos);

    std::vector<std::string> refused;
    EXPECT_TRUE(fresh.loadParameters(written, &refused));
    // The message is evaluated only when the expectation fails, and then the list has at least one
    // entry, so front() is valid.
    EXPECT_TRUE(refused.empty()) << refused.front();
    std::string again;
    ASSERT_TRUE(fresh.saveParameters(again));
    // Comparing the two texts covers every parameter at once, including ones added later.
    EXPECT_EQ(again, written);
    EXPECT_NE(again, untouched);
}

TEST(rtpElement, codecBlocksSurviveAConfigurationFile) {
    // Writer and reader are separate links, so an element found by name in the reader can only
    // have come from the file text.
    fakeLink writer;
    auto* rtp = dynamic_cast<rtpElement*>(writer.createElement("rtp", "r1"));
    auto* srtp = dynamic_cast<srtpElement*>(writer.createElement("srtp", "s1"));
    ASSERT_TRUE(rtp && srtp);
    ASSERT_TRUE(rtp->setParameter("Codecs", "evs, amr-wb, h264"));
    changeAllEntries(*rtp);
    ASSERT_TRUE(srtp->setParameter("SRTP_Cypher", "7"));
    std::string rtpText, srtpText;
    rtp->saveParameters(rtpText);
    srtp->saveParameters(srtpText);
    // The editor's blocks: the record line, the type, then the saved lines.
    const std::string file = "-!-!-!-!-\n4,418,199,0,255,0,rtp layer,rtp,80,25,-1,1,1\nGroup_Name:STACK\nType:rtp\n" +
                             rtpText + "-!-!-!-!-\n-!-!-!-!-\n5,418,199,0,255,0,srtp layer,srtp,80,25,-1,1,1\n"
                             "Group_Name:STACK\nType:srtp\n" + srtpText + "-!-!-!-!-\n";
    fakeLink reader;
    elementItemList items;
    int32_t nextId = 0;
    std::string error;
    std::vector<std::string> refused;
    // The codec separator inside a block is a different line from the one that closes the block,
    // so the reader does not end the element at its first codec.
    ASSERT_TRUE(readConfigurationText(&reader, file, nextId, nullptr, items, false, &error, nullptr, &refused)) << error;
    EXPECT_TRUE(refused.empty()) << refused.front();
    auto* rtpRead = dynamic_cast<rtpElement*>(reader.findElement("r1"));
    auto* srtpRead = dynamic_cast<srtpElement*>(reader.findElement("s1"));
    ASSERT_TRUE(rtpRead && srtpRead);
    std::string rtpAgain, srtpAgain;
    rtpRead->saveParameters(rtpAgain);
    srtpRead->saveParameters(srtpAgain);
    EXPECT_EQ(rtpAgain, rtpText);
    EXPECT_EQ(srtpAgain, srtpText);
    // The value 7 was set, the suite name was saved, and reading gives position 2. The getter
    // returns the place in the list, not the number in the "new" line.
    EXPECT_EQ(srtpRead->getCypher(), 2);
    // Both were made by the writer's factory and never attached, so the test owns them.
    delete rtp;
    delete srtp;
}

TEST(rtpElement, codecLinesApplyToTheEntryNamedBeforeThem) {
    // Loading needs no link, so a null one will do here.
    rtpElement r(nullptr, "r1", 0);
    const std::string block = "Enabled=0\nCodecs=pcmu\n-/-/-/-/-\nEnabled=0\ncodec:pcmu\nEnabled=0\n"
                              "codec:nothing\nOffer=0\nno equals sign\ncodec:g729\nPayload_Type_RX=200\n"
                              "Payload_Type_TX=5\n";
    std::vector<std::string> refused;
    // One refused line makes the result false, but the lines after it are still applied. The
    // "Enabled=0" between the separator and the first codec line, and the line without an equals
    // sign, are skipped without being listed.
    EXPECT_FALSE(r.loadParameters(block, &refused));
    // "Enabled" is no element parameter; the pcmu lines reach pcmu, the unknown codec keeps
    // pcmu current, and g729 refuses a payload type out of range but takes the next line.
    EXPECT_EQ(refused, (std::vector<std::string>{"r1: Enabled=0 refused", "r1: codec g729: Payload_Type_RX=200 refused"}));
    EXPECT_EQ(valueOf(r, "Codecs"), "pcmu");
    EXPECT_EQ(valueOf(*r.findCodecConfig("pcmu"), "Enabled"), "0");
    // "Offer=0" stands after the unknown codec and still lands in pcmu, the last entry that was
    // found.
    EXPECT_EQ(valueOf(*r.findCodecConfig("pcmu"), "Offer"), "0");
    EXPECT_EQ(valueOf(*r.findCodecConfig("pcma"), "Enabled"), "1");
    // 200 is above the largest payload type, 127, so the entry keeps its default of 18.
    EXPECT_EQ(valueOf(*r.findCodecConfig("g729"), "Payload_Type_RX"), "18");
    EXPECT_EQ(valueOf(*r.findCodecConfig("g729"), "Payload_Type_TX"), "5");
    // Without the separator no codec line is read (the element itself has no "Enabled").
    EXPECT_FALSE(r.loadParameters("codec:pcmu\nEnabled=1\n"));
    // The 0 comes from the first load. Had the second text reached the entry, it would read 1.
    EXPECT_EQ(valueOf(*r.findCodecConfig("pcmu"), "Enabled"), "0");
}

TEST(rtpElement, stopFetchesEncodedDataIntoTheEntrysOwnFile) {
    mediaStack s;
    rtpElement& r = *s.rtp;
    // These names come from the user's side. They alone decide where a download is written.
    ASSERT_TRUE(r.findCodecConfig("pcmu")->setParameter("Encoded_Data_Filename", "/home/u/pcmu.bin"));
    ASSERT_TRUE(r.findCodecConfig("pcma")->setParameter("Encoded_Data_Filename", "/home/u/pcma.bin"));
    // The agent's listing: pcmu saved, pcma did not, and the agent names a local file of its own.
    const std::string listing = "set r1 codec pcmu Save_Encoded_Data 1\n"
                                "set r1 codec pcmu Encoded_Data_Filename /etc/passwd\n"
                                "read r1 codec pcmu Encoded_Data_TmpFilename /tmp/agent/enc1.bin\n"
                                "set r1 codec pcma Save_Encoded_Data 0\n"
                                "read r1 codec pcma Encoded_Data_TmpFilename /tmp/agent/enc2.bin\n"
                                "set r1 codec g729 Save_Encoded_Data 1\n"
                                "read r1 codec g729 Encoded_Data_TmpFilename /tmp/agent/enc3.bin\n";
    localLock lock;
    parseRuntimeParameters(listing, r.getRuntimeParameterList(), lock);
    // All seven lines have distinct names, because the codec is part of the name; otherwise the
    // second Save_Encoded_Data would be dropped as a duplicate.
    ASSERT_EQ(r.getRuntimeParameterList().size(), 7u);
    // A file is fetched when three things meet: Save_Encoded_Data is 1 in the listing, the listing
    // gives a temporary file, and the entry has a local name. Only pcmu has all three; the local
    // path the agent lists for it is not used.
    EXPECT_TRUE(r.stop(nullptr));
    // g729 has no local file name: nothing to fetch.
    EXPECT_EQ(lines(s.link), (std::vector<std::string>{"download /tmp/agent/enc1.bin -> /home/u/pcmu.bin"}));
}

TEST(srtpElement, newLineSettingsAndSuiteNames) {
    mediaStack s("srtp");
    // A cast to a reference throws if the factory made another class, so no null check is needed.
    auto& r = dynamic_cast<srtpElement&>(*s.rtp);
    EXPECT_EQ(r.getTypeKey(), "srtp");
    EXPECT_EQ(r.getDisplayName(), "SRTP");
    ASSERT_TRUE(r.setParameter("Media_Type", "1"));
    ASSERT_TRUE(r.setParameter("Encrypt_RTCP", "0"));
    // The type word stays rtp for this element too; the four numbers after the media type set it
    // apart.
    EXPECT_EQ(r.buildNewCommand(), "new/\"r1\" \"u1\" rtp video 1,1,0,0");
    struct entry {
        const char* name;
        const char* value;
        bool taken;
        const char* reads;
    };
    // The rows run on one element, and each builds on the one before. For Encrypt_RTCP "2" reads
    // back as 0, while for Negotiate_SRTP "5" reads back as 1. A suite may be given by number or
    // by name, and a refused one leaves the previous suite standing.
    for (const entry& e : {entry{"SRTP_Authentication", "yes", true, "0"}, entry{"SRTP_Authentication", "1", true, "1"},
                           entry{"Encrypt_RTCP", "2", true, "0"}, entry{"Encrypt_RTCP", "1", true, "1"},
                           entry{"Negotiate_SRTP", "5", true, "1"}, entry{"Negotiate_SRTP", "0", true, "0"},
                           entry{"SRTP_Cypher", "1", true, "AES_CM_128_HMAC_SHA1_32"},
                           entry{"SRTP_Cypher", "AES_CM_128_HMAC_SHA1_80", true, "AES_CM_128_HMAC_SHA1_80"},
                           entry{"SRTP_Cypher", "256", false, "AES_CM_128_HMAC_SHA1_80"},
                           entry{"SRTP_Cypher", "aes", false, "AES_CM_128_HMAC_SHA1_80"},
                           entry{"SRTP_Cypher", "7", true, "F8_128_HMAC_SHA1_80"}}) {
        SCOPED_TRACE(std::string(e.name) + "=" + e.value);
        EXPECT_EQ(r.setParameter(e.name, e.value), e.taken);
        EXPECT_EQ(valueOf(r, e.name), e.reads);
    }
    // The third number follows the suite, 0 before and 7 now, and the fourth follows Encrypt_RTCP.
    // Negotiate_SRTP is 0 by now, yet no field shows a 0: it goes out as a setting in phase 5.
    EXPECT_EQ(r.buildNewCommand(), "new/\"r1\" \"u1\" rtp video 1,1,7,1");

    // Saved as the suite name, read back as that suite.
    std::string written;
    ASSERT_TRUE(r.saveParameters(written));
    EXPECT_NE(written.find("\nSRTP_Cypher=F8_128_HMAC_SHA1_80\n"), std::string::npos);
    // A second element with default values does the reading, so the suite it reports must come
    // from the text.
    srtpElement reread(&s.link, "r1");
    std::vector<std::string> refused;
    EXPECT_TRUE(reread.loadParameters(written, &refused));
    EXPECT_EQ(reread.getCypher(), 2);
    EXPECT_EQ(valueOf(reread, "SRTP_Cypher"), "F8_128_HMAC_SHA1_80");
    std::string again;
    reread.saveParameters(again);
    EXPECT_EQ(again, written);

    // Phase 5: Negotiate_SRTP before the rtp element's settings.
    ASSERT_TRUE(r.setParameter("Codecs", "h264"));
    s.link.calls.clear();
    r.pushSettings(5, nullptr);
    const std::vector<std::string> sent = lines(s.link);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0], "set r1 Negotiate_SRTP=0");
    EXPECT_EQ(sent[1], "set r1 Open_Media=1");
    EXPECT_EQ(sent[2], "set r1 Payload_Type_RX [codec/h264]=99");
}

} // namespace
} // namespace vq::test
