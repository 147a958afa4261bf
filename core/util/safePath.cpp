#include "core/util/safePath.h"

#include "core/util/platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace vq {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool hasDriveLetter(std::string_view name)
{
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Splits at both separators; empty parts and "." are dropped. False on a ".." part.
bool splitParts(std::string_view name, std::vector<std::string>& parts)
{
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = i;
        while (j < name.size() && !isSeparator(name[j]))
            ++j;
        std::string_view part = name.substr(i, j - i);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        i = j + 1;
    }
    return true;
}

std::string joinParts(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& p : parts)
        out += "/" + p;
    return out.empty() ? std::string("/") : out;
}

// The canonical form of a path whose tail may not exist yet: the longest existing prefix is
// resolved with realpath (following its links), the rest is appended as it is.
bool canonicalOf(const std::vector<std::string>& parts, std::string& out)
{
    for (size_t keep = parts.size() + 1; keep-- > 0;) {
        std::vector<std::string> head(parts.begin(), parts.begin() + long(keep));
        std::string prefix = joinParts(head);
        char buf[PATH_MAX];
        if (realpath(prefix.c_str(), buf)) {
            out = buf;
            for (size_t k = keep; k < parts.size(); ++k)
                out += (out == "/" ? "" : "/") + parts[k];
            return true;
        }
        if (errno != ENOENT)
            return false;
    }
    return false;
}

bool inside(const std::string& path, const std::string& root)
{
    if (root.empty())
        return false;
    if (root == "/")
        return true;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

std::string canonicalRoot(const std::string& folder)
{
    if (folder.empty())
        return std::string();
    std::vector<std::string> parts;
    if (!splitParts(folder, parts))
        return std::string();
    std::string out;
    return canonicalOf(parts, out) ? out : std::string();
}

} // namespace

bool isSafeRelativeName(std::string_view name, size_t maxLength)
{
    if (name.empty() || name.size() > maxLength)
        return false;
    if (name.find('\0') != std::string_view::npos)
        return false;
    if (isSeparator(name[0]) || hasDriveLetter(name))
        return false;
    std::vector<std::string> parts;
    return splitParts(name, parts) && !parts.empty();
}

bool resolveSafePath(std::string_view name, std::string& resolved, std::string& error,
                     const std::string& baseFolder)
{
    resolved.clear();
    std::string shown(name.substr(0, 200));
    if (name.empty()) {
        error = "empty file name refused";
        return false;
    }
    if (name.find('\0') != std::string_view::npos) {
        error = "file name with a zero byte refused";
        return false;
    }
    if (hasDriveLetter(name)) {
        error = "file name with a drive letter refused: " + shown;
        return false;
    }
    std::vector<std::string> parts;
    if (!isSeparator(name[0])) {
        std::string base = baseFolder.empty() ? homeFolder() : baseFolder;
        if (!splitParts(base, parts)) {
            error = "base folder with '..' refused: " + base;
            return false;
        }
    }
    if (!splitParts(name, parts)) {
        error = "file name with '..' refused: " + shown;
        return false;
    }
    std::string lexical = joinParts(parts);
    std::string canonical;
    if (!canonicalOf(parts, canonical)) {
        error = "file name cannot be resolved: " + shown;
        return false;
    }
    const std::string home = canonicalRoot(homeFolder());
    const std::string temp = canonicalRoot(privateTempFolder());
    if (!inside(canonical, home) && !inside(canonical, temp)) {
        error = "file name outside the home and temporary folders refused: " + shown;
        return false;
    }
    resolved = lexical;
    error.clear();
    return true;
}

bool resolvePathInFolder(std::string_view name, const std::string& folder, std::string& resolved,
                         std::string& error)
{
    resolved.clear();
    std::string shown(name.substr(0, 200));
    if (name.empty()) {
        error = "empty file name refused";
        return false;
    }
    if (name.find('\0') != std::string_view::npos) {
        error = "file name with a zero byte refused";
        return false;
    }
    if (hasDriveLetter(name)) {
        error = "file name with a drive letter refused: " + shown;
        return false;
    }
    std::vector<std::string> parts;
    if (!isSeparator(name[0]) && !splitParts(folder, parts)) {
        error = "folder with '..' refused: " + folder;
        return false;
    }
    if (!splitParts(name, parts)) {
        error = "file name with '..' refused: " + shown;
        return false;
    }
    std::string canonical;
    if (!canonicalOf(parts, canonical)) {
        error = "file name cannot be resolved: " + shown;
        return false;
    }
    if (!inside(canonical, canonicalRoot(folder))) {
        error = "file name outside the project folder refused: " + shown;
        return false;
    }
    resolved = joinParts(parts);
    error.clear();
    return true;
}

} // namespace vq
