// The Project Explorer's context menu, the project information dialog and deploying the project
// when it closes.
#include "ui/AgentClient.h"
#include "ui/CodeClient.h"
#include "ui/MainWindow.h"
#include "ui/localProject.h"

#include <QAction>
#include <QCursor>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QTreeWidget>

#include <memory>

namespace vq {

namespace {

QString beforeBraceOf(const QString& text) {
    const int at = text.indexOf(" {");
    return at < 0 ? text : text.left(at);
}

} // namespace

void MainWindow::projectMenuRequested(const QPoint& position) {
    QTreeWidgetItem* row = projectTree->itemAt(position);
    std::unique_ptr<QMenu> menu(makeProjectMenu(row));
    if (menu) menu->exec(QCursor::pos());
}

QMenu* MainWindow::makeProjectMenu(QTreeWidgetItem* row) {
    if (!row) return nullptr;
    const QList<QMdiSubWindow*> windows = mdiArea->subWindowList();
    QMdiSubWindow* active = mdiArea->activeSubWindow();
    if (!active && !windows.isEmpty())
        active = mdiArea->subWindowList(QMdiArea::ActivationHistoryOrder).last();

    // The folder rows offer only to add the active window when the project lacks it.
    if (row == scriptFilesItem || row == configFilesItem) {
        auto* script = active ? qobject_cast<CodeClient*>(active->widget()) : nullptr;
        auto* config = active ? qobject_cast<AgentClient*>(active->widget()) : nullptr;
        const bool offer =
            row == scriptFilesItem
                ? script && !project->hasScript(script->currentFile().toUtf8().toStdString())
                : config && config->getClient() && !config->getCfgFile().isEmpty() &&
                      !project->hasConfiguration(config->currentFile().toUtf8().toStdString(),
                                                 config->getCfgFile().toUtf8().toStdString());
        if (!offer) return nullptr;
        auto* menu = new QMenu(tr("Menu"), this);
        addToProjectAct->setEnabled(true);
        menu->addAction(addToProjectAct);
        return menu;
    }
    if (!row->parent()) return nullptr;

    auto* menu = new QMenu(tr("Menu"), this);
    currentItem = row;
    menuRemoveAct->setEnabled(true);
    updateScript();
    menu->addAction(menuRemoveAct);
    selectedScriptWindow = nullptr;
    selectedConfigName.clear();
    const QString text = row->text(0);

    if (row->parent() == scriptFilesItem) {
        const QString file = beforeBraceOf(text);
        bool openEnabled = true, closeEnabled = false;
        for (QMdiSubWindow* sub : windows) {
            auto* script = qobject_cast<CodeClient*>(sub->widget());
            if (!script || script->currentFile() != file) continue;
            selectedScriptWindow = script;
            closeEnabled = true;
            if (sub == active) openEnabled = false;
        }
        menuOpenScriptAct->setEnabled(openEnabled);
        menuCloseScriptAct->setEnabled(closeEnabled);
        menu->addActions({menuOpenScriptAct, menuCloseScriptAct});
        QAction* toggle = (row->flags() & Qt::ItemIsEnabled) ? disableScriptAct : enableScriptAct;
        toggle->setEnabled(true);
        menu->addAction(toggle);
        QMenu* assign = menu->addMenu(tr("Assign Configuration"));
        menu->addActions({setEntryAct, setPriorityAct, menuRunScriptAct, menuContScriptAct, menuStopScriptAct});
        const QString current = selectedScriptWindow ? selectedScriptWindow->getConfiguration() : QString();
        for (const QString& name : configurationNames + QStringList{"None"}) {
            QAction* choice = assign->addAction(name);
            choice->setCheckable(true);
            choice->setChecked(name == current || (name == "None" && current.isEmpty()));
            connect(choice, &QAction::triggered, this, &MainWindow::setCfgToScript);
        }
        return menu;
    }

    // A configuration row: "file {address|name}", "{address|name}" or a bare text.
    const int brace = text.indexOf('{');
    QString file, name;
    if (brace > 0) file = text.left(brace - 1);
    if (brace < 0) {
        name = text;
    } else {
        const int bar = text.indexOf('|', brace);
        if (bar < 0) {
            name = text.mid(brace + 1);
        } else {
            const int close = text.indexOf('}', bar);
            name = close < 0 ? text.mid(bar + 1) : text.mid(bar + 1, close - bar - 1);
        }
    }
    if (name.isEmpty()) name = text.contains('.') ? text.left(text.indexOf('.')) : text;
    selectedConfigName = name;
    bool openEnabled = true, closeEnabled = false;
    for (QMdiSubWindow* sub : windows) {
        auto* config = qobject_cast<AgentClient*>(sub->widget());
        if (!config || !config->getClient() || config->currentFile() != selectedConfigName) continue;
        menuApplyConfigAct->setEnabled(config->applyAction()->isEnabled());
        menuStopConfigAct->setEnabled(config->stopAction()->isEnabled());
        if (!file.isEmpty() && sub == active) openEnabled = false;
        closeEnabled = true;
    }
    menuOpenConfigAct->setEnabled(openEnabled);
    menuCloseConfigAct->setEnabled(closeEnabled);
    for (QAction* a : {changeAddressAct, resetAddressAct, setInfoAct}) a->setEnabled(true);
    menu->addActions({menuOpenConfigAct, menuCloseConfigAct, changeAddressAct, resetAddressAct, setInfoAct});
    menu->addSeparator();
    menu->addActions({menuApplyConfigAct, menuStopConfigAct});
    return menu;
}

void MainWindow::menuInfo() {
    // Stored on one line: every line break is a "\".
    QString text = QString::fromUtf8(project->getInformation().c_str());
    text.replace('\\', '\n');
    bool ok = false;
    const QString answer = dialogs().getMultiLineText(
        this, PRODUCT_NAME, tr("Enter any information you want to show when the project is first loaded:"), text, &ok);
    if (!ok) return;
    QString stored = answer;
    stored.replace("\r\n", "\\").replace('\n', '\\').replace('\r', '\\');
    project->setInformation(stored.toUtf8().toStdString());
    projectSaved = false;
    updateTitle();
}

// ---- deploying on close --------------------------------------------------------------------------------

void MainWindow::deployProjectConfigurations() {
    vyxProject stored;
    if (projectPath.isEmpty() || !stored.load(projectPath.toUtf8().toStdString())) return;
    // The count is read again after each row: opening a row may add the next one.
    for (int i = 0; i < configFilesItem->childCount(); ++i) {
        openProjectItem(configFilesItem->child(i), 0, true);
        if (AgentClient* window = activeConfigWindow()) deployConfiguration(window, stored);
    }
}

bool MainWindow::deployConfiguration(AgentClient* window, vyxProject& stored) {
    return window && window->deploy(&stored);
}

} // namespace vq
