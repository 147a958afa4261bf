// Requests and responses of any content reach an http layer whose answers go to a layer that
// swallows them: request and status lines, paths (with ".." and separators), pushed content and
// posted bodies, without reading outside the message or serving a file from outside its folder.
#include "applayers/http.h"
#include "core/msg.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class swallow : public vq::protocol {
public:
    swallow() : protocol("tcp", true) {}
    int sendDown(std::unique_ptr<vq::msg>) override { return 1; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static swallow below;
    static vq::http* layer = [] {
        auto* l = new vq::http();
        below.addProtocol("http", l);
        // Files come from a folder of its own that holds nothing.
        l->set("Base_Path", "fuzz-http-empty");
        return l;
    }();
    if (size == 0)
        return 0;
    // The first byte: pushed content on or off, held requests on or off.
    std::string error;
    layer->pushContent(data[0] & 1 ? "pushed" : "", "none", error);
    layer->set("Wait_To_Respond", data[0] & 2 ? "1" : "0");
    vq::msg p;
    p.setData(data + 1, int(size - 1));
    p.setL3Source("10.0.0.1");
    p.setL4Source("4000");
    p.setL3Destination("10.0.0.2");
    p.setL4Destination("80");
    layer->sendUp(p);
    std::string result;
    while (layer->queuedRequests() > 0)
        layer->query({"Respond"}, result);
    vq::http::urlParts parts;
    vq::http::splitHttpUrl(std::string(reinterpret_cast<const char*>(data + 1), size - 1), parts);
    return 0;
}
