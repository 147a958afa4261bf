#include "ui/localMonitor.h"

#include "agent/agentSettings.h"
#include "agent/server.h"
#include "controller/client.h"
#include "controller/deployedProject.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"

#include <QMetaObject>
#include <QSettings>
#include <QThread>

namespace vq {

namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), int(text.size()));
}

vyxMonitor::startSettings buildSettings(MainWindow* window, bool agentOff, bool virtualHardware) {
    vyxMonitor::startSettings start;
    agentSettings settings;
    std::string error;
    const bool loaded = settings.load(agentSettings::defaultFile(), error);
    start.portOffset = settings.portOffset;
    start.noAgent = agentOff || !loaded;
    start.agentFlag = virtualHardware;
    start.agentCallback = [window](int value) {
        if (window) emit window->genericProgress(value);
    };
    start.configureAgent = [settings, virtualHardware](server& agent) {
        settings.applyTo(agent);
        agent.setEnumerationFlag(settings.virtualMedia || virtualHardware);
        agent.setDeploymentRunnerFactory(deployedProjectRunnerFactory());
    };
    return start;
}

} // namespace

localMonitor::localMonitor(MainWindow* w, int index, bool agentOff, bool virtualHardware)
    : vyxMonitor(buildSettings(w, agentOff, virtualHardware)), window(w), instanceIndex(index) {
    if (!agentOff) {
        agentSettings settings;
        settings.load(agentSettings::defaultFile(), settingsError);
    }
    {
        // Agents that ask for access credentials are shown those of this user's agent settings.
        agentSettings settings;
        std::string ignored;
        if (settings.load(agentSettings::defaultFile(), ignored))
            getCoordinator()->setAgentCredentials(settings.accessUser, settings.accessPassword);
    }
    if (auto agent = getServer()) {
        // Set before the gate opens: the agent's thread reads it only after its launch.
        agent->onListening = [this] {
            emitWindowStatus("Local Agent is up and running...");
            emit stopLocalAgentProgress();
        };
    }
}

localMonitor::~localMonitor() {
    releaseWaiters();
    shutdown();
}

// ---- requests that wait for the window ----------------------------------------------------------------

localMonitor::dialogAnswer localMonitor::request(requestKind, const QString& text, const QStringList& items,
                                                 const std::function<void(quint64)>& ask) {
    // Only engine threads wait for the window; the GUI thread itself would wait for ever.
    if (window && QThread::currentThread() == window->thread()) return dialogAnswer();
    std::unique_lock turn(turnMutex);
    quint64 ticket = 0;
    {
        std::lock_guard g(answerMutex);
        if (released) return dialogAnswer();
        ticket = ++lastTicket;
        pendingTicket = ticket;
        haveAnswer = false;
        dialogText = text;
        dialogItems = items;
        given = dialogAnswer();
    }
    ask(ticket);
    std::unique_lock g(answerMutex);
    answered.wait(g, [&] { return haveAnswer || released; });
    dialogAnswer result = haveAnswer ? given : dialogAnswer();
    pendingTicket = 0;
    haveAnswer = false;
    return result;
}

void localMonitor::answer(quint64 ticket, const dialogAnswer& answerGiven) {
    {
        std::lock_guard g(answerMutex);
        if (ticket == 0 || ticket != pendingTicket || haveAnswer) return;
        given = answerGiven;
        haveAnswer = true;
    }
    answered.notify_all();
}

void localMonitor::releaseWaiters() {
    {
        std::lock_guard g(answerMutex);
        released = true;
    }
    answered.notify_all();
}

QString localMonitor::getDialogText() {
    std::lock_guard g(answerMutex);
    return dialogText;
}

QStringList localMonitor::getDialogItems() {
    std::lock_guard g(answerMutex);
    return dialogItems;
}

void localMonitor::emitWindowStatus(const QString& text) {
    emit windowStatus(text);
}

// ---- callbacks ----------------------------------------------------------------------------------------

void localMonitor::clearOutput() {
    if (window) window->clearOutput();
}

bool localMonitor::isVirtualHardware() {
    QSettings settings(PRODUCT_NAME, PRODUCT_NAME);
    return settings.value("virtualHardware", false).toBool();
}

std::string localMonitor::getOutput() {
    const dialogAnswer a = request(requestKind::output, QString(), QStringList(), [this](quint64 t) { emit outputTextSignal(t); });
    return a.text.toUtf8().toStdString();
}

void localMonitor::watch(int32_t number, const std::string& name, const std::string& value, const std::string& extra) {
    emit watchSignal(number != 0, fromUtf8(name), fromUtf8(value), fromUtf8(extra));
}

void localMonitor::clearWatch(const std::string& name, const std::string& extra) {
    emit clearWatchSignal(fromUtf8(name), fromUtf8(extra));
}

std::string localMonitor::getWatch(const std::string& name, const std::string& extra) {
    const QString tab = fromUtf8(name), var = fromUtf8(extra);
    const dialogAnswer a = request(requestKind::value, QString(), QStringList(),
                                   [&](quint64 t) { emit getWatchSignal(tab, var, t); });
    return a.text == "none" ? std::string() : a.text.toUtf8().toStdString();
}

std::string localMonitor::incWatch(int32_t number, const std::string& name, const std::string& extra) {
    const QString tab = fromUtf8(name), var = fromUtf8(extra);
    const dialogAnswer a = request(requestKind::value, QString(), QStringList(),
                                   [&](quint64 t) { emit incWatchSignal(number != 0, tab, var, t); });
    return a.text == "none" ? std::string() : a.text.toUtf8().toStdString();
}

void localMonitor::showResults(const std::string& name, const std::string& value, int32_t number) {
    emit showResultsSignal(fromUtf8(name), fromUtf8(value), number);
}

void localMonitor::clearResults(const std::string& name) {
    emit clearResultsSignal(fromUtf8(name));
}

void localMonitor::clearEvents() {
    emit clearEventsSignal();
}

void localMonitor::terminate() {
    emit terminateSignal();
}

void localMonitor::finishConfig() {
    emit finishConfigSignal();
}

void localMonitor::clearCommands() {
    emit clearCommandsSignal();
}

void localMonitor::failure() {
    emit failureSignal();
}

void localMonitor::messageBox(const std::string& text) {
    request(requestKind::message, fromUtf8(text), QStringList(), [this](quint64 t) { emit messageBoxSignal(t); });
}

std::string localMonitor::inputBox(const std::string& prompt, bool& confirmed) {
    const dialogAnswer a =
        request(requestKind::input, fromUtf8(prompt), QStringList(), [this](quint64 t) { emit inputBoxSignal(t); });
    confirmed = a.accepted;
    return a.accepted ? a.text.toUtf8().toStdString() : std::string();
}

int32_t localMonitor::listBox(int32_t, const std::vector<std::string>& items) {
    QString label;
    QStringList choices;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i == 0) label = fromUtf8(items[i]);
        else choices << fromUtf8(items[i]);
    }
    return request(requestKind::list, label, choices, [this](quint64 t) { emit listBoxSignal(t); }).choice;
}

void localMonitor::agentFound(const std::string& text) {
    if (!window) return;
    const QString agent = fromUtf8(text);
    QMetaObject::invokeMethod(window, [w = window, agent] { w->addFoundAgent(agent); }, Qt::QueuedConnection);
}

void localMonitor::failToDiscover(const std::string& target) {
    if (window) window->setDiscoveryFailed(true);
    emit signalFailToDiscover(fromUtf8(target));
}

bool localMonitor::progressDiscover(int step, int) {
    emit progressDiscoverSignal(step);
    return discoveryAborted;
}

void localMonitor::clientState(client* link, int32_t state) {
    // Each report carries its own copy of the name.
    emit signalClientState(link ? fromUtf8(link->getAgentName()) : QString(), state);
}

void localMonitor::clientTimeout(client* link) {
    if (!window || !link) return;
    const QString name = fromUtf8(link->getAgentName());
    QMetaObject::invokeMethod(window, [w = window, name] { w->showClientTimeout(name); }, Qt::QueuedConnection);
}

void localMonitor::eventsDropped(client* link, uint64_t total) {
    if (!window || !link) return;
    const QString name = fromUtf8(link->getAgentName());
    QMetaObject::invokeMethod(
        window, [w = window, name, total] { w->showEventsDropped(name, quint64(total)); }, Qt::QueuedConnection);
}

void localMonitor::abortDiscover() {
    discoveryAborted = true;
    abortDiscovery();
}

void localMonitor::abortQueryRequest() {
    abortQuery();
}

} // namespace vq
