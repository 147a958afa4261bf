#include "controller/vyxProject.h"

#include "core/util/files.h"
#include "core/util/safePath.h"
#include "core/util/textConversion.h"
#include "framework/util/fileHelpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vq {

namespace {

const char* const fileTag = "2105";

// The lines of a text, each cut at its first carriage return or line feed and taken whole.
class lineReader {
public:
    explicit lineReader(const std::string& text) : text(text) {}
    bool atEnd() const { return pos >= text.size(); }
    // The next line; a missing line reads as empty.
    std::string next() {
        if (atEnd()) return std::string();
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        const size_t lf = text.find('\n', end);
        pos = lf == std::string::npos ? text.size() : lf + 1;
        return line;
    }
    // A decimal field: its leading number, 0 when there is none.
    long long number() { return std::strtoll(next().c_str(), nullptr, 10); }

private:
    const std::string& text;
    size_t pos = 0;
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

bool vyxProject::load(const std::string& path) {
    projectFile = path;
    std::string text;
    if (!readWhole(path, text)) return false;
    return loadText(path, text);
}

bool vyxProject::loadText(const std::string& path, const std::string& text) {
    projectFile = path;
    lineReader lines(text);
    if (lines.number() != 2105) return false;

    configurations.clear();
    scripts.clear();
    pending.clear();
    const long long configCount = lines.number();
    for (long long i = 0; i < configCount && !lines.atEnd(); ++i) {
        projectConfig c;
        c.setFile(lines.next());
        c.setName(lines.next());
        c.setAgentAddress(lines.next());
        c.setAddressSet(0);
        c.setOpen(lines.number() != 0 ? 1 : 0);
        pending.push_back(c);
    }
    addNextPendingConfiguration();

    const long long scriptCount = lines.number();
    for (long long i = 0; i < scriptCount && !lines.atEnd(); ++i) {
        projectScript s;
        s.setFile(lines.next());
        const std::string entry = lines.next();
        const size_t slash = entry.find('/');
        if (slash == std::string::npos) {
            s.setEntry(entry);
        } else {
            s.setEntry(entry.substr(0, slash));
            s.setConfiguration(entry.substr(slash + 1));
        }
        s.setOpen(lines.number() != 0 ? 1 : 0);
        s.setPriority(int32_t(lines.number()));
        s.setEnabled(lines.number() != 0 ? 1 : 0);
        if (!addScript(s)) return false;
    }
    if (!lines.atEnd()) {
        const std::string info = lines.next();
        if (info.size() > 5) information = info;
    }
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
