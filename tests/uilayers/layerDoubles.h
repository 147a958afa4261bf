#pragma once
// Element doubles with declared parameters of any type and values kept in a map, and a dialog
// service that answers from a script.
#include "elements/networkElement.h"
#include "ui/dialogHelpers.h"

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace vq::layertest {

class doubleElement : public networkElement {
public:
    doubleElement(clientIf* link, const std::string& type, const std::string& name) : networkElement(type, link, false) {
        setName(name);
    }
    paramRef add(const std::string& name, int32_t kind) { return declare(name, kind); }
    bool setParameter(const std::string& name, const std::string& value) override {
        values[name] = value;
        return true;
    }
    bool getParameter(const std::string& name, std::string& value) override {
        const auto found = values.find(name);
        if (found == values.end()) return networkElement::getParameter(name, value);
        value = found->second;
        return true;
    }
    bool isChoiceByText(const std::string& name) override { return byText.count(name) > 0; }
    bool canAttach(networkElement*, bool) override { return attachable; }
    bool isActionAvailable(const queryParam&) override { return true; }
    bool isEmulated() override { return true; }
    networkElement* getCodecObject(const std::string& name) override {
        const auto found = codecs.find(name);
        return found == codecs.end() ? nullptr : found->second.get();
    }
    std::map<std::string, std::string> values;
    std::set<std::string> byText;
    std::map<std::string, std::unique_ptr<doubleElement>> codecs;
    bool attachable = true;
};

// Texts from a queue (empty: cancelled), list picks by index (-1: cancelled), message-box
// buttons by index.
class scriptedDialogs : public dialogService {
public:
    int messageBox(QMessageBox::Icon, QWidget*, const QString&, const QString& text, QMessageBox::StandardButtons) override {
        messages << text;
        return QMessageBox::Ok;
    }
    QString getText(QWidget* parent, const QString& title, const QString& label, bool* ok) override {
        return getTextWith(parent, title, label, QString(), ok);
    }
    QString getTextWith(QWidget*, const QString&, const QString& label, const QString& initial, bool* ok) override {
        labels << label;
        initialTexts << initial;
        *ok = !answers.empty();
        if (answers.empty()) return QString();
        const QString a = answers.front();
        answers.pop_front();
        return a;
    }
    QString getTextValue(QWidget* parent, const QString& title, const QString& label, const QString& value, bool masked,
                         bool* ok) override {
        maskedAsked << masked;
        return getTextWith(parent, title, label, value, ok);
    }
    QString getItem(QWidget* parent, const QString& title, const QString& label, const QStringList& items, bool* ok) override {
        return getItemAt(parent, title, label, items, 0, ok);
    }
    QString getItemAt(QWidget*, const QString&, const QString& label, const QStringList& items, int at, bool* ok) override {
        labels << label;
        offered = items;
        current = at;
        *ok = !items.isEmpty() && pick >= 0;
        return *ok ? items.value(pick) : QString();
    }
    int buttonBox(QWidget*, const QString& text, const QString& informative, QMessageBox::Icon, const QString& pixmap,
                  const std::vector<boxButton>& buttons) override {
        messages << text;
        informatives << informative;
        pixmaps << pixmap;
        buttonTexts.clear();
        for (const boxButton& b : buttons) buttonTexts << b.text;
        return buttonTexts.indexOf(press);
    }
    void reset() {
        messages.clear();
        labels.clear();
        answers.clear();
        offered.clear();
        informatives.clear();
        pixmaps.clear();
        buttonTexts.clear();
        initialTexts.clear();
        maskedAsked.clear();
        press.clear();
        pick = 0;
        current = -1;
    }
    QStringList messages, labels, offered, informatives, pixmaps, buttonTexts, initialTexts;
    QList<bool> maskedAsked;
    std::deque<QString> answers;
    QString press;
    int pick = 0;
    int current = -1;
};

} // namespace vq::layertest
