#pragma once
// Window services of the utility library on Qt widgets: the clipboard, the open and save
// dialogs, window coordinates, window titles, the top-level window search and the presenter
// that shows messageBoxUtf's boxes. Window handles are QWidget pointers. Everything here runs on
// the GUI thread; a call from another thread is carried over to it and waits for the result.
// Without a QApplication the functions fail (false, 0 or null).
#include <QPoint>
#include <QWidget>

#include <string>

namespace vq {

// ---- clipboard ----
// Puts the first length bytes of the UTF-8 text (at most 65,535; a character is never split) on
// the clipboard as plain text. False when there is no clipboard.
bool clipboardSetText(QWidget* owner, const char* text, int length);
// The clipboard's plain text, at most 512 bytes (a character is never split); returns their
// number, 0 when the clipboard holds no text.
int clipboardGetText(QWidget* owner, std::string& output);
bool clipboardHasText();

// ---- file dialogs ----
// The Qt form of a filter of name and pattern pairs separated by '|' ("Text|*.txt|All|*.*|"
// gives "Text (*.txt);;All (*.*)"; patterns separated by ';' are listed with blanks).
std::string fileDialogFilter(const char* filter);
// The open (open set) or save dialog with the default extension, the initial file name and the
// filter; true with the chosen path in output when the user chose a file. Without an initial
// file name there is nothing to show the choice in: false, no dialog.
bool fileDialog(bool open, const char* defaultExtension, const char* initialFileName,
                const char* filter, QWidget* owner, std::string& output);

// ---- window coordinates (each true, false for a null window) ----
// Adds / subtracts the window's top-left screen position (its frame for a top-level window).
bool windowToScreen(QWidget* window, QPoint& point);
bool screenToWindow(QWidget* window, QPoint& point);
// Adds half the width difference between window and client area to x and the height difference
// to y; windowToClientOffset subtracts them.
bool clientToWindowOffset(QWidget* window, QPoint& point);
bool windowToClientOffset(QWidget* window, QPoint& point);
// mapToGlobal / mapFromGlobal of the client area.
bool pointClientToScreen(QWidget* window, QPoint& point);
bool pointScreenToClient(QWidget* window, QPoint& point);

// ---- window texts ----
// Sets the title from a UTF-8 text with character references ("&#8364;").
bool setWindowTextUtf(QWidget* window, const char* text);
// The title as UTF-8, cut to size - 1 bytes (a character is never split); returns its length.
int getWindowText(QWidget* window, std::string& output, int size);
// The next top-level widget (in the application's order) after `after` (null: from the first)
// whose title is the text; null when none.
QWidget* findNextWindow(const char* title, QWidget* after);

// ---- message box ----
// Registers the presenter that shows messageBoxUtf's boxes as QMessageBox: buttons from the low
// four bits of the type (0 OK, 1 OK/Cancel, 2 Abort/Retry/Ignore, 3 Yes/No/Cancel, 4 Yes/No,
// 5 Retry/Cancel), icon from the next four (0x10 error, 0x20 question, 0x30 warning,
// 0x40 information); the answer is 1 OK, 2 Cancel, 3 Abort, 4 Retry, 5 Ignore, 6 Yes, 7 No.
void installMessageBoxPresenter();

} // namespace vq
