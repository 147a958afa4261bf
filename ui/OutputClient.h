#pragma once
// The Output dock's window: what scripts print and what the controller reports, shown as running
// text and logged to "~/Velotra Quillmar/logs/output<stamp>.log". Texts come from any thread
// through a locked queue; the GUI thread shows one per outputReady signal. The text
// "clear!screen" clears the window.
#include "core/localLock.h"
#include "core/loggingIf.h"
#include "ui/MainClient.h"

#include <QPlainTextEdit>

#include <deque>
#include <string>

namespace vq {

class OutputEditor : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit OutputEditor(QWidget* parent = nullptr);
public slots:
    void onTextChanged() {}
};

class OutputClient : public MainClient, public loggingIf {
    Q_OBJECT
public:
    static constexpr const char* clearMarker = "clear!screen";

    OutputClient();
    ~OutputClient() override;

    std::string getLogName() override { return "OutputClient"; }
    // Logs the text and queues it (any thread); the caller then emits outputReady once.
    void appendOutput(const std::string& text);
    // The whole shown text (GUI thread).
    std::string getText() const;
    OutputEditor* getEditor() const { return editor; }
    size_t queuedCount();
    // Drops the queued texts (they are in the log already); their number.
    size_t discardQueued();

    // The stamp of this run's log names: "%x_%X" in the C locale with '/' and ':' made '-',
    // '_' and the millisecond tick in lower-case hexadecimal.
    static std::string startStamp();
    // "<home>/logs/output<stamp>.log".
    static std::string logPath(const std::string& stamp);

public slots:
    void onOutputReady();

private:
    OutputEditor* editor;
    std::deque<std::string> queue;
    localLock queueLock;
};

} // namespace vq
