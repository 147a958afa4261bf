#include "ui/OutputClient.h"

#include "core/util/platform.h"
#include "ui/MainWindow.h"

#include <sys/stat.h>

#include <clocale>
#include <ctime>
#include <locale.h>

namespace vq {

OutputEditor::OutputEditor(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    connect(this, &QPlainTextEdit::textChanged, this, &OutputEditor::onTextChanged);
}

OutputClient::OutputClient() : MainClient(nullptr) {
    editor = new OutputEditor(this);
    editor->showMaximized();
    setCentralWidget(editor);
    setObjectName("OutputClient");
    const std::string stamp = startStamp();
    setLogLevel(9);
    queueLock.create();
    const std::string path = logPath(stamp);
    setLogFileName(path);
    openLogFile(path);
}

OutputClient::~OutputClient() {
    discardQueued();
    closeLogFile();
}

size_t OutputClient::discardQueued() {
    localLockGuard g(queueLock);
    const size_t count = queue.size();
    queue.clear();
    return count;
}

std::string OutputClient::startStamp() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[128] = {};
    locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (c) {
        strftime_l(text, sizeof text, "%x_%X", &local, c);
        freelocale(c);
    }
    std::string stamp = text;
    for (char& ch : stamp)
        if (ch == '/' || ch == ':') ch = '-';
    char tick[24];
    snprintf(tick, sizeof tick, "_%x", unsigned(tickCount()));
    return stamp + tick;
}

std::string OutputClient::logPath(const std::string& stamp) {
    const std::string home = homeFolder();
    ::mkdir(home.c_str(), 0700);
    const std::string logs = home + "/logs";
    ::mkdir(logs.c_str(), 0700);
    return logs + "/output" + stamp + ".log";
}

void OutputClient::appendOutput(const std::string& text) {
    localLockGuard g(queueLock);
    log(7, "%s", text.c_str());
    queue.push_back(text);
}

size_t OutputClient::queuedCount() {
    localLockGuard g(queueLock);
    return queue.size();
}

std::string OutputClient::getText() const {
    return editor->toPlainText().toUtf8().toStdString();
}

void OutputClient::onOutputReady() {
    std::string text;
    {
        localLockGuard g(queueLock);
        if (queue.empty()) return;
        text = std::move(queue.front());
        queue.pop_front();
    }
    if (text == clearMarker) {
        editor->clear();
    } else {
        // Each text is a paragraph of its own: the line end a print carries would add an empty one.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
        editor->appendPlainText(QString::fromUtf8(text.data(), int(text.size())));
    }
    if (MainWindow* window = MainWindow::instance()) window->refreshActiveScript();
}

} // namespace vq
