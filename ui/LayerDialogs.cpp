// The dialogs behind a layer box's context menu: the declared parameters of its element, its
// run-time parameters on the agent and its saved dynamic configuration, one statistic, and the
// sampling rate of every media layer of the stack's tree.
#include "controller/client.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/networkElement.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"

#include <QAbstractButton>
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QInputDialog>
#include <QPushButton>

#include <algorithm>
#include <cstring>
#include <functional>

namespace vq {

// ---- the dialog service's layer dialogs ---------------------------------------------------------------

QString dialogService::getItemAt(QWidget* parent, const QString& title, const QString& label, const QStringList& items,
                                 int current, bool* ok) {
    // The false makes the list read-only, so the user can pick an item but not type one. After a
    // cancel the returned text can still be the preset item, which is why callers have to test ok
    // and not just the text.
    return QInputDialog::getItem(parent, title, label, items, current, false, ok);
}

// Returns the index of the pressed button in `buttons`, or -1 when the clicked button is none of
// them. With an empty list QMessageBox supplies an OK button of its own, and pressing that gives
// -1 too. A pixmap path takes precedence over the standard icon.
int dialogService::buttonBox(QWidget* parent, const QString& text, const QString& informative, QMessageBox::Icon icon,
                             const QString& iconPixmap, const std::vector<boxButton>& buttons) {
    QMessageBox box(parent);
    box.setWindowTitle(PRODUCT_NAME);
    box.setText(text);
    if (!informative.isEmpty()) box.setInformativeText(informative);
    if (iconPixmap.isEmpty()) box.setIcon(icon);
    else box.setIconPixmap(QPixmap(iconPixmap));
    // Kept in the order of `buttons`, so that the clicked pointer can be turned back into the
    // caller's index.
    std::vector<QAbstractButton*> made;
    for (const boxButton& b : buttons) made.push_back(box.addButton(b.text, b.role));
    widenMessageBox(&box);
    box.exec();
    for (size_t i = 0; i < made.size(); ++i)
        if (box.clickedButton() == made[i]) return int(i);
    return -1;
}

namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromStdString(text);
}

// A text without the marker comes back whole: "Rate {8}" cut before " {" gives "Rate", and "Rate"
// stays "Rate".
std::string cutBefore(const std::string& text, const std::string& marker) {
    const size_t at = text.find(marker);
    return at == std::string::npos ? text : text.substr(0, at);
}

// Gives an empty string when the element writes no value.
std::string getValue(networkElement* owner, const std::string& name) {
    std::string value;
    owner->getParameter(name, value);
    return value;
}

// The choices without "noShow" entries and without repeats.
QStringList visibleChoices(const std::vector<std::string>& choices) {
    // Rows of this list are not positions in `choices`: each skipped entry shifts the ones behind
    // it. visibleRowOf and positionOf convert between the two.
    QStringList list;
    for (const std::string& c : choices)
        if (c != "noShow" && !list.contains(fromUtf8(c))) list << fromUtf8(c);
    return list;
}

// The row of the visible entry whose position in the full list is `position`; 0 when none is.
int visibleRowOf(const std::vector<std::string>& choices, int position) {
    // Applies the same skipping as visibleChoices, and the two must stay alike or the wrong row is
    // preselected. For A, noShow, B, A, C the visible rows are A, B, C: position 4 gives row 2,
    // while position 1 (hidden) and position 3 (a repeat) give row 0.
    int row = 0;
    QStringList seen;
    for (size_t i = 0; i < choices.size(); ++i) {
        const QString c = fromUtf8(choices[i]);
        if (choices[i] == "noShow" || seen.contains(c)) continue;
        if (int(i) == position) return row;
        seen << c;
        ++row;
    }
    return 0;
}

// The first position of the choice in the full list; the list's size when it is not there.
int positionOf(const std::vector<std::string>& choices, const std::string& choice) {
    const auto found = std::find(choices.begin(), choices.end(), choice);
    return int(found - choices.begin());
}

// strchr also finds the terminating zero of `chars`, so zero characters in the text are removed
// along with the listed ones.
void removeChars(std::string& text, const char* chars) {
    text.erase(std::remove_if(text.begin(), text.end(), [chars](char c) { return std::strchr(chars, c) != nullptr; }),
               text.end());
}

} // namespace

// ---- declared parameters ------------------------------------------------------------------------------

void AgentClient::setParam() {
    // The menu action that fired the slot tells which parameter is meant; called without a sending
    // action, the slot does nothing.
    auto* entry = qobject_cast<QAction*>(sender());
    if (contextBox && contextBox->getElement() && entry) editParameter(contextBox->getElement(), entry);
}

// Takes the element and the codec from properties stored on the action, not from the context box,
// and edits the codec object's own parameter. An unknown element or codec ends the slot before
// codecObject is changed.
void AgentClient::setParamCodec() {
    auto* entry = qobject_cast<QAction*>(sender());
    if (!entry || !link) return;
    networkElement* element = link->findElement(entry->property("element").toString().toStdString());
    networkElement* codec = element ? element->getCodecObject(entry->property("codec").toString().toStdString()) : nullptr;
    if (!codec) return;
    codecObject = codec;
    editParameter(codec, entry);
}

// Finds the parameter from the entry's label, then edits it in the way its kind asks for. Each
// case leaves the switch with break, even after a cancelled dialog, so that updateActions runs on
// every path out of this method.
void AgentClient::editParameter(networkElement* owner, QAction* entry) {
    if (!owner || !entry) {
        updateActions();
        return;
    }
    // The label carries both the mode and the name. "Remove Peer List {a}" clears addMode, leaves
    // "Peer List" as the display name and "Peer_List" as the key to look up. A label without
    // either prefix keeps addMode true.
    std::string text = entry->text().toStdString();
    bool addMode = true;
    if (text.rfind("Add ", 0) == 0) {
        text.erase(0, 4);
    } else if (text.rfind("Remove ", 0) == 0) {
        addMode = false;
        text.erase(0, 7);
    }
    const std::string display = cutBefore(text, " {");
    const std::string key = spacesToUnderscores(display);
    networkElement::paramRef parameter;
    for (const auto& p : owner->getParameterList())
        if (p->name == key) {
            parameter = p;
            break;
        }
    if (!parameter) {
        updateActions();
        return;
    }
    // A copy, because the choice case may replace `parameter` while `store` still needs the name.
    const std::string name = parameter->name;
    const std::string old = getValue(owner, name);
    // Hands the value to the owner even when it is unchanged, but marks the configuration unsaved
    // only when it differs from the value read before the dialog opened.
    auto store = [&](const std::string& value) {
        if (value != old) setSaved(false);
        owner->setParameter(name, value);
    };
    switch (parameter->kind) {
    // Needs no dialog: choosing the entry flips the state held in the parameter, and the new state
    // is stored as "1" or "0".
    case networkElement::initParam::boolean: {
        parameter->state = !parameter->state;
        // An action shows a check mark only once it is checkable, so this comes before setChecked.
        entry->setCheckable(true);
        entry->setChecked(parameter->state);
        store(parameter->state ? "1" : "0");
        updateVisibility();
        updateGroupHandles();
        if (image) image->update();
        break;
    }
    // The whole list is one parameter value: it is split, changed by one item and joined again.
    // Cancelling leaves the switch before `store`, so the old value stands.
    case networkElement::initParam::textList: {
        std::vector<std::string> items;
        splitList(old, items);
        bool ok = false;
        if (addMode) {
            setWindowIcon(scaledIcon(":/images/quillmar.ico"));
            const QString added = dialogs().getTextWith(
                this, PRODUCT_NAME,
                QString("Please enter an additional %1 item for this interface:").arg(fromUtf8(display)), QString(), &ok);
            // Put back before the answer is examined, so that a cancelled prompt does not leave
            // the other icon on the window.
            setWindowIcon(QIcon(":/images/empty.png"));
            if (!ok || added.isEmpty()) break;
            const std::string item = added.toStdString();
            const long equal = std::count(items.begin(), items.end(), item);
            // A repeated item is refused: the break leaves the switch, and neither the list nor
            // the saved mark changes.
            if (equal > 0) {
                for (long i = 0; i < equal; ++i) showWarning("Entry is already in list!");
                break;
            }
            items.push_back(item);
        } else {
            // With nothing to remove, no dialog is opened.
            if (items.empty()) break;
            QStringList shown;
            for (const std::string& i : items) shown << fromUtf8(i);
            const int preset = toInt(old.c_str());
            const QString chosen = dialogs().getItemAt(
                this, PRODUCT_NAME, QString("Please select the %1 item to remove in this interface:").arg(fromUtf8(display)),
                shown, preset >= 0 && preset < shown.size() ? preset : 0, &ok);
            if (!ok || chosen.isEmpty()) break;
            // Takes out the first equal entry only; further copies of the same text stay in the
            // list.
            const auto found = std::find(items.begin(), items.end(), chosen.toStdString());
            if (found != items.end()) items.erase(found);
        }
        std::string joined;
        joinList(items, joined);
        store(joined);
        break;
    }
    // The candidates come from one of two sources: the elements whose type fits referenceType or,
    // when that is empty, the owner's own offer. What follows is the same for both, with one name
    // added to or removed from the joined list.
    case networkElement::initParam::referenceList: {
        std::vector<std::string> items;
        splitList(old, items);
        QStringList candidates;
        auto isItem = [&](const std::string& n) { return std::find(items.begin(), items.end(), n) != items.end(); };
        if (!parameter->referenceType.empty()) {
            // The owner's own client comes first; the window's link serves an owner that has none.
            clientIf* owningLink = owner->getClient() ? owner->getClient() : link;
            if (owningLink) {
                // Guards the walk over the element map. It is released before the selection dialog
                // opens, since a modal dialog can stay open for any length of time and would keep
                // the lock held meanwhile.
                localLock& lock = owningLink->getElementLock();
                lock.lock();
                std::string unused;
                // Index -1 asks getToken for the number of tokens; the tokens themselves are then
                // read from 1 up to that number.
                const int count = getToken(parameter->referenceType.c_str(), unused, -1, ',', 0);
                for (int t = 1; t <= count; ++t) {
                    std::string token;
                    getToken(parameter->referenceType.c_str(), token, t, ',', 0);
                    for (const auto& [elementName, element] : owningLink->getElementMap()) {
                        (void)elementName;
                        if (!element || element == owner) continue;
                        const std::string& type = element->getTypeKey();
                        // "Any" accepts every type and "PlayerTTS" accepts both player and tts;
                        // other tokens must equal the type key.
                        const bool qualifies = type == token || token == "Any" ||
                                               (token == "PlayerTTS" && (type == "player" || type == "tts"));
                        // Adding offers the names not yet in the list, removing offers those in
                        // it. For a listed element isItem is true, so it passes only when addMode
                        // is false.
                        if (qualifies && isItem(element->getRawName()) != addMode)
                            candidates << fromUtf8(element->getRawName());
                    }
                }
                lock.unlock();
            }
        } else {
            std::vector<std::string> offered;
            // The element offers the candidates itself (the peers it may link to).
            // Asked by the row's name, so that removing offers the items the list holds.
            if (owner->getChoices(addMode ? name : "Remove " + name, offered))
                for (const std::string& c : offered)
                    if (!candidates.contains(fromUtf8(c))) candidates << fromUtf8(c);
        }
        // Without candidates the case ends silently and the value stays as it is.
        if (candidates.isEmpty()) break;
        const int preset = toInt(old.c_str());
        bool ok = false;
        const QString chosen =
            dialogs().getItemAt(this, PRODUCT_NAME, QString("Please select this interface's %1:").arg(fromUtf8(display)),
                                candidates, preset >= 0 && preset < candidates.size() ? preset : 0, &ok);
        if (!ok || chosen.isEmpty()) break;
        if (addMode) {
            items.push_back(chosen.toStdString());
        } else {
            const auto found = std::find(items.begin(), items.end(), chosen.toStdString());
            if (found != items.end()) items.erase(found);
        }
        std::string joined;
        joinList(items, joined);
        store(joined);
        break;
    }
    case networkElement::initParam::choice: {
        // An interface choice offers the agent's interfaces as they are now.
        if (owner->getTypeKey() == "phy" && link && link->addNewInterfaces())
            if (networkElement::paramRef fresh = owner->findParameter(name)) parameter = fresh;
        // Bound after the possible refresh above, because a reference taken earlier would still
        // point at the list of the replaced parameter.
        const std::vector<std::string>& choices = parameter->choices;
        const QStringList visible = visibleChoices(choices);
        if (visible.isEmpty()) break;
        std::string current = old;
        // A value of up to two characters is read as a position, a longer one as a text. The text
        // becomes the position of the first choice that contains it or is contained in it: with
        // choices alaw, ulaw and the value "ulaw", current becomes "1".
        if (current.size() > 2) {
            for (size_t i = 0; i < choices.size(); ++i)
                if (choices[i].find(current) != std::string::npos || current.find(choices[i]) != std::string::npos) {
                    current = std::to_string(i);
                    break;
                }
        }
        bool ok = false;
        const QString chosen =
            dialogs().getItemAt(this, PRODUCT_NAME, QString("Please select this interface's %1:").arg(fromUtf8(display)),
                                visible, visibleRowOf(choices, toInt(current.c_str())), &ok);
        if (!ok || chosen.isEmpty()) break;
        // The stored number counts hidden and repeated entries as well. With Off, noShow, On the
        // user sees On in row 1, but "2" is stored. Parameters kept by text store "On" itself.
        const int position = positionOf(choices, chosen.toStdString());
        store(owner->isChoiceByText(name) ? chosen.toStdString() : std::to_string(position));
        // Runs after `store`, so that the test reads the raw name as it stands after the change.
        if (name == "Name" && owner->getTypeKey() == "phy")
            if (auto* phy = dynamic_cast<lowLevelIfElement*>(owner))
                phy->setOsTransport(phy->getRawName().find("Virtual_If_") != std::string::npos);
        break;
    }
    default:
        // Texts, addresses, numbers and files: the value editor checks them before the owner.
        editParameterValue(contextBox, owner, name);
        break;
    }
    updateActions();
}

// ---- run-time parameters ------------------------------------------------------------------------------

void AgentClient::setCfgParam() {
    // Reads the value through getRuntimeParameter and then takes one of five ways: the session
    // list, a declared switch, a declared choice, another declared parameter, or a name without a
    // declaration. Two names are in use: `key`, the bare label, finds the declaration, while
    // `runtimeName`, which also carries the whatsThis reference, addresses the run-time value.
    auto* entry = qobject_cast<QAction*>(sender());
    if (!entry || !contextBox || !contextBox->getElement()) return;
    networkElement* element = contextBox->getElement();
    std::string text = cutBefore(entry->text().toStdString(), " {");
    const std::string key = spacesToUnderscores(text);
    const std::string whatsThis = entry->whatsThis().toStdString();
    // For the label "Gain {3}" with the reference "[codec/PCMU]", key is "Gain" and the text
    // becomes "Gain [codec/PCMU]", which gives the run-time name "Gain_[codec/PCMU]". The codec
    // looked up below is then "PCMU".
    if (!whatsThis.empty()) text += " " + whatsThis;
    // A codec entry: the codec named between the '/' and the closing bracket of the reference.
    networkElement* codec = nullptr;
    const size_t slash = whatsThis.find('/');
    if (slash != std::string::npos) {
        const size_t close = whatsThis.find(']', slash);
        codec = element->getCodecObject(whatsThis.substr(slash + 1, close == std::string::npos ? std::string::npos : close - slash - 1));
    }
    bool readOnly = false;
    // The cut runs to the end of the text, so whatever follows the mark is dropped from the
    // run-time name too. `key` was formed earlier and keeps a mark that stood in the label.
    const size_t readOnlyAt = text.find(" (read-only)");
    if (readOnlyAt != std::string::npos) {
        text.erase(readOnlyAt);
        readOnly = true;
    }
    const std::string runtimeName = spacesToUnderscores(text);
    std::string value = element->getRuntimeParameter(runtimeName, nullptr);

    // The value has the form current:list. "2:1,2,3" offers 1, 2 and 3 with the second row
    // preselected. Without a colon the list is a single empty item, which the test on `chosen`
    // turns away; a current session missing from the list preselects the first row.
    if (runtimeName == "Session") {
        const size_t colon = value.find(':');
        const std::string current = value.substr(0, colon);
        const std::string list = colon == std::string::npos ? std::string() : value.substr(colon + 1);
        QStringList items;
        size_t start = 0;
        for (;;) {
            const size_t comma = list.find(',', start);
            items << fromUtf8(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        const int preset = items.lastIndexOf(fromUtf8(current));
        bool ok = false;
        const QString chosen = dialogs().getItemAt(this, PRODUCT_NAME,
                                                   QString("Please select the %1:").arg(fromUtf8(underscoresToSpaces(runtimeName))),
                                                   items, preset < 0 ? 0 : preset, &ok);
        if (ok && !chosen.isEmpty()) element->setRuntimeParameter("Session", chosen.toStdString(), nullptr);
        return;
    }

    // Quotes and asterisks go before the value is shown, copied or read as a number. The choice
    // case below fetches the value again, because it compares the text as delivered.
    removeChars(value, "\"*");
    networkElement::paramRef parameter;
    networkElement* declaring = nullptr;
    // The element is searched before the codec and the first match wins. `declaring` remembers
    // which of them it was, as that object has to check the new value later.
    for (networkElement* owner : {element, codec}) {
        if (!owner || parameter) continue;
        for (const auto& p : owner->getParameterList())
            if (p->name == key) {
                parameter = p;
                declaring = owner;
                break;
            }
    }
    auto choiceByText = [&](const std::string& name) {
        return (codec && codec->isChoiceByText(name)) || element->isChoiceByText(name);
    };
    // Inverts the value just read, not the declared state: any number other than 0 becomes "0",
    // and 0 becomes "1".
    if (parameter && parameter->kind == networkElement::initParam::boolean) {
        element->setRuntimeParameter(runtimeName, toInt(value.c_str()) != 0 ? "0" : "1", nullptr);
        return;
    }
    if (parameter && parameter->kind == networkElement::initParam::choice) {
        const std::vector<std::string>& choices = parameter->choices;
        const QStringList visible = visibleChoices(choices);
        if (visible.isEmpty()) return;
        std::string raw = element->getRuntimeParameter(runtimeName, nullptr);
        const bool byText = choiceByText(parameter->name);
        // Turns a text into a position, so that both kinds of value go through visibleRowOf. A
        // text that is not among the choices yields the list's size, which matches no position and
        // preselects row 0.
        if (byText) raw = std::to_string(positionOf(choices, raw));
        bool ok = false;
        const QString chosen = dialogs().getItemAt(this, PRODUCT_NAME,
                                                   QString("Please select the %1:").arg(fromUtf8(underscoresToSpaces(key))),
                                                   visible, visibleRowOf(choices, toInt(raw.c_str())), &ok);
        if (!ok || chosen.isEmpty()) return;
        const int position = positionOf(choices, chosen.toStdString());
        const bool exists = position < int(choices.size());
        element->setRuntimeParameter(runtimeName, byText && exists ? chosen.toStdString() : std::to_string(position),
                                     nullptr);
        return;
    }
    if (parameter) {
        setWindowIcon(scaledIcon(":/images/quillmar.ico"));
        bool ok = false;
        const QString answer = dialogs().getTextWith(
            this, PRODUCT_NAME, QString("Please enter the %1 value:").arg(fromUtf8(underscoresToSpaces(key))), fromUtf8(value), &ok);
        // Only a cancel ends here; an empty answer goes on to the owner's check like any other.
        if (!ok) return;
        // The element's own check first, as the agent's: a value it refuses is not sent, and the
        // user is told why.
        if (const std::string why = declaring->valueRefusal(parameter->name, answer.toStdString()); !why.empty()) {
            showWarning(QString("New value cannot be assigned: %1").arg(fromUtf8(why)));
            return;
        }
        element->setRuntimeParameter(runtimeName, answer.toStdString(), nullptr);
        return;
    }

    // A run-time parameter without a declared counterpart: shown, copied or set as a text.
    const QString shown = entry->text() + " = " + fromUtf8(value);
    std::vector<dialogService::boxButton> buttons;
    // -1 stands for a button that is not offered. The other values are indexes into `buttons` and
    // must follow any change of its order.
    int set = -1, copy = -1;
    if (readOnly) {
        buttons = {{"Copy Value", QMessageBox::NoRole}, {"OK", QMessageBox::NoRole}};
        copy = 0;
    } else {
        buttons = {{"Set", QMessageBox::YesRole}, {"Copy Value", QMessageBox::NoRole}, {"Cancel", QMessageBox::NoRole}};
        set = 0;
        copy = 1;
    }
    const int pressed = dialogs().buttonBox(this, shown, readOnly ? " " : "Do you want to assign a new value?",
                                            QMessageBox::Question, readOnly ? ":/images/discover.png" : QString(), buttons);
    if (pressed == copy) {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(fromUtf8(value));
        return;
    }
    // The second test matters for a read-only entry, where set is -1 and would equal the -1 that
    // buttonBox returns for no known button.
    if (pressed != set || set < 0) return;
    setWindowIcon(scaledIcon(":/images/quillmar.ico"));
    bool ok = false;
    const QString answer = dialogs().getTextWith(this, PRODUCT_NAME,
                                                 QString("Please enter the new value of %1:").arg(entry->text()),
                                                 fromUtf8(value), &ok);
    setWindowIcon(QIcon(":/images/empty.png"));
    if (!ok || answer.isEmpty()) return;
    // The configuration counts as changed only once the element has accepted the value.
    if (element->setRuntimeParameter(runtimeName, answer.toStdString(), nullptr)) {
        setSaved(false);
        showInformation("New value has been assigned.");
    } else {
        showWarning("New value cannot be assigned!");
    }
}

// Works on the element's saved list of run-time parameters, not on the live value: an edit
// rewrites the saved line, and a removal drops the entry.
void AgentClient::setCfgRealTimeParam() {
    auto* entry = qobject_cast<QAction*>(sender());
    if (!entry || !contextBox || !contextBox->getElement()) return;
    networkElement* element = contextBox->getElement();
    // The spaces are replaced before the second cut, hence the marker "_{": "Echo Tail {ms}"
    // becomes "Echo_Tail_{ms}" and then "Echo_Tail".
    const std::string name = cutBefore(spacesToUnderscores(cutBefore(entry->text().toStdString(), " (read-only)")), "_{");
    std::vector<runtimeParameter>& saved = element->getSavedRuntimeParameters();
    auto found = std::find_if(saved.begin(), saved.end(), [&](const runtimeParameter& p) { return p.parameter == name; });
    if (found == saved.end()) return;
    const std::string value = found->value();
    // Must be a copy: remove_if moves entries within the vector, so a name read through `found`
    // could change in the middle of the comparison.
    const std::string bare = found->parameter;
    const std::string displayName = found->name;
    std::vector<dialogService::boxButton> buttons;
    int set = -1, remove = -1;
    // A writable entry can be set or removed, and a read-only one with a value can only be
    // removed. A read-only one without a value gets no buttons here, so the box shows its own OK,
    // buttonBox returns -1 and nothing is changed.
    if (!found->readOnly) {
        buttons = {{"Set", QMessageBox::YesRole}, {"Cancel", QMessageBox::NoRole}, {"Remove", QMessageBox::HelpRole}};
        set = 0;
        remove = 2;
    } else if (!value.empty()) {
        buttons = {{"OK", QMessageBox::NoRole}, {"Remove", QMessageBox::HelpRole}};
        remove = 1;
    }
    const int pressed =
        dialogs().buttonBox(this, fromUtf8(displayName + " = " + value),
                            found->readOnly ? " " : "Do you want to assign a new value?", QMessageBox::Question,
                            found->readOnly && !value.empty() ? ":/images/discover.png" : QString(), buttons);
    if (pressed >= 0 && pressed == set) {
        setWindowIcon(scaledIcon(":/images/quillmar.ico"));
        bool ok = false;
        const QString answer = dialogs().getTextWith(
            this, PRODUCT_NAME, QString("Please enter the new value of %1:").arg(fromUtf8(displayName)), fromUtf8(value), &ok);
        setWindowIcon(QIcon(":/images/empty.png"));
        if (!ok || answer.isEmpty()) return;
        // The value is the rest of the listing line after its fourth field (sixth for a codec).
        const int words = found->name.find("[codec") != std::string::npos ? 5 : 3;
        // Each turn steps past one space, so three turns keep the first three fields: "a b c 10
        // 20" with the answer 30 becomes "a b c 30". A codec line keeps five. A line with too few
        // spaces is left as it is.
        size_t at = 0;
        for (int i = 0; i < words && at != std::string::npos; ++i) {
            at = found->line.find(' ', at);
            if (at != std::string::npos) ++at;
        }
        if (at == std::string::npos) return;
        found->line = found->line.substr(0, at) + answer.toStdString();
    } else if (pressed >= 0 && pressed == remove) {
        // Drops every saved entry with this parameter name, not just the one found first.
        saved.erase(std::remove_if(saved.begin(), saved.end(), [&](const runtimeParameter& p) { return p.parameter == bare; }),
                    saved.end());
    }
}

// ---- statistics ---------------------------------------------------------------------------------------

void AgentClient::getStats() {
    // The statistic is fetched when the entry is chosen, under the label with its spaces turned
    // into underscores, and shown in a box whose result is ignored.
    auto* entry = qobject_cast<QAction*>(sender());
    if (!entry || !contextBox || !contextBox->getElement()) return;
    const QString name = entry->text();
    const std::string value = contextBox->getElement()->getStatistic(spacesToUnderscores(name.toStdString()), nullptr);
    dialogs().buttonBox(this, name + " = " + fromUtf8(value), " ", QMessageBox::NoIcon, ":/images/discover.png",
                        {{"OK", QMessageBox::NoRole}});
}

// ---- sampling rate ------------------------------------------------------------------------------------

void AgentClient::setSampleRate() {
    // Applies one rate across the tree. The box only serves to reach the top element, so the
    // outcome is the same whichever layer's menu was used. The list opens on 8000 regardless of
    // the rate now set.
    bool ok = false;
    const QString chosen = dialogs().getItemAt(this, PRODUCT_NAME, "Select Stack Sampling Rate",
                                               {"8000", "16000", "32000", "48000"}, 0, &ok);
    if (!ok || chosen.isEmpty() || !contextBox || !contextBox->getElement()) return;
    networkElement* root = contextBox->getElement()->getTopElement();
    if (!root) return;
    const std::string rate = std::to_string(toInt(chosen.toStdString().c_str()));
    // Collects the matching elements first and changes them afterwards, so the search is complete
    // before any parameter is set. A type with no elements is passed over.
    auto each = [root](const char* type, const std::function<void(networkElement*)>& change) {
        std::vector<networkElement*> found;
        root->findDescendantsByType(type, found);
        for (networkElement* e : found) change(e);
    };
    each("player", [&](networkElement* e) { e->setParameter("Sampling_Rate", rate); });
    each("tts", [&](networkElement* e) { e->setParameter("Sampling_Rate", rate); });
    // The qos layers use a parameter name of their own for the rate, and their time limit is set
    // to the same value whatever rate was chosen.
    each("qos", [&](networkElement* e) {
        e->setParameter("QoS_Rate", rate);
        e->setParameter("QoS_Time_Limit", "15");
    });
    each("audio", [&](networkElement* e) { e->setParameter("Sampling_Rate", chosen.toStdString()); });
    // The speech codecs of the rtp layers take the rate once those elements exist.
}

} // namespace vq
