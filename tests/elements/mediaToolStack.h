#pragma once
// A configuration for the media tool element tests: an interface, ethernet, ip and a udp element,
// on which the tests stack rtp (audio or video) and the tool elements; and the small readers the
// tests share (values, enabled rows, offered actions, the calls the link recorded).
#include "fakeLink.h"

#include "elements/media/rtpElement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::test {

inline std::string valueOf(networkElement& e, const std::string& name) {
    std::string value = "<none>";
    if (!e.getParameter(name, value)) return "<none>";
    return value;
}

inline bool enabled(networkElement& e, const std::string& name) {
    return e.isParameterEnabled(networkElement::initParam(name, 0, nullptr, nullptr, false, false, false));
}

// The action of that name as the element declared it; false when it declared none.
inline bool offered(networkElement& e, const std::string& name) {
    for (const auto& a : e.getActions())
        if (a->name == name) return e.isActionAvailable(*a);
    return false;
}

inline std::vector<std::string> actionNames(networkElement& e) {
    std::vector<std::string> names;
    for (const auto& a : e.getActions()) names.push_back(a->name);
    return names;
}

inline std::vector<std::string> parameterNames(networkElement& e) {
    std::vector<std::string> names;
    for (const auto& p : e.getParameterList()) names.push_back(p->name);
    return names;
}

inline bool declares(networkElement& e, const std::string& name) {
    return e.findParameter(name) != nullptr;
}

// The calls of one kind, each as its target and words joined by blanks.
inline std::vector<std::string> callsOf(const fakeLink& link, const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& c : link.calls) {
        if (c.kind != kind) continue;
        std::string line = c.target;
        for (const auto& w : c.words) line += " " + w;
        out.push_back(line);
    }
    return out;
}

// The settings the element's own phase 5 sent, without the common ones of the base.
inline std::vector<std::string> ownSettings(fakeLink& link, networkElement& e, int phase,
                                            const std::vector<std::string>& names) {
    link.calls.clear();
    e.pushSettings(phase, nullptr);
    std::vector<std::string> out;
    for (const auto& c : link.calls) {
        if (c.kind != "set" || c.words.size() != 2) continue;
        for (const auto& n : names)
            if (c.words[0] == n) out.push_back(c.words[0] + "=" + c.words[1]);
    }
    return out;
}

// Saves the element, loads the text into a fresh element of the same type and compares the two
// saved texts.
inline void expectRoundTrip(fakeLink& link, networkElement& e) {
    std::string text;
    ASSERT_TRUE(e.saveParameters(text));
    networkElement* back = link.createElement(e.getTypeKey(), e.getRawName() + "-copy");
    ASSERT_NE(back, nullptr);
    std::vector<std::string> refused;
    EXPECT_TRUE(back->loadParameters(text, &refused)) << testing::PrintToString(refused);
    std::string again;
    back->saveParameters(again);
    EXPECT_EQ(again, text);
    delete back;
}

struct mediaToolStack {
    mediaToolStack() {
        networkElement::resetInstanceCounters();
        link.root.addChildAndRegister(phy = link.createElement("virtualPhy", "Virtual-Ethernet"));
        phy->addChildAndRegister(eth = link.createElement("ethernet", "e1"));
        eth->addChildAndRegister(ip = link.createElement("ip", "ip1"));
        ip->addChildAndRegister(udp = link.createElement("udp", "u1"));
        audio = new rtpElement(&link, "r1", 0);
        udp->addChildAndRegister(audio);
        ip->addChildAndRegister(udp2 = link.createElement("udp", "u2"));
        video = new rtpElement(&link, "rv", 1);
        udp2->addChildAndRegister(video);
        link.calls.clear();
    }
    template <class T>
    T* add(const std::string& type, const std::string& name, networkElement* below) {
        auto* e = dynamic_cast<T*>(link.createElement(type, name));
        EXPECT_NE(e, nullptr) << type;
        if (e && below) below->addChildAndRegister(e);
        return e;
    }
    // An element that hangs nowhere yet (for the stacking questions); the link keeps it.
    networkElement* loose(const std::string& type, const std::string& name) {
        networkElement* e = link.createElement(type, name);
        EXPECT_NE(e, nullptr) << type;
        if (e) {
            link.addElement(e);
            link.keepDetached(e);
        }
        return e;
    }
    fakeLink link;
    networkElement *phy = nullptr, *eth = nullptr, *ip = nullptr, *udp = nullptr, *udp2 = nullptr;
    rtpElement *audio = nullptr, *video = nullptr;
};

} // namespace vq::test
