#pragma once
// The launcher's files in the user's private temporary folder: its log, replaced on every run,
// and the hand-over file "path.vq" that the main program's software update reads.
#include <string>

namespace vq {

// $XDG_RUNTIME_DIR/velotra-quillmar, else ${TMPDIR:-/tmp}/velotra-quillmar-<uid>: created when
// missing and taken only when it is a real folder owned by the user with no access for others
// (the main program finds the same folder). Empty when neither will do.
std::string launcherTempFolder();

// "Velotra Quillmar.log": opened afresh (not through a symbolic link, mode 0600); every write is
// skipped when it could not be opened.
class launcherLog {
public:
    launcherLog() = default;
    ~launcherLog() { close(); }
    launcherLog(const launcherLog&) = delete;
    launcherLog& operator=(const launcherLog&) = delete;

    bool open(const std::string& path);
    void write(const std::string& text);
    void close();
    bool isOpen() const { return fd >= 0; }

private:
    int fd = -1;
};

// The launcher's absolute path, from /proc/self/exe; empty when it cannot be read.
std::string ownProgramPath();

// The folder part of a path ("/a/b/c" -> "/a/b", "/c" -> "/").
std::string folderOf(const std::string& path);

// Writes "path.vq" in the folder atomically (a new file beside it, then renamed over it): one line
// without a line end, the launcher's path in double quotes. False when it could not be written.
bool writeHandOverFile(const std::string& folder, const std::string& launcherPath);

} // namespace vq
