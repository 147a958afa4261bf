// DNS answers of any content go through the dns layer's response reader, and wire-form names of
// any content through dnsNameFromLabels, without reading past the received bytes.
// The first byte chooses the path:
//   bit 0 clear: the rest is the whole response; only its identifier is set to the query's.
//   bit 0 set:   a well-formed header with the query's identifier and question, byte 1 as the
//                answer count, the rest as the answer records.
//   bit 1 set:   the rest is also read as one wire-form name by a reader that stops the run
//                if it is asked for a byte past the end.
#include "framework/util/addresses.h"
#include "net/dns.h"
#include "net/ip.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Stands where udp/53 would: answers every query at once with the response built from the input.
class answeringUdp : public vq::protocol {
public:
    answeringUdp() : protocol("udp") {}
    vq::dns* client = nullptr;
    const uint8_t* input = nullptr;
    size_t inputSize = 0;
    int sendDown(std::unique_ptr<vq::msg> packet) override
    {
        const uint8_t* q = packet->getData(-1);
        const int qLength = packet->getLength(-1);
        if (!q || qLength < 12 || inputSize < 1) return 1;
        const uint8_t mode = input[0];
        bytes r;
        if (mode & 1) {
            uint8_t answers = inputSize > 1 ? input[1] : 0;
            r = {q[0], q[1], 0x81, 0x80, 0, 1, 0, answers, 0, 0, 0, 0};
            r.insert(r.end(), q + 12, q + qLength);
            if (inputSize > 2) r.insert(r.end(), input + 2, input + inputSize);
        } else {
            r.assign(input + 1, input + inputSize);
            if (r.size() >= 2) {
                r[0] = q[0];
                r[1] = q[1];
            }
        }
        auto response = std::make_unique<vq::msg>();
        response->setData(r.data(), int(r.size()));
        response->setL3Source(packet->getL3Destination());
        response->setL4Source("53");
        client->in(std::move(response), true);
        return 1;
    }
};

// A byte reader that stops the run when it is asked for a byte it does not have.
class strictReader {
public:
    strictReader(const uint8_t* bytes, size_t count) : data(bytes), size(count) {}
    int GetRemaining() const { return int(size - at); }
    unsigned ReadBits(int)
    {
        if (at >= size) std::abort();
        return data[at++];
    }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    if (data[0] & 2) {
        strictReader reader(data + 1, size - 1);
        std::string name;
        vq::dnsNameFromLabels(reader, name);
        if (name.size() > size) std::abort();
    }

    // The ip layer and the udp stand-in live for the whole run (the ip layer's timer serves
    // every layer of the process); the client is a fresh one each time, so that no answer is
    // taken from the table of an earlier input.
    static auto* ipLayer = [] {
        auto* layer = new vq::ip(false);
        layer->addAddress("10.0.0.53");
        return layer;
    }();
    static auto* udp53 = [] {
        auto* layer = new answeringUdp();
        ipLayer->addProtocol("udp/53", layer);
        return layer;
    }();
    vq::dns client;
    udp53->addProtocol("dns", &client);
    udp53->client = &client;
    udp53->input = data;
    udp53->inputSize = size;
    client.setWaitInterval(std::chrono::milliseconds(0));
    std::string address;
    client.query({"www.example.test"}, address);
    udp53->removeProtocol("dns");
    udp53->client = nullptr;
    return 0;
}
