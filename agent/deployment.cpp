// The agent's deployment files as far as "kill_session" needs them.
#include "agent/server.h"
#include "core/util/platform.h"

#include <cstdio>
#include <unistd.h>

namespace vq {

std::string server::autoProjectName() const {
    return "auto" + std::to_string(port) + ".prj";
}

void server::removeAutoDeployment() {
    std::string folder = homeFolder() + "/projects/";
    std::string autoFile = folder + autoProjectName();
    FILE* f = fopen(autoFile.c_str(), "rb");
    if (!f) return;
    char content[1024] = {};
    size_t got = fread(content, 1, sizeof content - 1, f);
    fclose(f);
    ::unlink(autoFile.c_str());
    std::string name(content, got);
    // The auto file names a bundle in the projects folder; anything else is left alone.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name == "." || name == ".." || name.find('\0') != std::string::npos) {
        log(3, "%s: auto file names no project file", "server::removeAutoDeployment");
        return;
    }
    ::unlink((folder + name).c_str());
}

} // namespace vq
