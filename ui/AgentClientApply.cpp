// The configuration window's work on the agent: apply, stop and deploy on worker threads behind
// their progress dialogs, the callbacks through which the link's threads reach the window, the
// special queries of a box and the resets the main window runs.
#include "controller/client.h"
#include "controller/coordinator.h"
#include "controller/scriptEngineIf.h"
#include "core/protocol.h"
#include "core/util/files.h"
#include "core/util/platform.h"
#include "core/util/process.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/networkElement.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"
#include "ui/localMonitor.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProgressDialog>
#include <QToolButton>

#include <set>

namespace vq {

namespace {

// The parentless modal progress dialog that every long operation of the window shows.
QProgressDialog* makeProgressDialog(const QString& label) {
    auto* dialog = new QProgressDialog(label, QObject::tr("Cancel"), 0, 100);
    dialog->setWindowTitle(PRODUCT_NAME);
    dialog->setMinimumWidth(int(250 * screenScaleFactor()));
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setMinimumDuration(0);
    return dialog;
}

bool linkIsUp(client* link) {
    const int32_t state = link->getState();
    return state == clientConnected || state == clientEstablished;
}

// Sets the flag under the window's mutex and wakes whoever waits for it, however the worker ends.
struct completion {
    std::mutex& m;
    std::condition_variable& done;
    bool& flag;
    ~completion() {
        std::lock_guard g(m);
        flag = true;
        done.notify_all();
    }
};

} // namespace

void AgentClient::connectWorkerSignals() {
    connect(this, &AgentClient::doneApplying, this, &AgentClient::onDoneApplying);
    connect(this, &AgentClient::failedApplying, this, &AgentClient::onFailedApplying);
    connect(this, &AgentClient::doneStopping, this, &AgentClient::onDoneStopping);
    connect(this, &AgentClient::doneUpgrading, this, &AgentClient::onDoneUpgrading);
    connect(this, &AgentClient::setDialogText, this, &AgentClient::onSetDialogText);
    connect(this, &AgentClient::fileErrorSignal, this, &AgentClient::onFileErrorSlot);
    connect(this, &AgentClient::showTimeout, this, &AgentClient::onShowTimeout);
}

void AgentClient::joinWorkers() {
    applyAborted = true;
    for (std::thread* t : {&applyThread, &stopThread, &deployThread})
        if (t->joinable()) t->join();
    // The elements outlive the window: none may call back into it.
    for (ShapeItem* box : boxList)
        if (box->getElement()) box->getElement()->setMakeHook(nullptr, nullptr);
}

// ---- apply ------------------------------------------------------------------------------------------

void AgentClient::apply() {
    bool canApply = false, canStop = false;
    updateActions(canApply, canStop);
    updateActions();
    if (!canApply) {
        if (canStop) return;
        const QString refusal =
            tr("Configuration cannot be applied! ") +
            (boxList.isEmpty() ? tr("There are no layers.\n") : tr("Too many loose layers.\n")) +
            tr("\nA valid configuration requires at least one stack with a single physical layer.");
        if (mainWindow && mainWindow->isUnattendedRun()) {
            // Nobody reads a box in a command-line run: the refusal ends the run.
            failureText = refusal.toStdString();
            mainWindow->configurationNotApplied(this);
            return;
        }
        showWarning(refusal);
        return;
    }
    if (!link) return;
    for (std::thread* t : {&applyThread, &stopThread, &deployThread})
        if (t->joinable()) t->join();
    // A link that is up stays up: a new connection would fail the requests under way.
    if (!linkIsUp(link)) link->reconnect();

    // What to make: the interfaces that carry a stack or stand on the canvas, then the loose boxes.
    applyStacks.clear();
    applyLoose.clear();
    std::set<networkElement*> drawn;
    for (ShapeItem* box : boxList)
        if (box->getElement()) drawn.insert(box->getElement());
    if (networkElement* root = link->getRootElement())
        for (networkElement* child : root->getChildren())
            if (child->getClient() && (!child->getChildren().empty() || drawn.count(child))) applyStacks.push_back(child);
    for (ShapeItem* box : boxList)
        if (box->neighbours.empty() && box->getElement()) applyLoose.push_back(box->getElement());
    for (ShapeItem* box : boxList)
        if (box->getElement()) box->getElement()->setMakeHook(&AgentClient::initializingCallback, this);
    applyBoxCount = unsigned(boxList.size());
    progressStep = 0;
    applyAborted = false;
    // The break that a stopped script or a cancelled apply left is no cancel of this apply: the
    // file transfers of the apply give up at a break. A running script keeps its run state.
    if (coordinator* owner = link->getCoordinator(); owner && owner->getRunState() == 2) {
        bool scriptRunning = false;
        for (int i = 0; i < coordinator::engineCount; ++i)
            if (auto engine = owner->getScriptEngine(i); engine && engine->isRunning()) scriptRunning = true;
        if (!scriptRunning) owner->setRunState(0);
    }
    failureText.clear();

    const bool silent = mainWindow && mainWindow->isSilent();
    QProgressDialog* dialog = nullptr;
    if (!silent) {
        dialog = makeProgressDialog(tr("Applying..."));
        connect(dialog, &QProgressDialog::canceled, this, &AgentClient::onAbortApplying);
        connect(this, &AgentClient::progressOnResponse, dialog, &QProgressDialog::setValue);
        progressDialog = dialog;
        dialogShown = true;
    }
    {
        std::lock_guard g(applyMutex);
        applyFinished = false;
    }
    applyThread = std::thread([this] {
        prepareThreadSignalStack();
        applyWorker();
    });
    if (dialog) dialog->exec();
    {
        // The apply returns once its worker has ended, with or without the dialog.
        std::unique_lock g(applyMutex);
        applyDone.wait(g, [this] { return applyFinished; });
    }
    applyThread.join();
    for (ShapeItem* box : boxList)
        if (box->getElement()) box->getElement()->setMakeHook(nullptr, nullptr);
    progressDialog = nullptr;
    dialogShown = false;
    if (dialog) {
        disconnect(this, &AgentClient::progressOnResponse, dialog, &QProgressDialog::setValue);
        retireProgressDialog(dialog);
    }
}

void AgentClient::applyWorker() {
    completion done{applyMutex, applyDone, applyFinished};
    if (!link) return;
    // A link that is connecting gets the time of one connection attempt.
    for (int waited = 0; !linkIsUp(link) && waited < 5000 && !applyAborted; waited += 50) sleepMs(50);
    if (applyAborted) return;
    if (!linkIsUp(link)) {
        // Nothing reached the agent: there is nothing to take down either.
        applyUnreached = true;
        failureText = "The configuration was not applied: the agent at " + link->getAddress() + " is not connected.";
        emit failedApplying();
        return;
    }
    localLockGuard hold(link->getElementLock());

    // The configuration's resource files: the regular files of the working folder's "resources".
    const QDir resources(QDir::current().filePath("resources"));
    for (const QFileInfo& file : resources.entryInfoList(QDir::Files, QDir::Name)) {
        const std::string name = file.fileName().toStdString();
        const bool sent = link->xfer(name, false);
        if (applyAborted) return;
        if (!sent) {
            failureText = "Configuration was not applied correctly.\n\nPlease verify resource file '" + name +
                          "' is valid.";
            emit failedApplying();
            return;
        }
    }

    std::set<networkElement*> validated;
    for (const auto& [name, element] : link->getElementMap()) {
        if (!element || !validated.insert(element).second) continue;
        std::string error;
        if (!element->validate(error)) {
            failureText = "Interface '" + element->getRawName() + "' failed to start [error: " + error +
                          "].\n\nPlease verify the interface configuration.";
            emit failedApplying();
            return;
        }
    }

    const auto makeOne = [this](networkElement* element) {
        std::string error;
        if (element->makeDown(error, false, nullptr)) return true;
        // A cancelled apply ends quietly; what was made stays until the user stops it.
        if (applyAborted) return false;
        failureText = "Interface '" + element->getRawName() + "' failed to start.\n\n" +
                      (error.empty() ? std::string("Please verify the interface configuration.")
                                     : "Reason [" + error + "].");
        emit failedApplying();
        return false;
    };
    for (networkElement* stack : applyStacks)
        if (applyAborted || !makeOne(stack)) return;
    for (int phase = 0; phase <= 9; ++phase)
        for (networkElement* stack : applyStacks) stack->applyPhase(phase, nullptr);
    for (networkElement* element : applyLoose)
        if (applyAborted || !makeOne(element)) return;
    if (applyAborted) return;
    emit doneApplying();
    emit progressOnResponse(100);
}

bool AgentClient::initializingCallback(void* context, networkElement* element) {
    return context && static_cast<AgentClient*>(context)->reportInitializing(element);
}

bool AgentClient::reportInitializing(networkElement* element) {
    if (mainWindow && mainWindow->isSilent()) return true;
    if (applyAborted || !dialogShown) return false;
    {
        std::lock_guard g(textMutex);
        dialogTexts.push_back(QString::fromStdString("Initializing " + element->getRawName() + "..."));
    }
    emit setDialogText();
    const unsigned n = applyBoxCount;
    const unsigned c = progressStep;
    if (n > 0 && c < n) {
        emit progressOnResponse(int(c * 100 / n));
        progressStep = c + 1;
    }
    return true;
}

void AgentClient::onDoneApplying() {
    updateActions();
    runningFlag = true;
    for (const auto& [key, type] : layerTypeMap) disableLayerButton(key);
    // The applied layers' names become script completion words.
    if (mainWindow) mainWindow->addConfigurationWords(this);
}

void AgentClient::onFailedApplying() {
    // In a command-line run the failure ends the run instead of waiting in a box for someone to
    // close it; what was made is taken down first, as after the box.
    const bool unattended = mainWindow && mainWindow->isUnattendedRun();
    if (!unattended) showInformation(QString::fromStdString(failureText));
    dropProgressDialog();
    if (!applyUnreached.exchange(false)) stop();
    if (unattended) mainWindow->configurationNotApplied(this);
}

void AgentClient::onAbortApplying() {
    applyAborted = true;
    if (link && link->getCoordinator()) link->getCoordinator()->setRunState(2);
    dropProgressDialog();
}

void AgentClient::dropProgressDialog() {
    QProgressDialog* dialog = progressDialog;
    progressDialog = nullptr;
    dialogShown = false;
    if (!dialog) return;
    // A cancelled dialog takes no further values: one would show it again.
    disconnect(this, &AgentClient::progressOnResponse, dialog, &QProgressDialog::setValue);
    dialog->cancel();
}

void AgentClient::onSetDialogText() {
    // Each signal shows its own label, so that none is lost when the labels come faster than
    // the window takes them.
    QString text;
    {
        std::lock_guard g(textMutex);
        if (dialogTexts.empty()) return;
        text = dialogTexts.front();
        dialogTexts.pop_front();
    }
    if (progressDialog) progressDialog->setLabelText(text);
}

void AgentClient::onShowTimeout() {
    if (link && link->getCoordinator()) link->getCoordinator()->setRunState(2);
    dropProgressDialog();
    if (link) link->reconnect();
}

// ---- stop -------------------------------------------------------------------------------------------

namespace {

void forgetMade(networkElement* element) {
    element->setMade(false);
    for (networkElement* child : element->getChildren()) forgetMade(child);
}

} // namespace

void AgentClient::stop() {
    if (stopThread.joinable()) stopThread.join();
    if (agentLost) {
        // Nothing is left on the agent to remove: the window forgets what was made.
        if (link)
            if (networkElement* root = link->getRootElement())
                for (networkElement* child : root->getChildren()) forgetMade(child);
        agentLost = false;
        runningFlag = false;
        setSaved(saved);
        updateActions();
        for (const auto& [key, type] : layerTypeMap) enableLayerButton(key);
        const QString text = tr("The layers are gone with the agent: there was nothing left to stop.");
        if (monitor) monitor->emitWindowStatus(text);
        showInformation(text);
        return;
    }
    removeRefused = false;
    {
        std::lock_guard g(applyMutex);
        stopFinished = false;
    }
    const bool silent = mainWindow && mainWindow->isSilent();
    QProgressDialog* dialog = nullptr;
    if (!silent) {
        dialog = makeProgressDialog(tr("Stopping..."));
        connect(this, &AgentClient::progressOnResponse, dialog, &QProgressDialog::setValue);
    }
    stopThread = std::thread([this] {
        prepareThreadSignalStack();
        stopWorker();
    });
    if (dialog) {
        // Cancel only closes the dialog: the stop goes on and doneStopping follows. The program
        // may leave while the dialog runs its loop, taking this window with it.
        const QPointer<AgentClient> self(this);
        const QPointer<QProgressDialog> shown(dialog);
        dialog->exec();
        if (!shown) return;
        if (self) disconnect(this, &AgentClient::progressOnResponse, dialog, &QProgressDialog::setValue);
        retireProgressDialog(dialog);
    } else {
        std::unique_lock g(applyMutex);
        applyDone.wait(g, [this] { return stopFinished; });
    }
}

void AgentClient::stopWorker() {
    completion done{applyMutex, applyDone, stopFinished};
    emit progressOnResponse(0);
    if (link) {
        emit progressOnResponse(25);
        std::vector<networkElement*> tops;
        if (networkElement* root = link->getRootElement())
            for (networkElement* child : root->getChildren())
                if (!child->getChildren().empty() || child->getTypeKey() == "phy") tops.push_back(child);
        for (networkElement* top : tops) top->loadRuntimeParameters(nullptr);
        emit progressOnResponse(75);
        for (networkElement* top : tops) top->stopTree(nullptr);
        if (!link->sendCommand("remove", false, nullptr, nullptr)) removeRefused = true;
    }
    emit progressOnResponse(100);
    if (mainWindow) emit mainWindow->stopAgentSignal();
    protocol::clearInstanceCounts();
    emit doneStopping();
}

void AgentClient::onDoneStopping() {
    runningFlag = false;
    dropDialpads();
    updateActions();
    for (const auto& [key, type] : layerTypeMap) enableLayerButton(key);
    if (removeRefused.exchange(false))
        showWarning(tr("The agent did not confirm the removal of the layers: they may still be running."));
}

// ---- deploy -----------------------------------------------------------------------------------------

bool AgentClient::deploy(vyxProject* project) {
    if (!link || !project) return false;
    for (std::thread* t : {&applyThread, &stopThread, &deployThread})
        if (t->joinable()) t->join();
    deploying = project;
    deployed = false;
    applyAborted = false;
    const bool silent = mainWindow && mainWindow->isSilent();
    QProgressDialog* dialog = nullptr;
    if (!silent) {
        dialog = makeProgressDialog(tr("Deploying..."));
        connect(dialog, &QProgressDialog::canceled, this, &AgentClient::onAbortApplying);
        connect(this, &AgentClient::progressOnResponse, dialog, &QProgressDialog::setValue);
        progressDialog = dialog;
        dialogShown = true;
    }
    bool finished = false;
    {
        std::lock_guard g(applyMutex);
        applyFinished = false;
    }
    deployThread = std::thread([this] {
        prepareThreadSignalStack();
        deployWorker();
    });
    if (dialog) dialog->exec();
    {
        std::unique_lock g(applyMutex);
        applyDone.wait(g, [this] { return applyFinished; });
        finished = deployed;
    }
    deployThread.join();
    progressDialog = nullptr;
    dialogShown = false;
    if (dialog) {
        disconnect(this, &AgentClient::progressOnResponse, dialog, &QProgressDialog::setValue);
        retireProgressDialog(dialog);
    }
    // Only a transfer that arrived counts as deployed.
    failureText = finished ? "Project has been deployed!"
                  : applyAborted ? "The deployment was cancelled: the project was not deployed."
                                 : "The deployment did not complete: the project was not deployed.";
    emit doneUpgrading();
    deploying = nullptr;
    return finished;
}

void AgentClient::deployWorker() {
    completion done{applyMutex, applyDone, applyFinished};
    if (!link || !deploying) return;
    localLockGuard hold(link->getElementLock());
    emit progressOnResponse(0);
    const bool sent = link->deployProject(*deploying);
    {
        std::lock_guard g(applyMutex);
        deployed = sent;
    }
    emit progressOnResponse(100);
}

void AgentClient::onDoneUpgrading() {
    showInformation(QString::fromStdString(failureText));
}

// ---- callbacks of the link's threads ----------------------------------------------------------------

void AgentClient::transferFailed(const std::string& path) {
    {
        std::lock_guard g(textMutex);
        fileErrorText = "Failed to transfer '" + path + "'...";
    }
    // The failure of an apply names the file whose transfer failed: one box says it all.
    {
        std::lock_guard g(applyMutex);
        if (!applyFinished) return;
    }
    emit fileErrorSignal();
}

void AgentClient::transferStarted(const std::string& path) {
    {
        std::lock_guard g(textMutex);
        dialogTexts.push_back(QString::fromStdString("Transfering " + path + "..."));
    }
    emit setDialogText();
}

void AgentClient::deployStarted(const std::string& path) {
    {
        std::lock_guard g(textMutex);
        dialogTexts.push_back(QString::fromStdString("Deploying " + path + "..."));
    }
    emit setDialogText();
}

void AgentClient::progress(int percent) {
    emit progressOnResponse(percent);
}

void AgentClient::onFileErrorSlot() {
    std::string text;
    {
        std::lock_guard g(textMutex);
        text = fileErrorText;
    }
    showInformation(QString::fromStdString(text));
}

// ---- special queries and run-time values ------------------------------------------------------------

void AgentClient::specQuery() {
    if (auto* action = qobject_cast<QAction*>(sender())) runSpecialQuery(action->text());
}

void AgentClient::runSpecialQuery(const QString& label) {
    networkElement* element = contextBox ? contextBox->getElement() : nullptr;
    if (!element) return;
    const std::string wanted = label.toStdString();
    for (const networkElement::actionRef& action : std::vector<networkElement::actionRef>(element->getActions())) {
        if (!action || underscoresToSpaces(action->name) != wanted) continue;
        element->setRunningAction(wanted);
        if (!action->handler || !action->handler(element)) showWarning(tr("%1 failed to execute").arg(label));
        return;
    }
}

std::string AgentClient::runtimeParameterValue(runtimeParameter& descriptor, const std::string* newValue) {
    std::string token;
    const int words = getToken(descriptor.line.c_str(), token, 0, ' ', 0);
    const bool codec = words >= 5 && descriptor.line.find("codec") != std::string::npos;
    const size_t count = codec ? 6 : 4;
    std::vector<std::string> fields;
    if (!matchPattern(descriptor.line, codec ? "# # # # # #" : "# # # #", fields) || fields.size() < count)
        return std::string();
    std::string answer = fields[count - 1];
    if (newValue) {
        answer = *newValue;
        fields[count - 1] = *newValue;
        std::string line;
        for (size_t i = 0; i < count; ++i) line += (i ? " " : "") + fields[i];
        descriptor.line = line;
    }
    removeChar(answer, '"');
    return answer;
}

// ---- resets -----------------------------------------------------------------------------------------

void AgentClient::resetAll() {
    if (!link) return;
    localLockGuard hold(link->getElementLock());
    std::set<networkElement*> done;
    for (const auto& [name, element] : link->getElementMap())
        if (element && done.insert(element).second) element->resetAll();
}

void AgentClient::resetConnections() {
    networkElement* root = link ? link->getRootElement() : nullptr;
    if (!root) return;
    for (networkElement* top : root->getChildren())
        if (!top->getChildren().empty()) top->applyStateToTree(nullptr);
}

} // namespace vq
