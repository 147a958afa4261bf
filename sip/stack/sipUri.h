#pragma once
// Text helpers for SIP addresses: the display name and the user part of a From, To or Contact
// value, the name-addr of a new dialog, and the URI scheme of a text. Inputs are cut at 1023
// characters; schemes are found without regard to letter case.
#include <string>

namespace vq {

constexpr size_t SIP_URI_TEXT_MAX = 1023;

// The name to show for a party: the quoted display name (backslashes removed), else the user
// after the first "sip:", "sips:" or "tel:", else the whole text; cut at its first '>'.
const std::string& sipUriDisplayName(const char* text, std::string& out);
// The user part (untilAngle false) or user and host (untilAngle true) of the first URI in the
// text, cut at its first ';' and then at its first '>'.
const std::string& sipUriUser(const char* text, std::string& out, bool untilAngle);

// ["\"display\" "] "<" scheme user ["@" host] [";user=phone"] [";rinstance=" r] ">". A zone
// index of a bracketed IPv6 host is dropped, a scheme in front of the user is dropped.
void buildNameAddr(std::string& out, const char* scheme, const char* user, const char* host, bool userPhone,
                   const char* displayName, const char* rinstance);

// The text after the first "sip:", "sips:" or "tel:" up to '>' into rest. False for "sip:"
// (no flag set); true for "sips:" (sips set), "tel:" (tel set) or no scheme (rest empty).
bool splitUriScheme(const char* uri, std::string& rest, bool& sips, bool& tel);

} // namespace vq
