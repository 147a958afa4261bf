#pragma once
// What the controller needs of a script engine. The coordinator holds ten of them; the script
// engine library provides the class and installs its maker (coordinator::setScriptEngineMaker).
// Without a maker the slots stay empty: no script runs and forking a session answers false.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vq {

class coordinator;
class logFileHandle;

// The functions that the running script defines, each as its name followed by "_": every
// session sets a global of that name to the bare name, so that a function can be handed on by
// name (forkSession).
using scriptDefinitions = std::vector<std::string>;

// The operations beyond running a function have plain defaults, so that a stand-in engine
// (tests) needs only the first ones.
class scriptEngineIf {
public:
    // Called on the session's thread when a main session started with start() has ended.
    using finishedCallback = void (*)(void* context);

    virtual ~scriptEngineIf() = default;
    // The coordinator through which the engine's script functions reach clients and elements.
    virtual void setCoordinator(coordinator* owner) = 0;
    // Where the engine logs, and at which level.
    virtual void setLog(std::shared_ptr<logFileHandle> file, int level) = 0;
    // Where what the scripts print goes (null: the process-wide output hook).
    virtual void setOutput(std::function<void(const char* text, size_t length)> output) = 0;
    // The script file that the next session runs; false for an empty path.
    virtual bool setScript(const std::string& path) = 0;
    // The configuration (client) that bare layer names of the next session resolve in; empty
    // searches every client.
    virtual void setClientName(const std::string&) {}
    // With a folder, the sessions run as scripts that came over the wire: no shell commands, no
    // native modules, no binary chunks, and file names resolve inside the folder. Empty lifts it.
    virtual void restrictTo(const std::string&) {}
    // Appends "name_" for every function the script file defines; false when it cannot be read.
    virtual bool listScriptFunctions(const std::string&, scriptDefinitions&) { return false; }
    // Runs the function of the script to its end on the calling thread as the session of that id
    // (empty for a main session); parent is the state that forked it (null for a main session).
    // False when it failed.
    virtual bool run(const std::string& function, const std::string& sessionId, const scriptDefinitions& definitions,
                     void* parent) = 0;
    // The entry function of the next main session.
    virtual void prepareRun(const std::string&) {}
    // Runs the main session on the engine's own thread and calls the callback when it ended.
    virtual bool start(finishedCallback, void*, const scriptDefinitions&) { return false; }
    // Waits until the engine's own thread has ended.
    virtual void waitEnded() {}
    // True from start() until the main session ends.
    virtual bool isRunning() const { return false; }
    // Whether the last session ended in an error, and whether that error was the end that
    // exit() or exitApp() asked for.
    virtual bool lastRunFailed() const { return false; }
    virtual bool lastRunExited() const { return false; }
    // Completion entries of the script editor.
    virtual void addCompletionEntry(const std::string&, const std::string&) {}
    virtual void removeCompletionEntry(const std::string&) {}
};

} // namespace vq
