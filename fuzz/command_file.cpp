// Feeds arbitrary bytes as a command file to the link's loader (a link without agent, so every
// forwarded line fails at once): comments, "define", "new" with and without parent, types that
// are definitions, codec lines for an rtp element, "set" and "activate", long lines, stray
// quotes, carriage returns and zero bytes. The tree is then walked and the configuration saved.
#include "controller/client.h"
#include "elements/elementActions.h"
#include "elements/elementFactory.h"
#include "elements/network/lowLevelIfElement.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

namespace {

// An rtp element as far as the loader sees it: its codec list.
struct rtpStandIn : vq::networkElement, vq::codecListOwner {
    rtpStandIn(vq::clientIf* link, const std::string& name) : networkElement("rtp", link, false) { setName(name); }
    std::vector<std::string>& getCodecList() override { return codecs; }
    std::vector<std::string> codecs;
};

std::string scratchFile(const char* suffix) {
    static const std::string folder = [] {
        char pattern[] = "/tmp/vq-fuzz-cmdfile-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return folder + "/" + suffix;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = vq::registerElementClass(
        "rtp", [](vq::clientIf* link, const std::string& name, const std::string&) -> vq::networkElement* {
            return new (std::nothrow) rtpStandIn(link, name);
        });
    (void)registered;
    const std::string input = scratchFile("input.txt");
    FILE* file = fopen(input.c_str(), "wb");
    if (!file) return 0;
    fwrite(data, 1, size, file);
    fclose(file);

    vq::client link(nullptr);
    for (const char* name : {"eth0", "eth1"})
        link.getRootElement()->addChildAndRegister(new vq::lowLevelIfElement(&link, name));
    link.readCommandFile(input);
    std::function<void(vq::networkElement*, int)> walk = [&](vq::networkElement* e, int depth) {
        (void)e->getTopElement();
        if (depth < 10000)
            for (vq::networkElement* child : e->getChildren()) walk(child, depth + 1);
    };
    walk(link.getRootElement(), 0);
    link.saveConfiguration(scratchFile("saved.txt"));
    return 0;
}
