// The traffic analysis of a pcap player's capture file: the worker, its progress dialog and the
// report window.
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"

#include "core/util/files.h"
#include "elements/media/pcapPlayerElement.h"
#include "elements/media/trafficAnalysis.h"

#include <QApplication>
#include <QProgressDialog>
#include <QThread>

#include <cstdio>
#include <thread>

namespace vq {

void AgentClient::analyzeCapture(networkElement* element) {
    auto* player = dynamic_cast<pcapPlayerElement*>(element);
    if (!player) return;
    const std::string file = player->getFilename();
    trafficAnalysis analysis;
    captureStreamMap streams;
    bool produced = false;

    const bool onGuiThread = QThread::currentThread() == qApp->thread();
    const bool silent = mainWindow && mainWindow->isSilent();
    if (!onGuiThread || silent) {
        // A configuration loaded by a script or without a display: no dialog, the same result.
        produced = analysis.run(file, streams, nullptr);
    } else {
        auto* dialog = new QProgressDialog(QString::fromStdString("Analyzing " + file), tr("Cancel"), 0, 100);
        dialog->setWindowTitle(PRODUCT_NAME);
        dialog->setMinimumWidth(int(250 * screenScaleFactor()));
        dialog->setWindowModality(Qt::ApplicationModal);
        dialog->setMinimumDuration(0);
        dialog->setAutoClose(false);
        dialog->setAutoReset(false);
        connect(this, &AgentClient::progressOnResponse, dialog, &QProgressDialog::setValue);
        // Only locals of this frame are touched by the worker, and the frame waits for it.
        std::thread worker([&] {
            produced = analysis.run(file, streams, [this](int percent) { emit progressOnResponse(percent); });
            // The dialog closes however the run ended.
            QMetaObject::invokeMethod(dialog, [dialog] { dialog->done(0); }, Qt::QueuedConnection);
        });
        dialog->exec();
        worker.join();
        disconnect(this, &AgentClient::progressOnResponse, dialog, &QProgressDialog::setValue);
        delete dialog;
    }
    // A file that is no capture leaves the streams of the last analysis as they were.
    if (produced) player->streams = std::move(streams);
    if (!produced) {
        if (onGuiThread && !silent) showWarning(QString::fromStdString(analysis.message));
        else std::fprintf(stderr, "%s\n", analysis.message.c_str());
        return;
    }
    if (onGuiThread) {
        reportText = std::move(analysis.report);
        onShowResults();
    } else {
        QMetaObject::invokeMethod(
            this, [this, report = std::move(analysis.report)]() mutable {
                reportText = std::move(report);
                onShowResults();
            },
            Qt::QueuedConnection);
    }
}

void AgentClient::onShowResults() {
    const std::string path = makeTempFileName();
    if (path.empty()) return;
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return;
    const bool written = std::fwrite(reportText.data(), 1, reportText.size(), file) == reportText.size();
    if (std::fclose(file) != 0 || !written) return;
    reportFile = QString::fromStdString(path);
    if (mainWindow && mainWindow->isSilent()) return;
    dialogs().textFile(this, reportFile, 0.95, 0.6);
}

} // namespace vq
