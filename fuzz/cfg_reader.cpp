// Feeds arbitrary bytes as a configuration file to the reader with a stand-in element factory
// that makes an element of every type key (so that every block reaches its parameter, run-time
// and parent steps), then writes what was read as blocks and reads that text again on a fresh
// link: no crash, no leak, on either pass.
#include "controller/client.h"
#include "elements/configurationReader.h"
#include "elements/configurationWriter.h"
#include "elements/network/lowLevelIfElement.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class standInLink : public vq::client {
public:
    standInLink() : vq::client(nullptr) {
        for (const char* name : {"eth0", "RYLR896+LoRa+1"})
            getRootElement()->addChildAndRegister(new vq::lowLevelIfElement(this, name));
    }
    vq::networkElement* createElement(const std::string& typeKey, const std::string& name) override {
        if (typeKey == "phy" || typeKey.empty() || typeKey.size() > 64) return nullptr;
        auto* element = new vq::networkElement(typeKey, this, false);
        element->setName(name);
        return element;
    }
};

std::string readAndWrite(const std::string& text) {
    standInLink link;
    vq::elementItemList items;
    int32_t nextId = 0;
    std::string error, written;
    vq::readConfigurationText(&link, text, nextId, nullptr, items, false, &error);
    for (size_t i = items.size(); i-- > 0;) {
        const vq::ElementItem& item = *items[i];
        const vq::ElementItem* base = item.getBase();
        const std::string record = std::to_string(item.getId()) + ",0,0,0,0,0,box,box,80,25," +
                                   std::to_string(base ? base->getId() : -1) + ",0,0\n";
        vq::appendConfigurationBlock(written, record, "STACK", item.getElement());
    }
    return written;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string written = readAndWrite(text);
    readAndWrite(written);
    return 0;
}
