// Taking boxes off the canvas (one box, or a selection from the ends of its stacks) and sizing a
// stack's media layers for a number of sessions.
#include "ui/AgentClient.h"
#include "controller/client.h"
#include "elements/network/udpElement.h"
#include "elements/networkElement.h"
#include "ui/dialogHelpers.h"

#include <QMessageBox>

#include <algorithm>

namespace vq {

void AgentClient::removeBox(int id) {
    ShapeItem* box = nullptr;
    for (int i = int(boxList.size()) - 1; i >= 0 && !box; --i)
        if (boxList[i]->getId() == id) box = boxList[i];
    if (!box) return;
    boxList.removeOne(box);
    if (placing == box) {
        placing = nullptr;
        placingFlag = false;
    }
    if (contextBox == box) contextBox = nullptr;
    // A removal is not undone: older snapshots would name the box and its element.
    history.clear();
    // Boxes that still name it as their base (callers detach first) forget it.
    for (ShapeItem* other : boxList) {
        if (other->link == box) {
            other->link = nullptr;
            other->setBase(nullptr);
        }
        other->neighbours.remove(box);
    }
    networkElement* element = box->getElement();
    delete box;
    // Interfaces belong to the agent and outlive their boxes.
    if (!element || element->getTypeKey() == "phy" || !link) return;
    link->removeElement(element);
    link->removeAlias(element);
    for (networkElement* child : element->releaseChildren()) {
        child->setParent(nullptr);
        link->keepDetached(child);
    }
    if (networkElement* parent = element->getParent())
        parent->removeChild(element);
    else
        link->releaseDetached(element);
    delete element;
}

void AgentClient::remove() {
    if (contextBox) removeBox(contextBox->getId());
    image->update();
    updateActions();
}

void AgentClient::remove2() {
    clearCopiedLayers();
    std::vector<int> ids;
    for (const ShapeItem* box : boxList)
        if (box->selected) ids.push_back(box->getId());
    while (!ids.empty()) {
        // The first box of the rest that ends a stack (or stands alone) goes next.
        auto next = std::find_if(ids.begin(), ids.end(), [this](int id) {
            const ShapeItem* box = findBoxById(id);
            return !box || box->neighbours.size() == 1 || !box->link;
        });
        if (next == ids.end()) {
            showWarning(tr("Cannot proceed to remove, it would break stack!"));
            break;
        }
        if (ShapeItem* box = findBoxById(*next)) {
            detachBox(box);
            removeBox(*next);
        }
        ids.erase(next);
        setSaved(false);
    }
    bandActive = false;
    selectionShown = false;
    image->update();
    updateActions();
}

void AgentClient::redimension() {
    bool ok = false;
    const QString text = dialogs().getText(this, tr(PRODUCT_NAME), tr("How many sessions do you want support?"), &ok);
    if (!ok) return;
    setSaved(false);
    bool number = false;
    const long long n = text.trimmed().toLongLong(&number, 10);
    if (!number || n == 0 || !contextBox || !contextBox->getElement()) return;
    networkElement* top = contextBox->getElement();
    while (top->getParent() && top->getParent() != (link ? link->getRootElement() : nullptr)) top = top->getParent();
    std::vector<networkElement*> media;
    for (const char* key : {"tts", "player", "generator", "audio"}) top->findDescendantsByType(key, media);
    const std::string count = std::to_string(n);
    for (networkElement* element : media) {
        // The element's own range check holds; a count it refuses is said, not cut.
        if (element->getTypeKey() != "audio" && !element->setParameter("Max_Instances", count))
            showWarning(tr("%1 is not a valid value for %2").arg(text, "Max Instances"));
        if (auto* udp = dynamic_cast<udpElement*>(element->findAncestorByType("udp")))
            if (n > 0 && n <= 65534) udp->setPortRange(uint32_t(n));
    }
}

} // namespace vq
