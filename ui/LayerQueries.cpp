// The free query of a layer, its answer, and the ping dialog of an IP layer: a thread pings the
// address again and again and the dialog's bar shows the last echo time until the user closes it.
#include "controller/client.h"
#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "elements/networkElement.h"
#include "ui/AgentClient.h"
#include "ui/dialogHelpers.h"
#include "ui/localMonitor.h"

#include <QAction>
#include <QProgressBar>
#include <QProgressDialog>

#include <atomic>
#include <map>
#include <thread>

namespace vq {

namespace {

// The windows waiting for a query answer, by query id. A window leaves the table before it goes,
// so a late answer finds nobody.
std::mutex queryWindowsMutex;
std::map<int32_t, AgentClient*> queryWindows;
std::atomic<int32_t> nextQueryId{1};

} // namespace

void localMonitor::postResponse(int32_t id, const std::string& text) {
    AgentClient::deliverQueryResponse(id, text);
}

void localMonitor::progressOnResponse(int32_t id, int percent) {
    AgentClient::deliverQueryProgress(id, percent);
}

void AgentClient::deliverQueryProgress(int32_t id, int percent) {
    std::lock_guard g(queryWindowsMutex);
    const auto found = queryWindows.find(id);
    if (found != queryWindows.end()) emit found->second->progressOnResponse(percent);
}

void AgentClient::deliverQueryResponse(int32_t id, const std::string& text) {
    std::lock_guard g(queryWindowsMutex);
    const auto found = queryWindows.find(id);
    if (found == queryWindows.end()) return;
    AgentClient* window = found->second;
    {
        std::lock_guard p(window->postMutex);
        window->queryResponse = text;
    }
    emit window->progressOnResponse(100);
    emit window->responseOutput();
}

void AgentClient::query() {
    if (!link || !contextBox || !contextBox->getElement()) return;
    networkElement* element = contextBox->getElement();
    const QString prompt = QString("Please enter the query for interface '%1'").arg(QString::fromStdString(element->getRawName()));
    setWindowIcon(scaledIcon(":/images/quillmar.ico"));
    bool ok = false;
    const QString text = dialogs().getText(this, PRODUCT_NAME, prompt, &ok);
    setWindowIcon(QIcon(":/images/empty.png"));
    if (!ok || text.isEmpty()) return;

    QProgressDialog dialog("Querying...", "Cancel", 0, 100);
    dialog.setWindowTitle(PRODUCT_NAME);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setMinimumWidth(int(250 * screenScaleFactor()));
    dialog.setMinimumDuration(0);
    dialog.setValue(0);
    if (monitor) connect(&dialog, &QProgressDialog::canceled, monitor, &localMonitor::abortQueryRequest);
    const QMetaObject::Connection progress = connect(this, &AgentClient::progressOnResponse, &dialog, &QProgressDialog::setValue);
    const QMetaObject::Connection output = connect(this, &AgentClient::responseOutput, this, &AgentClient::onResponseOutput);
    const int32_t id = nextQueryId++;
    {
        std::lock_guard g(queryWindowsMutex);
        queryWindows.erase(queryId);
        queryWindows[id] = this;
        queryId = id;
    }
    if (monitor) monitor->query(id, link, element->getRawName(), text.toStdString());
    dialog.exec();
    disconnect(progress);
    disconnect(output);
    std::lock_guard g(queryWindowsMutex);
    if (queryId == id) {
        queryWindows.erase(id);
        queryId = 0;
    }
}

void AgentClient::onResponseOutput() {
    std::string text;
    {
        std::lock_guard p(postMutex);
        text = queryResponse;
    }
    dialogs().buttonBox(this, "Query Response:", QString::fromStdString(text), QMessageBox::NoIcon,
                        ":/images/discover.png", {{"OK", QMessageBox::NoRole}});
}

// ---- ping ----------------------------------------------------------------------------------------------

struct AgentClient::pingRun {
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::thread worker;
};

void AgentClient::showCommand(const std::string& command) {
    {
        std::lock_guard p(postMutex);
        postedCommand = command;
    }
    QMetaObject::invokeMethod(this, "onCmdSlot", Qt::QueuedConnection);
}

void AgentClient::onCmdSlot() {
    std::string command;
    {
        std::lock_guard p(postMutex);
        command = postedCommand;
    }
    const size_t at = command.find("Ping");
    if (at == std::string::npos || !contextBox || !contextBox->getElement()) return;
    networkElement* element = contextBox->getElement();
    std::string address = command.size() > at + 5 ? command.substr(at + 5) : std::string();
    int interval = 3;
    if (address.empty()) {
        bool ok = false;
        const QString answer = dialogs().getText(this, PRODUCT_NAME, "Enter the remote L3 address ([,interval secs]):", &ok);
        if (!ok || answer.isEmpty()) return;
        const std::string text = answer.toStdString();
        const size_t comma = text.find(',');
        if (comma != std::string::npos) {
            interval = toInt(text.substr(comma + 1).c_str());
            address = text.substr(0, comma);
        } else {
            address = text;
        }
    }
    if (interval < 0) interval = 0;

    QProgressDialog dialog;
    dialog.setWindowTitle(PRODUCT_NAME);
    dialog.setLabelText(QString::fromStdString("Pinging " + address + "..."));
    dialog.setMinimumWidth(int(250 * screenScaleFactor()));
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    auto* bar = new QProgressBar(&dialog);
    bar->setTextVisible(true);
    bar->setFormat(" %v ms");
    dialog.setBar(bar);
    dialog.setRange(0, interval * 1000 + 1);
    connect(&dialog, &QProgressDialog::canceled, this, &AgentClient::onAbortPinging);
    const QMetaObject::Connection shown = connect(this, &AgentClient::pingingOnResponse, &dialog, &QProgressDialog::setValue);

    auto run = std::make_shared<pingRun>();
    pingRuns.push_back(run);
    run->worker = std::thread([this, run, element, address, interval] {
        prepareThreadSignalStack();
        pingLoop(interval, element, address, run->stop);
        run->ended = true;
    });
    dialog.exec();
    run->stop = true;
    disconnect(shown);
    // Threads that have ended are collected here; the others at the window's end.
    for (auto it = pingRuns.begin(); it != pingRuns.end();) {
        if ((*it)->ended) {
            (*it)->worker.join();
            it = pingRuns.erase(it);
        } else {
            ++it;
        }
    }
}

void AgentClient::endPingRuns() {
    {
        std::lock_guard g(queryWindowsMutex);
        if (queryId) queryWindows.erase(queryId);
        queryId = 0;
    }
    for (auto& run : pingRuns) run->stop = true;
    for (auto& run : pingRuns)
        if (run->worker.joinable()) run->worker.join();
    pingRuns.clear();
}

} // namespace vq
