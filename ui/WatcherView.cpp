// The Watcher view: named values with running statistics, per tab. Script values are kept in the
// main window (watchLists); element values are kept by their elements and arrive through the
// report function. The selector lists script tabs (no element) and element tabs side by side.
#include "ui/MainWindow.h"
#include "elements/networkElement.h"
#include "elements/watcherList.h"
#include "ui/TreeWidgetItem.h"
#include "ui/dialogHelpers.h"
#include "ui/viewRows.h"

#include <QAction>
#include <QComboBox>
#include <QCursor>
#include <QMenu>
#include <QTreeWidget>

#include <cstdlib>

namespace vq {

namespace {

bool startsWithDigit(const std::string& text) {
    return !text.empty() && text[0] >= '0' && text[0] <= '9';
}

QString utf8(const std::string& text) {
    return QString::fromUtf8(text.data(), int(text.size()));
}

std::string bytes(const QString& text) {
    return text.toUtf8().toStdString();
}

} // namespace

void MainWindow::onWatch(bool plain, QString tab, QString var, QString val) {
    localLockGuard hold(watchLock);
    watcherElement row(bytes(var), bytes(val), false);
    row.plain = plain;
    updateWatch(row, tab, tab, nullptr);
}

void MainWindow::updateWatch(watcherElement& row, const QString& key, const QString& label,
                             const std::shared_ptr<elementGuard>& guard) {
    if (!guard) {
        localLockGuard hold(watchLock);
        std::shared_ptr<watcherList>& list = watchLists[key];
        if (!list) list = std::make_shared<watcherList>();
        list->add(row.variable, row.displayValue(), row.plain);
        row = list->variables.at(row.variable);
    }
    if (findExactItem(watcherCombo, label) < 0) watcherCombo->addItem(label, QVariant::fromValue(guard));
    if (watcherCombo->currentText() == label) showWatchRow(row);
}

void MainWindow::elementWatch(watcherElement& row, const QString& tag, const QString& name,
                              const std::shared_ptr<elementGuard>& guard) {
    updateWatch(row, tag, elementLabel(name, tag), guard);
}

void MainWindow::showWatchRow(const watcherElement& row) {
    const QString shown = underscoresToBlanks(row.variable);
    const QList<QTreeWidgetItem*> found = watcherTree->findItems(shown, Qt::MatchExactly, 0);
    QTreeWidgetItem* item = found.isEmpty() ? nullptr : found.first();
    if (!item) {
        item = new TreeWidgetItem();
        watcherTree->addTopLevelItem(item);
    }
    item->setTextAlignment(0, Qt::AlignLeft);
    item->setTextAlignment(1, Qt::AlignRight);
    item->setText(0, shown);
    item->setText(1, utf8(row.displayValue()));
    if (!startsWithDigit(row.value) || row.plain) return;
    const double figures[] = {row.min, row.max, row.mean, row.deviation()};
    for (int c = 0; c < 4; ++c) {
        item->setText(2 + c, QString::asprintf("%.2f", figures[c]));
        item->setTextAlignment(2 + c, Qt::AlignRight);
    }
}

void MainWindow::onClearWatch(QString tab, QString var) {
    localLockGuard hold(watchLock);
    const auto list = watchLists.find(tab);
    if (list == watchLists.end() || !list->second->variables.erase(bytes(var))) return;
    const int index = watcherCombo->currentIndex();
    if (index < 0 || watcherCombo->currentText() != tab || itemGuard(watcherCombo, index)) return;
    const QList<QTreeWidgetItem*> found = watcherTree->findItems(underscoresToBlanks(var), Qt::MatchExactly, 0);
    if (!found.isEmpty()) delete found.first();
    if (watcherTree->topLevelItemCount() == 0) watcherCombo->removeItem(index);
}

QString MainWindow::scriptWatchValue(const QString& tab, const QString& var) {
    localLockGuard hold(watchLock);
    const auto list = watchLists.find(tab);
    if (list == watchLists.end()) return "none";
    const auto found = list->second->variables.find(bytes(var));
    if (found == list->second->variables.end()) return "none";
    return utf8(found->second.displayValue());
}

void MainWindow::onGetWatch(QString tab, QString var, quint64 ticket) {
    localLockGuard hold(watchLock);
    answerDialog(ticket, scriptWatchValue(tab, var), true, -1);
}

void MainWindow::onIncWatch(bool inc, QString tab, QString var, quint64 ticket) {
    localLockGuard hold(watchLock);
    int n = std::atoi(scriptWatchValue(tab, var).toUtf8().constData());
    n += inc ? 1 : -1;
    const QString value = QString::asprintf("%d", n);
    answerDialog(ticket, value, true, -1);
    onWatch(true, tab, var, value);
}

void MainWindow::comboIndexChanged() {
    watcherTree->clear();
    const int index = watcherCombo->currentIndex();
    if (index < 0) return;
    const QString text = watcherCombo->currentText();
    const std::shared_ptr<elementGuard> guard = itemGuard(watcherCombo, index);
    std::vector<watcherElement> rows;
    if (!guard) {
        localLockGuard hold(watchLock);
        const auto found = watchLists.find(text);
        if (found != watchLists.end())
            for (const auto& [name, variable] : found->second->variables) rows.push_back(variable);
    } else {
        elementGuard::access use(guard.get());
        if (networkElement* element = use.get()) {
            localLockGuard hold(element->getEventLock());
            const auto& lists = element->getWatcherLists();
            const auto found = lists.find(bytes(labelTag(text)));
            if (found != lists.end() && found->second)
                for (const auto& [name, variable] : found->second->variables) rows.push_back(variable);
        }
    }
    for (const watcherElement& row : rows) showWatchRow(row);
}

void MainWindow::watcherMenuRequested(const QPoint&) {
    if (!itemGuard(watcherCombo, watcherCombo->currentIndex())) return;
    QMenu menu(tr("Watcher"), this);
    QAction* refresh = menu.addAction(scaledIcon(":/images/connect.png"), tr("&Refresh"));
    refresh->setStatusTip(tr("Refresh watcher..."));
    connect(refresh, &QAction::triggered, this, &MainWindow::refreshWatcher);
    menu.exec(QCursor::pos());
}

void MainWindow::refreshWatcher() {
    const std::shared_ptr<elementGuard> guard = itemGuard(watcherCombo, watcherCombo->currentIndex());
    if (!guard) return;
    elementGuard::access use(guard.get());
    if (networkElement* element = use.get()) element->setRuntimeParameter("Watcher", "none", nullptr);
}

} // namespace vq
