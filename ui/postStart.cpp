// The step that runs once the main window is up and the built-in agent has started, failed or
// is switched off: a project named on the command line is opened behind the loading dialog.
#include "ui/MainWindow.h"
#include "ui/localProject.h"

#include <QCoreApplication>
#include <QProgressDialog>
#include <QSettings>
#include <QShowEvent>
#include <QThread>
#include <QTimer>

namespace vq {

void MainWindow::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    if (firstShowSeen) return;
    firstShowSeen = true;
    // Once the window is laid out, the docks take the sizes a restore gives them, the first start
    // included: what is saved at the end then comes back as it was, start after start.
    QTimer::singleShot(0, this, [this] {
        const QByteArray saved = QSettings(PRODUCT_NAME, PRODUCT_NAME).value("state").toByteArray();
        restoreState(saved.isEmpty() ? saveState(0) : saved, 0);
    });
    // Without the built-in agent nothing else reports that the program is up.
    if (!QSettings(PRODUCT_NAME, PRODUCT_NAME).value("startAgent", true).toBool())
        QTimer::singleShot(100, this, &MainWindow::postStart);
}

void MainWindow::postStart() {
    // The usage report and the update check contact hosts that are settings, empty unless the
    // user set them: with none set nothing leaves the machine.
    if (postStartDone) return;
    sendUsageReport();
    if (projectToOpen.isEmpty()) {
        if (QSettings(PRODUCT_NAME, PRODUCT_NAME).value("checkSoftware", true).toBool()) checkSoftwareUpdate(false);
        return;
    }
    postStartDone = true;
    const QString path = projectToOpen;
    if (!silent) {
        QProgressDialog dialog(tr("Loading %1...").arg(path), tr("Cancel"), 0, 100);
        dialog.setWindowTitle(PRODUCT_NAME);
        dialog.setMinimumWidth(int(250 * screenScaleFactor()));
        dialog.setMinimumDuration(0);
        bool cancelled = false;
        connect(&dialog, &QProgressDialog::canceled, this, [&cancelled] { cancelled = true; });
        dialog.show();
        for (int i = 0; i <= 99 && !cancelled && !dialog.wasCanceled(); i += 2) {
            QCoreApplication::processEvents();
            QThread::msleep(static_cast<unsigned long>(loadingStepMs));
            if (!cancelled && !dialog.wasCanceled()) dialog.setValue(i);
        }
        // Closing the dialog reports a cancel of its own: the answer is read before.
        const bool skip = cancelled || dialog.wasCanceled();
        dialog.setValue(100);
        dialog.close();
        if (skip) {
            projectToOpen.clear();
            return;
        }
    }
    // The first configuration window that opens takes the pending project over (and starts the
    // suite run unless the project came with "-load").
    commandLineLoading = !loadOnly;
    const bool opened = openProjectFile(path, true, false);
    commandLineLoading = false;
    if (!opened) {
        projectToOpen.clear();
        if (projectPath == path) return;
        if (!loadOnly) {
            abandonCommandLineRun(tr("cannot read the project %1").arg(path) +
                                  (projectFailure.isEmpty() ? QString() : ": " + projectFailure));
            return;
        }
        // Without a reason a configuration that could not open has said why the project closed.
        if (!projectFailure.isEmpty()) showWarning(projectNotOpenedText(path));
        return;
    }
    if (!projectToOpen.isEmpty() && project->getConfigurations().empty()) {
        // No configuration window will open to take the project over: a "-run" of a project
        // without configurations starts its suite here rather than waiting for ever.
        projectToOpen.clear();
        startCommandLineSuite(loadOnly);
    }
}

} // namespace vq
