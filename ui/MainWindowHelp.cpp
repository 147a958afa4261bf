// The Help menu's commands and the controller's web requests: the about box, the contact form,
// the usage report and the software update. The web server and the update server are settings
// ("webServer", "updateServer"; host, optionally with ":port"), empty unless the user sets them:
// with none set nothing leaves the machine. An update package installs only when its signature
// ("app.dz.sig" beside "app.dz") checks against the public key in the PEM file named by the
// setting "updatePublicKey" and its version orders after the running one.
#include "core/util/platform.h"
#include "framework/util/httpClient.h"
#include "ui/MainWindow.h"
#include "ui/softwareUpdate.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QSysInfo>
#include <QTextEdit>
#include <QUrl>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vq {

namespace {

QSettings productSettings() {
    return QSettings(PRODUCT_NAME, PRODUCT_NAME);
}

QString serverSetting(const char* key) {
    return productSettings().value(key).toString().trimmed();
}

// One web request shared by the waiting GUI thread and its worker.
struct webRequestState {
    std::atomic<bool> done{false}, success{false};
    std::atomic<int32_t> received{0};
    std::string host, path, body, file;
    bool secure = false;
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
};

// The workers of web requests: each ends soon after its request was abandoned (the progress
// callback cancels the transfer); those that ended are joined at the next request, the others
// when the program ends.
class requestWorkers {
public:
    ~requestWorkers() {
        // A worker still waiting for its server (the library checks the cancel only between
        // blocks) is left to end with the process.
        std::lock_guard g(mutex);
        for (auto& w : workers) {
            w.first->done = true;
            bool over = false;
            {
                std::lock_guard s(w.first->mutex);
                over = w.first->finished;
            }
            if (over)
                w.second.join();
            else
                w.second.detach();
        }
    }
    void start(std::shared_ptr<webRequestState> state, void (*body)(std::shared_ptr<webRequestState>)) {
        std::lock_guard g(mutex);
        for (auto it = workers.begin(); it != workers.end();) {
            bool over = false;
            {
                std::lock_guard s(it->first->mutex);
                over = it->first->finished;
            }
            if (over) {
                it->second.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        workers.emplace_back(state, std::thread([body, state] {
                                 prepareThreadSignalStack();
                                 body(state);
                             }));
    }

private:
    std::mutex mutex;
    std::list<std::pair<std::shared_ptr<webRequestState>, std::thread>> workers;
};

requestWorkers& workers() {
    static requestWorkers list;
    return list;
}

int webProgress(int32_t received, int, void* caller) {
    auto* state = static_cast<webRequestState*>(caller);
    state->received = received;
    return state->done ? 1 : 0;
}

void finish(const std::shared_ptr<webRequestState>& state) {
    state->done = true;
    std::lock_guard g(state->mutex);
    state->finished = true;
    state->ended.notify_all();
}

void requestWorker(std::shared_ptr<webRequestState> state) {
    const bool post = !state->body.empty();
    const bool ok = httpRequest(post ? HTTP_POST : HTTP_GET, state->host, state->path,
                                post ? state->body.data() : nullptr, uint32_t(state->body.size()), state->secure,
                                state.get(), state->file, &webProgress, post ? "info" : nullptr,
                                post ? "info" : nullptr, nullptr);
    state->success = ok && !state->done;
    // An answer nobody waits for any more is not left behind.
    if (!state->success) ::unlink(state->file.c_str());
    finish(state);
}

// A fresh file in the private temporary folder for an answer: "page" with a unique part and the
// extension of the URL's path.
std::string requestFileName(const QUrl& url) {
    QString suffix = QFileInfo(url.path()).suffix();
    suffix = suffix.left(suffix.indexOf('&') < 0 ? suffix.size() : suffix.indexOf('&'));
    const std::string folder = privateTempFolder();
    if (folder.empty()) return std::string();
    std::string name = folder + "/page" + std::to_string(std::time(nullptr)) + "_XXXXXX";
    if (!suffix.isEmpty()) name += "." + suffix.toStdString();
    const int suffixLength = suffix.isEmpty() ? 0 : int(suffix.toUtf8().size()) + 1;
    const int fd = mkstemps(name.data(), suffixLength);
    if (fd < 0) return std::string();
    ::close(fd);
    return name;
}

void usageWorker(std::shared_ptr<webRequestState> state) {
    std::string page;
    httpDownload(state->path, page, true, nullptr, 10000);
    if (!page.empty()) ::unlink(page.c_str());
    finish(state);
}

QString encoded(const QString& value) {
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// The file's directory is writable for a new file beside the launcher.
bool launcherWritable(const std::string& launcher) {
    const std::string probe = launcher + ".2";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
        return true;
    }
    if (errno != EEXIST) return false;
    const std::string folder = QFileInfo(QString::fromStdString(launcher)).absolutePath().toStdString();
    return ::access(folder.c_str(), W_OK) == 0;
}

} // namespace

// ---- web requests ------------------------------------------------------------------------------------------

QString MainWindow::webRequest(const QString& address, const QString& body, bool readContent, const QString& label,
                               qint64 expectedSize, bool* succeeded) {
    if (succeeded) *succeeded = false;
    const QUrl url(address);
    if (!url.isValid() || url.host().isEmpty() || (url.scheme() != "http" && url.scheme() != "https"))
        return QString();
    auto state = std::make_shared<webRequestState>();
    state->secure = url.scheme() == "https";
    state->host = url.host(QUrl::FullyEncoded).toStdString();
    if (url.port() > 0) state->host += ":" + std::to_string(url.port());
    state->path = url.path(QUrl::FullyEncoded).toStdString();
    if (state->path.empty()) state->path = "/";
    if (url.hasQuery()) state->path += "?" + url.query(QUrl::FullyEncoded).toStdString();
    state->body = body.toUtf8().toStdString();
    state->file = requestFileName(url);
    if (state->file.empty()) return QString();

    std::unique_ptr<QProgressDialog> dialog;
    if (!silent) {
        const QString text = label.isEmpty()
                                 ? tr("Loading Block #%1...").arg(qint64(std::time(nullptr)) % 1000)
                                 : label;
        dialog = std::make_unique<QProgressDialog>(text, tr("Cancel"), 0, 100);
        dialog->setWindowTitle(PRODUCT_NAME);
        dialog->setMinimumWidth(int(250 * screenScaleFactor()));
        dialog->setAutoClose(false);
        dialog->setAutoReset(false);
        connect(dialog.get(), &QProgressDialog::canceled, this, [state] { state->done = true; });
        dialog->show();
    }
    workers().start(state, &requestWorker);

    int percentage = 0;
    std::time_t lastSecond = std::time(nullptr);
    // Without a dialog nobody can cancel: a transfer that stalls for 30 s is abandoned.
    int32_t lastReceived = -1;
    std::time_t lastProgress = lastSecond;
    while (percentage <= 100 && !state->done) {
        if (!dialog) {
            const int32_t now = state->received.load();
            if (now != lastReceived) {
                lastReceived = now;
                lastProgress = std::time(nullptr);
            } else if (std::time(nullptr) - lastProgress > 30) {
                break;
            }
        }
        if (dialog) dialog->setValue(percentage);
        if (expectedSize <= 0) {
            const std::time_t now = std::time(nullptr);
            if (now != lastSecond) {
                lastSecond = now;
                percentage += 10;
            }
        } else {
            percentage = int(quint64(quint32(state->received.load())) * 100 / quint64(expectedSize));
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::unique_lock g(state->mutex);
        state->ended.wait_for(g, std::chrono::milliseconds(100), [&] { return state->finished; });
    }
    state->done = true;
    if (dialog) {
        dialog->setValue(100);
        dialog->close();
    }
    const QString file = QString::fromStdString(state->file);
    if (!state->success) {
        QFile::remove(file);
        return QString();
    }
    if (succeeded) *succeeded = true;
    if (!readContent) return file;
    QFile in(file);
    QString content;
    if (in.open(QIODevice::ReadOnly)) content = QString::fromUtf8(in.readAll());
    in.close();
    QFile::remove(file);
    return content;
}

// ---- usage report ------------------------------------------------------------------------------------------

void MainWindow::sendUsageReport() {
    QString host = serverSetting("webServer");
    if (host.isEmpty()) return;
    if (!host.endsWith('/')) host += '/';
    // No user name: the version text carries an empty one. The machine is named by a digest.
    const QString version = QString("%1 v%2 %3 [%4]")
                                .arg(QString(PRODUCT_NAME), QString(PROGRAM_VERSION), QString("Linux"), QString());
    const QByteArray machine = QSysInfo::machineUniqueId();
    const QString id = QString::fromLatin1(
        QCryptographicHash::hash(machine + PRODUCT_NAME, QCryptographicHash::Sha256).toHex().left(32));
    auto state = std::make_shared<webRequestState>();
    state->path = QString("http://%1qm_newAccess.php?id=%2&version=%3")
                      .arg(host, encoded(id), encoded(version))
                      .toStdString();
    // The report never holds the GUI thread; nothing is reported about it.
    workers().start(state, &usageWorker);
}

// ---- software update --------------------------------------------------------------------------------------

void MainWindow::softwareUpdate() {
    checkSoftwareUpdate(true);
}

void MainWindow::checkSoftwareUpdate(bool interactive) {
    const QString host = serverSetting("updateServer");
    if (host.isEmpty()) {
        if (interactive)
            showInformation(tr("No software update server is set (the setting \"updateServer\"), so no update "
                               "was looked for..."));
        return;
    }
    const QString base = "http://" + host + "/updates/VQM";
    const QString info = webRequest(base + "/info.txt", QString(), true, tr("Checking Software Update..."), 0);
    if (info.isEmpty()) {
        if (interactive) showInformation(tr("Failed to contact the software update server..."));
        return;
    }
    const QStringList tokens = info.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    if (tokens.size() < 2) return;
    const qint64 size = tokens.at(0).toLongLong();
    QString version = tokens.at(1);
    version.remove('\n').remove('\r');
    if (version == PROGRAM_VERSION) {
        if (interactive) showInformation(tr("No software updates were found..."));
        return;
    }
    if (compareVersions(version.toStdString(), PROGRAM_VERSION) < 0) {
        showWarning(tr("The software update server offers version %1, which is older than the running version %2: "
                       "it is not installed.")
                        .arg(version, QString(PROGRAM_VERSION)));
        return;
    }
    const std::string key = serverSetting("updatePublicKey").toStdString();
    if (key.empty()) {
        showWarning(tr("Version %1 is offered, but no key to check it is set (the setting \"updatePublicKey\"): "
                       "it is not installed.")
                        .arg(version));
        return;
    }
    const std::string temporary = privateTempFolder();
    const std::string launcher = temporary.empty() ? std::string() : readLauncherPath(temporary + "/path.vq");
    if (launcher.empty()) return;
    if (!launcherWritable(launcher)) {
        showWarning(tr("Cannot install software package. Make sure to re-launch the application with administrator "
                       "permissions."));
        return;
    }
    const QString package =
        webRequest(base + "/app.dz", QString(), false, tr("Downloading Software Update..."), size);
    if (package.isEmpty()) return;
    const QString signature = webRequest(base + "/app.dz.sig", QString(), false, tr("Downloading Software Update..."), 0);
    const bool valid = !signature.isEmpty() && verifyFileSignature(package.toStdString(), signature.toStdString(), key);
    if (!signature.isEmpty()) QFile::remove(signature);
    if (!valid) {
        QFile::remove(package);
        showWarning(tr("The software update package does not carry a valid signature for the key set in "
                       "\"updatePublicKey\": it is not installed."));
        return;
    }
    const bool installed = installPackage(package.toStdString(), launcher);
    QFile::remove(package);
    if (!installed) {
        showWarning(tr("The software update could not be installed over %1.").arg(QString::fromStdString(launcher)));
        return;
    }
    progressRecord* progress = showProgress(tr("Installing Software Update..."), false, true);
    const bool started = QProcess::startDetached(QString::fromStdString(launcher), QStringList());
    closeProgress(progress);
    if (!started) {
        showWarning(tr("The software update was installed, but %1 could not be started.")
                        .arg(QString::fromStdString(launcher)));
        return;
    }
    goQuit();
}

// ---- about box and contact form -----------------------------------------------------------------------------

void MainWindow::about() {
    const QString email = "support@velotra-quillmar.example";
    const QString page = "https://velotra-quillmar.example";
    const QString product = PRODUCT_NAME, version = PROGRAM_VERSION;
    const QString title = tr("About %1...").arg(PRODUCT_NAME);
    const QString text =
        tr("<h3><b>%1</b></h3>Version %2<br/><br/><a href=%3>%4</a><br/><a href=%5>%6</a><br/><br/>%7%8<br/><br/>%9")
            .arg(product, version, email, "email:" + email, page, page, QString("The Velotra Quillmar developers"),
                 QString(), QString("Provided as is, without warranty of any kind, All rights reserved"));
    for (;;) {
        const int answer = dialogs().aboutBox(this, title, text);
        if (answer == QMessageBox::No)
            dialogs().textFile(this, ":/res/terms.html", 0.34, 0.34);
        else if (answer == QMessageBox::Help)
            dialogs().textFile(this, ":/res/priv.html", 0.34, 0.34);
        else
            return;
    }
}

void MainWindow::contactRequest() {
    QString message;
    if (isQtDialogService()) {
        QDialog dialog(this);
        dialog.setWindowTitle(PRODUCT_NAME);
        auto* layout = new QFormLayout(&dialog);
        QScreen* screen = QGuiApplication::primaryScreen();
        const QRect geometry = screen ? screen->geometry() : QRect(0, 0, 1024, 768);
        dialog.setFixedWidth(geometry.width() / 3);
        layout->addRow(new QLabel(tr("Please enter message below..."), &dialog));
        layout->addRow(new QLabel(QString(), &dialog));
        layout->setVerticalSpacing(10);
        auto* edit = new QTextEdit(&dialog);
        edit->setFixedHeight(geometry.height() / 4);
        edit->setAlignment(Qt::AlignLeft);
        layout->addRow(tr("message:"), edit);
        layout->addRow(new QLabel(QString(), &dialog));
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, &dialog);
        QPushButton* send = buttons->button(QDialogButtonBox::Ok);
        send->setText(tr("Send"));
        layout->addRow(buttons);
        connect(edit, &QTextEdit::textChanged, send, [edit, send] { send->setEnabled(!edit->toPlainText().isEmpty()); });
        connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        send->setEnabled(!edit->toPlainText().isEmpty());
        dialog.setFixedHeight(dialog.sizeHint().height());
        if (dialog.exec() != QDialog::Accepted) return;
        message = edit->toPlainText();
    } else {
        bool ok = false;
        message = dialogs().getMultiLineText(this, PRODUCT_NAME, tr("Please enter message below..."), QString(), &ok);
        if (!ok || message.isEmpty()) return;
    }
    const QString host = serverSetting("webServer");
    if (host.isEmpty()) {
        showInformation(tr("Your message has not been sent: no web server is set (the setting \"webServer\")."));
        return;
    }
    // Each value is percent-encoded: "&", "=" and line breaks of the message reach the server whole.
    const QString url = QString("http://%1/qm_questions.php?email=%2&name=%3&loggedIn=1&msg=%4")
                            .arg(host, encoded(QString()), encoded(QString()), encoded(message));
    bool sent = false;
    webRequest(url, QString(), true, QString(), 0, &sent);
    if (sent)
        showInformation(tr("Your message has been sent. Thank you!"));
    else
        showInformation(tr("Your message could not be sent. Please try again later..."));
}

} // namespace vq
