// The commands of a script row of the project tree: open, run, continue, pause, stop and close
// its window, enable and disable the entry, set its entry function and its priority. They act on
// the row under the last context menu (currentItem).
#include "ui/MainWindow.h"
#include "core/util/textConversion.h"
#include "ui/CodeClient.h"
#include "ui/dialogHelpers.h"
#include "ui/localProject.h"

#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTreeWidget>

namespace vq {

namespace {

std::string toBytes(const QString& text) {
    return text.toUtf8().toStdString();
}

projectScript* editableScript(localProject* project, const QString& file) {
    const std::string wanted = toBytes(file);
    for (projectScript& entry : project->editScripts())
        if (entry.getFile() == wanted) return &entry;
    return nullptr;
}

} // namespace

QString MainWindow::rowScriptFile(const QString& text) {
    const int brace = text.indexOf(" {");
    return brace < 0 ? text : text.left(brace);
}

QString MainWindow::rowEntryFunction(const QString& text) {
    if (text.indexOf(" {") < 0) return "main";
    const int entry = text.indexOf("entry:");
    if (entry < 0) return "main";
    const int start = entry + 6;
    const int comma = text.indexOf(',', start);
    if (comma < 0) return "main";
    return text.mid(start, comma - start);
}

void MainWindow::menuOpenScript() {
    if (currentItem) openScriptWindow(rowScriptFile(currentItem->text(0)), "main", QString());
}

void MainWindow::menuRunScript() {
    if (!currentItem || !checkConfigurations(true, true)) return;
    const QString text = currentItem->text(0);
    const QString file = rowScriptFile(text);
    if (!openScriptWindow(file, rowEntryFunction(text), QString())) return;
    // Run alone: no suite sequence follows it.
    if (CodeClient* code = findScriptWindow(file)) code->runScript();
}

void MainWindow::menuContScript() {
    if (!currentItem || !checkConfigurations(true, true)) return;
    const QString text = currentItem->text(0);
    const QString file = rowScriptFile(text);
    if (!openScriptWindow(file, rowEntryFunction(text), QString())) return;
    if (CodeClient* code = findScriptWindow(file)) code->resume();
}

void MainWindow::menuPauseScript() {
    if (!currentItem || !checkConfigurations(true, true)) return;
    const QString text = currentItem->text(0);
    const QString file = rowScriptFile(text);
    if (!openScriptWindow(file, rowEntryFunction(text), QString())) return;
    if (CodeClient* code = findScriptWindow(file)) code->pause();
}

void MainWindow::menuStopScript() {
    if (!currentItem) return;
    const QString file = rowScriptFile(currentItem->text(0));
    if (!openScriptWindow(file, "main", QString())) return;
    if (CodeClient* code = findScriptWindow(file)) code->stopScript();
}

void MainWindow::menuCloseScript() {
    if (!currentItem) return;
    const QString file = rowScriptFile(currentItem->text(0));
    for (QMdiSubWindow* sub : mdiArea->subWindowList()) {
        auto* child = qobject_cast<MainClient*>(sub->widget());
        if (!child || child->getClient() || child->currentFile() != file) continue;
        lastConfigWindow = nullptr;
        projectSaved = false;
        mdiArea->setActiveSubWindow(sub);
        sub->close();
    }
}

void MainWindow::menuEnableScript() {
    if (!currentItem) return;
    if (projectScript* entry = editableScript(project.get(), rowScriptFile(currentItem->text(0)))) {
        entry->setEnabled(1);
        currentItem->setFlags(currentItem->flags() | Qt::ItemIsEnabled);
    }
    projectSaved = false;
    updateTitle();
}

void MainWindow::menuDisableScript() {
    if (!currentItem) return;
    if (projectScript* entry = editableScript(project.get(), rowScriptFile(currentItem->text(0)))) {
        entry->setEnabled(0);
        currentItem->setFlags(currentItem->flags() & ~Qt::ItemIsEnabled);
    }
    projectSaved = false;
    updateTitle();
}

void MainWindow::menuSetFunctionScript() {
    if (!currentItem) return;
    QTreeWidgetItem* item = currentItem;
    const QString file = rowScriptFile(item->text(0));
    bool ok = false;
    const QString answer =
        dialogs().getText(this, PRODUCT_NAME, tr("Please enter the entry point function for %1").arg(file), &ok);
    if (!ok || answer.isEmpty()) return;
    if (projectScript* entry = editableScript(project.get(), file)) {
        entry->setEntry(toBytes(answer));
        QString text = item->text(0);
        const int at = text.indexOf("entry:");
        if (at >= 0) {
            const int start = at + 6;
            int end = text.indexOf(',', start);
            if (end < 0) end = text.indexOf('}', start);
            if (end < 0) end = text.size();
            text.replace(start, end - start, answer);
            item->setText(0, text);
        }
    }
    projectSaved = false;
    updateTitle();
    if (openScriptWindow(file, rowEntryFunction(item->text(0)), QString()))
        if (CodeClient* code = findScriptWindow(file)) code->setEntryFunction(answer);
}

void MainWindow::menuSetPriorityScript() {
    if (!currentItem) return;
    QTreeWidgetItem* item = currentItem;
    const QString file = rowScriptFile(item->text(0));
    bool ok = false;
    const QString answer = dialogs().getText(this, PRODUCT_NAME, tr("Please enter the priority for %1").arg(file), &ok);
    if (!ok || answer.isEmpty()) return;
    const int priority = toInt(answer.toUtf8().constData());
    if (priority < 1 || priority > 10000) {
        showWarning(tr("Priority range is 1 to 10000"), QMessageBox::Ok);
    } else if (projectScript* entry = editableScript(project.get(), file)) {
        entry->setPriority(priority);
        QString text = item->text(0);
        const int at = text.indexOf("priority:");
        if (at >= 0) {
            const int start = at + 9;
            int end = text.indexOf(',', start);
            if (end < 0) end = text.indexOf('}', start);
            if (end < 0) end = text.size();
            text.replace(start, end - start, QString::asprintf("%d", priority));
            item->setText(0, text);
        }
    }
    projectSaved = false;
    updateTitle();
}

} // namespace vq
