/*
 * Carries one launcher run from its arguments to an exit status. The run looks for the adapter,
 * sets it up or removes it directly or through a pkexec copy of the launcher, sees to the capture
 * rights, writes the hand-over file and starts the main program. That order matters: the main
 * program comes last, when everything it relies on has been attempted. The elevated copy enters
 * through its own function, which asks nothing and leaves its story in a report instead of the
 * log. Questions, warnings, commands and pauses go through the options, so the same run works with
 * and without a window.
 */
#include "launcher/launcher.h"
#include "launcher/launcherFiles.h"
#include "launcher/loopbackAdapter.h"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

// POSIX has a program declare this itself; it is handed to the main program as its environment.
extern char** environ;

namespace vq {

namespace {

// The regular-file test is needed because a folder with search permission also passes access with
// X_OK. Symbolic links are followed, so a link to a program counts.
bool executableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Compares whole arguments: "uninstall" matches, "--uninstall" does not.
bool hasArgument(const std::vector<std::string>& args, const char* word)
{
    return std::find(args.begin(), args.end(), word) != args.end();
}

// One run's state: the options with their defaults filled in, and the log.
class launch {
public:
    explicit launch(const launcherOptions& o) : o(o)
    {
        // The own path must be filled in first, because the main program's default is built from
        // it: "/opt/vq/vqm-launcher" gives "/opt/vq/vqm". Plain o would mean the const parameter
        // here, hence this->o.
        if (this->o.selfPath.empty()) this->o.selfPath = ownProgramPath();
        if (this->o.mainProgram.empty()) this->o.mainProgram = folderOf(this->o.selfPath) + "/vqm";
        // This can stay empty when no private folder is to be had; run then works without a log
        // and a hand-over file.
        if (this->o.workFolder.empty()) this->o.workFolder = launcherTempFolder();
    }

    int run(const std::vector<std::string>& args);

private:
    void say(const std::string& text) { std::fprintf(stderr, "vqm-launcher: %s\n", text.c_str()); }
    void warn(const std::string& text)
    {
        if (o.warn) o.warn(text);
        else say(text);
    }
    // Runs the elevated copy with the word; 0 when it ended well, else 1 (logged "EXITING").
    int elevate(const char* word);
    // Gives the main program its capture rights where it lacks them; 0, or 1 to end.
    int captureRights(bool elevated);
    int startMainProgram(const std::vector<std::string>& args);

    launcherOptions o;
    launcherLog log;
};

// Waits for the copy, at most elevationLimit, and puts its output in the log. The outcomes are
// tested in order: not started, timed out, non-zero status. A dismissed or refused pkexec dialog
// ends with a non-zero status and so lands in the third case.
int launch::elevate(const char* word)
{
    const std::vector<std::string> command{"pkexec", o.selfPath, word};
    log.write("\nE< " + commandText(command) + "\n");
    const commandResult r = o.runner.runAndCapture(command, o.elevationLimit);
    log.write("\nE: " + r.output + "\n");
    if (!r.started) {
        log.write("\npkexec not found: no administrator rights");
        say("pkexec not found: the adapter VQM cannot be set up without administrator rights");
    } else if (r.timedOut) {
        log.write("\n" + std::string(REBOOT_TEXT));
        warn(REBOOT_TEXT);
    } else if (r.status != 0) {
        log.write("\nElevation refused or failed (status " + std::to_string(r.status) + ")");
        say("administrator rights were refused or the set-up failed");
    } else {
        return 0;
    }
    log.write("\nEXITING");
    return 1;
}

// Returns 1 only when the user says no or the elevation fails. In the other cases without rights
// it logs why and returns 0, so the main program still starts.
int launch::captureRights(bool elevated)
{
    if (!o.captureLibrary())
        log.write(std::string("\nPacket capture library ") + CAPTURE_LIBRARY +
                  " not found: install the package libpcap0.8");
    // A launcher running as root starts the main program as root.
    if (o.runsAsRoot() || hasCaptureCapabilities(o.mainProgram)) {
        log.write("\nPacket capture ready");
        return 0;
    }
    std::string reason;
    if (!capabilitiesSafe(o.mainProgram, reason)) {
        log.write("\nPacket capture rights not given: " + reason);
        return 0;
    }
    // With the set-up already run in this launch, asking again would only repeat the same elevated
    // work.
    if (elevated) {
        log.write("\nPacket capture rights still missing after the set-up");
        return 0;
    }
    const launcherAnswer a = o.ask ? o.ask(adminQuestion(false)) : launcherAnswer::unavailable;
    if (a == launcherAnswer::unavailable) {
        log.write("\nNo one to ask for administrator rights: packet capture rights not given");
        return 0;
    }
    if (a != launcherAnswer::yes) {
        log.write("\nEXITING");
        return 1;
    }
    // The elevated copy looks for the adapter itself, so when it is already there this call only
    // adds the capture rights.
    return elevate(ELEVATED_SET_UP);
}

int launch::startMainProgram(const std::vector<std::string>& args)
{
    // The array borrows its pointers from args and o.mainProgram, which outlive the spawn call.
    // The closing null pointer marks its end.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(o.mainProgram.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number, not -1, so anything but 0 is a failure. The child is
    // not waited for.
    if (::posix_spawn(&pid, o.mainProgram.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        log.write("\nmain program could not be started: " + o.mainProgram);
        say("main program could not be started: " + o.mainProgram);
        return 2;
    }
    log.write("\nStarted " + o.mainProgram);
    log.close();
    // The pause holds back the return, and with it the end of the splash window, while the main
    // program comes up.
    o.pause(o.startWait);
    return 0;
}

int launch::run(const std::vector<std::string>& args)
{
    const bool uninstall = hasArgument(args, "uninstall");
    // Either word means removal; "uninstall" also skips the question further down.
    const bool remove = uninstall || hasArgument(args, "removeIf");

    if (o.workFolder.empty()) say("no private temporary folder: no log and no hand-over file");
    else log.open(o.workFolder + "/Velotra Quillmar.log");

    log.write("->" + o.mainProgram + "\n");
    // A removal goes ahead without the main program, so the adapter can still be taken away after
    // that file is gone.
    if (!remove && !executableFile(o.mainProgram)) {
        log.write("\nmain program not found: " + o.mainProgram);
        say("main program not found: " + o.mainProgram);
        return 2;
    }

    const commandResult links = o.runner.runAndCapture(linkListCommand());
    log.write(links.output);
    bool elevated = false;
    // A removal enters this branch whether or not the adapter is listed. An empty listing counts
    // as not listed and leads to the set-up.
    if (!adapterListed(links.output) || remove) {
        log.write("\nDidn't find VQM keyword");
        if (!o.admin()) {
            log.write("\nNot admin mode");
            // The preset yes stands for "uninstall", which goes straight to the elevation.
            launcherAnswer a = launcherAnswer::yes;
            if (!uninstall) a = o.ask ? o.ask(adminQuestion(remove)) : launcherAnswer::unavailable;
            if (a == launcherAnswer::no) {
                log.write("\nEXITING");
                return 1;
            }
            if (a == launcherAnswer::unavailable) {
                log.write("\nNo one to ask for administrator rights: nothing set up");
                say("the adapter VQM needs administrator rights: run the launcher as root to set it up");
                // Without rights a removal can do nothing more, while a normal start goes on
                // without the adapter.
                if (remove) return 1;
            } else {
                if (elevate(remove ? ELEVATED_REMOVE : ELEVATED_SET_UP) != 0) return 1;
                // A removal ends here with 1 even when it succeeded, so the main program is not
                // started.
                if (remove) return 1;
                elevated = true;
            }
        } else {
            log.write("\nAlready in admin mode");
            if (remove) {
                const std::vector<std::string> command = adapterRemoveCommand();
                log.write("\nR< " + commandText(command) + "\n");
                log.write("\nR: " + o.runner.runAndCapture(command).output + "\n");
                return 1;
            }
            std::string steps;
            setUpAdapter(o.runner, steps);
            log.write(steps);
        }
    } else {
        log.write("\nFound VQM keyword");
    }

    // The flag is true only after an elevated set-up in this run; it keeps captureRights from
    // asking a second time.
    if (captureRights(elevated) != 0) return 1;

    // Written before the start so that the main program finds it in place. A failure is logged and
    // does not stop the start.
    if (!o.workFolder.empty() && !writeHandOverFile(o.workFolder, o.selfPath))
        log.write("\nhand-over file not written in " + o.workFolder);
    return startMainProgram(args);
}

} // namespace

std::string adminQuestion(bool remove)
{
    return std::string("Velotra Quillmar needs to ") + (remove ? "remove" : "install") +
           " a network driver to work.\n\nThis requires administrator rights.\n\nDo you want to proceed?";
}

int prepareAndLaunch(const std::vector<std::string>& args, const launcherOptions& options)
{
    // The log is closed by the object's destructor, which covers the early returns in run.
    launch l(options);
    return l.run(args);
}

int runElevated(const std::string& word, const launcherOptions& options, std::string& report)
{
    // The copy lets the empty paths be filled in while the caller's options stay as they are.
    launcherOptions o = options;
    if (o.selfPath.empty()) o.selfPath = ownProgramPath();
    if (o.mainProgram.empty()) o.mainProgram = folderOf(o.selfPath) + "/vqm";

    if (word == ELEVATED_REMOVE) {
        const std::vector<std::string> command = adapterRemoveCommand();
        report += "\nR< " + commandText(command) + "\n";
        report += "\nR: " + o.runner.runAndCapture(command).output + "\n";
        return 0;
    }
    if (word != ELEVATED_SET_UP) return 1;

    // Checked again here because the copy is also started for capture rights alone, when the
    // adapter already exists.
    if (adapterListed(o.runner.runAndCapture(linkListCommand()).output)) report += "\nFound VQM keyword";
    else setUpAdapter(o.runner, report);

    if (hasCaptureCapabilities(o.mainProgram)) return 0;
    std::string reason;
    // Must stay ahead of setcap: a refusal puts its reason in the report and leaves the file
    // without new rights.
    if (!capabilitiesSafe(o.mainProgram, reason)) {
        report += "\nPacket capture rights not given: " + reason;
        return 0;
    }
    const std::vector<std::string> command{"setcap", CAPTURE_CAPABILITIES, o.mainProgram};
    report += "\nC< " + commandText(command) + "\n";
    report += "\nC: " + o.runner.runAndCapture(command).output + "\n";
    return 0;
}

} // namespace vq
