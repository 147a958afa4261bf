// The Events and Commands views and the report function that feeds them and the Watcher view:
// an element passes each row it keeps to the main window, which lists the element and tag in the
// view's selector and shows the rows of the selected entry, read back from the element's lists.
// Selector entries keep the element's guard, never its address: an entry of a destroyed element
// is never used and is taken out of its selector.
#include "ui/MainWindow.h"
#include "elements/networkElement.h"
#include "ui/dialogHelpers.h"
#include "ui/viewRows.h"

#include <QAction>
#include <QComboBox>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QTreeWidget>

namespace vq {

namespace {

void releasedElement(void* context) {
    auto* window = static_cast<MainWindow*>(context);
    QMetaObject::invokeMethod(window, [window] { window->removeGoneElements(); }, Qt::QueuedConnection);
}

void fatalReport(const std::string& tag, const std::string& accessId, const std::string& reason, void* context,
                 networkElement*) {
    auto* window = static_cast<MainWindow*>(context);
    if (window && MainWindow::instance() == window && !window->isClosing())
        MainWindow::fatalErrorCallback(tag, accessId, reason, context);
}

// The rows an element keeps under a tag, copied under the element's lock; nothing once the
// element is gone.
std::vector<eventElement> keptRows(const std::shared_ptr<elementGuard>& guard, const QString& tag, bool commands) {
    std::vector<eventElement> rows;
    elementGuard::access use(guard.get());
    networkElement* element = use.get();
    if (!element) return rows;
    localLockGuard hold(element->getEventLock());
    auto& lists = commands ? element->getCommandRows() : element->getEventRows();
    const auto found = lists.find(tag.toUtf8().toStdString());
    if (found != lists.end() && found->second) rows = found->second->rows;
    return rows;
}

// Forgets every event (command) list of the element of the current entry, clears the tree and
// takes the entry out.
void eraseCurrent(QComboBox* combo, QTreeWidget* tree, bool commands) {
    const int index = combo->currentIndex();
    if (index < 0) return;
    const std::shared_ptr<elementGuard> guard = itemGuard(combo, index);
    {
        elementGuard::access use(guard.get());
        if (networkElement* element = use.get()) {
            localLockGuard hold(element->getEventLock());
            (commands ? element->getCommandRows() : element->getEventRows()).clear();
        }
    }
    tree->clear();
    combo->removeItem(index);
}

// The place of the row just reported in the element's list of the tag (the element appended it
// before it reported it).
size_t rowIndex(networkElement* element, const std::string& tag, bool commands) {
    localLockGuard hold(element->getEventLock());
    auto& lists = commands ? element->getCommandRows() : element->getEventRows();
    const auto found = lists.find(tag);
    if (found == lists.end() || !found->second || found->second->rows.empty()) return 0;
    return found->second->rows.size() - 1;
}

// Adds the entry unless one with that label is listed.
void listEntry(QComboBox* combo, const QString& label, const std::shared_ptr<elementGuard>& guard) {
    if (findExactItem(combo, label) >= 0) return;
    combo->addItem(QIcon(), label, QVariant::fromValue(guard));
}

} // namespace

void MainWindow::bindElementHooks(networkElement* element) {
    if (!element) return;
    if (!releaseHookSet) {
        qRegisterMetaType<std::shared_ptr<elementGuard>>();
        elementGuard::setReleaseHook(&releasedElement, this);
        releaseHookSet = true;
    }
    element->setViewHook(&MainWindow::elementReport, this);
    element->setFatalHook(&fatalReport, this);
}

void MainWindow::elementReport(watcherElement* watchRow, eventElement* eventRow, eventElement* commandRow,
                               const std::string& tag, void* context, networkElement* element) {
    auto* window = static_cast<MainWindow*>(context);
    if (!window || !element || instance() != window || window->isClosing()) return;
    const QString tagText = QString::fromUtf8(tag.data(), int(tag.size()));
    const QString name = QString::fromUtf8(element->getRawName().data(), int(element->getRawName().size()));
    const std::shared_ptr<elementGuard> guard = element->getGuard();
    // The rows and the tag are the caller's: copies cross to the GUI thread.
    if (watchRow) {
        QMetaObject::invokeMethod(
            window,
            [window, row = *watchRow, tagText, name, guard]() mutable {
                if (guard->alive()) window->elementWatch(row, tagText, name, guard);
            },
            Qt::QueuedConnection);
    } else if (eventRow || commandRow) {
        const bool command = eventRow == nullptr;
        const size_t index = rowIndex(element, tag, command);
        QMetaObject::invokeMethod(
            window,
            [window, row = command ? *commandRow : *eventRow, index, command, tagText, name, guard] {
                if (!guard->alive()) return;
                if (command)
                    window->elementCommand(row, index, tagText, name, guard);
                else
                    window->elementEvent(row, index, tagText, name, guard);
            },
            Qt::QueuedConnection);
    }
}

void MainWindow::elementEvent(const eventElement& row, size_t index, const QString& tag, const QString& name,
                              const std::shared_ptr<elementGuard>& guard) {
    const QString label = elementLabel(name, tag);
    listEntry(eventsCombo, label, guard);
    if (eventsCombo->currentText() != label || index < eventsShown) return;
    eventsShown = index + 1;
    postEventRow(row);
}

void MainWindow::elementCommand(const eventElement& row, size_t index, const QString& tag, const QString& name,
                                const std::shared_ptr<elementGuard>& guard) {
    const QString label = elementLabel(name, tag);
    listEntry(commandsCombo, label, guard);
    if (commandsCombo->currentText() != label || index < commandsShown) return;
    commandsShown = index + 1;
    addCommandRow(row);
}

void MainWindow::postEventRow(const eventElement& row) {
    emit triggerEvent(rowTimeStamp(row), QString::fromUtf8(row.text.data(), int(row.text.size())));
}

void MainWindow::onTriggerEvent(QString ts, QString text) {
    addTimedRow(eventsTree, ts, text, -1);
}

void MainWindow::addCommandRow(const eventElement& row) {
    addTimedRow(commandsTree, rowTimeStamp(row), underscoresToBlanks(row.text), -1);
}

void MainWindow::comboEventIndexChanged() {
    // No entry left: no rows of an entry that is gone.
    eventsTree->clear();
    eventsShown = 0;
    const int index = eventsCombo->currentIndex();
    if (index < 0) return;
    const std::vector<eventElement> rows =
        keptRows(itemGuard(eventsCombo, index), labelTag(eventsCombo->currentText()), false);
    eventsShown = rows.size();
    for (const eventElement& row : rows) postEventRow(row);
}

void MainWindow::comboCmdIndexChanged() {
    commandsTree->clear();
    commandsShown = 0;
    const int index = commandsCombo->currentIndex();
    if (index < 0) return;
    const std::vector<eventElement> rows =
        keptRows(itemGuard(commandsCombo, index), labelTag(commandsCombo->currentText()), true);
    commandsShown = rows.size();
    for (const eventElement& row : rows) addCommandRow(row);
}

void MainWindow::clearEvents() {
    eraseCurrent(eventsCombo, eventsTree, false);
}

void MainWindow::clearCmds() {
    eraseCurrent(commandsCombo, commandsTree, true);
}

void MainWindow::onClearEvents() {
    clearEvents();
}

void MainWindow::onClearCommands() {
    clearCmds();
}

void MainWindow::eventerMenuRequested(const QPoint&) {
    if (eventsCombo->currentIndex() < 0) return;
    QMenu menu(tr("Events"), this);
    QAction* erase = menu.addAction(scaledIcon(":/images/clear.png"), tr("&Erase Events"));
    erase->setStatusTip(tr("Erase Events..."));
    connect(erase, &QAction::triggered, this, &MainWindow::clearEvents);
    menu.exec(QCursor::pos());
}

void MainWindow::cmderMenuRequested(const QPoint&) {
    if (commandsCombo->currentIndex() < 0) return;
    QMenu menu(tr("Commands"), this);
    QAction* erase = menu.addAction(scaledIcon(":/images/clear.png"), tr("&Erase Commands"));
    erase->setStatusTip(tr("Erase Commands..."));
    connect(erase, &QAction::triggered, this, &MainWindow::clearCmds);
    menu.exec(QCursor::pos());
}

void MainWindow::removeGoneElements() {
    for (QComboBox* combo : {eventsCombo, commandsCombo, watcherCombo}) {
        for (int i = combo->count() - 1; i >= 0; --i) {
            const std::shared_ptr<elementGuard> guard = itemGuard(combo, i);
            if (guard && !guard->alive()) combo->removeItem(i);
        }
    }
}

} // namespace vq
