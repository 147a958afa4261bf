// The main window's own commands: the check-box settings of the Agents, Scripts and Help menus,
// the tray icon and its menu, closing and showing the window, a further instance, the Window
// menu with the closing of child windows, and saving the active script window.
#include "ui/AgentClient.h"
#include "ui/CodeClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QProcess>
#include <QSettings>
#include <QSignalMapper>

namespace vq {

namespace {

QSettings productSettings() {
    return QSettings(PRODUCT_NAME, PRODUCT_NAME);
}

// Reads the key with its default and stores the negation.
void toggleSetting(const char* key, bool defaultValue) {
    QSettings settings = productSettings();
    settings.setValue(key, !settings.value(key, defaultValue).toBool());
}

// The active sub-window; offscreen and hidden windows have none, then the last activated counts.
QMdiSubWindow* currentSubWindow(QMdiArea* area) {
    if (QMdiSubWindow* sub = area->activeSubWindow()) return sub;
    const QList<QMdiSubWindow*> list = area->subWindowList(QMdiArea::ActivationHistoryOrder);
    return list.isEmpty() ? nullptr : list.last();
}

MainClient* clientOf(QMdiSubWindow* sub) {
    return sub ? qobject_cast<MainClient*>(sub->widget()) : nullptr;
}

} // namespace

// ---- setting toggles ----------------------------------------------------------------------------------

void MainWindow::startAgentFlag() {
    toggleSetting("startAgent", true);
}

void MainWindow::enableDynamicCfg() {
    toggleSetting("dynamicCfg", false);
}

void MainWindow::toggleCheckNewSoftware() {
    toggleSetting("checkSoftware", true);
}

void MainWindow::toggleClearOutput() {
    toggleSetting("clearOutput", true);
}

void MainWindow::toggleVirtualHardware() {
    toggleSetting("virtualHardware", false);
    // The built-in agent makes its virtual media when it starts: the change waits for that.
    const bool on = productSettings().value("virtualHardware", false).toBool();
    showInformation(on ? tr("Virtual hardware support is switched on: the built-in agent offers the virtual media "
                            "(Virtual-Ethernet, Virtual-LoRa, ...) from its next start.\n\nQuit and start %1 again "
                            "to use them now.")
                             .arg(PRODUCT_NAME)
                       : tr("Virtual hardware support is switched off: the built-in agent leaves the virtual media "
                            "out from its next start (unless its agent.conf says virtual_media = 1)."));
}

// ---- tray, close, show, quit ------------------------------------------------------------------------------

void MainWindow::iconActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::DoubleClick && reason != QSystemTrayIcon::Trigger) return;
    showMaximized();
    raise();
    activateWindow();
}

void MainWindow::connectTrayMenu() {
    // Entries in menu order: Minimize, Maximize, Move, Resize, Restore, Close, Exit ("Move" and
    // "Resize" do nothing; Exit is connected with the menu).
    if (trayActions.size() >= 6) {
        connect(trayActions.at(0), &QAction::triggered, this, &QWidget::showMinimized);
        connect(trayActions.at(1), &QAction::triggered, this, &QWidget::showMaximized);
        connect(trayActions.at(4), &QAction::triggered, this, &QWidget::showNormal);
        connect(trayActions.at(5), &QAction::triggered, this, &QWidget::hide);
    }
    if (trayIcon) connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::iconActivated);
}

void MainWindow::closeEvent(QCloseEvent* e) {
    e->ignore();
    // Without a tray the hidden window could never come back: closing quits instead.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        goQuit();
        return;
    }
    hide();
}

// ---- a further instance ---------------------------------------------------------------------------------

QStringList MainWindow::newInstanceArguments(const QStringList& arguments) {
    QStringList result{"-ni"};
    for (int i = 1; i < arguments.size(); ++i) {
        if (!arguments.at(i).startsWith('-')) continue;
        result << arguments.mid(i);
        break;
    }
    return result;
}

void MainWindow::newInst() {
    // A start that fails is not reported; this process's working folder stays as it is.
    QProcess::startDetached(QCoreApplication::applicationFilePath(),
                            newInstanceArguments(QCoreApplication::arguments()), QString::fromStdString(startFolder));
}

// ---- Window menu ------------------------------------------------------------------------------------------

void MainWindow::updateWindowMenu() {
    const bool hasChild = clientOf(currentSubWindow(mdiArea)) != nullptr;
    for (QAction* a : {closeAct, closeAllAct, tileAct, cascadeAct, nextAct, previousAct}) a->setEnabled(hasChild);
    separatorAct->setVisible(hasChild);
    windowMenu->clear();
    windowMenu->addActions({closeAct, closeAllAct});
    windowMenu->addSeparator();
    windowMenu->addActions({tileAct, cascadeAct});
    windowMenu->addSeparator();
    windowMenu->addActions({nextAct, previousAct, separatorAct});
    const QList<QMdiSubWindow*> windows = mdiArea->subWindowList();
    QMdiSubWindow* active = currentSubWindow(mdiArea);
    for (int i = 0; i < windows.size(); ++i) {
        MainClient* child = clientOf(windows.at(i));
        if (!child) continue;
        const QString text = (i < 9 ? tr("&%1 %2") : tr("%1 %2")).arg(i + 1).arg(child->windowTitle());
        QAction* action = windowMenu->addAction(text);
        action->setCheckable(true);
        action->setChecked(windows.at(i) == active);
        connect(action, SIGNAL(triggered()), windowMapper, SLOT(map()));
        windowMapper->setMapping(action, windows.at(i));
    }
}

void MainWindow::setActiveSubWindow(QWidget* window) {
    if (auto* sub = qobject_cast<QMdiSubWindow*>(window)) mdiArea->setActiveSubWindow(sub);
}

void MainWindow::closeActiveSubWindow() {
    QMdiSubWindow* sub = currentSubWindow(mdiArea);
    MainClient* child = clientOf(sub);
    lastConfigWindow = nullptr;
    projectSaved = false;
    if (!child) return;
    // The child's own close handling asks about unsaved changes; a child that refuses stays.
    sub->close();
}

void MainWindow::closeAllSubWindows() {
    const QList<QMdiSubWindow*> windows = mdiArea->subWindowList();
    for (QMdiSubWindow* sub : windows) {
        lastConfigWindow = nullptr;
        projectSaved = false;
        if (clientOf(sub)) sub->close();
    }
}

void MainWindow::closeConfig() {
    MainClient* child = clientOf(currentSubWindow(mdiArea));
    if (child && child->getClient()) closeActiveSubWindow();
}

void MainWindow::closeScript() {
    MainClient* child = clientOf(currentSubWindow(mdiArea));
    if (child && !child->getClient() && qobject_cast<CodeClient*>(child)) closeActiveSubWindow();
}

MainClient* MainWindow::findConfigWindow(client* link) {
    if (!link) return nullptr;
    for (QMdiSubWindow* sub : mdiArea->subWindowList()) {
        MainClient* child = clientOf(sub);
        if (child && child->getClient() == link) return child;
    }
    return nullptr;
}

void MainWindow::showClientTimeout(const QString& linkName) {
    // The monitor names the link rather than handing over a pointer that may be gone by now.
    const std::string name = linkName.toUtf8().toStdString();
    for (QMdiSubWindow* sub : mdiArea->subWindowList()) {
        auto* window = qobject_cast<AgentClient*>(clientOf(sub));
        if (window && window->getClient() && window->getClient()->getAgentName() == name) {
            window->emitShowTimeout();
            return;
        }
    }
}

// ---- saving the active script window ----------------------------------------------------------------------

bool MainWindow::saveScriptWindow(MainClient* window) {
    auto* script = qobject_cast<CodeClient*>(window);
    if (!script || window->getClient()) return false;
    return script->save();
}

void MainWindow::saveScript() {
    saveScriptWindow(clientOf(currentSubWindow(mdiArea)));
}

void MainWindow::saveAsScript() {
    MainClient* child = clientOf(currentSubWindow(mdiArea));
    auto* script = qobject_cast<CodeClient*>(child);
    if (script && !child->getClient()) script->saveAs();
}

} // namespace vq
