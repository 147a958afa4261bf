#pragma once
// The sortable row of the Watcher, Events, Commands and Results views, the order of a suite's
// script entries, and the small handlers the main window's dialogs bind to their fields.
#include <QTreeWidgetItem>

#include <atomic>

class QAbstractButton;
class QDialog;
class QDialogButtonBox;
class QLineEdit;
class QPlainTextEdit;
class QTextEdit;

namespace vq {

class projectScript;

// Rows compare by the view's sort column: numerically when either text begins with a non-zero
// number, otherwise as texts folded to lower case.
class TreeWidgetItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override;
};
// The comparison of two column texts as the rows make it.
bool rowTextLess(const QString& mine, const QString& other);

// Suite order: lower priority first, priorities compared as unsigned 32-bit numbers.
bool projectScriptPriorityLess(const projectScript& a, const projectScript& b);

// OK of the box is enabled exactly while the field holds text.
void bindNameField(QLineEdit* field, QDialogButtonBox* box);
// OK accepts the dialog, every other button rejects it.
void bindButtonBox(QDialogButtonBox* box, QDialog* dialog);
// OK is enabled on every change of the text, empty text included.
void bindInformationText(QPlainTextEdit* field, QDialogButtonBox* box);
// OK is enabled exactly while the message is not empty.
void bindContactText(QTextEdit* field, QDialogButtonBox* box);

} // namespace vq
