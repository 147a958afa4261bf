#pragma once
// Stand-ins for the launcher's tests: a folder of fake commands (ip, ethtool, pkexec, setcap)
// that record their arguments, a stand-in main program that records its own, and reading what
// they recorded.
#include "common/tempFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vq::test {

// Writes an executable shell script.
inline void writeScript(const std::string& path, const std::string& body)
{
    writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// The lines of a file.
inline std::vector<std::string> fileLines(const std::string& path)
{
    std::istringstream in(readFile(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits (bounded) until the file exists and is not empty.
inline bool waitForFile(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    struct stat st {};
    while (std::chrono::steady_clock::now() < end) {
        if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A stand-in main program: writes its arguments, one a line, to "<its path>.args".
inline void writeStandInMain(const std::string& path)
{
    writeScript(path, "printf '%s\\n' \"$@\" > \"$0.args\"\n");
}

// The fake commands in one folder. Every call appends "<name>|<arg>|<arg>|..." to "calls";
// "ip -br ..." prints the file "links"; pkexec writes its pid to "pkexec.pid", ends with the
// status in "pkexec.status" (0 when missing) or never ends while "pkexec.hang" exists.
struct fakeTools {
    tempDir dir;

    fakeTools()
    {
        const std::string record = "printf '%s' \"$(basename \"$0\")\" >> " + dir / "calls" +
                                   "; for a in \"$@\"; do printf '|%s' \"$a\" >> " + dir / "calls" +
                                   "; done; echo >> " + dir / "calls" + "\n";
        writeScript(dir / "ip", record + "if [ \"$1\" = -br ]; then cat " + dir / "links" +
                                    " 2>/dev/null; fi\nexit 0\n");
        writeScript(dir / "ethtool", record + "exit 0\n");
        writeScript(dir / "setcap", record + "exit 0\n");
        writeScript(dir / "pkexec", record + "echo $$ > " + dir / "pkexec.pid" + "\n[ -f " +
                                        dir / "pkexec.hang" + " ] && exec sleep 1000\necho elevated\nexit $(cat " +
                                        dir / "pkexec.status" + " 2>/dev/null || echo 0)\n");
    }
    std::string folder() const { return dir.path.string(); }
    // The recorded calls, oldest first.
    std::vector<std::string> calls() const { return fileLines(dir / "calls"); }
    // The listing that "ip -br link show" prints.
    void links(const std::string& listing) const { writeFile(dir / "links", listing); }
};

} // namespace vq::test
