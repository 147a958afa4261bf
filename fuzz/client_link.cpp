// Feeds arbitrary agent bytes, cut into arbitrary chunks, to a link: frame cutting, pairing of
// replies with pending requests (one waiting, one with a callback, a background query), and the
// routing of event lines to registered elements and their queues.
#include "controller/client.h"
#include "elements/networkElement.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class fuzzElement : public vq::networkElement {
public:
    fuzzElement(vq::clientIf* link, const std::string& name) : networkElement("test", link, false) {
        setName(name);
        setParameter("Max_Event_Queue_Size", "10");
        setParameter("Alias", "al");
    }
};

void onReply(vq::clientIf*, vq::requestResult result, void* context) {
    *static_cast<size_t*>(context) += result.text.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = size_t(data[0] % 64) + 1;
    ++data;
    --size;

    vq::client link(nullptr);
    fuzzElement element(&link, "12");
    link.addElement(&element);
    size_t replied = 0;
    link.queueRequest("get \"12\" \"x\"\n", nullptr, nullptr);
    link.queueRequest("query \"12\" \"y\"\n", onReply, &replied);
    link.queueRequest("querynb \"12\" \"z\"\n", nullptr, nullptr);
    vq::requestEntry entry;
    link.takeNextRequest(entry);
    for (size_t at = 0; at < size; at += chunk) {
        link.receiveData(reinterpret_cast<const char*>(data) + at, std::min(chunk, size - at));
        link.takeNextRequest(entry);
        link.eventPass();
    }
    while (link.eventPass()) {
    }
    link.closeConnection();
    link.removeElement(&element);
    link.removeAlias(&element);
    return 0;
}
