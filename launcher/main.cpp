// vqm-launcher: prepares the machine (the adapter "VQM", packet capture) and starts the main
// program "vqm" beside it with its own arguments.
#include "launcher/launcher.h"
#include "launcher/splash.h"

#include <QApplication>
#include <QMessageBox>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// A variable that is set but empty counts as no display.
bool haveDisplay()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

} // namespace

// With a display, the work runs on a second thread while this one runs the event loop. Without
// one, everything runs here and no QApplication is made.
int main(int argc, char** argv)
{
    // Copied before QApplication is built, since that takes Qt's own options out of argc and argv.
    // The test on argc keeps the range valid when there is not even a program name.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    // The elevated copy that pkexec runs: its one fixed argument, nothing else.
    if (args.size() == 1 && (args[0] == vq::ELEVATED_SET_UP || args[0] == vq::ELEVATED_REMOVE)) {
        // Stops a copy started by hand without root before it runs a command.
        if (::geteuid() != 0) {
            std::fprintf(stderr, "vqm-launcher: %s needs administrator rights\n", args[0].c_str());
            return 1;
        }
        std::string report;
        const int status = vq::runElevated(args[0], vq::launcherOptions{}, report);
        std::fputs(report.c_str(), stdout);
        return status;
    }

    vq::launcherOptions options;
    // Here ask and warn stay empty, so questions count as unavailable and warnings go to standard
    // error.
    if (!haveDisplay()) return vq::prepareAndLaunch(args, options);

    QApplication app(argc, argv);
    // Otherwise closing a message box while the splash is hidden could end the event loop with the
    // worker still busy.
    app.setQuitOnLastWindowClosed(false);
    const bool uninstall = std::find(args.begin(), args.end(), "uninstall") != args.end();
    vq::splash window;
    if (!uninstall) {
        window.show();
        window.raise();
    }
    // The worker asks and warns through the window thread and waits for the answer.
    options.ask = [&](const std::string& question) {
        bool yes = false;
        // The blocking call keeps the captured locals alive until the box is answered. It would
        // deadlock if made from the window thread, so prepareAndLaunch must stay on the worker.
        QMetaObject::invokeMethod(&app, [&] {
            // The splash stays on top of other windows and would cover the question.
            window.hide();
            yes = QMessageBox::warning(nullptr, "Warning", QString::fromStdString(question),
                                       QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
            if (!uninstall) {
                window.show();
                window.raise();
            }
        }, Qt::BlockingQueuedConnection);
        return yes ? vq::launcherAnswer::yes : vq::launcherAnswer::no;
    };
    options.warn = [&](const std::string& text) {
        QMetaObject::invokeMethod(&app, [&] {
            window.hide();
            QMessageBox::warning(nullptr, "Warning", QString::fromStdString(text));
        }, Qt::BlockingQueuedConnection);
    };
    int status = 0;
    std::thread worker([&] {
        status = vq::prepareAndLaunch(args, options);
        // Queued, so a worker that finishes before exec starts still has its quit handled once the
        // loop runs.
        QMetaObject::invokeMethod(&app, [&] { app.quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    // The join must precede the return: it makes status safe to read and ends the use of the
    // captured locals.
    worker.join();
    return status;
}
