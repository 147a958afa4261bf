#pragma once
// Privileges of the launcher and packet-capture readiness of the main program: the capture
// library from the system path, and the capabilities the main program's file carries.
#include <string>

namespace vq {

// The capture library's soname.
inline constexpr const char* CAPTURE_LIBRARY = "libpcap.so.0.8";
// The capabilities the main program needs to capture and inject, as setcap takes them.
inline constexpr const char* CAPTURE_CAPABILITIES = "cap_net_raw,cap_net_admin+eip";

// True when the process may set up interfaces: effective uid 0, or CAP_NET_ADMIN in its
// effective set. Any failure to find out counts as false.
bool isAdmin();

// True when the library loads from the system library path.
bool captureLibraryLoads(const char* soname = CAPTURE_LIBRARY);

// True when the file carries cap_net_raw and cap_net_admin, permitted and effective.
bool hasCaptureCapabilities(const std::string& path);

// True when capabilities may be given to the file: a plain file (not a link) that is owned by
// root, like its folder, and that neither group nor others may write, nor its folder. Otherwise
// false, with the reason.
bool capabilitiesSafe(const std::string& path, std::string& reason);

} // namespace vq
