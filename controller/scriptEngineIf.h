#pragma once
// What the coordinator needs of a script engine. The coordinator holds ten of them; the script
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

// The script sessions that a forked session inherits; their records belong to the engine.
using scriptSessionList = std::vector<std::shared_ptr<void>>;

class scriptEngineIf {
public:
    virtual ~scriptEngineIf() = default;
    // The coordinator through which the engine's script functions reach clients and elements.
    virtual void setCoordinator(coordinator* owner) = 0;
    // Where the engine logs, and at which level.
    virtual void setLog(std::shared_ptr<logFileHandle> file, int level) = 0;
    // Where what the scripts print goes (null: the engine's default).
    virtual void setOutput(std::function<void(const char* text, size_t length)> output) = 0;
    // Loads the script file; false when it cannot be read or compiled.
    virtual bool setScript(const std::string& path) = 0;
    // Runs the function of the script to its end on the calling thread; false when it failed.
    virtual bool run(const std::string& function, const std::string& parameter, const scriptSessionList& sessions,
                     void* callingSession) = 0;
};

} // namespace vq
