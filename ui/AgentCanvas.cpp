#include "ui/AgentClient.h"
#include "controller/client.h"
#include "elements/networkElement.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QToolButton>

#include <algorithm>

namespace vq {

// ---- canvas -------------------------------------------------------------------------------------------

MainImage::MainImage(AgentClient* owner) : QMainWindow(nullptr), owner(owner) {
    setObjectName(PRODUCT_NAME);
    for (const layerTypeRow& row : layerTypeTable()) {
        const QString icon = row.icon ? QString(row.icon) : QString(":/images/%1.png").arg(row.key);
        addLayerButton(row.key, row.caption, icon, row.colour, row.hoverColour, row.category);
    }
}

QToolButton* MainImage::addLayerButton(const std::string& key, const std::string& caption, const QString& icon,
                                       const std::string& colour, const std::string& hoverColour, int category) {
    auto* button = new QToolButton(this);
    const std::string tip = (colour == "lime" ? "attach to a new " : "add a new ") + caption;
    button->setToolTip(QString::fromStdString(tip));
    // The layer-type picture with the type key beside it. The pictures are square: a square icon
    // size keeps the button as wide as picture and text need.
    button->setIcon(scaledIcon(icon));
    button->setIconSize(scaleSize(32, 32));
    button->setText(QString::fromStdString(key));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setObjectName(QString::fromStdString(key));
    layerType record;
    record.colour = colour;
    record.hoverColour = hoverColour;
    record.caption = caption;
    record.button = button;
    record.category = category;
    owner->layerTypes().emplace(key, record);
    owner->enableLayerButton(key);
    connect(button, &QToolButton::clicked, this, &MainImage::addElement);
    buttons.push_back(button);
    return button;
}

void MainImage::arrangeButtons() {
    // The layer-type preferences may have changed since the last layout.
    if (MainWindow::instance()) MainWindow::instance()->loadHiddenLayerTypes();
    const QStringList hidden = MainWindow::instance() ? MainWindow::instance()->getHiddenLayerTypes() : QStringList();
    const int margin = style()->pixelMetric(QStyle::PM_LayoutTopMargin);
    const int spacing = style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing);
    // One column down the left edge: the colour groups in a fixed order, each by type key.
    std::vector<QToolButton*> sorted(buttons);
    std::sort(sorted.begin(), sorted.end(), [](QToolButton* a, QToolButton* b) {
        return a->objectName().toStdString() < b->objectName().toStdString();
    });
    int y = margin;
    for (const char* colour : {"lime", "orange", "gold", "lightblue", "wheat", "thistle", "turquoise"}) {
        bool any = false;
        for (QToolButton* b : sorted) {
            if (owner->layerTypes()[b->objectName().toStdString()].colour != colour) continue;
            if (hidden.contains(b->objectName())) {
                b->hide();
                continue;
            }
            const QSize size = b->sizeHint();
            b->setGeometry(margin, y, size.width(), size.height());
            b->show();
            y += size.height() + spacing;
            any = true;
        }
        if (any) y += int(10 * screenScaleFactor());
    }
}

void MainImage::addElement() {
    const QString key = sender() ? sender()->objectName() : QString();
    if (key == "phy")
        owner->addPhysicalLayer();
    else if (!key.isEmpty())
        owner->addLayer(key.toStdString());
}

void MainImage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    owner->paintCanvas(p);
}

void MainImage::resizeEvent(QResizeEvent* e) {
    QMainWindow::resizeEvent(e);
    arrangeButtons();
}

// ---- stacks -------------------------------------------------------------------------------------------

QList<ShapeItem*> AgentClient::collectGroup(ShapeItem* box, bool includeSelf, bool sortByName) const {
    QList<ShapeItem*> group;
    ShapeItem* base = box ? box->link : nullptr;
    if (!base || base->neighbours.empty()) return group;
    for (ShapeItem* n : base->neighbours)
        if (n != box && n != base->link) group << n;
    if (includeSelf && !group.isEmpty()) group << box;
    if (sortByName && group.size() > 1) {
        std::vector<std::string> names;
        for (ShapeItem* b : group) names.push_back(b->getElement() ? b->getElement()->getRawName() : std::string());
        std::sort(names.begin(), names.end());
        QList<ShapeItem*> sorted;
        for (const std::string& name : names) {
            for (ShapeItem* b : boxList) {
                if (!group.contains(b) || sorted.contains(b)) continue;
                if ((b->getElement() ? b->getElement()->getRawName() : std::string()) == name) {
                    sorted << b;
                    break;
                }
            }
        }
        group = sorted;
    }
    return group;
}

void ShapeItem::moveWithLinked(int dx, int dy, QList<ShapeItem*>& visited) {
    visited << this;
    x += dx;
    y += dy;
    for (ShapeItem* n : neighbours)
        if (!visited.contains(n)) n->moveWithLinked(dx, dy, visited);
}

void AgentClient::moveLinked(ShapeItem* box, int dx, int dy, QList<ShapeItem*>& visited) {
    if (box) box->moveWithLinked(dx, dy, visited);
}

void AgentClient::attachBox(ShapeItem* box, ShapeItem* base) {
    base->highlighted = false;
    QList<ShapeItem*> visited{box};
    moveLinked(base, box->x - base->x, box->y + box->height - base->y, visited);
    if (std::find(box->neighbours.begin(), box->neighbours.end(), base) == box->neighbours.end())
        box->neighbours.push_back(base);
    if (std::find(base->neighbours.begin(), base->neighbours.end(), box) == base->neighbours.end())
        base->neighbours.push_back(box);
    box->link = base;
    box->setBase(base);
    if (box->getElement() && base->getElement()) {
        base->getElement()->addChild(box->getElement(), false);
    }
    // The new member is the one shown.
    const QList<ShapeItem*> group = collectGroup(box, true, true);
    const int shown = std::max(0, int(group.indexOf(box)));
    for (ShapeItem* member : group) member->stackIndex = shown;
}

void AgentClient::attachPlacedBox() {
    if (!placing) return;
    recordSnapshot();
    placingFlag = false;
    attachDraggedBox();
    placing = nullptr;
}

int AgentClient::findPlusHandle(QPoint point) const {
    const int side = int(5 * screenScaleFactor());
    for (int i = int(boxList.size()) - 1; i >= 0; --i)
        if (boxList[i]->hasHandles && QRect(boxList[i]->plusHandle, QSize(side, side)).contains(point)) return i;
    return -1;
}

int AgentClient::findMinusHandle(QPoint point) const {
    const int side = int(5 * screenScaleFactor());
    for (int i = int(boxList.size()) - 1; i >= 0; --i)
        if (boxList[i]->hasHandles && QRect(boxList[i]->minusHandle, QSize(side, side)).contains(point)) return i;
    return -1;
}

void AgentClient::updateVisibility() {
    for (ShapeItem* b : boxList) b->visible = 1;
    QList<ShapeItem*> handled;
    for (ShapeItem* b : boxList) {
        if (handled.contains(b)) continue;
        const QList<ShapeItem*> group = collectGroup(b, true, true);
        for (int k = 0; k < group.size(); ++k) {
            handled << group[k];
            if (k != group[k]->stackIndex) group[k]->visible = 0;
        }
    }
    for (int pass = 0; pass < 10; ++pass)
        for (ShapeItem* b : boxList)
            if (b->link && !b->link->visible) b->visible = 0;
}

void AgentClient::updateGroupHandles() {
    const double f = screenScaleFactor();
    QList<ShapeItem*> handled;
    for (ShapeItem* b : boxList) {
        if (handled.contains(b)) continue;
        handled << b;
        QList<ShapeItem*> working;
        for (ShapeItem* member : collectGroup(b, false, false)) {
            if (handled.contains(member)) continue;
            handled << member;
            working << member;
        }
        if (!working.isEmpty()) {
            working << b;
            for (ShapeItem* w : working) {
                w->hasHandles = true;
                w->plusHandle = QPoint(int(w->x - 10 * f), int(w->y + 5 * f));
                w->minusHandle = QPoint(int(w->x - 10 * f), int(w->y + 15 * f));
            }
        } else {
            b->hasHandles = false;
        }
    }
}

void AgentClient::setBand(QPoint start, QPoint end, bool active) {
    bandStart = start;
    bandEnd = end;
    bandActive = active;
    updateSelection();
}

void AgentClient::updateSelection() {
    if (!bandActive && !selectionShown) {
        for (ShapeItem* b : boxList) b->selected = false;
        return;
    }
    auto meets = [](int p, int q, int c, int e) {
        const int a = std::min(p, q), b = std::max(p, q);
        return (b - a) + e >= std::max(b, c + e) - std::min(c, a);
    };
    for (ShapeItem* box : boxList)
        box->selected = meets(bandStart.x(), bandEnd.x(), box->x, box->width) &&
                        meets(bandStart.y(), bandEnd.y(), box->y, box->height);
}

void AgentClient::selectAll() {
    selectionShown = true;
    // The band takes in every box, so the selection outlives the next refresh of it (a menu
    // that then copies or removes it).
    if (!boxList.isEmpty()) {
        int left = boxList.front()->x, top = boxList.front()->y, right = left, bottom = top;
        for (ShapeItem* b : boxList) {
            left = std::min(left, b->x);
            top = std::min(top, b->y);
            right = std::max(right, b->x + b->width);
            bottom = std::max(bottom, b->y + b->height);
        }
        bandStart = QPoint(left - 1, top - 1);
        bandEnd = QPoint(right + 1, bottom + 1);
    }
    for (ShapeItem* b : boxList) b->selected = true;
    image->update();
}

void AgentClient::detachBox(ShapeItem* box) {
    if (!box || box->neighbours.empty()) return;
    recordSnapshot();
    box->x -= int(88 * screenScaleFactor());
    for (ShapeItem* member : collectGroup(box, false, false)) member->stackIndex = 0;
    networkElement* e = box->getElement();
    const std::list<ShapeItem*> neighbours = box->neighbours;
    // Only the link to the box below is cut: an interface stays in the agent's tree.
    if (e && e->getParent() && box->link && box->link->getElement() == e->getParent()) {
        e->getParent()->removeChild(e);
        if (link) link->keepDetached(e);
    }
    for (ShapeItem* n : neighbours) {
        networkElement* ne = n->getElement();
        if (e && ne && ne->getParent() == e) {
            e->removeChild(ne);
            if (link) link->keepDetached(ne);
        }
    }
    for (ShapeItem* n : neighbours) {
        if (n->link == box) {
            n->link = nullptr;
            n->setBase(nullptr);
        }
        n->neighbours.remove(box);
    }
    box->neighbours.clear();
    box->stackIndex = 0;
    box->link = nullptr;
    box->setBase(nullptr);
    updateVisibility();
    updateGroupHandles();
    image->update();
    updateActions();
}

void AgentClient::stepGroup(ShapeItem* box, int step) {
    const QList<ShapeItem*> group = collectGroup(box, true, true);
    if (group.isEmpty()) return;
    const int size = int(group.size());
    const int shown = ((box->stackIndex + step) % size + size) % size;
    for (ShapeItem* member : group) member->stackIndex = shown;
    updateVisibility();
    updateGroupHandles();
    image->update();
}

void AgentClient::movePlacedBox(QPoint centre) {
    if (!placing) return;
    placing->x = centre.x() - placing->width / 2;
    placing->y = centre.y() - placing->height / 2;
    image->update();
}

ShapeItem* AgentClient::findBoxById(int id) const {
    for (ShapeItem* b : boxList)
        if (b->getId() == id) return b;
    return nullptr;
}

void AgentClient::recordSnapshot() {
    std::vector<boxState> snapshot;
    for (const ShapeItem* b : boxList) {
        boxState st;
        st.id = b->getId();
        st.x = b->x;
        st.y = b->y;
        st.visible = b->visible;
        st.stackIndex = b->stackIndex;
        st.baseId = b->link ? b->link->getId() : -1;
        for (const ShapeItem* n : b->neighbours) st.neighbourIds.push_back(n->getId());
        st.element = b->getElement();
        st.parentElement = b->getElement() ? b->getElement()->getParent() : nullptr;
        snapshot.push_back(std::move(st));
    }
    // Every press on a box records one: a long session must not grow without end.
    if (history.size() >= maxUndoSteps)
        history.erase(history.begin(), history.end() - std::ptrdiff_t(maxUndoSteps - 1));
    history.push_back(std::move(snapshot));
}

void AgentClient::undo() {
    if (history.empty()) return;
    // The newest snapshot is the state before the last edit.
    const std::vector<boxState> state = std::move(history.back());
    history.pop_back();
    // Boxes added after the snapshot go, with their elements out of the tree.
    for (ShapeItem* b : QList<ShapeItem*>(boxList)) {
        const bool kept = std::any_of(state.begin(), state.end(), [&](const boxState& st) { return st.id == b->getId(); });
        if (kept) continue;
        for (ShapeItem* n : b->neighbours) n->neighbours.remove(b);
        for (ShapeItem* other : boxList)
            if (other->link == b) {
                other->link = nullptr;
                other->setBase(nullptr);
            }
        if (networkElement* e = b->getElement()) {
            if (e->getParent()) e->getParent()->removeChild(e);
            if (link && e->getTypeKey() != "phy" && e->getTypeKey() != "virtualPhy") {
                for (networkElement* child : std::vector<networkElement*>(e->getChildren())) {
                    e->removeChild(child);
                    link->keepDetached(child);
                }
                link->removeElement(e);
                link->keepDetached(e);
            }
        }
        if (placing == b) placing = nullptr;
        if (contextBox == b) contextBox = nullptr;
        boxList.removeOne(b);
        delete b;
    }
    for (const boxState& st : state) {
        ShapeItem* b = findBoxById(st.id);
        if (!b) continue;
        b->x = st.x;
        b->y = st.y;
        b->visible = st.visible;
        b->stackIndex = st.stackIndex;
        b->link = findBoxById(st.baseId);
        b->setBase(b->link);
        b->neighbours.clear();
        for (int id : st.neighbourIds)
            if (ShapeItem* n = findBoxById(id)) b->neighbours.push_back(n);
        networkElement* e = st.element;
        if (e && e->getParent() != st.parentElement) {
            if (e->getParent()) e->getParent()->removeChild(e);
            if (st.parentElement)
                st.parentElement->addChild(e, false);
            else if (link)
                link->keepDetached(e);
        }
    }
    updateVisibility();
    updateGroupHandles();
    image->update();
    updateActions();
}

void AgentClient::ungroup() {
    detachBox(contextBox);
    image->update();
}

} // namespace vq
