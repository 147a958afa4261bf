#pragma once
// The open and save file dialogs of the main window's commands, replaceable by tests.
#include <QString>

#include <functional>

class QWidget;

namespace vq {

// save: a save dialog; otherwise an open dialog. Empty when nothing was chosen.
using fileDialogHook = std::function<QString(const QString& title, const QString& folder, const QString& filter,
                                             bool save)>;
QString askFileName(QWidget* parent, const QString& title, const QString& folder, const QString& filter, bool save);
// Null restores the Qt dialogs.
void setFileDialogHook(fileDialogHook hook);

// A project name typed by the user names one folder: not empty, not "." or "..", without "/",
// "\" or control characters.
bool isValidProjectName(const QString& name);

} // namespace vq
