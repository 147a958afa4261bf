#pragma once
// Running the external peers of a test through the shell: what a command prints, and whether a
// program is there. Header only: tests/common holds no test program.
#include <cstdio>
#include <string>

namespace vq::test {

// What a shell command prints on its standard output.
inline std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
        pclose(p);
    }
    return out;
}

// True when the named program is on the search path.
inline bool haveTool(const std::string& tool) {
    return commandOutput("command -v " + tool + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

} // namespace vq::test
