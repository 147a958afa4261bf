#include "agent/agentSettings.h"

#include "agent/server.h"
#include "core/util/platform.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vq {

namespace {

std::string trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

// "none", or absolute paths joined by commas.
bool readSerialPorts(const std::string& value, std::optional<std::vector<std::string>>& ports) {
    std::vector<std::string> list;
    if (value != "none") {
        size_t start = 0;
        for (;;) {
            size_t comma = value.find(',', start);
            std::string path = trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (path.empty() || path[0] != '/') return false;
            list.push_back(path);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    ports = std::move(list);
    return true;
}

} // namespace

std::string agentSettings::defaultFile() {
    const char* config = getenv("XDG_CONFIG_HOME");
    std::string base = config && *config ? std::string(config) : profileFolder() + "/.config";
    return base + "/Velotra Quillmar/agent.conf";
}

bool agentSettings::load(const std::string& fileName, std::string& error) {
    FILE* f = fopen(fileName.c_str(), "r");
    if (!f) return true;
    struct stat st{};
    const bool privateFile = fstat(fileno(f), &st) == 0 && (st.st_mode & 077) == 0;
    // A few lines of settings; what is far longer (a device, a wrong link) is no settings file.
    constexpr size_t limit = 1 << 20;
    std::string text;
    char chunk[4096];
    for (size_t n; text.size() <= limit && (n = fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    fclose(f);
    if (text.size() > limit) {
        error = fileName + ": longer than 1 MB, not a settings file";
        return false;
    }
    return read(text, fileName, privateFile, error);
}

bool agentSettings::read(const std::string& text, const std::string& fileName, bool privateFile, std::string& error) {
    int lineNumber = 0;
    bool ok = true;
    // Lines as a 4096-byte line buffer takes them: a longer line is read in pieces, and a line
    // ends at its first NUL byte.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        end = std::min(end, at + 4095);
        const std::string piece = text.substr(at, end - at);
        at = end;
        ++lineNumber;
        std::string line = trim(std::string(piece.c_str()));
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            error = fileName + ":" + std::to_string(lineNumber) + ": expected key = value";
            ok = false;
            break;
        }
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (key == "listen_address") {
            listenAddress = value;
        } else if (key == "port_offset") {
            char* end = nullptr;
            long n = strtol(value.c_str(), &end, 10);
            if (value.empty() || *end || n < 0 || n > 65535 - 2105) {
                error = fileName + ": port_offset must be a number from 0 to 63430";
                ok = false;
                break;
            }
            portOffset = int(n);
        } else if (key == "access_user") {
            accessUser = value;
        } else if (key == "access_password") {
            if (!privateFile) {
                error = fileName + ": holds a password but others may read it (chmod 600)";
                ok = false;
                break;
            }
            accessPassword = value;
        } else if (key == "enable_execute") {
            executeEnabled = value == "1" || value == "true" || value == "yes";
        } else if (key == "serial_ports") {
            if (!readSerialPorts(value, serialPorts)) {
                error = fileName + ": serial_ports must be none or device paths (/dev/...) joined by commas";
                ok = false;
                break;
            }
        } else if (key == "virtual_media") {
            if (value != "0" && value != "1") {
                error = fileName + ": virtual_media must be 0 or 1";
                ok = false;
                break;
            }
            virtualMedia = value == "1";
        } else {
            error = fileName + ": unknown setting " + key;
            ok = false;
            break;
        }
    }
    return ok;
}

void agentSettings::applyTo(server& agent) const {
    agent.setListenAddress(listenAddress);
    agent.setAccessUser(accessUser);
    agent.setAccessPassword(accessPassword);
    agent.setExecuteEnabled(executeEnabled);
    agent.setSerialPorts(serialPorts);
    agent.setEnumerationFlag(virtualMedia);
}

} // namespace vq
