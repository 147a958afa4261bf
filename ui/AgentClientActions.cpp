// Routines the configuration window runs for its commands: the ping loop of an ip layer, the
// stack-top search that frames a stack, and the rows of the layer preferences list.
#include "core/util/process.h"
#include "elements/network/ipElement.h"
#include "elements/networkElement.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"

#include <QTreeWidget>

#include <algorithm>

namespace vq {

void AgentClient::pingLoop(int interval, networkElement* element, const std::string& address,
                           const std::atomic<bool>& stop) {
    emit pingingOnResponse(interval * 1000);
    // Waits in short steps, so that a closed dialog ends its own loop at once.
    const auto pause = [&stop](int ms) {
        for (int waited = 0; waited < ms && !stop; waited += 100) sleepMs(100);
    };
    // An ip element keeps the echo time of its last ping; other elements report none.
    auto* ip = dynamic_cast<ipElement*>(element);
    while (!stop && element) {
        element->query(std::vector<std::string>{"Ping", address}, false, nullptr);
        const int64_t start = currentTimeSeconds();
        bool reported = false;
        while (!stop && currentTimeSeconds() < start + interval) {
            const int32_t result = ip ? ip->lastPingResult() : -1;
            if (result != -1 && !reported) {
                emit pingingOnResponse(std::min(interval * 1000, int(result)));
                reported = true;
            }
            sleepMs(100);
        }
        pause(1000);
    }
}

int AgentClient::stackTopSearch(ShapeItem* box, int y) {
    // Bounded by the number of boxes a stack can hold, so that linked boxes in a circle end.
    for (int steps = 0; box && steps < 4096; ++steps) {
        ShapeItem* next = nullptr;
        for (ShapeItem* n : box->neighbours)
            if (n && n != box && n != box->link && n->visible) {
                next = n;
                break;
            }
        if (!next) return y;
        y = std::min(y, next->y);
        box = next;
    }
    return y;
}

void AgentClient::fillLayerPreferences(QTreeWidget* list) {
    MainWindow* main = mainWindow ? mainWindow : MainWindow::instance();
    const QStringList hidden = main ? main->getHiddenLayerTypes() : QStringList();
    for (auto& [key, type] : layerTypeMap) {
        auto* item = new QTreeWidgetItem(list);
        type.preferenceItem = item;
        item->setTextAlignment(0, Qt::AlignLeft);
        item->setTextAlignment(1, Qt::AlignLeft);
        item->setCheckState(0, hidden.contains(QString::fromStdString(key)) ? Qt::Unchecked : Qt::Checked);
        item->setText(1, QString::fromStdString(type.caption));
        // The type key, which OK reads back from the row (the rows are sorted by caption).
        item->setData(1, Qt::UserRole, QString::fromStdString(key));
    }
}

} // namespace vq
