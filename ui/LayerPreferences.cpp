// The layer-type preferences of the configuration windows: which layer types the palette offers.
// The hidden types are one list of the main window, shared by every configuration window and
// stored in the setting "layers" only when the user presses OK.
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"

#include <QGuiApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTreeWidget>

#include <set>

namespace vq {

void MainWindow::loadHiddenLayerTypes() {
    QSettings settings(PRODUCT_NAME, PRODUCT_NAME);
    hiddenLayerTypes.clear();
    for (const QString& type : settings.value("layers").toString().split(','))
        if (!type.isEmpty()) hiddenLayerTypes << type;
}

void MainWindow::agentPreferences() {
    QMdiSubWindow* sub = mdiArea ? mdiArea->activeSubWindow() : nullptr;
    if (!sub && mdiArea && !mdiArea->subWindowList().isEmpty()) sub = mdiArea->subWindowList().last();
    auto* window = sub ? qobject_cast<AgentClient*>(sub->widget()) : nullptr;
    if (window && window->getClient()) window->showLayerPreferences();
}

std::string AgentClient::layerDescription(const std::string& key) const {
    const auto found = layerTypeMap.find(key);
    return found == layerTypeMap.end() ? std::string() : found->second.caption;
}

QMainWindow* AgentClient::preferencesWindow() const {
    return preferences;
}

QTreeWidget* AgentClient::preferencesList() const {
    return preferenceTree;
}

void AgentClient::showLayerPreferences() {
    const double s = screenScaleFactor();
    auto* window = new QMainWindow(this);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowFlag(Qt::Window);
    window->setWindowIcon(QIcon(":/images/quillmar.ico"));
    // Named after the configuration, without the unsaved mark of its window.
    window->setWindowTitle(tr("Layer Preferences - \"%1\"").arg(currentFile()));

    auto* list = new QTreeWidget(window);
    list->setIndentation(35);
    list->setColumnCount(2);
    list->setHeaderLabels({"show", "feature"});
    list->setColumnWidth(0, int(70 * s));
    list->setGeometry(0, 0, int(540 * s), int(180 * s));
    list->setSortingEnabled(true);
    list->sortByColumn(0, Qt::AscendingOrder);
    list->sortByColumn(1, Qt::AscendingOrder);

    const struct {
        const char* text;
        void (AgentClient::*slot)();
    } buttons[] = {{"OK", &AgentClient::donePreferences}, {"All", &AgentClient::prefAll}, {"None", &AgentClient::prefNone},
                   {"IoT", &AgentClient::prefIoT},        {"RTC", &AgentClient::prefRTC}};
    int x = 0;
    for (const auto& b : buttons) {
        auto* button = new QPushButton(b.text, window);
        button->setObjectName(b.text);
        button->setGeometry(int(145 * s) + x, int(180 * s), int(50 * s), int(20 * s));
        connect(button, &QPushButton::released, this, b.slot);
        x += 50;
    }

    window->setFixedSize(int(540 * s), int(200 * s));
    preferences = window;
    preferenceTree = list;
    window->show();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->geometry().center() - window->rect().center());

    if (MainWindow* main = MainWindow::instance()) main->loadHiddenLayerTypes();
    refreshLayerPreferences();
}

void AgentClient::refreshLayerPreferences() {
    if (!preferenceTree) return;
    preferenceTree->clear();
    fillLayerPreferences(preferenceTree);
}

void AgentClient::prefAll() {
    if (MainWindow* main = MainWindow::instance()) main->setHiddenLayerTypes({});
    refreshLayerPreferences();
}

void AgentClient::prefNone() {
    QStringList all;
    for (const auto& entry : layerTypeMap) all << QString::fromStdString(entry.first);
    if (MainWindow* main = MainWindow::instance()) main->setHiddenLayerTypes(all);
    refreshLayerPreferences();
}

void AgentClient::hideLayerCategory(int category) {
    QStringList keys;
    for (const auto& [key, record] : layerTypeMap)
        if (record.category == category) keys << QString::fromStdString(key);
    if (MainWindow* main = MainWindow::instance()) main->setHiddenLayerTypes(keys);
    refreshLayerPreferences();
}

// IoT work sees the types of both views and the IoT ones: the RTC-only types are hidden.
void AgentClient::prefIoT() {
    hideLayerCategory(2);
}

void AgentClient::prefRTC() {
    hideLayerCategory(1);
}

void AgentClient::donePreferences() {
    // The buttons act on the latest preferences window; an older one that outlived it only closes.
    if (!preferenceTree) {
        if (auto* button = qobject_cast<QWidget*>(sender())) button->window()->close();
        return;
    }
    std::set<std::string> unticked;
    for (int i = 0; i < preferenceTree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = preferenceTree->topLevelItem(i);
        if (row->checkState(0) != Qt::Checked) unticked.insert(row->data(1, Qt::UserRole).toString().toStdString());
    }
    QStringList hidden;
    for (const std::string& key : unticked) hidden << QString::fromStdString(key);
    if (MainWindow* main = MainWindow::instance()) {
        main->setHiddenLayerTypes(hidden);
        main->writeSettings();
    }
    if (preferences) preferences->close();
    if (image) image->arrangeButtons();
}

} // namespace vq
