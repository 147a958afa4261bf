// The Results view: what scripts publish with showResults, kept per tab in the main window and
// shown for the tab chosen in the selector; and the helpers of the three time-stamped views.
#include "ui/MainWindow.h"
#include "ui/TreeWidgetItem.h"
#include "ui/dialogHelpers.h"
#include "ui/viewRows.h"

#include <QAction>
#include <QComboBox>
#include <QCursor>
#include <QMenu>
#include <QTreeWidget>

#include <clocale>
#include <cstdio>
#include <ctime>
#include <locale.h>

namespace vq {

// ---- helpers of the views ----------------------------------------------------------------------------

QString rowTimeStamp(const eventElement& row) {
    // The C library's C locale, whatever locale the application took on.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const time_t seconds = time_t(row.seconds);
    struct tm local = {};
    localtime_r(&seconds, &local);
    char text[128] = {};
    if (cLocale)
        strftime_l(text, sizeof text, "%a %x %X", &local, cLocale);
    else
        strftime(text, sizeof text, "%a %x %X", &local);
    char millis[16];
    std::snprintf(millis, sizeof millis, ".%03d", row.milliseconds % 1000);
    return QString::fromLatin1(text) + QString::fromLatin1(millis);
}

QString underscoresToBlanks(const QString& text) {
    QString shown = text;
    return shown.replace('_', ' ');
}

QString underscoresToBlanks(const std::string& text) {
    return underscoresToBlanks(QString::fromUtf8(text.data(), int(text.size())));
}

QString elementLabel(const QString& name, const QString& tag) {
    return tag == "none" ? name : name + ":" + tag;
}

QString labelTag(const QString& label) {
    const int colon = label.indexOf(':');
    return colon < 0 ? QString("none") : label.mid(colon + 1);
}

std::shared_ptr<elementGuard> itemGuard(const QComboBox* combo, int index) {
    if (index < 0 || index >= combo->count()) return nullptr;
    return combo->itemData(index).value<std::shared_ptr<elementGuard>>();
}

int findExactItem(const QComboBox* combo, const QString& text) {
    for (int i = 0; i < combo->count(); ++i)
        if (combo->itemText(i) == text) return i;
    return -1;
}

QTreeWidgetItem* addTimedRow(QTreeWidget* tree, const QString& stamp, const QString& text, int position) {
    auto* item = new TreeWidgetItem();
    item->setTextAlignment(0, Qt::AlignLeft);
    item->setTextAlignment(1, Qt::AlignLeft);
    item->setText(0, stamp);
    item->setText(1, text);
    if (position < 0 || position > tree->topLevelItemCount())
        tree->addTopLevelItem(item);
    else
        tree->insertTopLevelItem(position, item);
    tree->scrollToItem(item);
    return item;
}

// ---- Results -----------------------------------------------------------------------------------------

void MainWindow::onShowResults(QString tab, QString text, int position) {
    if (tab == "none") tab = resultsCombo->currentText();
    const eventElement row(text.toUtf8().toStdString());
    storeResult(row, tab);
    if (findExactItem(resultsCombo, tab) < 0)
        // The first entry becomes the current one, and the selector's change shows its rows.
        resultsCombo->addItem(tab);
    else if (resultsCombo->currentText() == tab)
        addResultRow(row, position);
}

void MainWindow::storeResult(const eventElement& row, const QString& tab) {
    std::shared_ptr<eventList>& list = resultLists[tab];
    if (!list) list = std::make_shared<eventList>();
    list->add(row);
}

void MainWindow::addResultRow(const eventElement& row, int position) {
    addTimedRow(resultsTree, rowTimeStamp(row), underscoresToBlanks(row.text), position);
}

void MainWindow::comboResIndexChanged() {
    if (resultsCombo->currentIndex() < 0) return;
    resultsTree->clear();
    const auto found = resultLists.find(resultsCombo->currentText());
    if (found == resultLists.end()) return;
    for (const eventElement& row : found->second->rows) addResultRow(row, -1);
}

void MainWindow::onClearResults(QString tab) {
    if (tab != "none") {
        if (resultsCombo->currentIndex() >= 0 && resultsCombo->currentText() == tab) {
            resultsTree->clear();
            resultsCombo->removeItem(resultsCombo->currentIndex());
        }
        const auto found = resultLists.find(tab);
        if (found != resultLists.end()) found->second->rows.clear();
        return;
    }
    clearAllRes();
}

void MainWindow::clearRes() {
    if (resultsCombo->currentIndex() < 0) return;
    resultsTree->clear();
    const auto found = resultLists.find(resultsCombo->currentText());
    if (found != resultLists.end()) found->second->rows.clear();
    resultsCombo->removeItem(resultsCombo->currentIndex());
}

void MainWindow::clearAllRes() {
    resultLists.clear();
    resultsTree->clear();
    resultsCombo->clear();
}

void MainWindow::reserMenuRequested(const QPoint&) {
    QMenu menu(tr("Results"), this);
    if (resultsCombo->currentIndex() >= 0) {
        QAction* clear = menu.addAction(scaledIcon(":/images/clear.png"), tr("&Clear these Results"));
        clear->setStatusTip(tr("Erase these Results..."));
        connect(clear, &QAction::triggered, this, &MainWindow::clearRes);
    }
    if (!resultLists.empty()) {
        QAction* all = menu.addAction(scaledIcon(":/images/remove.png"), tr("&Clear all Results"));
        all->setStatusTip(tr("Erase all Results..."));
        connect(all, &QAction::triggered, this, &MainWindow::clearAllRes);
    }
    if (menu.actions().isEmpty()) return;
    menu.exec(QCursor::pos());
}

} // namespace vq
