// The configuration window's mouse: dragging boxes with everything linked to them, dropping them
// onto other boxes, the selection band, the group handles, automatic scrolling near the edges,
// double clicks and the tool tips of the boxes.
#include "ui/AgentClient.h"
#include "controller/client.h"
#include "elements/networkElement.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>

namespace vq {

namespace {

bool isInterfaceType(const std::string& key) {
    return key == "phy" || key == "virtualPhy";
}

} // namespace

void AgentClient::setupCanvasInteraction() {
    // Moves without a button reach the window through the scroll area's viewport too.
    scroll->viewport()->setMouseTracking(true);
    autoScrollTimer.setInterval(100);
    connect(&autoScrollTimer, &QTimer::timeout, this, [this] {
        if (!autoScrolling) {
            autoScrollTimer.stop();
            return;
        }
        QMouseEvent again(QEvent::MouseMove, autoScrollPos, mapToGlobal(autoScrollPos), Qt::NoButton,
                          autoScrollButtons, Qt::NoModifier);
        mouseMoveEvent(&again);
    });
}

QPoint AgentClient::canvasPoint(QPoint windowPoint) const {
    return image->mapFrom(this, windowPoint);
}

void AgentClient::setApplied(bool flag) {
    runningFlag = flag;
    image->update();
}

std::vector<networkElement*> AgentClient::getElements() const {
    std::vector<networkElement*> elements;
    elements.reserve(size_t(boxList.size()));
    for (const ShapeItem* box : boxList) elements.push_back(box->getElement());
    return elements;
}

int AgentClient::hitTest(QPoint point, bool refuse) {
    for (int i = int(boxList.size()) - 1; i >= 0; --i) {
        const ShapeItem* box = boxList[i];
        if (!box->visible || !box->shape.contains(QPointF(point - QPoint(box->x, box->y)))) continue;
        if (refuse && refuseIfRunning(false)) return -1;
        return i;
    }
    return -1;
}

QList<ShapeItem*> AgentClient::attachCandidates() const {
    QList<ShapeItem*> found;
    ShapeItem* dragged = placing;
    if (!dragged) return found;
    const QPainterPath draggedOutline = dragged->shape.translated(dragged->x, dragged->y);
    auto isNeighbour = [](const ShapeItem* of, const ShapeItem* box) {
        return std::find(of->neighbours.begin(), of->neighbours.end(), box) != of->neighbours.end();
    };
    for (ShapeItem* c : boxList) {
        if (c == dragged || !c->visible) continue;
        if (!c->shape.translated(c->x, c->y).intersects(draggedOutline)) continue;
        if (isNeighbour(dragged, c)) continue;
        if (std::any_of(c->neighbours.begin(), c->neighbours.end(),
                        [&](const ShapeItem* n) { return isNeighbour(dragged, n); }))
            continue;
        if (!dragged->getElement() || !c->getElement() || !dragged->getElement()->canAttach(c->getElement(), false))
            continue;
        // A dragged box that already stands on a base takes no second one (its element would
        // hang under two parents).
        if (!dragged->link) found << c;
        break;
    }
    return found;
}

void AgentClient::attachDraggedBox() {
    ShapeItem* box = placing;
    if (!box) return;
    const QList<ShapeItem*> candidates = attachCandidates();
    if (!candidates.isEmpty()) attachBox(box, candidates.first());
    for (ShapeItem* b : boxList) b->highlighted = false;
    box->colour = layerColour(box->type.toStdString(), 0);
    updateVisibility();
    updateGroupHandles();
    image->update();
    updateActions();
}

void AgentClient::dragTo(QPoint topLeft) {
    if (!placing) return;
    QList<ShapeItem*> visited;
    placing->moveWithLinked(topLeft.x() - lastDrag.x(), topLeft.y() - lastDrag.y(), visited);
    lastDrag = topLeft;
    image->update();
}

bool AgentClient::selectionHasStackEnd() const {
    return std::any_of(boxList.begin(), boxList.end(), [](const ShapeItem* b) {
        return b->selected && (b->neighbours.size() == 1 || !b->link);
    });
}

QRect AgentClient::stackRect(ShapeItem* box) const {
    if (!box) return QRect();
    ShapeItem* bottom = box;
    for (int guard = 0; bottom->link && guard <= boxList.size(); ++guard) bottom = bottom->link;
    int top = bottom->y;
    ShapeItem* current = bottom;
    for (int guard = 0; guard <= boxList.size(); ++guard) {
        ShapeItem* next = nullptr;
        for (ShapeItem* n : current->neighbours)
            if (n->visible && n != current->link) {
                next = n;
                break;
            }
        if (!next) break;
        top = std::min(top, next->y);
        current = next;
    }
    return QRect(QPoint(bottom->x - 5, top - 5), QPoint(bottom->x + bottom->width + 4, bottom->y + bottom->height + 4));
}

// ---- mouse ----------------------------------------------------------------------------------------------

void AgentClient::mousePressEvent(QMouseEvent* e) {
    e->accept();
    const QPoint p = canvasPoint(e->pos());
    if (e->button() == Qt::RightButton) {
        if (!placing) emit contextMenuRequested(p, e->globalPos());
        return;
    }
    if (e->button() != Qt::LeftButton) return;
    const int plus = findPlusHandle(p);
    if (plus >= 0) {
        stepGroup(boxList[plus], 1);
        return;
    }
    const int minus = findMinusHandle(p);
    if (minus >= 0) {
        stepGroup(boxList[minus], -1);
        return;
    }
    if (placingFlag && placing) {
        attachPlacedBox();
        return;
    }
    bool canApply = false, canStop = false;
    updateActions(canApply, canStop);
    const int hit = hitTest(p, true);
    if (hit >= 0) {
        recordSnapshot();
        placing = boxList[hit];
        lastDrag = QPoint(p.x() - placing->width / 2, p.y() - placing->height / 2);
        image->update();
        bandActive = selectionShown = false;
        updateSelection();
        return;
    }
    if (canStop || isRunning()) return;
    placing = nullptr;
    bandActive = true;
    selectionShown = false;
    bandStart = bandEnd = p;
}

void AgentClient::autoScroll(QMouseEvent* e) {
    const QPoint at = e->pos();
    const int edge = 2 * placing->height;
    const int step = 3 * placing->height;
    QScrollBar* v = scroll->verticalScrollBar();
    QScrollBar* h = scroll->horizontalScrollBar();
    bool repeat = false;
    auto scrollBy = [](QScrollBar* bar, int delta) {
        const int before = bar->value();
        bar->setValue(before + delta);
        return bar->value() != before;
    };
    // The edges are those of the window's own rectangle, in the pointer's coordinates.
    if (v->value() > 0 && at.y() < edge) {
        scrollBy(v, -step);
        repeat = true;
    } else if (at.y() > height() - edge) {
        repeat = scrollBy(v, step);
    } else if (h->value() > 0 && at.x() < edge) {
        scrollBy(h, -step);
        repeat = true;
    } else if (at.x() > width() - edge) {
        repeat = scrollBy(h, step);
    } else if (autoScrolling) {
        autoScrolling = false;
        autoScrollTimer.stop();
        if (mainWindow) mainWindow->refreshViews();
        return;
    }
    if (repeat) {
        autoScrollPos = at;
        autoScrollButtons = e->buttons();
        if (!autoScrolling) {
            autoScrolling = true;
            autoScrollTimer.start();
        }
    }
}

void AgentClient::mouseMoveEvent(QMouseEvent* e) {
    e->accept();
    if (placing) {
        bandActive = selectionShown = false;
        autoScroll(e);
        // The canvas may have scrolled under the pointer.
        const QPoint p = canvasPoint(e->pos());
        const QPoint corner(p.x() - placing->width / 2, p.y() - placing->height / 2);
        // The palette keeps the column left of x = 128.
        if (placing->x + corner.x() - lastDrag.x() < 128) return;
        if (placingFlag || (e->buttons() & Qt::LeftButton)) dragTo(corner);
        for (ShapeItem* b : boxList) b->highlighted = false;
        for (ShapeItem* c : attachCandidates()) c->highlighted = true;
    }
    if (bandActive) {
        bandEnd = canvasPoint(e->pos());
        updateSelection();
    }
    updateVisibility();
    updateGroupHandles();
    image->update();
}

void AgentClient::mouseReleaseEvent(QMouseEvent* e) {
    e->accept();
    if (e->button() != Qt::LeftButton) return;
    const QPoint p = canvasPoint(e->pos());
    if (autoScrolling) {
        autoScrolling = false;
        autoScrollTimer.stop();
    }
    if (placing) {
        setSaved(false);
        const QPoint corner(p.x() - placing->width / 2, p.y() - placing->height / 2);
        if (placing->x + corner.x() - lastDrag.x() >= 128) dragTo(corner);
        attachDraggedBox();
        placing = nullptr;
        placingFlag = false;
    } else if (bandActive) {
        bandActive = false;
        selectionShown = true;
        bandEnd = p;
        if (bandEnd == bandStart) {
            selectionShown = false;
            updateSelection();
        }
        updateVisibility();
        updateGroupHandles();
        image->update();
    }
}

void AgentClient::mouseDoubleClickEvent(QMouseEvent* e) {
    e->accept();
    if (e->button() != Qt::LeftButton) return;
    const QPoint p = canvasPoint(e->pos());
    for (ShapeItem* box : QList<ShapeItem*>(boxList)) {
        networkElement* element = box->getElement();
        if (!element || !isInterfaceType(element->getTypeKey()) || !box->nameArea.contains(p)) continue;
        if (isRunning())
            showWarning(tr("Configuration cannot be changed while it is running!"));
        else
            editParameterValue(box, element, "Group_Name");
    }
    const int hit = hitTest(p, true);
    if (hit < 0) return;
    ShapeItem* box = boxList[hit];
    contextBox = box;
    if (box->link && box->neighbours.size() != 1) return;
    if (box->neighbours.empty()) {
        const std::string name = box->getElement() ? box->getElement()->getRawName() : std::string();
        if (askQuestion(tr("Do you want to remove interface '%1' ?").arg(QString::fromStdString(name))) !=
            QMessageBox::Yes)
            return;
        removeBox(box->getId());
        image->update();
        updateActions();
        placing = nullptr;
        placingFlag = false;
    } else {
        detachBox(box);
        image->update();
    }
}

bool AgentClient::event(QEvent* e) {
    if (e->type() != QEvent::ToolTip) return MainClient::event(e);
    auto* help = static_cast<QHelpEvent*>(e);
    const int hit = hitTest(image->mapFromGlobal(help->globalPos()), true);
    if (hit < 0) {
        QToolTip::hideText();
        e->ignore();
    } else {
        QToolTip::showText(help->globalPos(), boxList[hit]->caption);
    }
    return true;
}

} // namespace vq
