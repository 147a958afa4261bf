// Find, Find Next, Replace and Replace All of a script window, and the search settings that all
// script windows share.
#include "ui/CodeClient.h"
#include "ui/CodeEditor.h"
#include "ui/FindDialog.h"
#include "ui/dialogHelpers.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTextCursor>

namespace vq {

namespace {

// Shared by the dialog, which passes its check boxes as they stand, and findNext(), which passes
// the stored settings.
QTextDocument::FindFlags flagsOf(bool backward, bool wholeWords, bool caseSensitive) {
    QTextDocument::FindFlags flags;
    if (backward) flags |= QTextDocument::FindBackward;
    if (wholeWords) flags |= QTextDocument::FindWholeWords;
    if (caseSensitive) flags |= QTextDocument::FindCaseSensitively;
    return flags;
}

} // namespace

// Called by the constructor, so a new window starts with the settings saved last; after that it
// works on its own copies. The second argument of value() applies when a key was never stored.
void CodeClient::readFindSettings() {
    QSettings settings(PRODUCT_NAME, PRODUCT_NAME);
    findBackward = settings.value("findBackward", false).toBool();
    findWholeWords = settings.value("findWholeWords", false).toBool();
    findCaseSensitively = settings.value("findCaseSensitively", false).toBool();
    findFromStart = settings.value("findFromStartCheckBox", true).toBool();
    searchText = settings.value("findText", QString()).toString();
    replaceText = settings.value("replaceText", QString()).toString();
}

void CodeClient::saveFindSettings() {
    // With a dialog open its check boxes are copied into the fields first. The two texts are not
    // read here: the click handlers have already stored them.
    if (findDialog) {
        findBackward = findDialog->backwardCheckBox->isChecked();
        findWholeWords = findDialog->wholeWordsCheckBox->isChecked();
        findCaseSensitively = findDialog->caseCheckBox->isChecked();
        findFromStart = findDialog->fromStartCheckBox->isChecked();
    }
    QSettings settings(PRODUCT_NAME, PRODUCT_NAME);
    settings.setValue("findBackward", findBackward);
    settings.setValue("findWholeWords", findWholeWords);
    settings.setValue("findCaseSensitively", findCaseSensitively);
    settings.setValue("findFromStartCheckBox", findFromStart);
    settings.setValue("findText", searchText);
    settings.setValue("replaceText", replaceText);
}

QTextDocument::FindFlags CodeClient::dialogFlags() const {
    // Needs an open dialog; the click handlers check findDialog before they call this.
    return flagsOf(findDialog->backwardCheckBox->isChecked(), findDialog->wholeWordsCheckBox->isChecked(),
                   findDialog->caseCheckBox->isChecked());
}

// From the start of the text, or from the cursor (behind a selected match, or before it when
// searching backward).
QTextCursor CodeClient::searchFromDialog(QTextDocument::FindFlags flags) {
    if (findDialog->fromStartCheckBox->isChecked()) return edit->document()->find(searchText, 0, flags);
    return edit->document()->find(searchText, edit->textCursor(), flags);
}

void CodeClient::runFindDialog(bool replaceMode) {
    FindDialog dialog(nullptr, replaceMode);
    // The dialog lives on the stack, so this pointer is good only until this method returns. The
    // click handlers run inside exec() and reach the dialog through it.
    findDialog = &dialog;
    dialog.findEdit->setText(searchText);
    if (replaceMode) dialog.replaceEdit->setText(replaceText);
    dialog.backwardCheckBox->setChecked(findBackward);
    dialog.wholeWordsCheckBox->setChecked(findWholeWords);
    dialog.caseCheckBox->setChecked(findCaseSensitively);
    dialog.fromStartCheckBox->setChecked(findFromStart);
    // The same default button finds in one mode and replaces in the other; replaceEdit and
    // replaceAllButton are used in replace mode only.
    if (replaceMode) {
        connect(dialog.defaultButton, &QPushButton::clicked, this, &CodeClient::replaceClicked);
        connect(dialog.replaceAllButton, &QPushButton::clicked, this, &CodeClient::replaceAllClicked);
    } else {
        connect(dialog.defaultButton, &QPushButton::clicked, this, &CodeClient::findClicked);
    }
    const int result = dialog.exec();
    // Must come before findDialog is cleared, as the check boxes are read through it. After a
    // cancel nothing is written to the settings, though texts taken over by an earlier Replace
    // click stay in this window.
    if (result == QDialog::Accepted) saveFindSettings();
    findDialog = nullptr;
    // Shown after the dialog has ended. An empty search text finds nothing either, but brings no
    // warning.
    if (result == QDialog::Accepted && searchNotFound && !searchText.isEmpty())
        showWarning(tr("The specified text '%1' was not found...").arg(searchText));
}

void CodeClient::find() {
    runFindDialog(false);
}

void CodeClient::replace() {
    runFindDialog(true);
}

void CodeClient::findClicked() {
    if (!findDialog) return;
    searchText = findDialog->findEdit->text();
    searchNotFound = false;
    const QTextCursor found = searchFromDialog(dialogFlags());
    // A failed search leaves the editor's cursor and selection where they were.
    if (found.isNull())
        searchNotFound = true;
    else
        edit->setTextCursor(found);
    // Closes the dialog after a hit and after a miss; the miss is reported by runFindDialog().
    findDialog->accept();
}

void CodeClient::findNext() {
    if (searchText.isEmpty()) return;
    // Works without a dialog, from the stored fields. The "from start" setting plays no part: the
    // search goes on from the cursor.
    const QTextDocument::FindFlags flags = flagsOf(findBackward, findWholeWords, findCaseSensitively);
    searchNotFound = false;
    QTextCursor found = edit->document()->find(searchText, edit->textCursor(), flags);
    // Wraps around: a forward search behind the last match goes on at the top of the text.
    if (found.isNull()) found = edit->document()->find(searchText, 0, flags);
    if (found.isNull())
        searchNotFound = true;
    else
        edit->setTextCursor(found);
}

void CodeClient::replaceClicked() {
    if (!findDialog) return;
    searchText = findDialog->findEdit->text();
    replaceText = findDialog->replaceEdit->text();
    searchNotFound = false;
    QTextCursor found = searchFromDialog(dialogFlags());
    if (found.isNull()) {
        searchNotFound = true;
        // A miss closes the dialog so that the warning can follow; after a hit it stays open for
        // the next click.
        findDialog->accept();
        return;
    }
    // Inserting over a selection replaces it and leaves the cursor behind the new text. A forward
    // search from the cursor then goes on there: replacing "a" by "ab" in "aa" gives "aba" with
    // the cursor at 2, and the next hit is the last "a".
    found.insertText(replaceText);
    edit->setTextCursor(found);
}

void CodeClient::replaceAllClicked() {
    if (!findDialog) return;
    searchText = findDialog->findEdit->text();
    replaceText = findDialog->replaceEdit->text();
    const QTextDocument::FindFlags flags = dialogFlags();
    const bool backward = flags.testFlag(QTextDocument::FindBackward);
    searchNotFound = false;
    QTextCursor found = searchFromDialog(flags);
    // An empty search text also ends up here, as QTextDocument::find() returns a null cursor for
    // it, so the loop below cannot spin on empty matches.
    if (found.isNull()) {
        searchNotFound = true;
    } else {
        // One pass over the text: each search goes on beyond the text just inserted, so a
        // replacement that holds the search text is never found again.
        QTextCursor group(edit->document());
        // Edit blocks belong to the document, so the edits made through the other cursors join
        // this one and a single Undo takes them all back.
        group.beginEditBlock();
        while (!found.isNull()) {
            // Read before the insertion, which removes the selection.
            const int insertedAt = found.selectionStart();
            found.insertText(replaceText);
            edit->setTextCursor(found);
            if (backward) {
                QTextCursor before(edit->document());
                // A backward search has to start in front of the new text. Replacing "a" by "aa"
                // in "ba" finds 1 to 2, gives "baa" and goes on backward from 1, where only "b" is
                // left.
                before.setPosition(insertedAt);
                found = edit->document()->find(searchText, before, flags);
            } else {
                // After the insertion the cursor stands behind the new text, so a forward search
                // can start from it directly.
                found = edit->document()->find(searchText, found, flags);
            }
        }
        // Closes the block before the dialog ends; left open, later edits would join the same undo
        // step.
        group.endEditBlock();
    }
    findDialog->accept();
}

} // namespace vq
