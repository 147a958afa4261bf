#pragma once
// A dialpad: a small phone window bound to one SIP layer of a running stack. It places, answers,
// holds, transfers and ends the layer's calls by hand, plays DTMF keys through the stack's tone
// generator, takes numbers from the phonebook, and shows the call state and the SIP messages of
// its session. The configuration window creates the dialpads, keeps them per SIP element and
// brings them up to date from the element's call events (AgentClient::onUpdateDialButtonState).
#include <QLineEdit>
#include <QMainWindow>
#include <QStringList>
#include <QTimer>

#include <functional>

class QLabel;
class QPushButton;

namespace vq {

class AgentClient;

// The number field: Return and Enter run the enter handler, then the field handles the key as usual.
class DialLineEdit : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;
    std::function<void()> enterHandler;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class DialpadWindow : public QMainWindow {
    Q_OBJECT
public:
    DialpadWindow(AgentClient* owner, Qt::WindowFlags flags = {});

    bool active = false;    // toggled by every dial press that is not an answer
    bool inCall = false;    // a call is placed or established
    std::string session;    // the session followed, as the SIP element names it; empty while idle
    QPushButton* dialButton = nullptr;
    DialLineEdit* numberEdit = nullptr;
    QPushButton* holdButton = nullptr;
    QPushButton* xferButton = nullptr;
    QPushButton* phonebookButton = nullptr;
    QLabel* messageLabel = nullptr;
    bool ringing = false;
    bool onHold = false;
    QStringList messages;          // SIP message texts, the front one shown or next
    bool showingMessage = false;
    QTimer* messageTimer = nullptr;
    QTimer* statusTimer = nullptr;  // the session status two seconds after a call's outcome
    bool messageTimerConnected = false;
    AgentClient* editor = nullptr;
    QList<QPushButton*> keys;      // "1" to "9", "*", "0", "#"

    // Appends a SIP message text: the queue scrolls through at 250 ms a text, the last stays 3 s.
    void queueMessage(const QString& text);
    // The timer's step: drops the text on display and shows the next one (or clears the label).
    void showNextMessage();
    // The status line after a call's outcome: the session in capitals between brackets.
    void showSessionStatus();
    // The dial button is enabled while a session is followed or a number is typed; transfer
    // only during a session with a number typed.
    void applyButtonRule();

protected:
    // Closing hides: a dialpad lives as long as its configuration window.
    void closeEvent(QCloseEvent* event) override;
};

} // namespace vq
