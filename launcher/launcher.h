#pragma once
// The launcher's work: the adapter "VQM" made or taken away (through an elevated copy of the
// launcher when it lacks the rights), packet capture made ready for the main program, the
// hand-over file written, and the main program started with the launcher's own arguments.
#include "launcher/captureRights.h"
#include "launcher/commandRunner.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vq {

// The one argument that makes the launcher (run by pkexec) set up the adapter and the capture
// rights of the main program beside it, and end; and the one that takes the adapter away.
inline constexpr const char* ELEVATED_SET_UP = "--elevated-set-up";
inline constexpr const char* ELEVATED_REMOVE = "--elevated-remove";

// Shown when the elevated copy does not end in time.
inline constexpr const char* REBOOT_TEXT =
    "Velotra Quillmar is having a hard time trying to start... the network driver does not seem is a "
    "good state.\n\nPlease reboot the computer and restart this program.";

// The answer to the administrator question; unavailable when there is no one to ask (no display).
enum class launcherAnswer { yes, no, unavailable };

struct launcherOptions {
    std::string selfPath;      // the launcher's absolute path
    std::string mainProgram;   // the main program; empty: "vqm" beside the launcher
    std::string workFolder;    // the private temporary folder; empty: launcherTempFolder()
    commandRunner runner;      // ip, ethtool, pkexec and setcap
    std::function<bool()> admin = [] { return isAdmin(); };
    // Whether the launcher, and so the main program it starts, runs as root.
    std::function<bool()> runsAsRoot = [] { return ::geteuid() == 0; };
    std::function<bool()> captureLibrary = [] { return captureLibraryLoads(); };
    // The Yes/No question; empty: unavailable.
    std::function<launcherAnswer(const std::string&)> ask;
    // A message the user must read before the launcher ends; empty: standard error.
    std::function<void(const std::string&)> warn;
    std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
    std::chrono::milliseconds startWait{1500};          // after the main program started
    std::chrono::milliseconds elevationLimit{90 * 1000};   // for the elevated copy
};

// The administrator question, for "install" or "remove".
std::string adminQuestion(bool remove);

// The whole run for the launcher's arguments (without the program name). "removeIf" or
// "uninstall" as an argument of its own takes the adapter away and ends with 1 ("uninstall"
// without a question). Otherwise 0 once the main program started; 1 when the user declined or the
// elevation was refused, failed or timed out; 2 when the main program is missing or did not start.
int prepareAndLaunch(const std::vector<std::string>& args, const launcherOptions& options);

// The elevated copy's work for ELEVATED_SET_UP or ELEVATED_REMOVE, on the fixed names, addresses
// and main program only; what it did is appended to the report. 0 done, 1 an unknown word.
int runElevated(const std::string& word, const launcherOptions& options, std::string& report);

} // namespace vq
