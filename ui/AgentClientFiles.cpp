// The configuration window's files: writing and reading ".cfg" files, opening and saving them
// through the file dialogs, and the layer clipboard (copy and paste with fresh ids and names).
#include "core/util/files.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "controller/client.h"
#include "elements/configurationReader.h"
#include "elements/configurationWriter.h"
#include "elements/networkElement.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"
#include "ui/fileDialogs.h"
#include "ui/localMonitor.h"

#include <QCursor>

#include <algorithm>
#include <cstdio>
#include <map>

namespace vq {

namespace {

struct layerClipboardEntry {
    std::string record, parameters, group;
};
// One clipboard for every configuration window of the program.
std::vector<layerClipboardEntry> layerClipboard;

int scaleDivisor() {
    return std::max(1, int(screenScaleFactor()));
}

// The configuration file's thirteen record fields; false when the record does not hold them.
bool recordFields(const std::string& record, std::vector<std::string>& fields) {
    fields.clear();
    return matchPattern(record, "#,#,#,#,#,#,#,#,#,#,#,#,#", fields) && fields.size() >= 13;
}

} // namespace

// ---- boxes as records ---------------------------------------------------------------------------------

bool ShapeItem::recordLine(std::string& out) const {
    const int s = scaleDivisor();
    const auto number = [](long value) { return std::to_string(value); };
    out = number(getId()) + "," + number(x / s) + "," + number(y / s) + "," + number(colour.red()) + "," +
          number(colour.green()) + "," + number(colour.blue()) + "," + caption.toStdString() + "," +
          type.toStdString() + "," + number(long(unsigned(width) / unsigned(s))) + "," +
          number(long(unsigned(height) / unsigned(s))) + "," + number(link ? link->getId() : -1) + "," +
          number(long(neighbours.size()));
    if (neighbours.empty()) out += ",0";
    for (const ShapeItem* n : neighbours)
        if (n) out += "," + number(n->getId());
    out += "\n";
    return true;
}

bool ShapeItem::applyRecord(const std::string& header, const std::vector<std::string>& fields) {
    if (fields.size() < 13) return false;
    const double s = screenScaleFactor();
    x = int(toInt(fields[1].c_str()) * s);
    y = int(toInt(fields[2].c_str()) * s);
    width = int(toInt(fields[8].c_str()) * s);
    height = int(toInt(fields[9].c_str()) * s);
    colour = QColor(toInt(fields[3].c_str()), toInt(fields[4].c_str()), toInt(fields[5].c_str()));
    caption = QString::fromStdString(fields[6]);
    type = QString::fromStdString(fields[7]);
    shape = QPainterPath();
    shape.addRect(0, 0, 80 * s, 25 * s);
    if (auto* window = static_cast<AgentClient*>(getOwner())) {
        const std::string key = fields[7];
        if (window->layerTypes().count(key)) caption = window->layerCaption(key);
        colour = window->layerColour(key, 0);
    }
    linkCount = toInt(fields[11].c_str());
    linkText = fields[12].substr(0, fields[12].find('\n'));
    const size_t groupAt = header.find("Group_Name");
    if (groupAt != std::string::npos) {
        const size_t colon = header.find(':', groupAt);
        if (colon != std::string::npos) {
            const size_t end = header.find('\n', colon);
            group = header.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
        }
    }
    return true;
}

networkElement* ShapeItem::resolveInterface(clientIf* client, const std::string& typeKey, const std::string& name,
                                            networkElement* element) {
    if (element || (typeKey != "phy" && typeKey != "virtualPhy")) return element;
    auto* window = static_cast<AgentClient*>(getOwner());
    // Nobody answers the question in a command-line run: the interface is chosen as a run
    // without a display chooses it.
    if (!window || window->unattended()) return ElementItem::resolveInterface(client, typeKey, name, element);
    return window->bindMissingInterface(typeKey, name);
}

bool ShapeItem::onMissingInterface(const std::string& name) {
    auto* window = static_cast<AgentClient*>(getOwner());
    if (window && window->unattended()) return true;
    showInformation(QString("Failed to load configuration, interface '%1' was not found.")
                        .arg(QString::fromStdString(name)));
    return true;
}

bool AgentClient::unattended() const {
    return mainWindow && mainWindow->isUnattendedRun();
}

networkElement* AgentClient::bindMissingInterface(const std::string& typeKey, const std::string& name) {
    QString prompt;
    if (!name.empty()) prompt = QString("Interface '%1' was not found.\n\n").arg(QString::fromStdString(name));
    prompt += "Please select the physical interface you want to use";
    if (++interfaceQuestions > 1) prompt += QString(" (for stack number %1)").arg(interfaceQuestions);
    prompt += " in configuration \"" + curFile + "\":";
    std::string chosen;
    networkElement* element = nullptr;
    if (choosePhysicalInterface(prompt, chosen) && !chosen.empty() && link) element = link->findElement(chosen);
    if (!element) {
        showInformation(name.empty() ? QString("Failed to load configuration, '%1' interface was not found.")
                                           .arg(QString::fromStdString(typeKey))
                                     : QString("Failed to load configuration, interface '%1' was not found.")
                                           .arg(QString::fromStdString(name)));
    }
    return element;
}

// ---- writing ------------------------------------------------------------------------------------------

bool AgentClient::writeCfg(const std::string& path) {
    std::string text;
    for (int i = int(boxList.size()) - 1; i >= 0; --i) {
        ShapeItem* box = boxList[i];
        if (!box->getElement()) continue;
        std::string record;
        box->recordLine(record);
        appendConfigurationBlock(text, record, box->groupName(), box->getElement());
    }
    // Written beside the old file and renamed over it once whole: a failed save keeps the old file.
    ReplacementFile out(path, 0644);
    if (!out.file()) return false;
    if (!text.empty() && fwrite(text.data(), 1, text.size(), out.file()) != text.size()) return false;
    return out.commit();
}

void AgentClient::saveCfg() {
    if (configFile.isEmpty()) return;
    if (writeCfg(configFile.toStdString())) {
        setSaved(true);
        updateActions();
    } else {
        showWarning(tr("Failed to save '%1'!").arg(configFile));
    }
}

void AgentClient::saveAsCfg() {
    const QString chosen = askFileName(this, tr("Save Configuration File..."), configFile,
                                       tr("Config Files (*.cfg);;All Files (*)"), true);
    if (chosen.isEmpty()) return;
    // The project reads its configurations from its own folder.
    if (const QString refusal = mainWindow ? mainWindow->configurationFileRefusal(curFile, chosen) : QString();
        !refusal.isEmpty()) {
        showWarning(refusal);
        return;
    }
    setConfigFileName(chosen);
    // The project's entry of this configuration follows the new file.
    if (mainWindow) mainWindow->syncConfigurationEntry(chosen);
    saveCfg();
}

// ---- reading ------------------------------------------------------------------------------------------

void AgentClient::openCfg() {
    openFailed = false;
    const QString chosen = askFileName(this, tr("Open Configuration File..."), configFile,
                                       tr("Config Files (*.cfg);;All Files (*)"), false);
    if (chosen.isEmpty()) {
        openFailed = true;
        return;
    }
    setConfigFileName(chosen);
    if (loadCfg(chosen.toStdString())) return;
    openFailed = true;
    if (!unattended()) showWarning(tr("Failed to open configuration file '%1':\n\n%2.").arg(chosen, loadFailure));
}

bool AgentClient::loadCfg(const std::string& path) {
    clearCfg();
    setSaved(true);
    interfaceQuestions = 0;
    loadFailure.clear();
    if (!link) {
        loadFailure = tr("the window has no agent link");
        return false;
    }
    std::string cleaned, reason;
    int32_t nextFree = 0;
    elementItemList items;
    size_t blocks = 0;
    const elementItemFactory makeBox = [&blocks](void* owner) -> std::unique_ptr<ElementItem> {
        ++blocks;
        return std::make_unique<ShapeItem>(static_cast<AgentClient*>(owner));
    };
    std::vector<std::string> refused;
    bool read = readConfigurationFile(link, path, cleaned, nextFree, this, items, false, &reason, makeBox, &refused);
    if (FILE* f = fopen(cleaned.c_str(), "rb")) {
        fclose(f);
        setConfigFileName(QString::fromStdString(cleaned));
    }
    // Every block stands for a box with its element: one without a type fails the load.
    if (read && items.size() != blocks) {
        read = false;
        reason = "a block names no element type";
    }
    if (!read) {
        // The canvas holds nothing of any file now: no save may write it over the file that
        // could not be read, nor over the one shown before.
        setConfigFileName(QString());
        loadFailure = QString::fromStdString(reason);
        if (!loadFailure.isEmpty()) loadFailure[0] = loadFailure[0].toUpper();
        if (monitor) monitor->emitWindowStatus(loadFailure);
        updateActions();
        // A command-line run cannot go on without its configuration: it ends with the line a run
        // without a display gives.
        if (unattended())
            mainWindow->abandonCommandLineRun(tr("the configuration %1 was not loaded: %2")
                                                  .arg(QString::fromStdString(path), QString::fromStdString(reason)));
        return false;
    }
    nextBoxId = nextFree;
    QList<ShapeItem*> loaded;
    for (auto& item : items) {
        auto* box = static_cast<ShapeItem*>(item.release());
        if (box->getElement() && mainWindow) mainWindow->bindElementHooks(box->getElement());
        boxList.append(box);
        loaded << box;
    }
    auto findFromEnd = [this](int id) -> ShapeItem* {
        for (int i = int(boxList.size()) - 1; i >= 0; --i)
            if (boxList[i]->getId() == id) return boxList[i];
        return nullptr;
    };
    for (int i = int(boxList.size()) - 1; i >= 0; --i) {
        ShapeItem* box = boxList[i];
        // The reader linked the elements; the box stands on the box of its parent id.
        box->link = static_cast<ShapeItem*>(box->getBase());
        box->neighbours.clear();
        for (int j = 1; j <= box->linkCount; ++j) {
            std::string token;
            getToken(box->linkText.c_str(), token, j, ',', 0);
            if (ShapeItem* n = findFromEnd(toInt(token.c_str()))) box->neighbours.push_back(n);
        }
    }
    updateVisibility();
    updateGroupHandles();
    image->update();
    updateActions();
    for (ShapeItem* box : loaded)
        if (box->getElement()) box->getElement()->initialize();
    // The project's entry of this configuration records the file.
    if (mainWindow) mainWindow->syncConfigurationEntry(QString::fromStdString(path));
    // Values the layers refused kept their previous ones: the user is told which.
    if (!refused.empty()) {
        QStringList lines;
        for (const std::string& line : refused) lines << QString::fromStdString(line);
        if (monitor) monitor->emitWindowStatus(QString("%1 value(s) refused while loading").arg(lines.size()));
        showWarning(tr("These values were refused; the layers keep their previous values:\n\n%1")
                        .arg(lines.join("\n")));
    }
    return true;
}

// ---- layer clipboard ----------------------------------------------------------------------------------

bool AgentClient::hasCopiedLayers() {
    return !layerClipboard.empty();
}

void AgentClient::clearCopiedLayers() {
    layerClipboard.clear();
}

void AgentClient::copy() {
    std::vector<layerClipboardEntry> copied;
    for (ShapeItem* box : boxList) {
        if (!box->selected || !box->getElement()) continue;
        layerClipboardEntry entry;
        box->recordLine(entry.record);
        box->getElement()->saveParameters(entry.parameters);
        entry.group = box->groupName();
        copied.push_back(std::move(entry));
    }
    layerClipboard = std::move(copied);
}

void AgentClient::paste(bool keepPositions) {
    QPoint pointer = image->mapFromGlobal(QCursor::pos());
    pasteAt(pointer, keepPositions);
}

void AgentClient::pasteAt(QPoint pointer, bool keepPositions) {
    std::vector<layerClipboardEntry> work = layerClipboard;
    std::stable_sort(work.begin(), work.end(), [](const layerClipboardEntry& a, const layerClipboardEntry& b) {
        return toInt(a.record.c_str()) < toInt(b.record.c_str());
    });
    const int base = nextBoxId;
    const int n = int(work.size());
    // One mapping from the copied ids to the new ones: a reference to a box that was not copied
    // is dropped, also when its old id happens to lie in the new range.
    std::map<int, int> renumbered;
    for (int k = 0; k < n; ++k) renumbered.emplace(toInt(work[k].record.c_str()), base + k);
    const int s = scaleDivisor();
    int dx = 0, dy = 0;
    QStringList leftOut;
    std::vector<int> pastedIds;
    for (int k = 0; k < n; ++k) {
        std::vector<std::string> fields;
        if (!recordFields(work[k].record, fields)) continue;
        std::string typeKey = fields[7];
        removeChar(typeKey, ' ');
        if (k == 0 && !keepPositions) {
            dx = pointer.x() / s - toInt(fields[1].c_str());
            dy = pointer.y() / s - toInt(fields[2].c_str());
        }
        fields[0] = std::to_string(base + k);
        fields[1] = std::to_string(toInt(fields[1].c_str()) + dx);
        fields[2] = std::to_string(toInt(fields[2].c_str()) + dy);
        const auto parent = renumbered.find(toInt(fields[10].c_str()));
        fields[10] = parent == renumbered.end() || fields[10] == "-1" ? "-1" : std::to_string(parent->second);
        std::vector<std::string> links;
        const std::string linkText = fields[12].substr(0, fields[12].find('\n'));
        const int count = toInt(fields[11].c_str());
        for (int j = 1; j <= count; ++j) {
            std::string token;
            getToken(linkText.c_str(), token, j, ',', 0);
            const auto to = renumbered.find(toInt(token.c_str()));
            if (!token.empty() && to != renumbered.end()) links.push_back(std::to_string(to->second));
        }
        fields[11] = std::to_string(links.size());
        std::string joined;
        for (const std::string& id : links) joined += (joined.empty() ? "" : ",") + id;
        fields[12] = joined;

        // The instance name: the value of the first parameter line ("Name=").
        const std::string& parameters = work[k].parameters;
        const std::string firstLine = parameters.substr(0, parameters.find('\n'));
        const size_t equals = firstLine.find('=');
        std::string name = equals == std::string::npos ? std::string() : firstLine.substr(equals + 1);
        networkElement* element = nullptr;
        if (link && typeKey == "phy") {
            element = link->findElement(name);
        } else if (link) {
            while (link->findElement(name)) name += "x";
            element = link->createElement(typeKey, name);
        }
        if (!element) {
            // A box without its element cannot be applied or saved: it is left out.
            leftOut << QString::fromStdString(name.empty() ? typeKey : name);
            continue;
        }
        auto* box = new ShapeItem(this);
        box->group = work[k].group;
        box->setId(base + k);
        box->applyRecord(std::string(), fields);
        box->setParentIdText(fields[10]);
        if (typeKey != "phy") {
            const size_t lineEnd = parameters.find('\n');
            const std::string rest = lineEnd == std::string::npos ? std::string() : parameters.substr(lineEnd);
            element->loadParameters("Name=" + name + rest);
            link->addElement(element);
            link->keepDetached(element);
        }
        box->setElement(element);
        if (mainWindow) mainWindow->bindElementHooks(element);
        boxList.append(box);
        pastedIds.push_back(base + k);
    }
    for (int id : pastedIds) {
        ShapeItem* box = findBoxById(id);
        if (!box) continue;
        box->neighbours.clear();
        for (int j = 1; j <= box->linkCount; ++j) {
            std::string token;
            getToken(box->linkText.c_str(), token, j, ',', 0);
            if (ShapeItem* other = findBoxById(toInt(token.c_str()))) box->neighbours.push_back(other);
        }
        if (box->getParentIdText() != "-1") {
            ShapeItem* below = findBoxById(toInt(box->getParentIdText().c_str()));
            box->link = below;
            box->setBase(below);
            if (below && below->getElement() && box->getElement()) {
                networkElement* e = box->getElement();
                if (e->getParent() && e->getParent() != below->getElement()) e->getParent()->removeChild(e);
                below->getElement()->addChild(e, false);
            }
        }
    }
    nextBoxId = base + n;
    setSaved(false);
    bandActive = false;
    selectionShown = false;
    updateSelection();
    updateVisibility();
    updateGroupHandles();
    image->update();
    if (!leftOut.isEmpty() && monitor)
        monitor->emitWindowStatus(tr("Not pasted (no such interface or layer type here): %1").arg(leftOut.join(", ")));
}

} // namespace vq
