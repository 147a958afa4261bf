#include "ui/AgentClient.h"
#include "controller/client.h"
#include "elements/networkElement.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"

#include <QMouseEvent>
#include <QPainter>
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
    button->setIcon(scaledIcon(icon));
    button->setIconSize(scaleSize(100, 32));
    button->setText(QString::fromStdString(key));
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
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
    const QStringList hidden = MainWindow::instance() ? MainWindow::instance()->getHiddenLayerTypes() : QStringList();
    std::vector<std::string> groups;
    for (QToolButton* b : buttons) {
        const std::string colour = owner->layerTypes()[b->objectName().toStdString()].colour;
        if (std::find(groups.begin(), groups.end(), colour) == groups.end()) groups.push_back(colour);
    }
    // Interface types first, then the groups in the order they first appear.
    std::stable_partition(groups.begin(), groups.end(), [](const std::string& c) { return c == "lime"; });
    const QSize size = scaleSize(100, 32);
    const int gap = int(4 * screenScaleFactor());
    int y = gap;
    for (const std::string& colour : groups) {
        int x = gap;
        bool any = false;
        for (QToolButton* b : buttons) {
            const std::string key = b->objectName().toStdString();
            if (owner->layerTypes()[key].colour != colour) continue;
            if (hidden.contains(b->objectName())) {
                b->hide();
                continue;
            }
            b->setGeometry(x, y, size.width(), size.height());
            b->show();
            x += size.width() + gap;
            any = true;
        }
        if (any) y += size.height() + gap;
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
    for (ShapeItem* box : owner->boxes()) {
        if (!box->visible) continue;
        const QColor fill = box->highlighted ? owner->layerColour(box->type.toStdString(), 3) : box->colour;
        p.setPen(box->selected ? QPen(Qt::blue, 2) : QPen(Qt::black, 1));
        p.setBrush(fill);
        p.drawRect(box->rect());
        QString label = box->caption;
        if (box->getElement()) label = QString::fromStdString(box->getElement()->getRawName());
        p.drawText(box->rect(), Qt::AlignCenter, label);
        if (box->hasHandles) {
            const int side = int(5 * screenScaleFactor());
            p.setPen(Qt::black);
            p.setBrush(Qt::white);
            for (const QPoint at : {box->plusHandle, box->minusHandle}) p.drawRect(QRect(at, QSize(side, side)));
            const int mid = side / 2;
            p.drawLine(box->plusHandle + QPoint(mid, 0), box->plusHandle + QPoint(mid, side));
            p.drawLine(box->plusHandle + QPoint(0, mid), box->plusHandle + QPoint(side, mid));
            p.drawLine(box->minusHandle + QPoint(0, mid), box->minusHandle + QPoint(side, mid));
        }
    }
}

void MainImage::mousePressEvent(QMouseEvent* e) {
    if (owner->placedBox()) {
        owner->attachPlacedBox();
        return;
    }
    const int plus = owner->findPlusHandle(e->pos());
    const int minus = plus < 0 ? owner->findMinusHandle(e->pos()) : -1;
    if (plus >= 0) owner->stepGroup(owner->boxes()[plus], 1);
    if (minus >= 0) owner->stepGroup(owner->boxes()[minus], -1);
}

void MainImage::mouseMoveEvent(QMouseEvent* e) {
    if (owner->placedBox()) owner->movePlacedBox(e->pos());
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

void AgentClient::moveLinked(ShapeItem* box, int dx, int dy, QList<ShapeItem*>& visited) {
    box->x += dx;
    box->y += dy;
    visited << box;
    for (ShapeItem* n : box->neighbours)
        if (!visited.contains(n)) moveLinked(n, dx, dy, visited);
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
    ShapeItem* box = placing;
    placing = nullptr;
    placingFlag = false;
    if (!box) return;
    recordSnapshot();
    ShapeItem* target = nullptr;
    for (ShapeItem* candidate : boxList) {
        if (candidate == box || !candidate->visible || !candidate->rect().intersects(box->rect())) continue;
        if (std::find(box->neighbours.begin(), box->neighbours.end(), candidate) != box->neighbours.end()) continue;
        if (box->link && candidate->link) continue;
        if (candidate->getElement() && box->getElement() && box->getElement()->canAttach(candidate->getElement(), false)) {
            target = candidate;
            break;
        }
    }
    if (target) attachBox(box, target);
    box->colour = layerColour(box->type.toStdString(), 0);
    if (box->type == "phy" && box->getElement() && !box->getElement()->isEmulated()) box->colour = QColor(128, 128, 128);
    updateVisibility();
    updateGroupHandles();
    image->update();
    updateActions();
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
    if (e && e->getParent()) {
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
