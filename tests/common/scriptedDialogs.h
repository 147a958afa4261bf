#pragma once
// The dialog service of the controller's QtTest programs: it answers every modal box without a
// person, from what the test queued, and records what was shown. Header only: tests/common holds
// no test program.
//
// Answers:
// - message boxes: `button` when set; otherwise a question (Yes among the buttons) is answered
//   Yes or No by `yes`, any other box Ok.
// - text questions: the next of `answers` (none left: cancelled). With `emptyKeepsInitial` an
//   empty answer to a question that starts from a text takes that text as it stands. With
//   `answerByLabel` a question is answered "answer to <label>" (cancelled for the label "cancel")
//   instead. With `realText` the plain text question is the Qt dialog itself (typed into by the
//   test).
// - list choices: item `pick` (-1: cancelled; an empty list cancels too); with `answerByLabel` the
//   label after its first five characters ("pick <item>").
// - boxes with buttons of their own: the index of the button titled `press` (-1 when none is).
// - the about box: the next of `aboutAnswers` (none left: Ok).
// - the project form: its name as a text question, the check box left unticked.
// The recorders may be filled from several threads; read them once the boxes are answered.
#include "ui/dialogHelpers.h"

#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <deque>
#include <mutex>
#include <vector>

namespace vq::test {

class scriptedDialogs : public dialogService {
public:
    int messageBox(QMessageBox::Icon icon, QWidget*, const QString& title, const QString& text,
                   QMessageBox::StandardButtons buttons) override {
        std::lock_guard g(mutex);
        messages << text;
        titles << title;
        icons << icon;
        if (button != QMessageBox::NoButton) return button;
        if (buttons & QMessageBox::Yes) return yes ? QMessageBox::Yes : QMessageBox::No;
        return QMessageBox::Ok;
    }

    QString getText(QWidget* parent, const QString& title, const QString& label, bool* ok) override {
        {
            std::lock_guard g(mutex);
            if (!realText) return nextText(label, ok);
        }
        // The Qt dialog itself, typed into from the keyboard (not under the lock: it runs an
        // event loop).
        return dialogService::getText(parent, title, label, ok);
    }
    QString getTextWith(QWidget*, const QString&, const QString& label, const QString& initial, bool* ok) override {
        std::lock_guard g(mutex);
        initialTexts << initial;
        const QString answer = nextText(label, ok);
        return *ok && answer.isEmpty() && emptyKeepsInitial ? initial : answer;
    }
    QString getMultiLineText(QWidget*, const QString&, const QString& label, const QString& text, bool* ok) override {
        std::lock_guard g(mutex);
        prepared << text;
        return nextText(label, ok);
    }
    QString getTextValue(QWidget*, const QString&, const QString& label, const QString& value, bool masked,
                         bool* ok) override {
        std::lock_guard g(mutex);
        shownValue = value;
        wasMasked = masked;
        return nextText(label, ok);
    }

    QString getItem(QWidget* parent, const QString& title, const QString& label, const QStringList& items,
                    bool* ok) override {
        return getItemAt(parent, title, label, items, 0, ok);
    }
    QString getItemAt(QWidget*, const QString&, const QString& label, const QStringList& items, int at,
                      bool* ok) override {
        std::lock_guard g(mutex);
        labels << label;
        offered = items;
        current = at;
        if (answerByLabel) {
            *ok = true;
            return label.mid(5);
        }
        *ok = !items.isEmpty() && pick >= 0;
        return *ok ? items.value(pick) : QString();
    }

    int buttonBox(QWidget*, const QString& text, const QString& informative, QMessageBox::Icon, const QString& pixmap,
                  const std::vector<boxButton>& buttons) override {
        std::lock_guard g(mutex);
        messages << text;
        informatives << informative;
        pixmaps << pixmap;
        buttonTexts.clear();
        for (const boxButton& b : buttons) buttonTexts << b.text;
        return int(buttonTexts.indexOf(press));
    }

    int aboutBox(QWidget*, const QString& title, const QString& text) override {
        std::lock_guard g(mutex);
        aboutTitle = title;
        aboutText = text;
        if (aboutAnswers.empty()) return QMessageBox::Ok;
        const int a = aboutAnswers.front();
        aboutAnswers.pop_front();
        return a;
    }
    void textFile(QWidget*, const QString& path, double, double) override {
        std::lock_guard g(mutex);
        pages << path;
    }
    // The check box's offered state is recorded ("none" without one) and answered with
    // `attachAnswer` (unticked unless a test says otherwise).
    bool askProjectForm(QWidget*, const QString& label, QString& name, bool* attach) override {
        std::lock_guard g(mutex);
        formChecks << (attach ? (*attach ? "ticked" : "unticked") : "none");
        formNames << name;
        bool ok = false;
        const QString answer = nextText(label, &ok);
        if (ok) name = answer;
        if (attach) *attach = attachAnswer;
        return ok;
    }

    // The messages shown so far, taken out of the record.
    QStringList takeMessages() {
        std::lock_guard g(mutex);
        QStringList m = messages;
        messages.clear();
        return m;
    }

    // Forgets what was shown and the queued answers of a test; `button`, `answerByLabel` and
    // `emptyKeepsInitial` (how the program answers) stay.
    void reset() {
        std::lock_guard g(mutex);
        messages.clear();
        titles.clear();
        icons.clear();
        labels.clear();
        offered.clear();
        informatives.clear();
        pixmaps.clear();
        buttonTexts.clear();
        initialTexts.clear();
        prepared.clear();
        pages.clear();
        formChecks.clear();
        formNames.clear();
        answers.clear();
        attachAnswer = false;
        aboutAnswers.clear();
        aboutTitle.clear();
        aboutText.clear();
        shownValue.clear();
        press.clear();
        yes = false;
        wasMasked = false;
        realText = false;
        pick = 0;
        current = -1;
    }

    // What was shown.
    QStringList messages, titles, labels, offered, informatives, pixmaps, buttonTexts, initialTexts, prepared, pages,
        formChecks, formNames;
    QList<QMessageBox::Icon> icons;
    QString aboutTitle, aboutText, shownValue;
    bool wasMasked = false;
    int current = -1;

    // What to answer.
    std::deque<QString> answers;
    bool attachAnswer = false;
    std::deque<int> aboutAnswers;
    QString press;
    int button = QMessageBox::NoButton;
    bool yes = false;
    int pick = 0;
    bool answerByLabel = false;
    bool emptyKeepsInitial = false;
    bool realText = false;

    std::mutex mutex;

private:
    // Called with the lock held.
    QString nextText(const QString& label, bool* ok) {
        labels << label;
        if (answerByLabel) {
            *ok = label != "cancel";
            return "answer to " + label;
        }
        *ok = !answers.empty();
        if (!*ok) return QString();
        const QString a = answers.front();
        answers.pop_front();
        return a;
    }
};

} // namespace vq::test
