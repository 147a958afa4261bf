#pragma once
// The monitor of the windowed program: it turns every engine callback into a queued Qt signal
// for the main window, and serves the requests that need an answer (message, input and list
// boxes, watched values, the output text) one at a time: the requesting engine thread waits on a
// condition variable for the answer to its own request. When the main window goes, waiting
// threads are released with the empty answer (list box -1) and later requests get it at once.
//
// It also hands the built-in agent its start-up progress function (the window's genericProgress)
// and its started callback ("Local Agent is up and running..." in the status bar).
#include "controller/monitor/vyxMonitor.h"

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace vq {

class MainWindow;

class localMonitor : public vyxMonitor {
    Q_OBJECT

public:
    // The answer of a request that the window did not give (released, or no window).
    struct dialogAnswer {
        QString text;
        bool accepted = false;
        int choice = -1;
    };

    // Reads the agent settings file as quillmar does; the built-in agent (unless agentOff) waits
    // at the start gate.
    localMonitor(MainWindow* window, int instanceIndex, bool agentOff, bool virtualHardware);
    ~localMonitor() override;

    // Why the agent settings could not be read (the built-in agent then does not start).
    const std::string& getSettingsError() const { return settingsError; }
    int getInstanceIndex() const { return instanceIndex; }

    // The texts of the pending dialog request (GUI thread, inside the dialog slots).
    QString getDialogText();
    QStringList getDialogItems();
    // The window's answer to the request of that ticket; a stale ticket changes nothing.
    void answer(quint64 ticket, const dialogAnswer& given);
    // Ends every wait with the empty answer, now and for later requests (the window goes).
    void releaseWaiters();

    void emitWindowStatus(const QString& text);

    // ---- callbacks ----------------------------------------------------------------------------------
    void clearOutput() override;
    bool isVirtualHardware() override;
    std::string getOutput() override;
    // plain (non-zero), tab, variable, value
    void watch(int32_t number, const std::string& name, const std::string& value, const std::string& extra) override;
    // tab, variable
    void clearWatch(const std::string& name, const std::string& extra) override;
    std::string getWatch(const std::string& name, const std::string& extra) override;
    // increment (non-zero), tab, variable
    std::string incWatch(int32_t number, const std::string& name, const std::string& extra) override;
    // tab, text, position
    void showResults(const std::string& name, const std::string& value, int32_t number) override;
    void clearResults(const std::string& name) override;
    void clearEvents() override;
    void terminate() override;
    void finishConfig() override;
    void clearCommands() override;
    void failure() override;
    void messageBox(const std::string& text) override;
    std::string inputBox(const std::string& prompt, bool& confirmed) override;
    // The first item is the label, the others the choices; the index of the choice, -1 for none.
    int32_t listBox(int32_t number, const std::vector<std::string>& items) override;
    void agentFound(const std::string& text) override;
    void failToDiscover(const std::string& target) override;
    bool progressDiscover(int step, int total) override;
    void clientState(client* link, int32_t state) override;
    // The script engines' completion entries (MainWindowCompletions.cpp).
    void nameAdded(client* link, const std::string& alias, const std::string& typeKey) override;
    void nameRemoved(client* link, const std::string& name) override;
    void elementAdded(client* link, networkElement* element) override;
    void elementRemoved(client* link, networkElement* element) override;
    void clientTimeout(client* link) override;
    // The agent's row in the Agents view shows the figure.
    void eventsDropped(client* link, uint64_t total) override;
    // A query's progress and answer go to the configuration window that asked (LayerQueries.cpp).
    void postResponse(int32_t id, const std::string& text) override;
    void progressOnResponse(int32_t id, int percent) override;

    bool isDiscoveryAborted() const { return discoveryAborted; }
    void clearDiscoveryAborted() { discoveryAborted = false; }

public slots:
    void abortDiscover();
    void abortQueryRequest();

signals:
    // The Part's signal names, with "Signal" where the callback of the same name is a virtual
    // operation of the base.
    void stopLocalAgentProgress();
    void windowStatus(QString status);
    void signalFailToDiscover(QString text);
    void progressDiscoverSignal(int count);
    void signalClientState(QString client, int state);
    void messageBoxSignal(quint64 ticket);
    void watchSignal(bool plain, QString tab, QString var, QString val);
    void clearWatchSignal(QString tab, QString var);
    void incWatchSignal(bool inc, QString tab, QString var, quint64 ticket);
    void getWatchSignal(QString tab, QString var, quint64 ticket);
    void showResultsSignal(QString tab, QString cnt, int pos);
    void clearResultsSignal(QString tab);
    void clearEventsSignal();
    void terminateSignal();
    void finishConfigSignal();
    void clearCommandsSignal();
    void failureSignal();
    void inputBoxSignal(quint64 ticket);
    void listBoxSignal(quint64 ticket);
    void outputTextSignal(quint64 ticket);

private:
    enum class requestKind { message, input, list, value, output };
    // Runs one request: one at a time, waiting for its own answer.
    dialogAnswer request(requestKind kind, const QString& text, const QStringList& items,
                         const std::function<void(quint64)>& ask);

    MainWindow* window;
    int instanceIndex;
    std::string settingsError;
    std::atomic<bool> discoveryAborted{false};

    std::mutex turnMutex;        // one request at a time
    std::mutex answerMutex;      // the members below
    std::condition_variable answered;
    quint64 lastTicket = 0;
    quint64 pendingTicket = 0;   // 0: none pending
    bool haveAnswer = false;
    bool released = false;
    QString dialogText;
    QStringList dialogItems;
    dialogAnswer given;
};

} // namespace vq
