#pragma once
// The check every datagram to the SNMP agent passes before lwIP's decoder reads it. lwIP decodes
// a negative INTEGER by shifting a negative value, which is undefined: such a datagram never
// reaches it. Negative non-repeaters and max-repetitions of a GetBulk count as zero (RFC 1905
// 4.2.3, as lwIP itself then treats them): they are rewritten as zero in place, and
// non-repeaters beyond the number of bindings as that number (RFC 3416 4.2.3). Any other
// negative INTEGER of a v1 or v2c request (version, request id, error fields, a varbind value),
// and a datagram whose BER lengths do not hold together, is dropped. Other versions and PDU
// types go on as they are: lwIP refuses them after reading their version or PDU tag.
#include <cstdint>
#include <string>
#include <vector>

namespace vq {

enum class snmpVerdict { pass, rewritten, drop };

// Checks (and where needed rewrites) the datagram; why holds the reason of a drop.
snmpVerdict checkSnmpDatagram(std::vector<uint8_t>& bytes, std::string& why);

} // namespace vq
