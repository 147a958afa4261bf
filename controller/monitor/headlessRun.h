#pragma once
// A project run without a display ("vqm -silent <project.prj>"): every configuration of the
// project is applied to its agent, the enabled scripts run side by side as a suite does, and the
// run ends with a status that says whether they passed. Nothing waits for a person: what the
// scripts print goes to standard output (and is kept, as the output window would keep it), and
// message, input and list boxes answer at once as cancelled.
#include "controller/monitor/hiddenViews.h"
#include "controller/monitor/vyxMonitor.h"

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vq {

class headlessMonitor : public vyxMonitor {
public:
    explicit headlessMonitor(const startSettings& settings, FILE* out = stdout);
    ~headlessMonitor() override;

    // Everything printed goes to the output file as whole lines and is kept.
    void print(const char* text, size_t length);

    void clearOutput() override;
    bool isVirtualHardware() override;
    std::string getOutput() override;
    void terminate() override;
    void finishConfig() override;
    void failure() override;
    void messageBox(const std::string& text) override;
    std::string inputBox(const std::string& prompt, bool& confirmed) override;
    int32_t listBox(int32_t number, const std::vector<std::string>& items) override;
    // The Watcher and Results rows, kept as the hidden views would keep them.
    void watch(int32_t number, const std::string& name, const std::string& value, const std::string& extra) override;
    void clearWatch(const std::string& name, const std::string& extra) override;
    std::string getWatch(const std::string& name, const std::string& extra) override;
    std::string incWatch(int32_t number, const std::string& name, const std::string& extra) override;
    void showResults(const std::string& name, const std::string& value, int32_t number) override;
    void clearResults(const std::string& name) override;
    hiddenViews& getViews() { return views; }

    // What exit(true) asks for: the run stops its configurations (once).
    void setFinishConfig(std::function<void()> action);
    bool terminateAsked();
    bool agentFailed();
    // The user's stop (Ctrl-C): running scripts break, and a run that has not started its
    // scripts yet starts none.
    void requestStop();
    bool stopRequested();
    // A watched link whose connection goes down names its agent on the error output, once: the
    // scripts' refused requests that follow then have their cause beside them.
    void clientState(client* link, int32_t state) override;
    void watchLink(client* link);
    void forgetLinks();
    // True when a watched link went down since it was watched.
    bool anyLinkLost();
    void setErrorOutput(FILE* file);

private:
    FILE* out;
    hiddenViews views;
    std::mutex outputMutex;
    std::string kept;
    std::mutex stateMutex;
    std::function<void()> finishAction;
    bool finished = false;
    bool terminated = false;
    bool failed = false;
    bool stopped = false;
    FILE* errors = stderr;
    std::set<client*> watched, lost;
};

// Exit statuses of a headless run.
enum headlessStatus : int {
    runPassed = 0,        // every script returned from its entry function or ended through exit()
    runScriptFailed = 1,  // a script failed (error, compile error, missing entry function, exit(n) with n not 0,
                          // an agent lost while the scripts ran)
    runNotPossible = 2,   // the project could not be run; the reason says why
};

// How a run whose scripts ran on these engines ends, once they have all ended: runScriptFailed
// when one of them failed (an error, a break, a missing entry function; an exit() is no failure),
// runPassed otherwise. The windowed program's command-line run ends with the same status.
int scriptRunStatus(const std::vector<std::shared_ptr<scriptEngineIf>>& engines);

// The lines that say how many events each element of the link let go unread because its queue
// was full ("<configuration>_<element>: N events were not read and were dropped
// (Max_Event_Queue_Size M)"), in the order of the elements' names. With reported, only what was
// dropped since the counts it holds (by those names) is said, and it is brought up to date.
std::vector<std::string> droppedEventLines(client& link, std::map<std::string, uint64_t>* reported = nullptr);

// Runs the project on the monitor's coordinator. The project's folder becomes the working
// folder. Agents get `connectMs` to answer. The reason is one line for a status 2.
int runProjectHeadless(headlessMonitor& monitor, const std::string& projectPath, std::string& reason,
                       int connectMs = 10000);

// Stops what a client applied: the dynamic settings are read back, every stack is stopped and
// the agent removes the layers (as the editor's stop does).
void stopClientConfiguration(client& link);

} // namespace vq
