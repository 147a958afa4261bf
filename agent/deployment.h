#pragma once
// A project deployed to the agent runs inside the agent's own process: a controller-side
// client connected to this agent over loopback applies the project's first configuration and
// the project's first script runs until it ends. The agent owns the files, the thread and the
// logs of a deployment; the project, the client and the script engine sit behind
// deploymentRunner, which the controller and scripting subsystems provide.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vq {

class logFileHandle;

// What a deployment hands its runner. Every path is absolute; nothing depends on the
// process's working folder.
struct deploymentContext {
    std::string projectFile;     // the unpacked project file
    std::string projectFolder;   // its folder, with a trailing '/': project entries resolve here
    std::string agentAddress;    // "127.0.0.1:<port>" of this agent
    int logLevel = 0;            // the agent's log level, for the client and the script engine
    // The agent's enable_execute setting: without it the deployed script runs restricted to
    // its project folder, without shell commands or native modules.
    bool executeEnabled = false;
    // The agent's access credentials, which the client shows first (empty: none are asked).
    std::string accessUser, accessPassword;
    std::shared_ptr<logFileHandle> clientLog;   // the "client-deployed" log; null when not open
    // Writes what the script prints into the "output-deployed" file (at most 1023 bytes of one
    // call); does nothing when that file could not be opened.
    std::function<void(const char* text, size_t length)> output;
};

// The controller side of one deployment, driven by the deployment thread in this order:
// load, connect, (wait for isConnected), run, shutdown. abort() may come from any thread at
// any time.
class deploymentRunner {
public:
    virtual ~deploymentRunner() = default;
    // Reads the project file; false ends the deployment at once.
    virtual bool load(const deploymentContext& context) = 0;
    // Creates the client for the agent address and asks it to connect; returns at once.
    virtual void connect() = 0;
    // True once the client is connected to the agent.
    virtual bool isConnected() = 0;
    // Marks the connection as a deployed one, applies the first configuration and, when that
    // succeeded, runs the first script's "main" until it ends or is aborted. Failures are
    // logged into the client's log.
    virtual void run() = 0;
    // Makes the client give up its pending and later requests, so that the script ends
    // (a controller took the agent over, or the deployment was killed).
    virtual void abort() = 0;
    // Closes the connection and stops the client's threads.
    virtual void shutdown() = 0;
};

using deploymentRunnerFactory = std::function<std::unique_ptr<deploymentRunner>()>;

// The stamp of the deployment log names: local "%x_%X" with '/' and ':' turned into '-', then
// '_' and the millisecond tick in lower-case hexadecimal; empty when the local time is missing.
std::string deploymentLogStamp();

} // namespace vq
