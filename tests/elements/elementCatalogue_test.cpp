// The element catalogue, the shared forms of the element classes' actions, the table of their
// action words and the codec names an rtp element offers.
#include "fakeLink.h"

#include "elements/elementActions.h"
#include "elements/elementCatalogue.h"
#include "elements/network/bleElement.h"
#include "elements/network/ethernetElement.h"

#include <gtest/gtest.h>

#include <set>

namespace vq::test {
namespace {

TEST(elementCatalogue, prototypesStandInTableOrderWithoutLinkAndWithTheCommonParametersFirst) {
    const auto& rows = elementCatalogueRows();
    ASSERT_EQ(rows.size(), 57u);
    EXPECT_EQ(rows.front().typeKey, "aws");
    EXPECT_EQ(rows.back().typeKey, "nbiot");

    networkElement bare("x", nullptr, false);
    std::vector<std::string> common;
    for (const auto& p : bare.getParameterList()) common.push_back(p->name);
    ASSERT_EQ(common.size(), 24u);

    std::vector<std::shared_ptr<networkElement>> list;
    for (int build = 0; build < 2; ++build) {
        ASSERT_TRUE(buildElementCatalogue(list));
        std::vector<std::string> keys;
        for (const auto& prototype : list) keys.push_back(prototype->getTypeKey());
        // Each prototype belongs to its row; the rows are walked in order, once each.
        size_t row = 0;
        for (const auto& prototype : list) {
            while (row < rows.size() && rows[row].typeKey != prototype->getTypeKey()) ++row;
            ASSERT_LT(row, rows.size()) << prototype->getTypeKey() << " out of order";
            EXPECT_EQ(prototype->getDisplayName(), rows[row].displayName);
            EXPECT_EQ(prototype->getClient(), nullptr);
            EXPECT_EQ(prototype->getRawName(), "");
            const auto& parameters = prototype->getParameterList();
            ASSERT_GE(parameters.size(), common.size()) << prototype->getTypeKey();
            for (size_t i = 0; i < common.size(); ++i) EXPECT_EQ(parameters[i]->name, common[i]) << prototype->getTypeKey();
            ++row;
        }
        EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
        for (const char* key : {"phy", "virtualPhy", "config"})
            EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
        EXPECT_LT(std::find(keys.begin(), keys.end(), "phy"), std::find(keys.begin(), keys.end(), "virtualPhy"));
    }
}

struct mdnsStandIn : networkElement {
    mdnsStandIn() : networkElement("mdns", nullptr, false) {}
    std::string getDisplayName() override { return "mDNS"; }
};

TEST(elementCatalogue, aClassFillsOnlyARowOfTheTable) {
    auto make = [] { return std::static_pointer_cast<networkElement>(std::make_shared<mdnsStandIn>()); };
    EXPECT_FALSE(registerCatalogueElement("nosuchkey", make));
    EXPECT_FALSE(registerCatalogueElement("mdns", nullptr));
    ASSERT_TRUE(registerCatalogueElement("mdns", make));
    std::vector<std::shared_ptr<networkElement>> list;
    buildElementCatalogue(list);
    std::vector<std::string> keys;
    for (const auto& prototype : list) keys.push_back(prototype->getTypeKey());
    const auto mdns = std::find(keys.begin(), keys.end(), "mdns");
    ASSERT_NE(mdns, keys.end());
    // At its row: after the udp row, before the impairment row.
    EXPECT_GT(mdns, std::find(keys.begin(), keys.end(), "udp"));
    EXPECT_LT(mdns, std::find(keys.begin(), keys.end(), "impair"));
}

// An element that runs the forms on one flag.
struct formElement : networkElement {
    explicit formElement(clientIf* link) : networkElement("x", link, false) { setName("fx"); }
    bool flag = false;
};

TEST(actionForms, startStopPlainAndFixedFormsFollowTheReply) {
    fakeLink link;
    formElement e(&link);
    struct row {
        actionForm form;
        bool flagBefore;
        bool replied;       // the agent answers with a text
        bool result;
        bool flagAfter;
    };
    const row rows[] = {
        {actionForm::start, false, true, true, true},   {actionForm::start, true, false, false, false},
        {actionForm::stop, true, true, true, false},    {actionForm::stop, false, false, false, true},
        {actionForm::plain, true, false, false, true},  {actionForm::plain, false, true, true, false},
        {actionForm::fixed, false, false, false, false}, {actionForm::fixed, true, true, true, true},
    };
    for (const row& r : rows) {
        link.replies.clear();
        if (r.replied) link.replies["query fx Go a b"] = "done";
        e.flag = r.flagBefore;
        EXPECT_EQ(runActionForm(e, r.form, {"Go", "a", "b"}, &e.flag, nullptr), r.result) << int(r.form);
        EXPECT_EQ(e.flag, r.flagAfter) << int(r.form);
    }
    // A positive reply without text counts as a failure.
    link.replies["query fx Go"] = "";
    e.flag = true;
    EXPECT_FALSE(startForm(e, {"Go"}, e.flag, nullptr));
    EXPECT_FALSE(e.flag);
    // The audio element's form sets its flag whatever the set answered.
    EXPECT_TRUE(parameterForm(e, "Play", "1", e.flag, true));
    EXPECT_TRUE(e.flag);
    EXPECT_EQ(link.calls.back(), (fakeLink::call{"set", "fx", {"Play", "1"}}));
}

TEST(actionForms, aStartedCaptureOffersItsStopAndAStopThatTimesOutKeepsIt) {
    fakeLink link;
    auto* eth = new ethernetElement(&link, "eth1");
    std::unique_ptr<networkElement> owner(eth);
    eth->setParameter("PCAP_Filename", "/tmp/c.pcap");
    auto offered = [&](const char* word) {
        for (const auto& action : eth->getActions())
            if (action->name == word) return eth->isActionAvailable(*action);
        return false;
    };
    EXPECT_TRUE(offered("Start_PCAP"));
    EXPECT_FALSE(offered("Stop_PCAP"));
    link.replies["query eth1 Start_PCAP"] = "started";
    EXPECT_TRUE(eth->runAction("Start_PCAP"));
    EXPECT_FALSE(offered("Start_PCAP"));
    EXPECT_TRUE(offered("Stop_PCAP"));
    // No reply: the stop failed, so the stop word stays offered.
    EXPECT_FALSE(eth->runAction("Stop_PCAP"));
    EXPECT_TRUE(offered("Stop_PCAP"));
    link.replies["query eth1 Stop_PCAP"] = "stopped";
    EXPECT_TRUE(eth->runAction("Stop_PCAP"));
    EXPECT_TRUE(offered("Start_PCAP"));
}

TEST(actionForms, theFixedWordsOfTheBleElementReportWhatTheAgentAnswered) {
    fakeLink link;
    bleElement ble(&link, "b1");
    std::vector<std::string> names;
    for (const auto& action : ble.getActions()) names.push_back(action->name);
    std::vector<std::string> expected{"Set_Event_Filter", "Inject_Raw_Data", "reset"};
    for (const std::string& word : actionWordsOf("bleElement")) expected.push_back(word);
    EXPECT_EQ(names, expected);
    EXPECT_FALSE(ble.runAction("Disable_Loopback"));   // no answer: the editor warns
    link.replies["query b1 Disable_Loopback"] = "ok";
    EXPECT_TRUE(ble.runAction("Disable_Loopback"));
    EXPECT_EQ(link.calls.back(), (fakeLink::call{"query", "b1", {"Disable_Loopback"}}));
}

TEST(actionWords, classesReadTheirWordsInMenuOrder) {
    EXPECT_EQ(actionWordsOf("bleElement"),
              (std::vector<std::string>{"Enable_Loopback", "Disable_Loopback", "Connect", "Disconnect", "Scan",
                                        "Start_PCAP", "Stop_PCAP"}));
    EXPECT_EQ(actionWordsOf("tcpElement", actionMoment::menuRefresh),
              (std::vector<std::string>{"Disconnect_All", "Connect", "Listen"}));
    EXPECT_TRUE(actionWordsOf("tcpElement").empty());
    EXPECT_TRUE(actionWordsOf("nosuchElement").empty());

    // Words registered from the table follow the common actions; a word without a handler is left out.
    fakeLink link;
    formElement e(&link);
    const size_t added = appendActionWords(e, "ftElement", actionMoment::construction, [](const std::string& word) {
        return word == "Stop_TX" ? actionHandler() : actionHandler([](networkElement*) { return true; });
    });
    EXPECT_EQ(added, 3u);
    std::vector<std::string> names;
    for (const auto& action : e.getActions()) names.push_back(action->name);
    EXPECT_EQ(names, (std::vector<std::string>{"Set_Event_Filter", "Inject_Raw_Data", "reset", "Start_TX", "Start_RX",
                                               "Stop_RX"}));

    // "Say" goes out as one word with its placeholder; an operation of no row is refused.
    link.replies["query fx Say *none*"] = "saying";
    bool speaking = false;
    EXPECT_TRUE(runActionOperation(e, "ttsElement", "Say", &speaking, nullptr));
    EXPECT_TRUE(speaking);
    EXPECT_FALSE(runActionOperation(e, "ttsElement", "Shout", &speaking, nullptr));
    // "Stop_RX" answers for its own query, whatever the sending direction does.
    bool receiving = true, sending = true;
    link.replies["query fx Stop_RX"] = "ok";
    EXPECT_TRUE(runActionOperation(e, "ftElement", "Stop_RX", &receiving, nullptr));
    EXPECT_FALSE(receiving);
    EXPECT_TRUE(sending);
}

TEST(codecNames, listsByMediaTypeAndPresenceComparedExactly) {
    const auto audio = audioCodecNames();
    ASSERT_EQ(audio.size(), 26u);
    EXPECT_EQ(audio.front(), "telephone-event");
    EXPECT_EQ(audio[17], "iLBC");
    EXPECT_EQ(audio.back(), "silk");
    EXPECT_EQ(videoCodecNames(),
              (std::vector<std::string>{"h261", "h263", "h264", "h265", "mpv", "mp4v-es", "theora", "vp8"}));

    EXPECT_EQ(codecChoices(1, {"h264"}, true), (std::vector<std::string>{"h264"}));
    const auto addable = codecChoices(1, {"h264"}, false);
    EXPECT_EQ(addable.size(), 7u);
    EXPECT_EQ(std::find(addable.begin(), addable.end(), "h264"), addable.end());
    // "ilbc" is not "iLBC": it is not taken as assigned.
    const auto audioAddable = codecChoices(0, {"ilbc", "pcmu"}, false);
    EXPECT_NE(std::find(audioAddable.begin(), audioAddable.end(), "iLBC"), audioAddable.end());
    EXPECT_EQ(codecChoices(0, {"ilbc", "pcmu"}, true), (std::vector<std::string>{"pcmu"}));
    EXPECT_TRUE(codecChoices(2, {}, false).empty());
}

} // namespace
} // namespace vq::test
