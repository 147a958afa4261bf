// One paint pass of the configuration canvas: the boxes in the colours of their type and state,
// their texts, the stack labels, the connectors to destination peers, the group handles, the
// frame of a blinking stack and the selection band.
#include "ui/AgentClient.h"
#include "elements/networkElement.h"
#include "ui/dialogHelpers.h"

#include <QPainter>

#include <algorithm>

namespace vq {

namespace {

// Interface boxes are the base of a stack: they get no stack label themselves, and a label is
// drawn only when the walk down from a top box ends on one.
bool isInterfaceType(const std::string& key) {
    return key == "phy" || key == "virtualPhy";
}

// Text width and height as the painter's font bounds it.
QSize textSize(const QFontMetrics& metrics, const QString& text) {
    return metrics.boundingRect(text).size();
}

} // namespace

void AgentClient::paintCanvas(QPainter& painter) {
    // Runs first in the pass, so the enabled actions follow the element tree with each repaint and
    // not just after an edit.
    updateActions();
    const double f = screenScaleFactor();
    QPen pen;
    pen.setWidth(int((runningFlag ? 2 : 1) * f));

    // The last blinking emulated box gets a frame around its stack. Repaints for blinking come
    // from the window's refresh timer, not from the pass itself.
    ShapeItem* blinking = nullptr;
    for (ShapeItem* box : boxList) {
        networkElement* e = box->getElement();
        if (e && e->isEmulated() && e->isBlinkOn()) blinking = box;
    }

    painter.setPen(pen);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.scale(1, 1);
    const QFontMetrics metrics = painter.fontMetrics();

    // Name areas belong to the labels this pass draws.
    for (ShapeItem* box : boxList) box->nameArea = QRect();

    // The stack being dragged goes over the others: its boxes are painted last.
    QList<ShapeItem*> order;
    QList<ShapeItem*> dragged;
    if (placing) {
        dragged.append(placing);
        // The list grows while it is walked, so boxes linked through several others are reached
        // too; the contains test keeps a ring of neighbours from looping forever.
        for (int i = 0; i < dragged.size(); ++i)
            for (ShapeItem* n : dragged[i]->neighbours)
                if (n && !dragged.contains(n)) dragged.append(n);
    }
    for (ShapeItem* box : boxList)
        if (!dragged.contains(box)) order.append(box);
    for (ShapeItem* box : boxList)
        if (dragged.contains(box)) order.append(box);

    for (ShapeItem* box : order) {
        // A linked box that is hidden is skipped before any translate, leaving nothing to undo. A
        // box with no neighbours is drawn whatever its visible value.
        if (!box->neighbours.empty() && !box->visible) continue;
        networkElement* e = box->getElement();
        const std::string key = e ? e->getTypeKey() : box->type.toStdString();
        const bool emulated = e && e->isEmulated();
        int mode;
        // While running, highlighting is ignored and a blinking emulated box takes the darker
        // shade 3 instead of 4; when idle, highlighting wins over the emulated test.
        if (runningFlag)
            mode = !emulated ? 2 : (e->isBlinkOn() ? 3 : 4);
        else
            mode = box->highlighted ? 3 : (emulated ? 0 : 1);
        const QColor colour = box->selected ? QColor(128, 128, 128) : layerColour(key, mode);
        const QBrush brush(colour, Qt::SolidPattern);

        painter.translate(box->x, box->y);
        painter.setBrush(brush);
        painter.drawPath(box->shape);

        const QString typeText = box->typeName();
        const QSize typeSize = textSize(metrics, typeText);
        // drawText takes a baseline, not a top edge: with height 25 and text 15 high, 19 * 25 / 10
        // is 47 and (47 - 15) / 2 gives 16.
        const int baseline = (19 * box->height / 10 - typeSize.height()) / 2;
        painter.drawText((box->width - typeSize.width()) / 2, baseline, typeText);

        // The label of the stack above its top box.
        if (e && e->getChildren().empty() && !isInterfaceType(key)) {
            ShapeItem* bottom = box;
            // The guard ends the walk should the links form a ring; a plain stack ends earlier, at
            // the box without a base.
            for (int guard = 0; bottom->link && guard <= boxList.size(); ++guard) bottom = bottom->link;
            networkElement* be = bottom->getElement();
            if (bottom != box && be && isInterfaceType(be->getTypeKey())) {
                const QString label = QString::fromStdString(bottom->groupName());
                const QSize labelSize = textSize(metrics, label);
                painter.drawText((box->width - labelSize.width()) / 2, baseline - box->height, label);
                // Kept in canvas coordinates on the bottom box, unlike the drawing above. QRect
                // includes both corners: a top box at 100,200 of 80 by 25 gives 100,174 to
                // 179,200.
                bottom->nameArea =
                    QRect(QPoint(box->x, box->y - box->height - 1), QPoint(box->x + box->width - 1, box->y));
            }
        }

        // The connector to the destination peer.
        const std::string peer = e ? e->getDestinationPeer() : std::string();
        if (!peer.empty()) {
            // A connector spans two boxes, so it is drawn in canvas coordinates and the box's own
            // origin is restored afterwards.
            painter.translate(-box->x, -box->y);
            const QPen kept = painter.pen();
            for (ShapeItem* other : boxList) {
                if (!other->getElement() || other->getElement()->getRawName() != peer) continue;
                const int w = other->width, h = other->height;
                int cp = other->x + w / 2, cs = box->x + w / 2;
                int peerY = other->y;
                // In the same column both ends would fall on one line, so they move a tenth of the
                // width to either side: width 80 and centre 140 give 148 for this box and 132 for
                // the peer. This case also passes over the visibility test.
                if (cp == cs) {
                    peerY = box->y;
                    cs = cp + w / 10;
                    cp = cp - w / 10;
                } else if (!other->visible) {
                    continue;
                }
                // The crossbar runs four box heights above the higher box but not beyond the
                // canvas edge: tops at 200 and 150 with height 25 give 50.
                const int top = std::max(0, std::min(box->y, peerY) - 4 * h);
                painter.setPen(QPen(runningFlag ? QColor(Qt::red) : QColor(Qt::darkRed), 2, Qt::SolidLine, Qt::SquareCap,
                                    Qt::BevelJoin));
                const int peerEnd = peerY - 3 * h / 2;
                painter.drawLine(cp, peerEnd, cp, top);
                painter.drawLine(cp, top, cs, top);
                painter.drawLine(cs, top, cs, box->y - 3 * h / 2);
                painter.drawLine(cp, peerEnd, cp - 2, peerEnd - 5);
                painter.drawLine(cp, peerEnd, cp + 2, peerEnd - 5);
                const QRect mine = stackRect(box), theirs = stackRect(other);
                painter.setPen(QPen(QColor(Qt::darkBlue), 1, Qt::DashLine));
                painter.setBrush(Qt::NoBrush);
                painter.drawRect(QRect(QPoint(std::min(mine.left(), theirs.left()) - 10, top - 10),
                                       QPoint(std::max(mine.right(), theirs.right()) - 1,
                                              std::max(mine.bottom(), theirs.bottom()) + 9)));
                // The handles below are filled with this brush, so NoBrush must not outlast the
                // frame.
                painter.setBrush(brush);
            }
            painter.setPen(kept);
            painter.translate(box->x, box->y);
        }

        if (e) painter.drawText(box->width + 5, baseline, QString::fromStdString(e->getRawName()));

        painter.translate(-box->x, -box->y);
        if (box->hasHandles) {
            painter.translate(box->minusHandle);
            painter.drawPath(square);
            painter.drawPath(minusSign);
            // Steps from the minus handle to the plus handle; the three handle translations add up
            // to zero, so the next box starts from the canvas origin again.
            painter.translate(box->plusHandle - box->minusHandle);
            painter.drawPath(square);
            painter.drawPath(plusSign);
            painter.translate(-box->plusHandle);
        }
    }

    if (blinking) {
        painter.setPen(QPen(QColor(Qt::darkBlue), 1, Qt::DashLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(stackRect(blinking));
    }

    if (bandActive || selectionShown) {
        painter.setPen(QPen(QColor(Qt::red), 1, bandActive ? Qt::DashLine : Qt::SolidLine));
        painter.setBrush(Qt::NoBrush);
        // The band can be pulled in any direction: from 200,50 to 120,90 it is drawn at 120,50
        // with size 80 by 40.
        painter.drawRect(std::min(bandStart.x(), bandEnd.x()), std::min(bandStart.y(), bandEnd.y()),
                         std::abs(bandEnd.x() - bandStart.x()), std::abs(bandEnd.y() - bandStart.y()));
    }
}

} // namespace vq
