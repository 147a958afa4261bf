// The sip element: its parameters and their cross-filling, the rows it enables, the rtp list it
// tidies and offers, the checks before an apply, the settings it pushes, the exact words of its
// queries, the offers of its actions, and how the layer's events move its entries, its session
// list, the blinking of its box and the dialpad's hooks. Against a recording link; the rtp
// elements are stand-ins that answer the generic parameter interface.
#include "fakeLink.h"

#include "core/util/secretMask.h"
#include "core/util/textTokens.h"
#include "elements/elementCatalogue.h"
#include "elements/network/sipElement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vq::test {
namespace {

using words = std::vector<std::string>;

std::string valueOf(networkElement& e, const std::string& name) {
    std::string value = "<none>";
    e.getParameter(name, value);
    return value;
}

bool enabled(networkElement& e, const std::string& name) {
    return e.isParameterEnabled(networkElement::initParam(name, 0, nullptr, nullptr, false, false, false));
}

// A codec entry as the validator reads it: two payload types.
struct codecEntryStandIn : networkElement {
    codecEntryStandIn(const std::string& name, int rx, int tx) : networkElement(name, nullptr, false), rx(rx), tx(tx) {}
    bool getParameter(const std::string& name, std::string& value) override {
        if (name == "Payload_Type_RX") value = std::to_string(rx);
        else if (name == "Payload_Type_TX") value = std::to_string(tx);
        else return false;
        return true;
    }
    int rx, tx;
};

// An rtp element as far as the sip element reads it: the Codecs list, codec entries with the
// default payload types of a few codecs, and the media type.
struct rtpStandIn : networkElement {
    rtpStandIn(clientIf* link, const std::string& name, std::vector<std::string> list, bool video = false)
        : networkElement("rtp", link, false), codecs(std::move(list)), video(video) {
        setName(name);
        for (auto [codec, type] : std::vector<std::pair<std::string, int>>{{"pcmu", 0}, {"pcma", 8}, {"g7221", 110},
                                                                          {"g726", 110}, {"h264", 96}})
            entries.emplace(codec, std::make_unique<codecEntryStandIn>(codec, type, type));
    }
    networkElement* getCodecObject(const std::string& name) override {
        auto found = entries.find(name);
        return found == entries.end() ? nullptr : found->second.get();
    }
    bool getParameter(const std::string& name, std::string& value) override {
        if (name == "Codecs") return joinList(codecs, value);
        if (name != "Media_Type") return networkElement::getParameter(name, value);
        value = video ? "1" : "0";
        return true;
    }
    std::vector<std::string> codecs;
    bool video;
    std::map<std::string, std::unique_ptr<codecEntryStandIn>> entries;
};

// The factory's class, with the blinking state of its box in view.
struct sipProbe : vyxSipElement {
    using vyxSipElement::vyxSipElement;
    bool isBlinking() const { return blinking; }
    uint32_t period() const { return blinkPeriod; }
};

// phy -> ip -> udp -> sip s1, with rtp elements on their own udp elements beside it.
struct sipStack {
    sipStack() {
        ip = new testElement(&link, "ip1", "ip");
        link.root.addChildAndRegister(ip);
        udp = new testElement(&link, "u1", "udp");
        ip->addChildAndRegister(udp);
        sip = new sipProbe(&link, "s1");
        udp->addChildAndRegister(sip);
    }
    rtpStandIn* addRtp(const std::string& name, std::vector<std::string> codecs, bool video = false,
                       networkElement* below = nullptr) {
        if (!below) {
            below = new testElement(&link, "udp-" + name, "udp");
            ip->addChildAndRegister(below);
        }
        auto* rtp = new rtpStandIn(&link, name, std::move(codecs), video);
        below->addChildAndRegister(rtp);
        return rtp;
    }
    // The queries the link saw, as word lists.
    std::vector<words> queries() const {
        std::vector<words> out;
        for (const auto& c : link.calls)
            if (c.kind == "query") {
                words w = c.words;
                if (c.target != "s1") w.insert(w.begin(), "@" + c.target);
                out.push_back(w);
            }
        return out;
    }
    std::vector<std::string> actionNames() {
        std::vector<std::string> names;
        for (const auto& a : sip->getActions()) names.push_back(a->name);
        return names;
    }
    bool offered(const std::string& name) {
        return sip->isActionAvailable(networkElement::queryParam{name, nullptr});
    }
    fakeLink link;
    testElement *ip = nullptr, *udp = nullptr;
    sipProbe* sip = nullptr;
};

TEST(sipElement, theFactoryAndTheCatalogueMakeTheSipElement) {
    fakeLink link;
    std::unique_ptr<networkElement> made(link.createElement("sip", "s1"));
    ASSERT_NE(dynamic_cast<vyxSipElement*>(made.get()), nullptr);
    EXPECT_NE(dynamic_cast<sipRequestIf*>(made.get()), nullptr);   // what the script functions reach
    EXPECT_EQ(made->getDisplayName(), "SIP");
    std::vector<std::shared_ptr<networkElement>> catalogue;
    buildElementCatalogue(catalogue);
    bool listed = false;
    for (const auto& e : catalogue) listed = listed || e->getTypeKey() == "sip";
    EXPECT_TRUE(listed);
}

TEST(sipElement, aNewElementAnswersItsDefaults) {
    sipStack s;
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {"Auto_Answer", "1"},       {"Answer_With_Ringing", "1"}, {"Register_Automatically", "1"},
        {"Direct_IP_To_IP", "1"},   {"Register", "0"},            {"Allow_Registrations", "0"},
        {"Allow_No_Media", "0"},    {"100_Reliability", "0"},     {"URL", ""},
        {"Rtp_Interfaces", ""},     {"Refer_URL", ""},            {"Authorization_Password", ""},
    };
    for (const auto& [name, value] : defaults) EXPECT_EQ(valueOf(*s.sip, name), value) << name;
    // The parameters follow the common ones in their display order; the two secrets are masked.
    std::vector<std::string> order;
    for (const auto& p : s.sip->getParameterList()) order.push_back(p->name);
    auto first = std::find(order.begin(), order.end(), "Rtp_Interfaces");
    ASSERT_NE(first, order.end());
    EXPECT_EQ(std::vector<std::string>(first, order.end()),
              (std::vector<std::string>{"Rtp_Interfaces", "Allow_No_Media", "Auto_Answer", "URL", "Refer_URL", "Realm",
                                        "Proxy", "Content", "Content_Type", "100_Reliability", "Answer_With_Ringing",
                                        "Register", "Outbound_Proxy", "Username", "Display_Name",
                                        "Authorization_Username", "Authorization_Password", "Register_Automatically",
                                        "Direct_IP_To_IP", "Allow_Registrations", "Registration_Db"}));
    EXPECT_TRUE(s.sip->isMaskedParameter("Authorization_Password"));
    EXPECT_TRUE(s.sip->isMaskedParameter("Registration_Db"));
    EXPECT_FALSE(s.sip->isMaskedParameter("Username"));
    // The link also knows both by name, so a reply or listing that carries them is masked too.
    EXPECT_TRUE(isSecretParameterName("Authorization_Password"));
    EXPECT_TRUE(isSecretParameterName("Registration_Db"));
    // The SIP ports went to the udp element below; a value that is no number reads as off.
    EXPECT_TRUE(s.sip->setParameter("Auto_Answer", "yes"));
    EXPECT_EQ(valueOf(*s.sip, "Auto_Answer"), "0");
    EXPECT_TRUE(s.sip->setParameter("Auto_Answer", "7"));
    EXPECT_EQ(valueOf(*s.sip, "Auto_Answer"), "1");
}

TEST(sipElement, namesAndProxiesFillTheirEmptyPartners) {
    struct step {
        std::string name, value;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const std::vector<std::vector<step>> cases = {
        {{"Username", "alice", {{"Authorization_Username", "alice"}, {"Display_Name", "alice"}}},
         {"Authorization_Username", "auth", {{"Username", "alice"}, {"Display_Name", "alice"}}}},
        {{"Authorization_Username", "auth", {{"Username", "auth"}, {"Display_Name", "auth"}}}},
        {{"Display_Name", "Bob", {}}, {"Username", "bob", {{"Display_Name", "Bob"}, {"Authorization_Username", "bob"}}}},
        {{"Proxy", "p.example", {{"Outbound_Proxy", "p.example"}}},
         {"Outbound_Proxy", "o.example", {{"Proxy", "p.example"}, {"Outbound_Proxy", "o.example"}}}},
        {{"Outbound_Proxy", "o.example", {{"Proxy", "o.example"}}},
         {"Proxy", "p.example", {{"Outbound_Proxy", "o.example"}}}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        sipStack s;
        for (const step& st : cases[i]) {
            EXPECT_TRUE(s.sip->setParameter(st.name, st.value));
            EXPECT_EQ(valueOf(*s.sip, st.name), st.value);
            for (const auto& [name, value] : st.expected) EXPECT_EQ(valueOf(*s.sip, name), value) << i << " " << name;
        }
    }
}

TEST(sipElement, rowsFollowDirectIpToIpRegisterAndAllowRegistrations) {
    sipStack s;
    const std::vector<std::string> proxyRows = {"Realm", "Proxy", "Outbound_Proxy", "Username", "Display_Name",
                                                "Register"};
    const std::vector<std::string> registerRows = {"Authorization_Username", "Authorization_Password",
                                                   "Register_Automatically"};
    for (const auto& r : proxyRows) EXPECT_FALSE(enabled(*s.sip, r)) << r;
    for (const auto& r : registerRows) EXPECT_FALSE(enabled(*s.sip, r)) << r;
    EXPECT_FALSE(enabled(*s.sip, "Registration_Db"));
    EXPECT_TRUE(enabled(*s.sip, "URL"));
    s.sip->setParameter("Direct_IP_To_IP", "0");
    for (const auto& r : proxyRows) EXPECT_TRUE(enabled(*s.sip, r)) << r;
    for (const auto& r : registerRows) EXPECT_FALSE(enabled(*s.sip, r)) << r;
    s.sip->setParameter("Register", "1");
    for (const auto& r : registerRows) EXPECT_TRUE(enabled(*s.sip, r)) << r;
    s.sip->setParameter("Allow_Registrations", "1");
    EXPECT_TRUE(enabled(*s.sip, "Registration_Db"));
    // A SIP element always receives its events: the row is off and the flag stays clear.
    EXPECT_TRUE(s.sip->setParameter("No_Events", "1"));
    EXPECT_EQ(valueOf(*s.sip, "No_Events"), "0");
    EXPECT_FALSE(enabled(*s.sip, "No_Events"));
}

TEST(sipElement, rtpInterfacesAreSplitTidiedAndOffered) {
    sipStack s;
    s.addRtp("r1", {"pcmu"});
    s.addRtp("r2", {"pcma"});
    s.addRtp("v1", {"h264"}, true);
    // Two commas count as one; a ", " list is answered as given.
    EXPECT_TRUE(s.sip->setParameter("Rtp_Interfaces", "r1,,r2"));
    EXPECT_EQ(valueOf(*s.sip, "Rtp_Interfaces"), "r1, r2");
    EXPECT_TRUE(s.sip->setParameter("Rtp_Interfaces", "r1, gone, v1"));
    EXPECT_EQ(valueOf(*s.sip, "Rtp_Interfaces"), "r1, gone, v1");
    std::vector<std::string> linked;
    EXPECT_TRUE(s.sip->getLinkedElements(linked));
    EXPECT_EQ(linked, (std::vector<std::string>{"r1", "gone", "v1"}));
    // Asking for the row drops the name that names no rtp element.
    EXPECT_TRUE(enabled(*s.sip, "Add Rtp_Interfaces"));   // r2 is free
    EXPECT_EQ(valueOf(*s.sip, "Rtp_Interfaces"), "r1, v1");
    EXPECT_TRUE(enabled(*s.sip, "Remove Rtp_Interfaces"));

    // A second SIP element takes r2: nothing is left free for the first.
    auto* s2 = dynamic_cast<sipElement*>(s.link.createElement("sip", "s2"));
    s.udp->addChildAndRegister(s2);
    std::vector<std::string> offered;
    s2->getChoices("Rtp_Interfaces", offered);
    EXPECT_EQ(offered, std::vector<std::string>{"r2"});
    s2->setParameter("Rtp_Interfaces", "r2");
    EXPECT_FALSE(enabled(*s.sip, "Add Rtp_Interfaces"));
    s.sip->getChoices("Rtp_Interfaces", offered);
    EXPECT_TRUE(offered.empty());
    s.sip->getChoices("Remove Rtp_Interfaces", offered);
    EXPECT_EQ(offered, (std::vector<std::string>{"r1", "v1"}));

    // An element with the audio and video it can have is offered nothing more of either.
    s.addRtp("r3", {"pcmu"});
    s.addRtp("v2", {"h264"}, true);
    s.sip->getChoices("Rtp_Interfaces", offered);
    EXPECT_EQ(offered, (std::vector<std::string>{"r3", "v2"}));
    s.sip->setParameter("Rtp_Interfaces", "r1, r3, v1, v2");
    s.sip->getChoices("Rtp_Interfaces", offered);
    EXPECT_TRUE(offered.empty());
    s.sip->setParameter("Rtp_Interfaces", "");
    EXPECT_FALSE(enabled(*s.sip, "Remove Rtp_Interfaces"));

    // Without any rtp element nothing can be added.
    sipStack bare;
    EXPECT_FALSE(enabled(*bare.sip, "Add Rtp_Interfaces"));
}

TEST(sipElement, validationNamesTheFirstFault) {
    struct row {
        const char* what;
        std::function<void(sipStack&)> build;
        std::string message;   // empty: passes
    };
    const std::vector<row> rows = {
        {"no rtp", [](sipStack&) {}, "at least one rtp layer is needed"},
        {"no media allowed", [](sipStack& s) { s.sip->setParameter("Allow_No_Media", "1"); }, ""},
        {"unknown name",
         [](sipStack& s) {
             s.addRtp("r1", {"pcmu"});
             s.sip->setParameter("Rtp_Interfaces", "r1, rx");
         },
         "failed to find rtp stack \"rx\""},
        {"sibling",
         [](sipStack& s) {
             s.addRtp("r1", {"pcmu"}, false, s.udp);
             s.sip->setParameter("Rtp_Interfaces", "r1");
         },
         "rtp stack \"r1\" cannot have the same parent as sip stack"},
        {"pcmu twice",
         [](sipStack& s) {
             s.addRtp("r1", {"telephone-event", "pcmu"});
             s.addRtp("r2", {"pcmu"});
             s.sip->setParameter("Rtp_Interfaces", "r1, r2");
         },
         "payload type \"0\" in rtp stack \"r2\" is not unique"},
        {"g7221 with g726",
         [](sipStack& s) {
             s.addRtp("r1", {"g7221", "pcma", "g726"});
             s.sip->setParameter("Rtp_Interfaces", "r1");
         },
         "payload type \"110\" in rtp stack \"r1\" is not unique"},
        {"distinct types",
         [](sipStack& s) {
             s.addRtp("r1", {"pcmu", "telephone-event"});
             s.addRtp("r2", {"pcma", "g726"});
             s.sip->setParameter("Rtp_Interfaces", "r1, r2");
         },
         ""},
    };
    for (const row& r : rows) {
        sipStack s;
        r.build(s);
        std::string error;
        EXPECT_EQ(s.sip->validate(error), r.message.empty()) << r.what;
        EXPECT_EQ(error, r.message) << r.what;
    }
}

TEST(sipElement, theNewLineNamesItsRtpElementsAndItStandsOnTransportsOnly) {
    sipStack s;
    s.sip->setParameter("Rtp_Interfaces", "r1, My \"rtp\"");
    EXPECT_EQ(s.sip->buildNewCommand(), "new/\"s1\" \"u1\" sip \"r1\" \"My \\\"rtp\\\"\"");
    fakeLink link;
    sipElement top(&link, "t");
    EXPECT_EQ(top.buildNewCommand(), "new/\"t\" none sip");
    for (const char* type : {"udp", "tcp", "tls"}) {
        testElement below(&link, "b", type);
        EXPECT_TRUE(top.canAttach(&below, true)) << type;
        testElement* child = new testElement(&link, "c");
        below.addChild(child, true);
        EXPECT_FALSE(top.canAttach(&below, true)) << type;
        EXPECT_TRUE(top.canAttach(&below, false)) << type;
    }
    testElement ip(&link, "i", "ip");
    EXPECT_FALSE(top.canAttach(&ip, false));
    EXPECT_FALSE(top.canAttach(nullptr, false));
}

std::vector<std::pair<std::string, std::string>> ownSets(const fakeLink& link) {
    std::vector<std::pair<std::string, std::string>> sets;
    for (const auto& c : link.calls)
        if (c.kind == "set" && c.target == "s1") sets.push_back({c.words[0], c.words[1]});
    return sets;
}

TEST(sipElement, applyPushesTheUserAgentSettingsAndRegistersWhenAsked) {
    {
        sipStack s;
        s.sip->setParameter("URL", "sip:a@192.0.2.1");
        s.link.calls.clear();
        s.sip->pushSettings(4, nullptr);
        EXPECT_TRUE(ownSets(s.link).empty());
        s.sip->pushSettings(5, nullptr);
        EXPECT_EQ(ownSets(s.link), (std::vector<std::pair<std::string, std::string>>{
                                       {"URL", "sip:a@192.0.2.1"},
                                       {"Auto_Answer", "1"},
                                       {"Answer_With_Ringing", "1"},
                                       {"100_Reliability", "0"},
                                       {"Refer_URL", ""}}));
        EXPECT_TRUE(s.queries().empty());   // no registration
    }
    {
        sipStack s;
        for (auto [n, v] : std::vector<std::pair<const char*, const char*>>{
                 {"Direct_IP_To_IP", "0"}, {"Register", "1"}, {"Proxy", "192.0.2.1"}, {"Outbound_Proxy", "192.0.2.2"},
                 {"Realm", "example.org"}, {"Username", "alice"}, {"Authorization_Password", "secret"},
                 {"Allow_Registrations", "1"}, {"Registration_Db", "db.txt"}, {"Refer_URL", "sip:c@x"}})
            s.sip->setParameter(n, v);
        s.link.calls.clear();
        s.sip->pushSettings(4, nullptr);
        EXPECT_EQ(ownSets(s.link), (std::vector<std::pair<std::string, std::string>>{{"Allow_Registrations", "1"},
                                                                                    {"Registration_Db", "db.txt"}}));
        s.link.calls.clear();
        s.sip->pushSettings(5, nullptr);
        EXPECT_EQ(ownSets(s.link), (std::vector<std::pair<std::string, std::string>>{
                                       {"Proxy", "192.0.2.1"},
                                       {"Realm", "example.org"},
                                       {"Auto_Answer", "1"},
                                       {"Answer_With_Ringing", "1"},
                                       {"100_Reliability", "0"},
                                       {"Username", "alice"},
                                       {"Display_Name", "alice"},
                                       {"Authorization_Username", "alice"},
                                       {"Authorization_Password", "secret"},
                                       {"Refer_URL", "sip:c@x"}}));
        // The registration goes to the outbound proxy, with proxy and realm.
        EXPECT_EQ(s.queries(), (std::vector<words>{{"Register", "192.0.2.2", "192.0.2.1", "example.org"}}));
    }
}

TEST(sipElement, requestsAndSessionQueriesSendTheirExactWords) {
    sipStack s;
    s.link.replies["query s1 Invite sip:b@192.0.2.1"] = "called 0A1B2C3D (sip:b@192.0.2.1) () () ()";
    std::string session;
    std::vector<std::tuple<std::string, int, std::string>> hooked;
    s.sip->setSessionHook([&](const std::string& id, int32_t code, const std::string& detail) {
        hooked.emplace_back(id, code, detail);
    });
    s.sip->setParameter("Proxy", "p");
    s.sip->setParameter("Realm", "r");
    // Direct IP to IP: the invite carries neither proxy nor realm; the reply's session comes in
    // lower case, the Cancel entry names it in upper case.
    EXPECT_TRUE(s.sip->invite("sip:b@192.0.2.1", session, nullptr));
    EXPECT_EQ(session, "0a1b2c3d");
    EXPECT_EQ(s.actionNames().back(), "Cancel [0A1B2C3D]");
    EXPECT_EQ(hooked, (std::vector<std::tuple<std::string, int, std::string>>{{"0a1b2c3d", -1, ""}}));
    EXPECT_EQ(valueOf(*s.sip, "URL"), "sip:b@192.0.2.1");

    s.link.replies["query s1 Publish sip:p@x text/plain hello"] = "published 5 () ()";
    s.link.replies["query s1 Invite sip:m@x"] = "msg-mode 7f (sip:m@x) 9a";
    s.link.replies["query s1 Invite sip:bad@x"] = "called 0x12;rm () () ()";
    s.link.replies["query s1 Answer_Call 0x0A1B2C3D"] = "answering 0A1B2C3D";
    s.link.replies["query s1/0x0a1b2c3d dtmf 123 100"] = "ok";
    s.sip->setParameter("Content", "hello");
    s.sip->setParameter("Content_Type", "text/plain");
    s.link.calls.clear();

    struct row {
        std::function<bool()> run;
        words expected;
        bool result;
    };
    const std::vector<row> rows = {
        {[&] { return s.sip->sendSipRequest(session, "Refer", "sip:c@x", "p", "r", "", "", 0); },
         {"Refer", "sip:c@x", "p", "r"}, false},
        {[&] { return s.sip->doPublish(nullptr); }, {"Publish", "sip:b@192.0.2.1", "text/plain", "hello"}, false},
        {[&] { return s.sip->sendPublish(session, "sip:p@x", "p", "r", "text/plain", "hello", nullptr); },
         {"Publish", "sip:p@x", "text/plain", "hello"}, true},
        {[&] {
             s.sip->setParameter("Direct_IP_To_IP", "0");
             return s.sip->sendSipRequest(session, "Invite", "sip:d@x", "p", "r", "", "", 0);
         },
         {"Invite", "sip:d@x", "p", "r"}, false},
        {[&] { return s.sip->sendPublish(session, "sip:e@x", "p", "r", "t", "c\" \"x", nullptr); },
         {"Publish", "sip:e@x", "t", "c\" \"x", "p", "r"}, false},
        {[&] { return s.sip->sendSubscribe(session, "sip:e@x", "", "", "t", "c", nullptr); },
         {"Subscribe", "sip:e@x", "t", "c"}, false},
        {[&] {
             s.sip->setRunningAction("Answer_Call [0A1B2C3D]");
             return s.sip->answerSelected(false);
         },
         {"Answer_Call", "0x0A1B2C3D"}, true},
        {[&] { return s.sip->sendDtmf("123", 100, "0x0a1b2c3d", false); }, {"@s1/0x0a1b2c3d", "dtmf 123 100"}, true},
        {[&] { return s.sip->rejectCall("0x1", false); }, {"Reject_Call", "0x1"}, false},
        {[&] { return s.sip->bye("0x1", false); }, {"Bye", "0x1"}, false},
        {[&] { return s.sip->cancel("0x1", false); }, {"Cancel", "0x1"}, false},
        {[&] { return s.sip->onHold("0x1", false); }, {"OnHold", "0x1"}, false},
        {[&] { return s.sip->restoreMedia("0x1", false); }, {"Restore_Media", "0x1"}, false},
        {[&] { return s.sip->reconfig("0x1", false); }, {"Reconfig", "0x1"}, false},
        {[&] { return s.sip->options("0x1", false); }, {"Options", "0x1"}, false},
        {[&] { return s.sip->cancelRegistration("0x1", false); }, {"Cancel_Registration", "0x1"}, false},
        {[&] { return s.sip->info("0x1", "c", "t", false); }, {"Info", "0x1", "c", "t"}, false},
        {[&] { return s.sip->message("0x1", "c", "t", false); }, {"Message", "0x1", "c", "t"}, false},
        {[&] {
             s.sip->setParameter("Refer_URL", "sip:t@x");
             s.sip->setParameter("Username", "alice");
             return s.sip->refer("0x1", false);
         },
         {"Refer", "0x1", "sip:t@x", "alice@r"}, false},
        {[&] {
             s.sip->setRunningAction("Remove_Subscription [77]");
             return s.sip->terminateSelected(false);
         },
         {"Terminate", "0x77"}, false},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        s.link.calls.clear();
        EXPECT_EQ(rows[i].run(), rows[i].result) << i;
        EXPECT_EQ(s.queries(), std::vector<words>{rows[i].expected}) << i;
    }

    // Message mode: the session, "/" and the held message's id; a reply whose session is no
    // hexadecimal identifier is refused and leaves the session text alone.
    s.sip->setParameter("Direct_IP_To_IP", "1");
    session = "kept";
    EXPECT_TRUE(s.sip->sendSipRequest(session, "Invite", "sip:m@x", "", "", "", "", 0));
    EXPECT_EQ(session, "7f/9a");
    session = "kept";
    EXPECT_FALSE(s.sip->sendSipRequest(session, "Invite", "sip:bad@x", "", "", "", "", 0));
    EXPECT_EQ(session, "kept");

    // A picked entry without a bracketed hexadecimal identifier sends nothing.
    for (const char* text : {"Answer_Call", "Answer_Call [0A1B\" x]", "Answer_Call []", "Answer_Call [12345678901234567]"}) {
        s.link.calls.clear();
        s.sip->setRunningAction(text);
        EXPECT_FALSE(s.sip->answerSelected(false)) << text;
        EXPECT_TRUE(s.queries().empty()) << text;
    }
}

TEST(sipElement, referredByFallsBackToTheAddressOfTheIpLayer) {
    sipStack s;
    s.link.replies["get ip1 Address"] = "192.0.2.10";
    EXPECT_EQ(s.sip->referredBy(), "192.0.2.10");
    s.sip->setParameter("Realm", "example.org");
    EXPECT_EQ(s.sip->referredBy(), "@example.org");
    s.sip->setParameter("Username", "bob");
    EXPECT_EQ(s.sip->referredBy(), "bob@example.org");
}

TEST(sipElement, actionsAreOfferedByTheirSettings) {
    sipStack s;
    EXPECT_EQ(s.actionNames(), (std::vector<std::string>{"Set_Event_Filter", "Inject_Raw_Data", "reset", "Invite",
                                                          "Register", "Subscribe", "Publish"}));
    EXPECT_FALSE(s.offered("Invite"));
    s.sip->setParameter("URL", "sip:a@x");
    EXPECT_TRUE(s.offered("Invite"));
    EXPECT_FALSE(s.offered("Send_Options [1A]"));
    EXPECT_FALSE(s.offered("Publish"));
    s.sip->setParameter("Content", "c");
    EXPECT_FALSE(s.offered("Send_Options [1A]"));
    s.sip->setParameter("Content_Type", "t");
    for (const char* name : {"Send_Options [1A]", "Send_Info [1A]", "Send_Message [1A]", "Publish", "Subscribe"})
        EXPECT_TRUE(s.offered(name)) << name;
    for (const char* name : {"Answer_Call [1A]", "Cancel [1A]", "Refer [1A]", "Remove_Subscription [1A]", "reset"})
        EXPECT_TRUE(s.offered(name)) << name;

    for (auto [n, v] : std::vector<std::pair<const char*, const char*>>{
             {"Direct_IP_To_IP", "0"}, {"Register", "1"}, {"Proxy", "p"}})
        s.sip->setParameter(n, v);
    EXPECT_FALSE(s.offered("Register"));   // registers automatically
    s.sip->setParameter("Register_Automatically", "0");
    EXPECT_TRUE(s.offered("Register"));
    EXPECT_FALSE(s.offered("Remove_Registration [1A]"));
    // Registered: the Register entry goes and the Remove_Registration entry is offered.
    EXPECT_TRUE(s.sip->onEvent("none/registered 1A (0)"));
    EXPECT_TRUE(s.sip->isRegistered());
    EXPECT_FALSE(s.offered("Register"));
    EXPECT_TRUE(s.offered("Remove_Registration [1A]"));
    auto names = s.actionNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Register"), 0);
    EXPECT_EQ(names.back(), "Remove_Registration [1A]");
    EXPECT_TRUE(s.sip->onEvent("none/unregistered 1A (0)"));
    EXPECT_FALSE(s.offered("Remove_Registration [1A]"));
    // Only a stop brings the Register entry back, with the registered flag cleared.
    s.sip->onEvent("none/registered 1A (0)");
    s.sip->stop(nullptr);
    names = s.actionNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Register"), 1);
    EXPECT_FALSE(s.sip->isRegistered());
}

TEST(sipElement, callEventsMoveEntriesSessionsBlinkingAndHooks) {
    sipStack s;
    std::vector<std::tuple<std::string, int, std::string>> hooked;
    std::vector<std::string> incoming;
    s.sip->setSessionHook([&](const std::string& id, int32_t code, const std::string& detail) {
        hooked.emplace_back(id, code, detail);
    });
    s.sip->setIncomingCallHook([&](const std::string& id) { incoming.push_back(id); });
    s.sip->setParameter("Refer_URL", "sip:t@x");
    s.sip->setParameter("Content", "c");
    s.sip->setParameter("Content_Type", "t");
    const size_t common = s.actionNames().size();
    auto tail = [&] {
        auto names = s.actionNames();
        return std::vector<std::string>(names.begin() + long(common), names.end());
    };

    EXPECT_TRUE(s.sip->onEvent("none/call_ringing 0A1B (x)"));
    EXPECT_EQ(tail(), (std::vector<std::string>{"Answer_Call [0A1B]", "Reject_Call [0A1B]"}));
    EXPECT_TRUE(s.sip->isBlinking());
    EXPECT_EQ(s.sip->period(), 500u);
    EXPECT_EQ(incoming, std::vector<std::string>{"0A1B"});

    EXPECT_TRUE(s.sip->onEvent("none/call_established 0A1B (1)"));
    EXPECT_FALSE(s.sip->isBlinking());
    EXPECT_TRUE(s.sip->hasSession("0a1b"));
    EXPECT_EQ(s.sip->getSessions(), std::vector<std::string>{"0A1B"});
    EXPECT_EQ(tail(), (std::vector<std::string>{"Remove_Session [0A1B]", "Refer [0A1B]", "OnHold [0A1B]",
                                                "Reconfig_Session [0A1B]", "Send_Info [0A1B]", "Send_Options [0A1B]",
                                                "Send_Message [0A1B]"}));

    EXPECT_TRUE(s.sip->onEvent("none/onhold 0A1B (0)"));
    auto now = tail();
    EXPECT_EQ(now.back(), "Restore_Media [0A1B]");
    EXPECT_EQ(std::count(now.begin(), now.end(), "OnHold [0A1B]"), 0);
    EXPECT_TRUE(s.sip->onEvent("none/restore_media 0A1B (0)"));
    now = tail();
    EXPECT_EQ(now.back(), "OnHold [0A1B]");
    EXPECT_EQ(std::count(now.begin(), now.end(), "Restore_Media [0A1B]"), 0);

    EXPECT_TRUE(s.sip->onEvent("none/sip_reply 0A1B (180,Ringing)"));
    EXPECT_TRUE(s.sip->onEvent("none/sip_reply 0A1B (no comma)"));
    EXPECT_TRUE(s.sip->onEvent("none/sip_request 0A1B (INFO)"));
    EXPECT_TRUE(s.sip->onEvent("none/failed_to_establish 0C (486)"));
    EXPECT_TRUE(s.sip->onEvent("none/subscribed 0D (0)"));
    EXPECT_EQ(tail().back(), "Remove_Subscription [0D]");

    s.link.calls.clear();
    EXPECT_TRUE(s.sip->onEvent("none/call_terminated 0A1B (0)"));
    EXPECT_TRUE(s.queries().empty());
    EXPECT_EQ(tail(), std::vector<std::string>{"Remove_Subscription [0D]"});
    EXPECT_FALSE(s.sip->hasSession("0A1B"));

    EXPECT_EQ(hooked, (std::vector<std::tuple<std::string, int, std::string>>{{"0A1B", 8, ""},
                                                                             {"0A1B", 9, ""},
                                                                             {"0A1B", 10, ""},
                                                                             {"0A1B", 11, "Ringing (180)"},
                                                                             {"0A1B", 12, "INFO"},
                                                                             {"0C", 7, ""},
                                                                             {"0D", 4, ""},
                                                                             {"0A1B", 5, ""}}));
    // Established with detail 0: hook code 0; without content or refer URL the fewer entries.
    s.sip->setParameter("Refer_URL", "");
    s.sip->setParameter("Content", "");
    hooked.clear();
    EXPECT_TRUE(s.sip->onEvent("none/call_established FF (0)"));
    EXPECT_EQ(hooked, (std::vector<std::tuple<std::string, int, std::string>>{{"FF", 0, ""}}));
    EXPECT_EQ(tail(), (std::vector<std::string>{"Remove_Subscription [0D]", "Remove_Session [FF]", "OnHold [FF]",
                                                "Reconfig_Session [FF]"}));
    // A session established twice is listed twice and leaves with one termination.
    s.sip->onEvent("none/call_established FF (0)");
    s.sip->onEvent("none/call_terminated FF (0)");
    EXPECT_TRUE(s.sip->getSessions().empty());
}

// Entries are dropped by their whole identifier: the session "1" is not part of "21".
TEST(sipElement, aSessionInsideAnotherIdentifierLeavesThatCallsEntriesAlone) {
    sipStack s;
    const size_t common = s.actionNames().size();
    s.sip->onEvent("none/call_ringing 21 (x)");
    s.sip->onEvent("none/call_ringing 1 (x)");
    s.sip->onEvent("none/call_established 1 (0)");
    auto names = s.actionNames();
    EXPECT_EQ(std::vector<std::string>(names.begin() + long(common), names.end()),
              (std::vector<std::string>{"Answer_Call [21]", "Reject_Call [21]", "Remove_Session [1]", "OnHold [1]",
                                        "Reconfig_Session [1]"}));
    s.sip->onEvent("none/call_terminated 1 (0)");
    names = s.actionNames();
    EXPECT_EQ(std::vector<std::string>(names.begin() + long(common), names.end()),
              (std::vector<std::string>{"Answer_Call [21]", "Reject_Call [21]"}));
}

TEST(sipElement, eventsOfPeersOrWithoutASessionIdentifierChangeNothing) {
    sipStack s;
    int hookCalls = 0;
    s.sip->setSessionHook([&](const std::string&, int32_t, const std::string&) { ++hookCalls; });
    s.sip->setIncomingCallHook([&](const std::string&) { ++hookCalls; });
    const auto before = s.actionNames();
    for (const char* text : {"peer1/call_ringing 0A (x)", "peer1/call_established 0A (1)", "none/call_ringing",
                             "none/call_ringing 0A\" (x)", "none/call_established x] [ (1)",
                             "none/call_ringing 12345678901234567 (x)", "none/unknown_event 0A (x)", "garbage"}) {
        EXPECT_TRUE(s.sip->onEvent(text)) << text;
        EXPECT_EQ(s.actionNames(), before) << text;
    }
    EXPECT_EQ(hookCalls, 0);
    EXPECT_TRUE(s.sip->getSessions().empty());
    EXPECT_FALSE(s.sip->isBlinking());
}

TEST(sipElement, runningAnEntryFromTheListQueriesItsSession) {
    sipStack s;
    s.sip->onEvent("none/call_ringing 0A1B (x)");
    s.link.replies["query s1 Answer_Call 0x0A1B"] = "answering";
    EXPECT_TRUE(s.sip->runAction("Answer_Call [0A1B]"));
    EXPECT_FALSE(s.sip->runAction("Reject_Call [0A1B]"));   // the agent refused
    EXPECT_EQ(s.queries(), (std::vector<words>{{"Answer_Call", "0x0A1B"}, {"Reject_Call", "0x0A1B"}}));
    // A subscription entry is removed once the agent confirmed its Terminate.
    s.sip->onEvent("none/subscribed 5 (0)");
    s.link.replies["query s1 Terminate 0x5"] = "terminated";
    EXPECT_TRUE(s.sip->runAction("Remove_Subscription [5]"));
    const auto names = s.actionNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Remove_Subscription [5]"), 0);
}

TEST(sipElement, hooksRunOutsideTheElementLock) {
    sipStack s;
    std::atomic<bool> readWhileInHook{false};
    auto probe = [&] {
        // Another thread reads the session list while the hook runs: it gets through only when
        // the element lock is free.
        std::atomic<bool> done{false};
        std::thread reader([&] {
            s.sip->hasSession("0A");
            done = true;
        });
        for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done) readWhileInHook = true;
        reader.join();
    };
    s.sip->setIncomingCallHook([&](const std::string&) { probe(); });
    s.sip->onEvent("none/call_ringing 0A (x)");
    EXPECT_TRUE(readWhileInHook);
    readWhileInHook = false;
    s.sip->setSessionHook([&](const std::string&, int32_t, const std::string&) { probe(); });
    s.sip->onEvent("none/call_established 0A (1)");
    EXPECT_TRUE(readWhileInHook);
}

// The editor's thread reads and edits while the link's event thread plays a call through.
TEST(sipElement, editsReadsAndEventsMayComeFromSeveralThreads) {
    sipStack s;
    s.sip->setSessionHook([&](const std::string& id, int32_t, const std::string&) { (void)s.sip->hasSession(id); });
    std::atomic<bool> stop{false};
    std::thread editor([&] {
        for (int i = 0; !stop; ++i) {
            s.sip->setParameter("Content", i % 2 ? "c" : "");
            s.sip->setParameter("Refer_URL", i % 3 ? "sip:t@x" : "");
            (void)s.sip->hasSession("0a");
            (void)s.sip->getSessions();
            (void)s.offered("Send_Info [0A]");
            (void)valueOf(*s.sip, "Rtp_Interfaces");
        }
    });
    for (int i = 0; i < 300; ++i)
        for (const char* text : {"none/call_ringing 0A (x)", "none/call_established 0A (1)", "none/onhold 0A (0)",
                                 "none/restore_media 0A (0)", "none/call_terminated 0A (0)"})
            s.sip->onEvent(text);
    stop = true;
    editor.join();
    EXPECT_TRUE(s.sip->getSessions().empty());
    for (const auto& name : s.actionNames()) EXPECT_EQ(name.find("[0A]"), std::string::npos) << name;
}

TEST(sipElement, aSavedConfigurationReadsBackWhole) {
    sipStack s;
    const std::vector<std::pair<std::string, std::string>> values = {
        {"Rtp_Interfaces", "r1, r2"},   {"Allow_No_Media", "1"},        {"Auto_Answer", "0"},
        {"URL", "sip:a@192.0.2.1"},     {"Refer_URL", "sip:t@x"},       {"Realm", "example.org"},
        {"Proxy", "192.0.2.1"},         {"Content", "a=b, c"},          {"Content_Type", "text/plain"},
        {"100_Reliability", "1"},       {"Answer_With_Ringing", "0"},   {"Register", "1"},
        {"Outbound_Proxy", "192.0.2.2"}, {"Username", "alice"},         {"Display_Name", "Alice A"},
        {"Authorization_Username", "aa"}, {"Authorization_Password", "s3cr\"t"}, {"Register_Automatically", "0"},
        {"Direct_IP_To_IP", "0"},       {"Allow_Registrations", "1"},  {"Registration_Db", "reg.db"},
    };
    for (const auto& [n, v] : values) ASSERT_TRUE(s.sip->setParameter(n, v)) << n;
    std::string saved;
    ASSERT_TRUE(s.sip->saveParameters(saved));
    fakeLink link;
    std::unique_ptr<networkElement> back(link.createElement("sip", "s9"));
    std::vector<std::string> refused;
    EXPECT_TRUE(back->loadParameters(saved, &refused));
    EXPECT_TRUE(refused.empty());
    for (const auto& p : s.sip->getParameterList()) {
        if (p->name == "Name" || p->name == "DNS_Instance") continue;
        EXPECT_EQ(valueOf(*back, p->name), valueOf(*s.sip, p->name)) << p->name;
    }
    for (const auto& [n, v] : values) EXPECT_EQ(valueOf(*back, n), v) << n;
}

} // namespace
} // namespace vq::test
