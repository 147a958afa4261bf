#include "controller/vyxProject.h"

#include "core/util/files.h"
#include "core/util/safePath.h"
#include "core/util/textConversion.h"
#include "framework/util/fileHelpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vq {

namespace {

const char* const fileTag = "2105";

// The lines of a text, each cut at its first carriage return or line feed and taken whole.
class lineReader {
public:
    explicit lineReader(const std::string& text) : text(text) {}
    bool atEnd() const { return pos >= text.size(); }
    // The next line; false when the text has ended.
    bool next(std::string& line) {
        if (atEnd()) return false;
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        line = text.substr(pos, end - pos);
        const size_t lf = text.find('\n', end);
        pos = lf == std::string::npos ? text.size() : lf + 1;
        return true;
    }

private:
    const std::string& text;
    size_t pos = 0;
};

// A line's text as a reason quotes it: at most 40 bytes, control characters as ".".
std::string quoted(const std::string& line) {
    std::string shown = line.substr(0, 40);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
    return "\"" + shown + (line.size() > 40 ? "...\"" : "\"");
}

// Reads a project file's lines one field after another; the first field that is missing or
// malformed ends the reading with its reason.
class fieldReader {
public:
    explicit fieldReader(const std::string& text) : lines(text) {}

    bool text(std::string& value, const std::string& field) {
        if (lines.next(value)) return true;
        return fail("the file ends before " + field);
    }
    // A whole decimal number (an optional "-" where negative values are allowed) within the range.
    bool number(long long& value, const std::string& field, long long low, long long high) {
        std::string line;
        if (!text(line, field)) return false;
        const char* first = line.data();
        const char* last = first + line.size();
        const auto [end, ec] = std::from_chars(first, last, value);
        if (line.empty() || line[0] == '+' || ec != std::errc() || end != last || value < low || value > high)
            return fail(field + " is not a whole number from " + std::to_string(low) + " to " +
                        std::to_string(high) + " (" + quoted(line) + ")");
        return true;
    }
    // A file name of the project: it stands in the project's folder and names a file (a name
    // ending in a separator or in "." names a folder; the name is saved without its folders).
    bool fileName(std::string& value, const std::string& field, bool mayBeEmpty) {
        if (!text(value, field)) return false;
        if ((mayBeEmpty && value.empty()) || (isSafeRelativeName(value) && isSafeRelativeName(stripDirectory(value))))
            return true;
        return fail(field + " " + quoted(value) + " does not name a file in the project's folder");
    }
    bool next(std::string& line) { return lines.next(line); }
    const std::string& reason() const { return failure; }

private:
    bool fail(const std::string& text) {
        failure = text;
        return false;
    }
    lineReader lines;
    std::string failure;
};

bool readWhole(const std::string& path, std::string& text) {
    FILE* f = fopen(toDiskPath(path).c_str(), "rb");
    if (!f) return false;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool isFolder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names that an exported project leaves out of its bundle.
bool isPackedAway(const std::string& name) {
    for (const char* part : {".vqm", ".prj", ".dmp", ".cap", ".pcap"})
        if (name.find(part) != std::string::npos) return true;
    return false;
}

} // namespace

// ---- hooks --------------------------------------------------------------------------------------

bool vyxProject::scriptAdded(const std::string&, const std::string&, const std::string&, int32_t, uint8_t, uint8_t) {
    return true;
}

bool vyxProject::configurationAdded(const std::string&, const std::string&, const std::string&, uint8_t) {
    return true;
}

void vyxProject::cleared() {}
void vyxProject::scriptRemoved(const std::string&) {}
void vyxProject::configurationRemoved(const std::string&, const std::string&, const std::string&) {}

// ---- entries -------------------------------------------------------------------------------------

bool vyxProject::newScript(const std::string& file, const std::string& entry, const std::string& configuration,
                           int32_t priority, uint8_t enabled, uint8_t open) {
    projectScript s;
    s.setFile(file);
    s.setEntry(entry);
    s.setConfiguration(configuration);
    s.setPriority(priority);
    s.setEnabled(enabled);
    s.setOpen(open);
    return addScript(s);
}

bool vyxProject::newConfiguration(const std::string& name, const std::string& file, const std::string& agentAddress,
                                  uint8_t open) {
    projectConfig c;
    c.setName(name);
    c.setFile(file);
    c.setAgentAddress(agentAddress);
    c.setOpen(open);
    return addConfiguration(c);
}

bool vyxProject::addScript(const projectScript& entry) {
    scripts.push_back(entry);
    return scriptAdded(entry.getFile(), entry.getEntry(), entry.getConfiguration(), entry.getPriority(),
                       entry.getEnabled(), entry.getOpen());
}

bool vyxProject::addConfiguration(const projectConfig& entry) {
    configurations.push_back(entry);
    return configurationAdded(entry.getName(), entry.getFile(), entry.getAgentAddress(), entry.getOpen());
}

bool vyxProject::addNextPendingConfiguration() {
    if (pending.empty()) return false;
    const projectConfig next = pending.front();
    pending.erase(pending.begin());
    return addConfiguration(next);
}

bool vyxProject::removeScript(const std::string& file) {
    auto it = std::find_if(scripts.begin(), scripts.end(), [&](const projectScript& s) { return s.getFile() == file; });
    if (it == scripts.end()) return false;
    scripts.erase(it);
    scriptRemoved(file);
    return true;
}

bool vyxProject::removeConfiguration(const std::string& name, const std::string& file,
                                     const std::string& agentAddress) {
    auto it = std::find_if(configurations.begin(), configurations.end(), [&](const projectConfig& c) {
        return c.getFile() == file && c.getName() == name;
    });
    if (it == configurations.end()) return false;
    configurations.erase(it);
    configurationRemoved(name, file, agentAddress);
    return true;
}

bool vyxProject::hasScript(const std::string& file) const {
    return findScript(file).has_value();
}

bool vyxProject::hasConfiguration(const std::string& name, const std::string& file) const {
    return std::any_of(configurations.begin(), configurations.end(),
                       [&](const projectConfig& c) { return c.getFile() == file && c.getName() == name; });
}

std::optional<projectScript> vyxProject::findScript(const std::string& file) const {
    for (const projectScript& s : scripts)
        if (s.getFile() == file) return s;
    return std::nullopt;
}

std::string vyxProject::getFolder() const {
    return projectFile.empty() ? std::string(".") : getDirectory(projectFile);
}

// ---- the project file ----------------------------------------------------------------------------

bool vyxProject::save(const std::string& path, const std::string& restriction) {
    std::string text = std::string(fileTag) + "\n";
    // Entries still waiting for their turn (their agents connect one after another) are part of
    // the project too.
    std::vector<const projectConfig*> configs;
    for (const auto* list : {&configurations, &pending})
        for (const projectConfig& c : *list)
            if (restriction.empty() || c.getName() == restriction) configs.push_back(&c);
    text += std::to_string(configs.size()) + "\n";
    for (const projectConfig* c : configs) {
        const std::string& address = c->getAgentAddress();
        text += stripDirectory(c->getFile()) + "\n" + c->getName() + "\n" +
                (!address.empty() && address.back() == '#' ? std::string("0.0.0.0:0") : address) + "\n" +
                (c->getOpen() ? "1" : "0") + "\n";
    }
    std::vector<const projectScript*> chosen;
    for (const projectScript& s : scripts)
        if (restriction.empty() || s.getConfiguration().empty() || s.getConfiguration() == restriction)
            chosen.push_back(&s);
    text += std::to_string(chosen.size()) + "\n";
    for (const projectScript* s : chosen) {
        const std::string entry =
            s->getConfiguration().empty() ? s->getEntry() : s->getEntry() + "/" + s->getConfiguration();
        text += stripDirectory(s->getFile()) + "\n" + entry + "\n" + (s->getOpen() ? "1" : "0") + "\n" +
                std::to_string(s->getPriority()) + "\n" + (s->getEnabled() ? "1" : "0") + "\n";
    }
    if (!information.empty()) text += information + "\n";

    ReplacementFile out(toDiskPath(path), 0600);
    if (!out.file()) return false;
    if (fwrite(text.data(), 1, text.size(), out.file()) != text.size()) return false;
    return out.commit();
}

bool vyxProject::load(const std::string& path, std::string* error) {
    projectFile = path;
    std::string text;
    if (!readWhole(path, text)) {
        const int code = errno ? errno : EIO;
        if (error) *error = std::error_code(code, std::generic_category()).message();
        return false;
    }
    return loadText(path, text, error);
}

bool vyxProject::loadText(const std::string& path, const std::string& text, std::string* error) {
    projectFile = path;
    // The whole file is read before anything changes: a file that ends early or holds a field
    // that is not what its place asks for leaves the entries as they were, and no hook runs.
    const auto refuse = [error](const std::string& reason) {
        if (error) *error = reason;
        return false;
    };
    fieldReader fields(text);
    std::string tag;
    if (!fields.next(tag) || tag != fileTag) return refuse("it is not a project file (its first line is not 2105)");

    constexpr long long noLimit = 0x7fffffff;
    long long configCount = 0;
    if (!fields.number(configCount, "the number of configurations", 0, noLimit)) return refuse(fields.reason());
    std::vector<projectConfig> readConfigs;
    for (long long i = 0; i < configCount; ++i) {
        const std::string which = " of configuration " + std::to_string(i + 1);
        std::string file, name, address;
        long long open = 0;
        if (!fields.fileName(file, "the file name" + which, true) || !fields.text(name, "the name" + which) ||
            !fields.text(address, "the agent address" + which) ||
            !fields.number(open, "the open flag" + which, 0, noLimit))
            return refuse(fields.reason());
        // Each configuration's link is filed under its name: a second entry of one name would
        // take the first one's link from under it.
        for (const projectConfig& earlier : readConfigs)
            if (earlier.getName() == name) return refuse("two configurations are named " + name);
        projectConfig c;
        c.setFile(file);
        c.setName(name);
        c.setAgentAddress(address);
        c.setAddressSet(0);
        c.setOpen(open != 0 ? 1 : 0);
        readConfigs.push_back(c);
    }
    long long scriptCount = 0;
    if (!fields.number(scriptCount, "the number of scripts", 0, noLimit)) return refuse(fields.reason());
    std::vector<projectScript> readScripts;
    for (long long i = 0; i < scriptCount; ++i) {
        const std::string which = " of script " + std::to_string(i + 1);
        std::string file, entry;
        long long open = 0, priority = 0, enabled = 0;
        if (!fields.fileName(file, "the file name" + which, false) ||
            !fields.text(entry, "the entry function" + which) ||
            !fields.number(open, "the open flag" + which, 0, noLimit) ||
            !fields.number(priority, "the priority" + which, -noLimit - 1, noLimit) ||
            !fields.number(enabled, "the enabled flag" + which, 0, noLimit))
            return refuse(fields.reason());
        projectScript s;
        s.setFile(file);
        const size_t slash = entry.find('/');
        if (slash == std::string::npos) {
            s.setEntry(entry);
        } else {
            s.setEntry(entry.substr(0, slash));
            s.setConfiguration(entry.substr(slash + 1));
        }
        s.setOpen(open != 0 ? 1 : 0);
        s.setPriority(int32_t(priority));
        s.setEnabled(enabled != 0 ? 1 : 0);
        readScripts.push_back(s);
    }
    std::string info;
    if (fields.next(info) && info.size() <= 5) info.clear();

    configurations.clear();
    scripts.clear();
    pending = std::move(readConfigs);
    addNextPendingConfiguration();
    for (const projectScript& s : readScripts)
        if (!addScript(s)) return refuse("the script " + s.getFile() + " was refused");
    if (!info.empty()) information = info;
    if (error) error->clear();
    return true;
}

// ---- the bundle ------------------------------------------------------------------------------------

bool vyxProject::pack(std::string& bundlePath, const std::string& restriction, bool keepPath, bool projectName) {
    const std::string folder = getFolder();
    std::string name;
    if (projectName) {
        name = getFileName(projectFile);
    } else {
        // A fresh name; the reserved temporary file itself is not needed.
        const std::string temp = makeTempFileName();
        if (temp.empty()) return false;
        ::unlink(temp.c_str());
        name = getFileName(temp);
    }
    setFileExtension(name, ".prj");

    std::vector<std::string> names = {name};
    auto add = [&](const std::string& file) {
        // Every file of the project stands in its folder.
        if (!isSafeRelativeName(file)) return false;
        if (std::find(names.begin(), names.end(), file) == names.end()) names.push_back(file);
        return true;
    };
    for (const projectScript& s : scripts)
        if (!add(s.getFile())) return false;
    bool restrictedFound = false;
    for (const auto* list : {&configurations, &pending})
        for (const projectConfig& c : *list) {
            if (restrictedFound || (!restriction.empty() && c.getName() != restriction)) continue;
            if (!add(c.getFile())) return false;
            restrictedFound = !restriction.empty();
        }
    std::vector<std::string> found;
    listDirectory(joinPath(folder, "resources/*"), found);
    std::sort(found.begin(), found.end());
    for (const std::string& f : found)
        if (!isFolder(joinPath(folder, "resources/" + f))) names.push_back("resources\\" + f);
    found.clear();
    listDirectory(joinPath(folder, "*"), found);
    std::sort(found.begin(), found.end());
    for (const std::string& f : found) {
        if (isPackedAway(f) || isFolder(joinPath(folder, f))) continue;
        if (std::find(names.begin(), names.end(), f) == names.end()) names.push_back(f);
    }

    const std::string saved = joinPath(folder, name);
    if (!save(saved, restriction)) return false;
    const bool written = bundleFiles(bundlePath, folder, names, keepPath);
    // The project file of a deployment served the bundle alone.
    if (!projectName) ::unlink(saved.c_str());
    return written;
}

} // namespace vq
