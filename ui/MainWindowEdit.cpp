// The Edit menu: it acts on the active script window's editor.
#include "ui/CodeClient.h"
#include "ui/CodeEditor.h"
#include "ui/MainWindow.h"

#include <QAction>

namespace vq {

void MainWindow::undo() {
    if (CodeClient* c = activeScriptWindow()) c->editor()->undo();
}

void MainWindow::redo() {
    if (CodeClient* c = activeScriptWindow()) c->editor()->redo();
}

void MainWindow::cut() {
    if (CodeClient* c = activeScriptWindow()) c->editor()->cut();
}

void MainWindow::copy() {
    if (CodeClient* c = activeScriptWindow()) c->editor()->copy();
}

void MainWindow::paste() {
    if (CodeClient* c = activeScriptWindow()) c->editor()->paste();
}

void MainWindow::selectAll() {
    if (CodeClient* c = activeScriptWindow()) c->editor()->selectAll();
}

void MainWindow::find() {
    if (CodeClient* c = activeScriptWindow()) c->find();
    updateEdit();
    updateScript();
}

void MainWindow::findNext() {
    if (CodeClient* c = activeScriptWindow()) c->findNext();
    updateEdit();
    updateScript();
}

void MainWindow::replace() {
    if (CodeClient* c = activeScriptWindow()) c->replace();
    updateEdit();
    updateScript();
}

void MainWindow::updateEdit() {
    for (QAction* a : {undoAct, redoAct, cutAct, copyAct, pasteAct, selectAllAct, findAct, findNextAct, replaceAct})
        a->setEnabled(false);
    CodeClient* c = activeScriptWindow();
    if (!c || !c->editor()) return;
    CodeEditor* e = c->editor();
    undoAct->setEnabled(e->canUndo());
    redoAct->setEnabled(e->canRedo());
    cutAct->setEnabled(e->canCopy());
    copyAct->setEnabled(e->canCopy());
    pasteAct->setEnabled(e->canPaste());
    selectAllAct->setEnabled(true);
    findAct->setEnabled(true);
    findNextAct->setEnabled(!c->findText().isEmpty());
    replaceAct->setEnabled(true);
}

} // namespace vq
