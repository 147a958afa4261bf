// The dialpads of the configuration window and the phonebook link: creating and showing them,
// the dial action, the DTMF keys, and bringing a dialpad up to date from its SIP element's call
// events. The element's hooks run on the link's event thread; they only post the event to the GUI
// thread, where the dialpad it belongs to is found and changed.
#include "ui/Dialpad.h"

#include "core/util/textConversion.h"
#include "elements/media/generatorElement.h"
#include "elements/network/sipElement.h"
#include "elements/networkElement.h"
#include "ui/AgentClient.h"
#include "ui/Phonebook.h"
#include "ui/dialogHelpers.h"

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>

#include <algorithm>
#include <mutex>

namespace vq {

namespace {

constexpr int dialIconSize = 20;

std::string parameterOf(networkElement* element, const std::string& name) {
    std::string value;
    if (element) element->getParameter(name, value);
    return value;
}

// The session as the element's session queries take it.
std::string sessionWord(const std::string& session) {
    return "0x" + session;
}

} // namespace

// ---- the number field and the window -------------------------------------------------------------

void DialLineEdit::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && enterHandler) enterHandler();
    QLineEdit::keyPressEvent(event);
}

DialpadWindow::DialpadWindow(AgentClient* owner, Qt::WindowFlags flags) : QMainWindow(owner, flags), editor(owner) {
    messageTimer = new QTimer(this);
    messageTimer->setSingleShot(true);
    // One timer, started again by each outcome and stopped by a call that rings: a status due
    // from an earlier call never replaces a newer one.
    statusTimer = new QTimer(this);
    statusTimer->setSingleShot(true);
    connect(statusTimer, &QTimer::timeout, this, &DialpadWindow::showSessionStatus);
    xferButton = new QPushButton("xfer", this);
    holdButton = new QPushButton("hold", this);
    numberEdit = new DialLineEdit(this);
    dialButton = new QPushButton(this);
    messageLabel = new QLabel(this);
    phonebookButton = new QPushButton("phonebook", this);
}

void DialpadWindow::closeEvent(QCloseEvent* event) {
    hide();
    event->ignore();
}

void DialpadWindow::queueMessage(const QString& text) {
    if (!messages.isEmpty()) {
        messageTimer->stop();
        messages.append(text);
        messageTimer->start(250);
        return;
    }
    messages.append(text);
    if (!messageTimerConnected) {
        connect(messageTimer, &QTimer::timeout, this, &DialpadWindow::showNextMessage);
        messageTimerConnected = true;
    }
    messageTimer->start(0);
    showingMessage = false;
}

void DialpadWindow::showNextMessage() {
    if (messages.isEmpty()) return;
    if (showingMessage) {
        showingMessage = false;
        messages.removeFirst();
    }
    if (!messages.isEmpty()) {
        showingMessage = true;
        messageLabel->setText(messages.front());
        messageLabel->adjustSize();
        messageLabel->show();
        messageTimer->start(messages.size() == 1 ? 3000 : 250);
    } else {
        showingMessage = false;
        messageLabel->setText(QString());
    }
}

void DialpadWindow::showSessionStatus() {
    if (session.empty()) statusBar()->clearMessage();
    else statusBar()->showMessage(QString::fromStdString("[" + toUpperCopy(session) + "]"));
}

void DialpadWindow::applyButtonRule() {
    const bool typed = !numberEdit->text().isEmpty();
    if (!session.empty()) {
        dialButton->setEnabled(true);
        xferButton->setEnabled(typed);
    } else {
        dialButton->setEnabled(typed);
        xferButton->setEnabled(false);
    }
}

// ---- the registry ---------------------------------------------------------------------------------

// What the element's hooks reach the window through: the window leaves it (under the lock) when
// it forgets its dialpads or goes, so a hook running on the event thread never meets a dead window.
struct AgentClient::dialpadRelay {
    std::mutex lock;
    AgentClient* window = nullptr;
};

void AgentClient::connectDialpadSignals() {
    relay = std::make_shared<dialpadRelay>();
    relay->window = this;
    connect(this, &AgentClient::updateDialButtonState, this, &AgentClient::onUpdateDialButtonState,
            Qt::QueuedConnection);
}

DialpadWindow* AgentClient::findDialpad(networkElement* sip, int index) const {
    const auto found = dialpads.find(sip);
    if (found == dialpads.end() || index < 0 || size_t(index) >= found->second.size()) return nullptr;
    return found->second[size_t(index)];
}

int AgentClient::countDialpads(networkElement* sip) const {
    const auto found = dialpads.find(sip);
    return found == dialpads.end() ? 0 : int(found->second.size());
}

int AgentClient::findDialpadIndex(networkElement* sip, const std::string& session) const {
    const auto found = dialpads.find(sip);
    if (found == dialpads.end()) return -1;
    const std::string folded = toLowerCopy(session);
    for (size_t i = 0; i < found->second.size(); ++i)
        if (toLowerCopy(found->second[i]->session) == folded) return int(i);
    return -1;
}

namespace {

networkElement* firstAboveIp(networkElement* element, const std::string& type) {
    if (!element) return nullptr;
    networkElement* ip = element->findAncestorByType("ip");
    std::vector<networkElement*> found;
    if (!ip) {
        element->findDescendantsByType("ip", found);
        if (found.empty()) return nullptr;
        ip = found.front();
        found.clear();
    }
    ip->findDescendantsByType(type, found);
    return found.empty() ? nullptr : found.front();
}

} // namespace

networkElement* AgentClient::findSipElement(networkElement* element) {
    return firstAboveIp(element, "sip");
}

networkElement* AgentClient::findGenerator(networkElement* element) {
    return firstAboveIp(element, "generator");
}

void AgentClient::dropDialpads() {
    if (relay) {
        std::lock_guard<std::mutex> hold(relay->lock);
        relay->window = nullptr;
    }
    for (auto& [element, windows] : dialpads) {
        if (auto* sip = dynamic_cast<sipElement*>(element)) {
            sip->setSessionHook(nullptr);
            sip->setIncomingCallHook(nullptr);
        }
        for (DialpadWindow* d : windows) delete d;
    }
    dialpads.clear();
    dialpadElement = nullptr;
    // Hooks set from now on go through a fresh relay.
    relay = std::make_shared<dialpadRelay>();
    relay->window = this;
}

// ---- creating a dialpad ---------------------------------------------------------------------------

void AgentClient::createDialpad(int index) {
    networkElement* sip = dialpadElement;
    if (!sip && contextBox) sip = findSipElement(contextBox->getElement());
    if (!sip || index < 0) return;
    networkElement* generator = findGenerator(sip);

    DialpadWindow* d = findDialpad(sip, index);
    const bool fresh = !d;
    if (fresh) {
        auto& list = dialpads[sip];
        if (size_t(index) != list.size()) return;   // dialpads are added in index order
        d = new DialpadWindow(this);
        list.push_back(d);
    }
    d->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);

    std::string identity = parameterOf(sip, "Username");
    const std::string realm = parameterOf(sip, "Realm");
    if (!realm.empty()) identity += "@" + realm;
    if (identity.empty())
        if (networkElement* ip = sip->findAncestorByType("ip")) identity = ip->getRuntimeParameter("Address", nullptr);
    d->setWindowTitle(QString::fromStdString(sip->getRawName() + " (" + std::to_string(index + 1) + ")"));

    onUpdateDialButtonState(QString(), sip, d->numberEdit, d->dialButton, dialIconSize, -1, true, d->active, index,
                            QString());
    d->phonebookButton->setEnabled(!d->active);

    // The hooks find their dialpad on the GUI thread (index -1).
    std::weak_ptr<dialpadRelay> weak = relay;
    if (auto* element = dynamic_cast<sipElement*>(sip)) {
        element->setSessionHook([weak, sip](const std::string& session, int32_t code, const std::string& text) {
            const auto r = weak.lock();
            if (!r) return;
            std::lock_guard<std::mutex> hold(r->lock);
            if (r->window)
                emit r->window->updateDialButtonState(QString::fromStdString(session), sip, nullptr, nullptr, dialIconSize,
                                                      code, false, false, -1, QString::fromStdString(text));
        });
        element->setIncomingCallHook([weak, sip](const std::string& session) {
            const auto r = weak.lock();
            if (!r) return;
            std::lock_guard<std::mutex> hold(r->lock);
            if (r->window)
                emit r->window->updateDialButtonState(QString::fromStdString(session), sip, nullptr, nullptr, dialIconSize,
                                                      1, false, false, -1, QString());
        });
    }

    const double k = std::max(1.0, screenScaleFactor());
    auto place = [k](QWidget* w, int x, int y, int width, int height) {
        w->setGeometry(int(x * k), int(y * k), int(width * k), int(height * k));
    };
    if (fresh) {
        place(d->dialButton, 140, 0, 20, 20);
        place(d->numberEdit, 20, 0, 110, 20);
        connect(d->dialButton, &QPushButton::released, this, [this, sip, index] { dialAction(sip, index); });
        d->numberEdit->enterHandler = [this, sip, index] { dialAction(sip, index); };
        connect(d->numberEdit, &QLineEdit::textChanged, d, &DialpadWindow::applyButtonRule);
    }
    d->dialButton->setEnabled(false);

    if (parameterOf(sip, "URL").empty() && parameterOf(sip, "Username").empty()) {
        std::vector<networkElement*> found;
        sip->getTopElement()->findDescendantsByType("sip", found);
        const auto other = std::find_if(found.begin(), found.end(), [sip](networkElement* e) { return e != sip; });
        if (other != found.end()) {
            networkElement* ip = (*other)->findAncestorByType("ip");
            networkElement* udp = (*other)->findAncestorByType("udp");
            if (ip && udp) {
                std::string url = ip->getRuntimeParameter("Address", nullptr);
                const int port = toInt(udp->getRuntimeParameter("Port", nullptr).c_str());
                if (port != 5060) url += ":" + std::to_string(port);
                sip->setParameter("URL", url);
            }
        }
    }
    d->numberEdit->setText(QString::fromStdString(parameterOf(sip, "URL")));
    d->applyButtonRule();

    if (fresh) {
        static const char* const keyTexts[12] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"};
        for (int i = 0; i < 12; ++i) {
            auto* key = new QPushButton(keyTexts[i], d);
            place(key, 20 + 50 * (i % 3), 30 + 50 * (i / 3), 40, 40);
            key->setEnabled(generator != nullptr);
            const std::string digit = keyTexts[i];
            connect(key, &QPushButton::released, d, [generator, digit] {
                if (auto* g = dynamic_cast<generatorElement*>(generator)) g->playDtmf(digit, 100, std::string(), false);
            });
            d->keys << key;
        }
        place(d->holdButton, 20, 230, 64, 20);
        connect(d->holdButton, &QPushButton::released, d, [d, sip] {
            auto* element = dynamic_cast<sipElement*>(sip);
            if (!element || d->session.empty()) return;
            if (d->onHold) element->restoreMedia(sessionWord(d->session), false);
            else element->onHold(sessionWord(d->session), false);
        });
        place(d->xferButton, 96, 230, 64, 20);
        connect(d->xferButton, &QPushButton::released, d, [d, sip] {
            auto* element = dynamic_cast<sipElement*>(sip);
            if (!element || d->session.empty()) return;
            element->setParameter("Refer_URL", d->numberEdit->text().toStdString());
            element->refer(sessionWord(d->session), false);
        });
        place(d->phonebookButton, 50, 255, 80, 20);
        connect(d->phonebookButton, &QPushButton::released, this, [this, d] {
            phonebookTarget = d->numberEdit;
            showPhonebook();
        });
        d->messageLabel->move(int(20 * k), int(270 * k));
        d->statusBar()->setSizeGripEnabled(false);
    }
    d->holdButton->setEnabled(!d->session.empty() && d->inCall);
    d->applyButtonRule();
    d->statusBar()->showMessage(QString::fromStdString(identity));
    d->setFixedSize(int(180 * k), int(320 * k));
    d->show();
    // Below the pointer, as far as the screen lets it: the whole dialpad stays on the screen.
    QPoint at = mapFromGlobal(QCursor::pos()) + QPoint(0, int(320 * k));
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        const QSize outer = d->frameGeometry().size();
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())));
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
    }
    d->move(at);
}

void AgentClient::newDialpad() {
    createDialpad(countDialpads(dialpadElement));
}

void AgentClient::accessDialpad() {
    auto* entry = qobject_cast<QAction*>(sender());
    if (!entry) return;
    DialpadWindow* d = findDialpad(dialpadElement, entry->property("idx").toInt());
    if (!d) return;
    if (entry->property("hidden").toBool()) d->show();
    else d->hide();
}

// ---- the dial action ------------------------------------------------------------------------------

void AgentClient::dialAction(networkElement* sip, int index) {
    DialpadWindow* d = findDialpad(sip, index);
    if (!d) return;
    auto* element = dynamic_cast<sipElement*>(sip);
    if (d->ringing) {
        d->ringing = false;
        if (element) element->answerCall(sessionWord(d->session), false);
        return;
    }
    d->active = !d->active;
    if (!d->session.empty() && d->inCall) {
        d->inCall = false;
        if (element) {
            if (element->hasSession(d->session)) element->bye(sessionWord(d->session), false);
            else element->cancel(sessionWord(d->session), false);
        }
    } else if (d->session.empty() && !d->inCall) {
        std::string made;
        if (element) element->invite(d->numberEdit->text().toStdString(), made, nullptr);
        d->session = made;
        d->inCall = !made.empty();
        // No call was placed: the dialpad stays idle.
        if (made.empty()) d->active = false;
    }
    onUpdateDialButtonState(QString(), sip, d->numberEdit, d->dialButton, dialIconSize, -1, true, d->active, index,
                            QString());
    d->phonebookButton->setEnabled(!d->active);
    d->applyButtonRule();
}

// ---- call states ----------------------------------------------------------------------------------

void AgentClient::onUpdateDialButtonState(QString sessionText, void* sipPointer, void*, void*, int size, int code,
                                          bool local, bool active, int index, QString text) {
    auto* sip = static_cast<networkElement*>(sipPointer);
    const auto known = dialpads.find(sip);
    if (known == dialpads.end()) return;
    const std::string session = sessionText.toStdString();
    if (index < 0) {
        if (code == 1) {
            const auto& list = known->second;
            const auto idle = std::find_if(list.begin(), list.end(), [](DialpadWindow* w) { return w->session.empty(); });
            if (idle == list.end()) return;   // every dialpad is busy: the call is not shown
            index = int(idle - list.begin());
        } else {
            index = std::max(0, findDialpadIndex(sip, session));
        }
    }
    DialpadWindow* d = findDialpad(sip, index);
    if (!d) return;

    if (code == 9 || code == 10) {
        d->holdButton->setText(code == 9 ? "restore" : "hold");
        d->onHold = code == 9;
        return;
    }
    if (code == 11 || code == 12) d->queueMessage(text);
    const QSize iconArea(size, size);
    if (code == 1) {
        if (!session.empty()) {
            d->session = session;
            d->ringing = true;
        }
        d->numberEdit->setEnabled(true);
        d->statusTimer->stop();
        d->statusBar()->showMessage("Ringing...");
        d->dialButton->setIcon(scaledIcon(":/images/answer.png"));
        d->dialButton->setIconSize(iconArea);
        d->applyButtonRule();
        return;
    }
    if (code == 8) {
        d->session = session;
        code = 0;
    }
    if (!session.empty() && toLowerCopy(session) != toLowerCopy(d->session)) return;
    if (code == 5 || code == 7) {
        d->session.clear();
        d->numberEdit->setText(QString::fromStdString(parameterOf(sip, "URL")));
    }
    const bool hangUp = local ? active : !d->session.empty();
    d->dialButton->setIcon(scaledIcon(hangUp ? ":/images/hangup.png" : ":/images/call.png"));
    if (!hangUp) d->numberEdit->setEnabled(true);
    d->dialButton->setIconSize(iconArea);

    if (code == 0) {
        d->statusBar()->showMessage("Call Established");
        d->holdButton->setEnabled(true);
        const std::string refer = parameterOf(sip, "Refer_URL");
        d->numberEdit->setText(QString::fromStdString(refer));
        d->applyButtonRule();
        d->xferButton->setEnabled(!refer.empty());
        d->inCall = true;
        d->ringing = false;
        d->onHold = false;
        // In a call, whoever placed it: the next press hangs up.
        d->active = true;
        d->phonebookButton->setEnabled(false);
    } else if (code == 5 || code == 7) {
        d->statusBar()->showMessage(code == 5 ? "Call Terminated" : "Failed To Establish");
        d->holdButton->setEnabled(false);
        d->holdButton->setText("hold");
        d->applyButtonRule();
        d->xferButton->setEnabled(false);
        d->inCall = false;
        d->ringing = false;
        d->onHold = false;
        // Back to idle: the next press places a call.
        d->active = false;
        d->phonebookButton->setEnabled(true);
    } else {
        return;
    }
    d->statusTimer->start(2000);
}

// ---- the phonebook --------------------------------------------------------------------------------

void AgentClient::showPhonebook() {
    if (phonebook) phonebook->close();
    phonebook = new PhonebookWindow(this, phonebookPath(), [this](const QString& number) {
        if (!phonebookTarget) return;
        phonebookTarget->setText(number);
        if (auto* field = qobject_cast<DialLineEdit*>(phonebookTarget.data()); field && field->enterHandler)
            field->enterHandler();
    });
    phonebook->setAttribute(Qt::WA_DeleteOnClose);
    phonebook->show();
}

PhonebookWindow* AgentClient::phonebookWindow() const {
    return phonebook;
}

QLineEdit* AgentClient::getPhonebookTarget() const {
    return phonebookTarget;
}

} // namespace vq
