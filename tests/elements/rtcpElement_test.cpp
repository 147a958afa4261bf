// The rtcp element: its reference to an rtp element (the candidates, the add and remove rows),
// the "new" line, where it may stand, and the transport checks before an apply.
#include "fakeLink.h"

#include "elements/media/rtcpElement.h"
#include "elements/network/udpElement.h"

#include <gtest/gtest.h>

#include <memory>

namespace vq::test {
namespace {

// The parameter is built on the spot with nothing but its name, so a row such as "Add
// Rtp_Interface" can be asked about by its label without finding it in the element first.
bool enabled(networkElement& e, const std::string& name) {
    return e.isParameterEnabled(networkElement::initParam(name, 0, nullptr, nullptr, false, false, false));
}

// ipA and ipB on one interface; udp elements made by the link's factory on the ip given.
struct rtcpStack {
    // The instance counters belong to the class and outlive a stack, so they are reset before the
    // first element is made. A test that builds one stack per table row therefore starts each row
    // alike. Every parent is attached before its child is made.
    rtcpStack() {
        networkElement::resetInstanceCounters();
        link.root.addChildAndRegister(phy = link.createElement("virtualPhy", "Virtual-Ethernet"));
        phy->addChildAndRegister(eth = link.createElement("ethernet", "e1"));
        eth->addChildAndRegister(ipA = link.createElement("ip", "ipA"));
        eth->addChildAndRegister(ipB = link.createElement("ip", "ipB"));
    }
    // The type key picks the class in the factory. Callers get the base pointer back and cast it
    // where they need the concrete element.
    networkElement* add(const std::string& type, const std::string& name, networkElement* below) {
        networkElement* e = link.createElement(type, name);
        EXPECT_NE(e, nullptr) << type;
        below->addChildAndRegister(e);
        return e;
    }
    // The port goes in as text through setParameter, after the element is attached. The
    // expectation also holds for the ends of the range, since the tests use 0 and 65535.
    networkElement* udp(const std::string& name, int port, networkElement* ip) {
        networkElement* u = add("udp", name, ip);
        EXPECT_TRUE(u->setParameter("Port", std::to_string(port)));
        return u;
    }
    // The link holds the tree, and the pointers below only look into it. Tests delete just those
    // elements they never attached.
    fakeLink link;
    networkElement *phy = nullptr, *eth = nullptr, *ipA = nullptr, *ipB = nullptr;
};

TEST(rtcpElement, referenceRowsAndNewLine) {
    rtcpStack s;
    // The udp element is an argument of add, so it exists and stands on ipA before the rtcp
    // element is made. That is why "u2" appears as the lower layer in the "new" line.
    auto* c = dynamic_cast<rtcpElement*>(s.add("rtcp", "c1", s.udp("u2", 5005, s.ipA)));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->getDisplayName(), "RTCP");
    EXPECT_EQ(c->findParameter("Rtp_Interface")->referenceType, "rtp");
    // The element holds at most one reference: the add row is open while there is none and the
    // remove row while there is one, so setting "r1" below swaps the two.
    EXPECT_TRUE(enabled(*c, "Add Rtp_Interface"));
    EXPECT_FALSE(enabled(*c, "Remove Rtp_Interface"));
    EXPECT_EQ(c->buildNewCommand(), "new/\"c1\" \"u2\" rtcp");
    // The two old entries show that the list is replaced and not appended to. Without a reference
    // the result is one empty string, not an empty list.
    std::vector<std::string> linked{"x", "y"};
    EXPECT_TRUE(c->getLinkedElements(linked));
    EXPECT_EQ(linked, std::vector<std::string>{""});

    ASSERT_TRUE(c->setParameter("Rtp_Interface", "r1"));
    EXPECT_FALSE(enabled(*c, "Add Rtp_Interface"));
    EXPECT_TRUE(enabled(*c, "Remove Rtp_Interface"));
    EXPECT_EQ(c->buildNewCommand(), "new/\"c1\" \"u2\" rtcp r1");
    EXPECT_TRUE(c->getLinkedElements(linked));
    EXPECT_EQ(linked, std::vector<std::string>{"r1"});
    std::string value;
    EXPECT_TRUE(c->getParameter("Rtp_Interface", value));
    EXPECT_EQ(value, "r1");
    // A name the agent would fold is quoted; a line end is refused.
    ASSERT_TRUE(c->setParameter("Rtp_Interface", "Media 1"));
    EXPECT_EQ(c->buildNewCommand(), "new/\"c1\" \"u2\" rtcp \"Media 1\"");
    EXPECT_FALSE(c->setParameter("Rtp_Interface", "r1\nremove x"));
    // Empty text is a legal value and clears the reference, which opens the add row again.
    EXPECT_TRUE(c->setParameter("Rtp_Interface", ""));
    EXPECT_TRUE(enabled(*c, "Add Rtp_Interface"));
}

TEST(rtcpElement, candidatesLeaveOutWhatOtherRtcpElementsReference) {
    rtcpStack s;
    networkElement* u1 = s.udp("u1", 5004, s.ipA);
    s.add("rtp", "r1", u1);
    // An srtp element is a candidate too, so both names are expected although the reference type
    // is "rtp".
    s.add("srtp", "r2", s.udp("u3", 6000, s.ipA));
    auto* c1 = dynamic_cast<rtcpElement*>(s.add("rtcp", "c1", s.udp("u2", 5005, s.ipA)));
    auto* c2 = dynamic_cast<rtcpElement*>(s.add("rtcp", "c2", s.udp("u4", 6001, s.ipA)));
    std::vector<std::string> offered;
    // With false the call lists what could be added, and with true, as at the end of this test,
    // only what is referenced now.
    EXPECT_TRUE(c2->getChoices("Rtp_Interface", offered, false));
    EXPECT_EQ(offered, (std::vector<std::string>{"r1", "r2"}));
    // Once c1 holds r1, the list for c2 shrinks from r1 and r2 to r2 alone.
    ASSERT_TRUE(c1->setParameter("Rtp_Interface", "r1"));
    EXPECT_TRUE(c2->getChoices("Rtp_Interface", offered, false));
    EXPECT_EQ(offered, std::vector<std::string>{"r2"});
    // Its own reference does not hide r1 from c1.
    EXPECT_TRUE(c1->getChoices("Rtp_Interface", offered));
    EXPECT_EQ(offered, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_TRUE(c1->getChoices("Rtp_Interface", offered, true));
    EXPECT_EQ(offered, std::vector<std::string>{"r1"});
}

TEST(rtcpElement, transportChecksBeforeApply) {
    // Each row differs in one field from the valid one (r1, port 5005, same ip, rtp on udp), so a
    // message can be tied to a single cause.
    struct entry {
        const char* reference;   // "" none
        int rtcpPort;
        // The rtcp element stays on ipA in all rows; false puts the rtp element on ipB.
        bool sameIp;
        bool rtpOnIp;            // the rtp element directly on the ip element
        bool valid;
        const char* message;
    };
    for (const entry& e : {
             entry{"", 5005, true, false, false, "no rtp interface has been allocated"},
             entry{"r1", 5006, true, false, false, "rtcp interface transport port is 5006 and it should be 5005"},
             entry{"r1", 5005, true, false, true, ""},
             entry{"r1", 5005, false, false, false,
                   "rtcp interface runs on top ipA, which is different than ipB, the network layer for its "
                   "configured rtp interface"},
             entry{"r1", 5005, true, true, false, "failed to determine rtcp associated rtp interface"},
             entry{"gone", 5005, true, false, false, "failed to determine rtcp associated rtp interface"},
         }) {
        SCOPED_TRACE(std::string(e.reference) + " " + std::to_string(e.rtcpPort));
        rtcpStack s;
        networkElement* rtpIp = e.sameIp ? s.ipA : s.ipB;
        // The rtp port is 5004, so the expected rtcp port is 5004 + 1 = 5005. Placed directly on
        // the ip element, the rtp element has no udp port to compare with, and the message is the
        // one for an unknown name.
        s.add("rtp", "r1", e.rtpOnIp ? rtpIp : s.udp("u1", 5004, rtpIp));
        auto* c = dynamic_cast<rtcpElement*>(s.add("rtcp", "c1", s.udp("u2", e.rtcpPort, s.ipA)));
        // Setting takes "" and "gone" without complaint. Whether the name leads to an element is
        // found out only by validate.
        ASSERT_TRUE(c->setParameter("Rtp_Interface", e.reference));
        // The preset text shows that validate leaves the message alone when it succeeds.
        std::string message = "untouched";
        EXPECT_EQ(c->validate(message), e.valid);
        EXPECT_EQ(message, e.valid ? "untouched" : e.message);
    }
    // An rtp port at the top of the range: the expected port does not wrap to 0.
    rtcpStack s;
    // 65535 + 1 is 65536, which in 16 bits would become 0. The rtcp port is 0 here because a
    // wrapped sum would match it and let the check pass.
    s.add("rtp", "r1", s.udp("u1", 65535, s.ipA));
    auto* c = dynamic_cast<rtcpElement*>(s.add("rtcp", "c1", s.udp("u2", 0, s.ipA)));
    ASSERT_TRUE(c->setParameter("Rtp_Interface", "r1"));
    std::string message;
    EXPECT_FALSE(c->validate(message));
    EXPECT_EQ(message, "rtcp interface transport port is 0 and it should be 65536");
    // Not on a udp element at all.
    auto* top = dynamic_cast<rtcpElement*>(s.link.createElement("rtcp", "c9"));
    ASSERT_TRUE(top->setParameter("Rtp_Interface", "r1"));
    EXPECT_FALSE(top->validate(message));
    EXPECT_EQ(message, "failed to determine rtcp associated rtp interface");
    delete top;
}

TEST(rtcpElement, theFactoryMakesItForItsOwnKeyOnly) {
    fakeLink link;
    // The element gets no parent, so the smart pointer owns it.
    std::unique_ptr<networkElement> made(link.createElement("rtcp", "c1"));
    ASSERT_TRUE(dynamic_cast<rtcpElement*>(made.get()));
    EXPECT_EQ(made->getRawName(), "c1");
    // For a key it does not know, the factory answers null; "srtcp" is not taken as a form of
    // "rtcp".
    EXPECT_EQ(link.createElement("srtcp", "c2"), nullptr);
}

TEST(rtcpElement, standsOnAUdpElement) {
    rtcpStack s;
    networkElement* busy = s.udp("u1", 5004, s.ipA);
    s.add("rtp", "r1", busy);
    networkElement* freeUdp = s.udp("u2", 5005, s.ipA);
    // The impairment element stands on its own udp element, which lets a layer be accepted without
    // being udp itself.
    networkElement* impair = s.add("impair", "i1", s.udp("u3", 5006, s.ipA));
    auto* c = dynamic_cast<rtcpElement*>(s.link.createElement("rtcp", "c1"));
    struct entry {
        networkElement* below;
        bool exclusive;
        bool accepted;
    };
    // The exclusive flag matters only for the udp element that already carries r1: it is accepted
    // when shared and refused when exclusive. The ip element and null are refused even without the
    // flag.
    for (const entry& e : {entry{freeUdp, true, true}, entry{busy, false, true}, entry{busy, true, false},
                           entry{s.ipA, false, false}, entry{nullptr, false, false}, entry{impair, false, true}})
        EXPECT_EQ(c->canAttach(e.below, e.exclusive), e.accepted) << (e.below ? e.below->getRawName() : "none");
    delete c;
}

} // namespace
} // namespace vq::test
