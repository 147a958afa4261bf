#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/dns.h"

#include "core/util/platform.h"
#include "framework/util/addresses.h"
#include "net/ip.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vq {

namespace {

constexpr int headerBytes = 12;
constexpr size_t queryBufferSize = 4096;

// A byte reader over a received message that never reads past its end.
class wireReader {
public:
    wireReader(const uint8_t* bytes, int count) : data(bytes), size(count > 0 ? count : 0) {}
    int GetRemaining() const { return size - at; }
    unsigned ReadBits(int) { return at < size ? data[at++] : 0; }
    bool read16(uint16_t& value)
    {
        if (GetRemaining() < 2) return false;
        value = uint16_t(data[at] << 8 | data[at + 1]);
        at += 2;
        return true;
    }
    bool skip(int count)
    {
        if (count < 0 || GetRemaining() < count) return false;
        at += count;
        return true;
    }
    const uint8_t* here() const { return data + at; }

private:
    const uint8_t* data;
    int size;
    int at = 0;
};

bool sameName(std::string a, std::string b)
{
    auto fold = [](std::string& s) {
        if (!s.empty() && s.back() == '.') s.pop_back();
        for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    };
    fold(a);
    fold(b);
    return a == b;
}

bool sameAddress(const std::string& a, const std::string& b)
{
    uint8_t x[16] = {}, y[16] = {};
    if (inet_pton(AF_INET, a.c_str(), x) == 1 && inet_pton(AF_INET, b.c_str(), y) == 1) return !std::memcmp(x, y, 4);
    if (inet_pton(AF_INET6, a.c_str(), x) == 1 && inet_pton(AF_INET6, b.c_str(), y) == 1) return !std::memcmp(x, y, 16);
    return a == b;
}

} // namespace

std::vector<uint8_t> dns::buildQuery(const std::string& name, uint16_t id)
{
    std::string wireName = name;
    std::vector<uint8_t> labels;
    if (dnsNameToLabels(wireName, labels) <= 0) return {};
    // An empty label would end the name early on the wire.
    for (size_t i = 0; i < labels.size(); i += size_t(labels[i]) + 1)
        if (labels[i] == 0) return {};
    std::vector<uint8_t> out = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), labels.begin(), labels.end());
    out.insert(out.end(), {0, 0, 1, 0, 1});
    if (out.size() > queryBufferSize) return {};
    return out;
}

bool dns::lookup(const std::string& name, std::string& result)
{
    std::lock_guard g(lock);
    auto it = table.find(name);
    if (it == table.end()) return false;
    result = it->second;
    return true;
}

bool dns::query(const std::vector<std::string>& words, std::string& result)
{
    if (words.empty()) return protocol::query(words, result);
    const std::string& name = words[0];
    if (lookup(name, result)) return true;

    std::string server;
    auto* ipLayer = dynamic_cast<ip*>(findLower("ip"));
    if (ipLayer && ipLayer->nextDnsServer(server) && !server.empty()) {
        uint8_t idBytes[2] = {};
        std::vector<uint8_t> message;
        if (randomBytes(idBytes, sizeof idBytes)) message = buildQuery(name, uint16_t(idBytes[0] << 8 | idBytes[1]));
        if (!message.empty()) {
            {
                std::lock_guard g(lock);
                std::memcpy(pendingId, idBytes, 2);
                lastName = name;
                lastServer = server;
                pending = true;
            }
            auto packet = std::make_unique<msg>();
            packet->setData(message.data(), int(message.size()));
            packet->setL4Destination("53");
            packet->setL3Destination(server);
            down(this, std::move(packet));

            std::unique_lock g(lock);
            for (int i = 0; i < answerWaits; ++i) {
                auto it = table.find(name);
                if (it != table.end()) {
                    result = it->second;
                    return true;
                }
                learnt.wait_for(g, waitInterval, [&] { return table.count(name) > 0; });
            }
            auto it = table.find(name);
            if (it != table.end()) {
                result = it->second;
                return true;
            }
        } else {
            log(3, "%s: cannot query %s", "dns::query", name.c_str());
        }
    }
    return protocol::query(words, result);
}

int dns::getIndex(std::string& key, msg& packet)
{
    key = "dns";
    return protocol::getIndex(key, packet);
}

int dns::sendDown(std::unique_ptr<msg> packet)
{
    if (!packet) return 0;
    packet->setProtocol("dns");
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

bool dns::fromQueriedServer(const msg& packet)
{
    return packet.getL4Source() == "53" && sameAddress(packet.getL3Source(), lastServer);
}

int dns::sendUp(msg& packet)
{
    std::lock_guard g(lock);
    if (!pending || !fromQueriedServer(packet)) return 2;
    wireReader reader(packet.getData(-1), packet.getLength(-1));
    if (reader.GetRemaining() < headerBytes) return 2;
    const uint8_t* header = reader.here();
    if (std::memcmp(header, pendingId, 2) != 0) return 2;
    if (!(header[2] & 0x80)) return 2;   // a query, not a response
    uint16_t questions = uint16_t(header[4] << 8 | header[5]);
    uint16_t answers = uint16_t(header[6] << 8 | header[7]);
    reader.skip(headerBytes);

    // The response must repeat the one question that was asked.
    if (questions != 1) return 2;
    std::string questionName;
    dnsNameFromLabels(reader, questionName);
    uint16_t questionType = 0, questionClass = 0;
    if (questionName.empty() || !sameName(questionName, lastName) || !reader.read16(questionType) ||
        !reader.read16(questionClass) || questionType != DNS_TYPE_A || questionClass != 1)
        return 2;

    for (uint16_t i = 0; i < answers; ++i) {
        std::string owner;
        dnsNameFromLabels(reader, owner);
        uint16_t type = 0, length = 0;
        if (!reader.read16(type) || !reader.skip(6) || !reader.read16(length)) break;
        const uint8_t* rdata = reader.here();
        if (!reader.skip(length)) break;
        if (type != DNS_TYPE_A || length != 4) continue;
        std::string text = std::to_string(rdata[0]) + "." + std::to_string(rdata[1]) + "." + std::to_string(rdata[2]) +
                           "." + std::to_string(rdata[3]);
        if (table.emplace(lastName, text).second) {
            log(7, "%s: %s is %s", "dns::sendUp", lastName.c_str(), text.c_str());
            learnt.notify_all();
        }
    }
    return 2;
}

} // namespace vq
