#pragma once
// Checks for file names that come from outside the process (the wire, project and
// configuration files, bundles and archives), so that such a name can never reach a file
// outside the folders the program works in.
#include <string>
#include <string_view>

namespace vq {

// Longest relative name accepted from a bundle or archive record.
constexpr size_t SAFE_NAME_MAX = 1023;

// True when the name is a harmless relative name: not empty, at most maxLength bytes, no zero
// byte, not absolute ('/' or '\' in front), no drive letter ("C:"), and no ".." part (both '/'
// and '\' count as separators).
bool isSafeRelativeName(std::string_view name, size_t maxLength = SAFE_NAME_MAX);

// Resolves a file name from outside. A relative name is taken inside baseFolder (the home
// folder when baseFolder is empty); an absolute name is kept. Either way the result must lie
// inside the home folder or the private temporary folder, also after following the symbolic
// links of the part that exists already; names with ".." parts or drive letters are refused.
// On success resolved holds the path with '/' separators and the result is true; otherwise
// error holds a message that can be shown to the user and the result is false.
bool resolveSafePath(std::string_view name, std::string& resolved, std::string& error,
                     const std::string& baseFolder = std::string());

// The same with one folder as the only place allowed: a relative name is taken inside the
// folder, an absolute one must lie in it (after following links), ".." parts are refused.
bool resolvePathInFolder(std::string_view name, const std::string& folder, std::string& resolved,
                         std::string& error);

} // namespace vq
