#pragma once
// The product's name and version: the About box, the agent's banner and its SIP header, crash
// reports and update packages all give these.

namespace vq {

inline constexpr const char* productNameText = "Velotra Quillmar";
inline constexpr const char* productVersionText = "1.00b2134k";

} // namespace vq
