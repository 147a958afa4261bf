#pragma once
// Element doubles with declared parameters of any type and values kept in a map, and a dialog
// service that answers from a script.
#include "common/scriptedDialogs.h"
#include "elements/networkElement.h"

#include <QAction>
#include <QMenu>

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

// The shared scripted dialog service (common/scriptedDialogs.h): texts from a queue (empty:
// cancelled), list picks by index (-1: cancelled), message-box buttons by index; every plain
// message box answers Ok.
class scriptedDialogs : public test::scriptedDialogs {
public:
    scriptedDialogs() { button = QMessageBox::Ok; }
    // A typed value is asked like any text (its label and starting text recorded); whether it
    // was asked masked is kept in order.
    QString getTextValue(QWidget* parent, const QString& title, const QString& label, const QString& value, bool masked,
                         bool* ok) override {
        maskedAsked << masked;
        return getTextWith(parent, title, label, value, ok);
    }
    void reset() {
        test::scriptedDialogs::reset();
        maskedAsked.clear();
    }
    QList<bool> maskedAsked;
};

// The entry of the menu (or of one of its submenus) with that text; null when none has it.
inline QAction* entryOf(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
        if (a->menu()) {
            if (QAction* found = entryOf(a->menu(), text)) return found;
        } else if (a->text() == text) {
            return a;
        }
    }
    return nullptr;
}

} // namespace vq::layertest
