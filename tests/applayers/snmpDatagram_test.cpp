// The check in front of lwIP's SNMP decoder: which datagrams go on unchanged, which are
// rewritten (negative GetBulk counts become zero) and which are dropped.
#include "applayers/snmpDatagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq {
namespace {

using bytes = std::vector<uint8_t>;

bytes tlv(uint8_t tag, const bytes& content)
{
    bytes out{tag};
    if (content.size() < 0x80) {
        out.push_back(uint8_t(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(uint8_t(content.size() >> 8));
        out.push_back(uint8_t(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes integer(bytes content) { return tlv(0x02, content); }

// A request: version, community "public", a PDU with the three INTEGERs and one binding of
// sysDescr.0 with the value given.
bytes request(uint8_t version, uint8_t pdu, const bytes& id, const bytes& first, const bytes& second,
              const bytes& value = {0x05, 0x00})
{
    const bytes binding = tlv(0x30, cat({tlv(0x06, {0x2b, 6, 1, 2, 1, 1, 1, 0}), value}));
    return tlv(0x30, cat({integer({version}), tlv(0x04, {'p', 'u', 'b', 'l', 'i', 'c'}),
                          tlv(pdu, cat({integer(id), integer(first), integer(second), tlv(0x30, binding)}))}));
}

TEST(snmpDatagram, negativeIntegersNeverReachTheDecoder)
{
    struct testCase {
        const char* what;
        bytes datagram;
        snmpVerdict verdict;
    };
    const testCase cases[] = {
        {"get", request(1, 0xa0, {0x12, 0x34}, {0}, {0}), snmpVerdict::pass},
        {"getnext v1", request(0, 0xa1, {1}, {0}, {0}), snmpVerdict::pass},
        {"getbulk", request(1, 0xa5, {1}, {0}, {10}), snmpVerdict::pass},
        {"getbulk, negative max-repetitions", request(1, 0xa5, {1}, {0}, {0x80, 0, 0, 0}), snmpVerdict::rewritten},
        {"getbulk, non-repeaters beyond the bindings", request(1, 0xa5, {1}, {0x7f, 0xff, 0xff, 0xff}, {10}),
         snmpVerdict::rewritten},
        {"getbulk, non-repeaters as many as the bindings", request(1, 0xa5, {1}, {1}, {10}), snmpVerdict::pass},
        {"negative request id", request(1, 0xa0, {0xff}, {0}, {0}), snmpVerdict::drop},
        {"get, negative error status", request(1, 0xa1, {1}, {0xff, 0xff}, {0}), snmpVerdict::drop},
        {"set, negative INTEGER value", request(1, 0xa3, {1}, {0}, {0}, integer({0xfe})), snmpVerdict::drop},
        {"set, positive INTEGER value", request(1, 0xa3, {1}, {0}, {0}, integer({0x00, 0xfe})), snmpVerdict::pass},
        // lwIP reads bindings up to the end of the PDU, also behind an empty list.
        {"set, negative value behind the list",
         tlv(0x30, cat({integer({1}), tlv(0x04, {'p'}),
                        tlv(0xa3, cat({integer({1}), integer({0}), integer({0}), tlv(0x30, {}),
                                       tlv(0x30, cat({tlv(0x06, {0x2b, 6}), integer({0xff})}))}))})),
         snmpVerdict::drop},
        {"negative version", request(0xff, 0xa0, {1}, {0}, {0}), snmpVerdict::drop},
        {"version 3 is left to the agent", request(3, 0xa0, {0xff}, {0}, {0}), snmpVerdict::pass},
        {"v1 trap is left to the agent", request(0, 0xa4, {0xff}, {0}, {0}), snmpVerdict::pass},
    };
    for (const testCase& c : cases) {
        bytes datagram = c.datagram;
        std::string why;
        EXPECT_EQ(checkSnmpDatagram(datagram, why), c.verdict) << c.what << ": " << why;
        if (c.verdict != snmpVerdict::rewritten) {
            EXPECT_EQ(datagram, c.datagram) << c.what;
        }
    }
}

TEST(snmpDatagram, negativeGetBulkCountsBecomeZeroInPlace)
{
    // The datagram that reached undefined behaviour: GetBulk with non-repeaters -1.
    const std::string text("\x30\x24\x02\x01\x01\x04\x06public\xa5\x17\x02\x01\x01\x02\x04\xff\xff\xff\xff"
                           "\x02\x01\x0a\x30\x09\x30\x07\x06\x03\x2b\x06\x01\x05\x00",
                           38);
    bytes datagram(text.begin(), text.end());
    bytes expected = datagram;
    for (size_t i = 20; i < 24; ++i)
        expected[i] = 0;
    std::string why;
    EXPECT_EQ(checkSnmpDatagram(datagram, why), snmpVerdict::rewritten);
    EXPECT_EQ(datagram, expected);
}

TEST(snmpDatagram, lengthsThatDoNotHoldTogetherAreDropped)
{
    const bytes good = request(1, 0xa0, {1}, {0}, {0});
    std::vector<bytes> broken;
    broken.push_back(bytes(good.begin(), good.end() - 1));   // cut short
    bytes longer = good;
    longer.push_back(0);   // a byte beyond the message
    broken.push_back(longer);
    bytes inner = good;
    inner[inner.size() - 11] = 0x7f;   // the object identifier runs past its binding
    broken.push_back(inner);
    broken.push_back({0x30, 0x80, 0x00, 0x00});   // indefinite length
    broken.push_back({0x30, 0x84, 0, 0, 0, 1, 0});   // four length bytes
    broken.push_back({});
    for (bytes& datagram : broken) {
        std::string why;
        EXPECT_EQ(checkSnmpDatagram(datagram, why), snmpVerdict::drop) << datagram.size();
    }
}

} // namespace
} // namespace vq
