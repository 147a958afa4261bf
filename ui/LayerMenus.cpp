// The context menus of the configuration window's canvas: the configuration-wide commands on
// empty canvas, and on a box the commands of the box, its stack and its element (apply and stop,
// statistics, declared parameters with the codecs, run-time parameters, queries).
//
// Entries whose slots other parts of the window provide are connected by slot name: an entry
// whose slot the window does not have yet stays in the menu and does nothing.
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/networkElement.h"
#include "ui/AgentClient.h"
#include "ui/Dialpad.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"

#include <QAction>
#include <QMenu>
#include <QSettings>

#include <algorithm>

namespace vq {

namespace {

AgentClient::menuRunner& currentRunner() {
    static AgentClient::menuRunner runner;
    return runner;
}

QString fromUtf8(const std::string& text) {
    return QString::fromStdString(text);
}

std::string valueOf(networkElement* owner, const std::string& name) {
    std::string value;
    owner->getParameter(name, value);
    return value;
}

// A choice value shorter than 3 characters that indexes the list stands for that choice.
std::string choiceShown(const networkElement::initParam& p, const std::string& value) {
    if (p.kind != networkElement::initParam::choice || value.empty() || value.size() >= 3) return value;
    if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) return value;
    const size_t index = std::strtoul(value.c_str(), nullptr, 10);
    return index < p.choices.size() ? p.choices[index] : value;
}

std::string firstWord(const std::string& text) {
    return text.substr(0, text.find(' '));
}

bool hasMediaBelow(networkElement* top) {
    if (!top) return false;
    for (const char* type : {"player", "generator", "audio", "tts"}) {
        std::vector<networkElement*> found;
        top->findDescendantsByType(type, found);
        if (!found.empty()) return true;
    }
    return false;
}

} // namespace

// Connects the entry to the window's slot of that name (SLOT() text) when the window has it.
void AgentClient::connectByName(QAction* entry, const char* slot) {
    if (!slot || metaObject()->indexOfSlot(QMetaObject::normalizedSignature(slot + 1)) < 0) return;
    connect(entry, SIGNAL(triggered()), this, slot);
}

void AgentClient::setMenuRunner(menuRunner runner) {
    currentRunner() = std::move(runner);
}

QAction* AgentClient::menuAction(const char* text, const char* tip, const char* slot) {
    auto* a = new QAction(tr(text), this);
    a->setStatusTip(tip);
    connectByName(a, slot);
    return a;
}

void AgentClient::ensureMenuActions() {
    if (!menuActions.empty()) return;
    menuActions["selectAll"] = menuAction("Se&lect All", "Select All...", SLOT(selectAll()));
    menuActions["copy"] = menuAction("&Copy", "Copy this selection", nullptr);
    connect(menuActions["copy"], &QAction::triggered, this, [this] { copy(); });
    menuActions["removeSelection"] = menuAction("&Remove", "", SLOT(remove2()));
    menuActions["paste"] = menuAction("&Paste", "Paste", SLOT(pasteHere()));
    menuActions["ungroup"] = menuAction("&Ungroup", "Ungroup this interface", SLOT(ungroup()));
    menuActions["redimension"] = menuAction("&Redimension Stack", "Redimension Stack...", SLOT(redimension()));
    menuActions["sampleRate"] = new QAction(tr("&Set Sample Rate"), this);
    menuActions["sampleRate"]->setStatusTip("Set Sample Rate...");
    connect(menuActions["sampleRate"], &QAction::triggered, this, &AgentClient::setSampleRate);
    menuActions["osTransport"] = menuAction("&Enable OS Transport", "Enable OS Transport...", SLOT(osTransport()));
    menuActions["applyStack"] = menuAction("&Apply", "Activate all associated interfaces", SLOT(apply()));
    menuActions["stopStack"] = menuAction("&Stop", "Deactivate all associated interfaces", SLOT(stop()));
    menuActions["removeBox"] = menuAction("&Remove", "", SLOT(remove()));
    menuActions["query"] = menuAction("&Query", "", SLOT(query()));
}

void AgentClient::openContextMenu(QPoint canvasPoint, QPoint globalPoint) {
    std::unique_ptr<QMenu> menu(buildContextMenu(canvasPoint));
    if (!menu) return;
    if (currentRunner()) currentRunner()(menu.get(), globalPoint);
    else menu->exec(globalPoint);
}

// The interface of the context box's stack changes between the agent's own layer-2 and layer-3
// handling and the system's; the agent learns it at the next apply, the file at the next save
// (the window counts as changed, so that closing it asks before the switch is lost).
void AgentClient::osTransport() {
    networkElement* element = contextBox ? contextBox->getElement() : nullptr;
    if (networkElement* phy = element ? element->findPhysicalInterface() : nullptr) {
        std::string on;
        phy->getParameter("OS_Transport", on);
        phy->setParameter("OS_Transport", on == "1" ? "0" : "1");
        setSaved(false);
    }
    updateVisibility();
    updateGroupHandles();
    if (image) image->update();
}

QMenu* AgentClient::buildContextMenu(QPoint point) {
    ensureMenuActions();
    // The topmost visible box under the point.
    ShapeItem* box = nullptr;
    for (int i = int(boxList.size()) - 1; i >= 0 && !box; --i)
        if (boxList[i]->visible && boxList[i]->rect().contains(point)) box = boxList[i];
    auto selectionHoldsStackEnd = [this] {
        for (ShapeItem* b : boxList)
            if (b->selected && (b->neighbours.size() == 1 || !b->link)) return true;
        return false;
    };
    auto addRemoveSelection = [&](QMenu* menu) {
        if (!selectionHoldsStackEnd()) return;
        menuActions["removeSelection"]->setStatusTip("Remove this selection");
        menu->addAction(menuActions["removeSelection"]);
    };

    if (!box) {
        updateSelection();
        updateVisibility();
        updateGroupHandles();
        if (image) image->update();
        auto* menu = new QMenu(tr("Agents"), this);
        menu->addActions({applyCfgAct, stopCfgAct, openCfgAct, saveAsCfgAct, saveCfgAct, clearCfgAct});
        menu->addSeparator();
        menu->addAction(menuActions["selectAll"]);
        if (selectionShown) {
            menu->addSeparator();
            menu->addAction(menuActions["copy"]);
            addRemoveSelection(menu);
        }
        bandActive = false;
        if (hasCopiedLayers()) {
            menu->addSeparator();
            menu->addAction(menuActions["paste"]);
        }
        return menu;
    }

    contextBox = box;
    bool canApply = false, running = false;
    updateActions(canApply, running);

    if (selectionShown && !running) {
        const QRect band = QRect(bandStart, bandEnd).normalized();
        if (point.x() > band.left() && point.x() < band.right() && point.y() > band.top() && point.y() < band.bottom()) {
            auto* menu = new QMenu(box->caption, this);
            menu->addAction(menuActions["copy"]);
            addRemoveSelection(menu);
            return menu;
        }
        bandStart = bandEnd;
        bandActive = false;
        selectionShown = false;
        updateSelection();
        updateVisibility();
        updateGroupHandles();
        if (image) image->update();
    }

    auto* menu = new QMenu(box->caption, this);
    networkElement* element = box->getElement();
    bool stackRows = false;
    // 1: ungroup.
    if (!running && box->neighbours.size() == 1) {
        menuActions["ungroup"]->setEnabled(!(element && element->isMade()));
        menu->addAction(menuActions["ungroup"]);
        stackRows = true;
    }
    // 2: redimension and sampling rate when media elements hang below the tree's top.
    if (element && canApply && hasMediaBelow(element->getTopElement())) {
        menu->addAction(menuActions["redimension"]);
        menu->addAction(menuActions["sampleRate"]);
        stackRows = true;
    }
    // 3: the OS transport of the interface.
    if (networkElement* phy = element ? element->findPhysicalInterface() : nullptr) {
        auto p = phy->findParameter("OS_Transport");
        if (canApply && phy->getRawName().find("Virtual_If_") == std::string::npos && p && phy->isParameterEnabled(*p)) {
            QAction* os = menuActions["osTransport"];
            if (phy->isOsTransport()) {
                os->setText(tr("&Disable OS Transport"));
                os->setStatusTip("Disable OS Transport...");
            } else {
                os->setText(tr("&Enable OS Transport"));
                os->setStatusTip("Enable OS Transport...");
            }
            menu->addAction(os);
            stackRows = true;
        }
    }
    // 4 and 5: the dialpads of the stack's SIP layer, with a media layer beside it.
    if (running && element) {
        networkElement* ip = element->findAncestorByType("ip");
        if (!ip) {
            std::vector<networkElement*> found;
            element->findDescendantsByType("ip", found);
            if (!found.empty()) ip = found.front();
        }
        networkElement* sip = ip ? findSipElement(ip) : nullptr;
        if (sip && hasMediaBelow(ip)) {
            dialpadElement = sip;
            const int count = countDialpads(sip);
            for (int i = 0; i < count; ++i) {
                const bool visible = findDialpad(sip, i)->isVisible();
                QString text = visible ? tr("&Hide Dialpad") : tr("&Show Dialpad");
                if (i > 0) text += " " + QString::number(i + 1);
                QAction* a = menu->addAction(QIcon(":/images/dialpad.png"), text);
                a->setStatusTip(visible ? "Hide Dialpad..." : "Show Dialpad...");
                a->setProperty("idx", i);
                a->setProperty("hidden", !visible);
                connect(a, &QAction::triggered, this, &AgentClient::accessDialpad);
            }
            std::vector<networkElement*> udps;
            ip->findDescendantsByType("udp", udps);
            int ports = 0;
            for (networkElement* udp : udps) ports = std::max(ports, toInt(valueOf(udp, "Port_Range").c_str()));
            if (count < ports) {
                QAction* a = menu->addAction(QIcon(":/images/dialpad.png"), tr("&New Dialpad"));
                a->setStatusTip("New Dialpad...");
                connect(a, &QAction::triggered, this, &AgentClient::newDialpad);
            }
            stackRows = true;
        }
    }
    if (stackRows) menu->addSeparator();
    // 6 to 8.
    if (canApply) menu->addAction(menuActions["applyStack"]);
    if (running) menu->addAction(menuActions["stopStack"]);
    if (!running && box->neighbours.empty()) {
        menuActions["removeBox"]->setStatusTip("Remove " + box->type + " interface.");
        menu->addAction(menuActions["removeBox"]);
    }
    if (!element) return menu;

    element->loadRuntimeInfo();
    if (canApply) element->getRuntimeParameterList() = element->getSavedRuntimeParameters();

    // 9: statistics.
    const std::vector<runtimeParameter>& statistics = element->getStatisticsList();
    if (running && !statistics.empty() && !statistics.front().name.empty()) {
        QMenu* sub = menu->addMenu("Statistics");
        for (const runtimeParameter& s : statistics) {
            QAction* a = sub->addAction(fromUtf8(underscoresToSpaces(s.name)));
            connect(a, &QAction::triggered, this, &AgentClient::getStats);
        }
    }

    // 10: declared parameters, with the codecs.
    if (!running) {
        QMenu* sub = menu->addMenu("Parameters");
        std::vector<networkElement::paramRef> parameters = element->getParameterList();
        std::stable_sort(parameters.begin(), parameters.end(),
                         [](const networkElement::paramRef& a, const networkElement::paramRef& b) { return a->name < b->name; });
        const bool dynamicCfg = QSettings(PRODUCT_NAME, PRODUCT_NAME).value("dynamicCfg", false).toBool();
        for (const networkElement::paramRef& p : parameters) {
            if (p->name == "Save_Dynamic_Config" && !dynamicCfg) {
                element->setParameter("Save_Dynamic_Config", "0");
                continue;
            }
            std::string value = p->name == "Group_Name" ? box->groupName() : valueOf(element, p->name);
            if (p->masked) value.assign(value.size(), '*');
            value = choiceShown(*p, value);
            if (p->kind == networkElement::initParam::choice && element->getDisplayName() == "Mirror")
                value = value.substr(0, value.find(" ["));
            std::string text = underscoresToSpaces(p->name);
            if (!value.empty() && p->kind != networkElement::initParam::boolean) text += " {" + value + "}";
            auto enabledFor = [&](const networkElement::initParam& q) {
                bool on = true;
                if (q.enabling) on = q.enabling->state;
                if (q.disabling) on = !q.disabling->state && !element->isMade();
                return on && element->isParameterEnabled(q);
            };
            auto addEntry = [&](const QString& entryText, bool enabled) {
                QAction* a = sub->addAction(entryText);
                a->setEnabled(enabled);
                connect(a, &QAction::triggered, this, &AgentClient::setParam);
                return a;
            };
            if (p->kind == networkElement::initParam::referenceList || p->kind == networkElement::initParam::textList) {
                // The element judges each entry under its temporary name.
                const std::string own = p->name;
                auto judged = [&](const std::string& prefix) {
                    networkElement::initParam probe(prefix + own, p->kind, p->enabling, p->disabling, p->state, p->live,
                                                    p->masked);
                    return enabledFor(probe);
                };
                addEntry(fromUtf8("Add " + text), judged("Add "));
                addEntry(fromUtf8("Remove " + text), judged("Remove "));
            } else if (p->kind == networkElement::initParam::boolean) {
                const bool on = valueOf(element, p->name) == "1";
                p->state = on;
                QAction* a = addEntry(fromUtf8(text), enabledFor(*p));
                a->setCheckable(true);
                a->setChecked(on);
            } else {
                addEntry(fromUtf8(text), enabledFor(*p));
            }
            if (p->name == "Codecs" && !value.empty() && value != "telephone-event") {
                QMenu* codecs = sub->addMenu("Codecs");
                std::string unused;
                const int count = getToken(value.c_str(), unused, -1, ',', 0);
                for (int t = 1; t <= count; ++t) {
                    std::string token;
                    getToken(value.c_str(), token, t, ',', 0);
                    token.erase(0, token.find_first_not_of(' '));
                    token.erase(token.find_last_not_of(' ') + 1);
                    networkElement* codec = element->getCodecObject(token);
                    if (!codec) continue;
                    codecObject = codec;
                    QMenu* one = codecs->addMenu(fromUtf8(token));
                    std::vector<networkElement::paramRef> codecParameters = codec->getParameterList();
                    std::stable_sort(codecParameters.begin(), codecParameters.end(),
                                     [](const networkElement::paramRef& a, const networkElement::paramRef& b) {
                                         return a->name < b->name;
                                     });
                    for (const networkElement::paramRef& cp : codecParameters) {
                        const std::string v = choiceShown(*cp, valueOf(codec, cp->name));
                        std::string t2 = underscoresToSpaces(cp->name);
                        if (!v.empty() && cp->kind != networkElement::initParam::boolean) t2 += " {" + v + "}";
                        QAction* a = one->addAction(fromUtf8(t2));
                        if (cp->kind == networkElement::initParam::boolean) {
                            a->setCheckable(true);
                            a->setChecked(v == "1");
                        }
                        a->setEnabled(codec->isParameterEnabled(*cp));
                        a->setProperty("codec", fromUtf8(token));
                        a->setProperty("element", fromUtf8(element->getRawName()));
                        connect(a, &QAction::triggered, this, &AgentClient::setParamCodec);
                    }
                }
                if (codecs->isEmpty()) {
                    sub->removeAction(codecs->menuAction());
                    delete codecs;
                }
            }
        }
    }

    // 11: run-time parameters (live while running, the saved dynamic configuration otherwise).
    std::vector<runtimeParameter>& runtime = element->getRuntimeParameterList();
    const bool anyShown = std::any_of(runtime.begin(), runtime.end(), [](const runtimeParameter& r) { return !r.hidden; });
    if (anyShown && (running || (canApply && valueOf(element, "Save_Dynamic_Config") == "1"))) {
        QMenu* sub = menu->addMenu(canApply ? "Dynamic Configuration" : "Configured Parameters");
        QMenu* codecs = nullptr;
        std::map<std::string, QMenu*> codecMenus;
        for (const runtimeParameter& r : runtime) {
            if (r.hidden) continue;
            std::string text = underscoresToSpaces(r.name);
            if (r.readOnly) text += " (read-only)";
            std::string whatsThis;
            QMenu* target = sub;
            std::string codecName;
            const size_t codecAt = text.find("[codec");
            if (codecAt != std::string::npos) {
                const size_t slash = text.find('/', codecAt);
                const size_t close = slash == std::string::npos ? std::string::npos : text.find(']', slash);
                codecName = slash == std::string::npos ? std::string() : text.substr(slash + 1, close - slash - 1);
                if (!codecs) codecs = sub->addMenu("Codecs");
                QMenu*& one = codecMenus[codecName];
                if (!one) one = codecs->addMenu(fromUtf8(codecName));
                target = one;
                const size_t open = text.find('[');
                whatsThis = text.substr(open);
                text = text.substr(0, text.find(" ["));
            }
            std::string value = r.value();
            const std::string name = firstWord(r.name);
            if (name == "Primary_Mode" && !codecName.empty()) {
                // The EVS bit-rate choices follow the mode once the codec objects exist.
            }
            if (canApply && r.readOnly && value.empty()) continue;
            if (text == "Session") text += " {" + value.substr(0, value.find(':')) + "}";
            bool checkable = false, checked = false, matched = false;
            networkElement* owner = codecName.empty() ? element : element->getCodecObject(codecName);
            if (auto declared = element->findParameter(name)) {
                matched = true;
                std::string v = value;
                const bool byText = owner ? owner->isChoiceByText(declared->name) : element->isChoiceByText(declared->name);
                if (!byText) v = choiceShown(*declared, v);
                if (declared->kind == networkElement::initParam::boolean) {
                    text = declared->name;
                    checkable = true;
                    checked = toInt(v.c_str()) != 0;
                } else {
                    v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
                    text = declared->name;
                    if (!v.empty() || r.readOnly) text += " {" + v + (r.readOnly ? "/read-only" : "") + "}";
                }
                text = underscoresToSpaces(text);
            }
            QAction* a = target->addAction(fromUtf8(text));
            a->setWhatsThis(fromUtf8(whatsThis));
            a->setCheckable(checkable);
            a->setChecked(checked);
            a->setEnabled(element->isEmulated());
            if (running && !(matched && r.readOnly))
                connect(a, &QAction::triggered, this, &AgentClient::setCfgParam);
            else if (canApply)
                connect(a, &QAction::triggered, this, &AgentClient::setCfgRealTimeParam);
        }
    }

    // 12: the free query.
    if (running) {
        menuActions["query"]->setStatusTip("Query " + box->type + " interface.");
        menu->addAction(menuActions["query"]);
    }

    // 13: the element's special queries.
    if (running && !element->getActions().empty() && (!box->neighbours.empty() || element->canAttach(nullptr, true))) {
        for (const networkElement::actionRef& action : element->getActions()) {
            if (!action || !element->isActionAvailable(*action)) continue;
            const QString text = tr(fromUtf8(networkElement::actionLabel(action->name)).toUtf8().constData());
            QAction* a = menu->addAction(text);
            a->setStatusTip(text);
            connectByName(a, SLOT(specQuery()));
        }
    }
    return menu;
}

} // namespace vq
