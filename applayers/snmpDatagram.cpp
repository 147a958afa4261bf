#include "applayers/snmpDatagram.h"

#include <cstddef>

namespace vq {

namespace {

constexpr uint8_t tagInteger = 0x02;
constexpr uint8_t tagOctetString = 0x04;
constexpr uint8_t tagObjectId = 0x06;
constexpr uint8_t tagSequence = 0x30;
constexpr uint8_t pduGet = 0xa0, pduGetNext = 0xa1, pduSet = 0xa3, pduGetBulk = 0xa5;

// One BER element inside [at, end): its tag, where its value starts and how long it is.
struct element {
    uint8_t tag = 0;
    size_t value = 0;
    size_t length = 0;
    size_t next() const { return value + length; }
};

// Reads the element at `at`; false when its header or value runs past `end`, or it uses a form
// the agent does not read (long tags, indefinite or over-long lengths).
bool readElement(const std::vector<uint8_t>& b, size_t at, size_t end, element& e)
{
    if (at >= end || end > b.size() || end - at < 2)
        return false;
    e.tag = b[at];
    if ((e.tag & 0x1f) == 0x1f)
        return false;
    size_t length = b[at + 1];
    size_t header = 2;
    if (length & 0x80) {
        const size_t count = length & 0x7f;
        if (count == 0 || count > 2 || end - at < 2 + count)
            return false;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = length << 8 | b[at + 2 + i];
        header += count;
    }
    if (length > end - at - header)
        return false;
    e.value = at + header;
    e.length = length;
    return true;
}

bool negative(const std::vector<uint8_t>& b, const element& e) { return e.length > 0 && (b[e.value] & 0x80); }

} // namespace

snmpVerdict checkSnmpDatagram(std::vector<uint8_t>& b, std::string& why)
{
    element message, version, community, pdu;
    if (!readElement(b, 0, b.size(), message) || message.tag != tagSequence || message.next() != b.size()) {
        why = "not one BER sequence";
        return snmpVerdict::drop;
    }
    const size_t end = message.next();
    if (!readElement(b, message.value, end, version) || version.tag != tagInteger || version.length == 0) {
        why = "no version";
        return snmpVerdict::drop;
    }
    if (negative(b, version)) {
        why = "negative version";
        return snmpVerdict::drop;
    }
    // Only v1 (0) and v2c (1) are read further by the agent (which reads INTEGERs of 1 to 4 bytes).
    uint32_t number = 0;
    for (size_t i = 0; i < version.length && i < 4; ++i)
        number = number << 8 | b[version.value + i];
    if (version.length > 4 || number > 1)
        return snmpVerdict::pass;
    if (!readElement(b, version.next(), end, community) || community.tag != tagOctetString ||
        !readElement(b, community.next(), end, pdu)) {
        why = "no community or PDU";
        return snmpVerdict::drop;
    }
    if (pdu.tag != pduGet && pdu.tag != pduGetNext && pdu.tag != pduSet && pdu.tag != pduGetBulk)
        return snmpVerdict::pass;
    const size_t pduEnd = pdu.next();
    element id, first, second, list;
    if (!readElement(b, pdu.value, pduEnd, id) || id.tag != tagInteger ||
        !readElement(b, id.next(), pduEnd, first) || first.tag != tagInteger ||
        !readElement(b, first.next(), pduEnd, second) || second.tag != tagInteger ||
        !readElement(b, second.next(), pduEnd, list) || list.tag != tagSequence) {
        why = "PDU header malformed";
        return snmpVerdict::drop;
    }
    if (negative(b, id)) {
        why = "negative request id";
        return snmpVerdict::drop;
    }
    bool rewritten = false;
    for (const element* field : {&first, &second}) {
        if (!negative(b, *field))
            continue;
        if (pdu.tag != pduGetBulk) {
            why = "negative error field";
            return snmpVerdict::drop;
        }
        for (size_t i = 0; i < field->length; ++i)
            b[field->value + i] = 0;
        rewritten = true;
    }
    // lwIP reads bindings up to the end of the PDU, whatever the list's own length says.
    size_t bindings = 0;
    for (size_t at = list.value; at < pduEnd; ++bindings) {
        element binding, name, value;
        if (!readElement(b, at, pduEnd, binding) || binding.tag != tagSequence ||
            !readElement(b, binding.value, binding.next(), name) || name.tag != tagObjectId ||
            !readElement(b, name.next(), binding.next(), value) || value.next() != binding.next()) {
            why = "variable binding malformed";
            return snmpVerdict::drop;
        }
        if (value.tag == tagInteger && negative(b, value)) {
            why = "negative INTEGER value";
            return snmpVerdict::drop;
        }
        at = binding.next();
    }
    // Non-repeaters beyond the bindings count as their number (RFC 3416 4.2.3: N is the smaller
    // of the two); lwIP adds the field to binding counts, which a value near 2^31 overflows.
    if (pdu.tag == pduGetBulk && first.length > 0 && first.length <= 4) {
        uint32_t value = 0;
        for (size_t i = 0; i < first.length; ++i)
            value = value << 8 | b[first.value + i];
        if (value > bindings) {
            for (size_t i = 0; i < first.length; ++i)
                b[first.value + i] = uint8_t(uint64_t(bindings) >> (8 * (first.length - 1 - i)));
            rewritten = true;
        }
    }
    return rewritten ? snmpVerdict::rewritten : snmpVerdict::pass;
}

} // namespace vq
