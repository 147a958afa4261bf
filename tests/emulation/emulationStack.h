#pragma once
// A three-layer stack for the emulation layers: an interface at the bottom (type "phy"), the
// layer under test, and a top layer that records what reaches it. Logging is off.
#include "core/eventTimer.h"
#include "core/testLayer.h"

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace vq::test {

// An interface that offers its timer to the layers above, as a real one does.
struct timedPhy : testLayer, eventTimer {
    timedPhy() : testLayer("phy") {}
    ~timedPhy() override { clearEvents(); }
};

template <typename Layer, typename Phy = testLayer>
struct emulationStack {
    Phy phy;
    Layer layer;
    testLayer top{"top"};

    emulationStack() {
        for (protocol* p : {static_cast<protocol*>(&phy), static_cast<protocol*>(&layer),
                            static_cast<protocol*>(&top)})
            p->setLogLevel(0);
        phy.addProtocol("layer", &layer);
        layer.addProtocol("top", &top);
        top.indexResult = 1;
        top.indexKey = "top";
        top.sendUpResult = 2;   // the top keeps nothing going
        layer.init();
    }
    // A packet arriving from below / sent down by the top layer.
    void fromBelow(std::unique_ptr<msg> packet) { phy.in(std::move(packet), false); }
    int fromAbove(std::unique_ptr<msg> packet) { return layer.down(&top, std::move(packet)); }
    const std::vector<std::string>& arrivedUp() const { return top.upPayloads; }
    const std::vector<std::string>& leftDown() const { return phy.downPayloads; }
};

inline std::vector<std::unique_ptr<msg>> numberedPackets(int count) {
    std::vector<std::unique_ptr<msg>> packets;
    for (int i = 0; i < count; ++i) packets.push_back(packetOf("p" + std::to_string(i)));
    return packets;
}

// The listing lines after the base's, with "set <id> " removed.
inline std::vector<std::string> ownLines(const std::string& listing, const std::string& base) {
    std::vector<std::string> lines;
    std::string rest = listing.substr(base.size());
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = rest.find('\n', start);
        if (end == std::string::npos) end = rest.size();
        std::string line = rest.substr(start, end - start);
        if (!line.empty()) {
            size_t second = line.find(' ', line.find(' ') + 1);
            lines.push_back(line.substr(second + 1));
        }
        start = end + 1;
    }
    return lines;
}

} // namespace vq::test
