#pragma once
// The controller's small window helpers: the screen scale factor by which sizes and icons grow
// on dense screens, the standard message boxes (titled with the product name, at least a third
// of the screen wide), the about box, a modal text-file viewer and the progress dialog with its
// optional animation.
//
// Every modal box and text question goes through the dialog service, which tests replace with
// one that answers without a person.
#include <QIcon>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSize>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vq {

inline constexpr const char* PRODUCT_NAME = "Velotra Quillmar";

// ---- dialog service -------------------------------------------------------------------------------
class dialogService {
public:
    virtual ~dialogService() = default;
    // A modal message box; the standard button chosen.
    virtual int messageBox(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
                           QMessageBox::StandardButtons buttons);
    // A one-line text question; ok tells whether OK closed it.
    virtual QString getText(QWidget* parent, const QString& title, const QString& label, bool* ok);
    // A choice from a list (not editable, item 0 preselected); ok as above.
    virtual QString getItem(QWidget* parent, const QString& title, const QString& label, const QStringList& items,
                            bool* ok);

    // The layer dialogs (LayerDialogs.cpp): a choice with a preselected row (and getTextWith below)
    // and a message box with buttons of its own, answering the index of the
    // button pressed (-1 when the box closed otherwise).
    struct boxButton {
        QString text;
        QMessageBox::ButtonRole role;
    };
    virtual QString getItemAt(QWidget* parent, const QString& title, const QString& label, const QStringList& items,
                              int current, bool* ok);
    virtual int buttonBox(QWidget* parent, const QString& text, const QString& informative, QMessageBox::Icon icon,
                          const QString& iconPixmap, const std::vector<boxButton>& buttons);
    // The questions below start from a prepared answer. A service derived from this one that
    // does not override them answers them through getText (the prepared answer unseen, the
    // check box of the project form unticked).
    // A one-line text question whose line starts with the text.
    virtual QString getTextWith(QWidget* parent, const QString& title, const QString& label, const QString& text,
                                bool* ok);
    // A question answered in a plain-text editor of several lines, starting with the text.
    virtual QString getMultiLineText(QWidget* parent, const QString& title, const QString& label,
                                     const QString& text, bool* ok);
    // The project name form: the label, the row "Project Name:" holding the name and, when attach
    // is not null, the check box "Attach Local Agent" (in and out). True when OK closed it; OK is
    // enabled only while the name is not empty.
    virtual bool askProjectForm(QWidget* parent, const QString& label, QString& name, bool* attach);
    // The about box (showAboutBox); a derived service that does not override it answers Ok.
    virtual int aboutBox(QWidget* parent, const QString& title, const QString& text);
    // A page in the text-file viewer (showTextFile); nothing in a derived service that does not
    // override it.
    virtual void textFile(QWidget* parent, const QString& path, double widthFraction, double heightFraction);
    // A one-line text question that starts with a value; masked hides what is typed.
    virtual QString getTextValue(QWidget* parent, const QString& title, const QString& label, const QString& value,
                                 bool masked, bool* ok);
};
// The service in use (the Qt one unless a test set another).
dialogService& dialogs();
// True while the service in use is the Qt one (a form of its own may then be shown).
bool isQtDialogService();
// Replaces the service; null restores the Qt one. The caller keeps ownership.
void setDialogService(dialogService* service);

// ---- screen scale ----------------------------------------------------------------------------------
// The primary screen's logical dots per inch divided by 96, at least 1, truncated; fixed by its
// first use.
double screenScaleFactor();
// The factor for a screen of that many logical dots per inch (what the first use computes).
double scaleFactorForDpi(double logicalDpi);
// Fixes the factor (tests); a value below 0 lets the next use compute it again.
void setScreenScaleFactor(double factor);
// Width and height multiplied by the factor, or divided when inverse; truncated.
QSize scaleSize(int width, int height, bool inverse = false);
// The resource image scaled to factor times its size (factor -1: the screen scale factor).
QIcon scaledIcon(const QString& resourcePath, int factor = -1);

// Fills a one-line text question (title, label, echo mode, text) and makes it wide enough that
// the title bar shows its whole title.
void prepareTextDialog(QInputDialog& dialog, const QString& title, const QString& label, QLineEdit::EchoMode mode,
                       const QString& text);

// ---- windows on the screen --------------------------------------------------------------------------
// From the first call on, every window of the program that is shown (dialogs, boxes, dialpads,
// views) is moved, as it appears, wholly into the free area of its screen when part of it lies
// outside; one larger than the area starts at the area's top left corner. Menus and tips place
// themselves. Later calls do nothing.
void keepWindowsOnScreen();
// The position that puts the frame wholly inside the area (its top left corner when it is
// larger than the area).
QPoint positionInside(const QRect& frame, const QRect& area);

// ---- message boxes ---------------------------------------------------------------------------------
// Adds a spacer row that keeps the box at least a third of the screen wide (times the factor).
void widenMessageBox(QMessageBox* box);
// The widened Qt box, run modally (what the Qt dialog service shows).
int runMessageBox(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
                  QMessageBox::StandardButtons buttons);
int showMessageBox(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
                   QMessageBox::StandardButtons buttons);
bool showInformation(const QString& text, QMessageBox::StandardButtons buttons = QMessageBox::Ok);
int askQuestion(const QString& text, QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No);
bool showWarning(const QString& text, QMessageBox::StandardButtons buttons = QMessageBox::Ok);
// A run nobody attends shows no box: while the report is set and takes the box's text (answers
// true), the message boxes above are not shown and answer No, Cancel or Ok, the first of them
// they offer. Null removes it.
using boxReport = std::function<bool(QMessageBox::Icon icon, const QString& text)>;
void setBoxReport(boxReport report);
// Ok ("Done"), No ("Terms of Use") or Help ("Privacy Notice").
int showAboutBox(QWidget* parent, const QString& title, const QString& text);
// Shows the file (HTML formatted) in a modal viewer sized by the fractions of the screen; a file
// that cannot be read shows nothing.
void showTextFile(QWidget* parent, const QString& path, double widthFraction, double heightFraction);

// The answer to an agent link that asks the user for a text: a text question over the window;
// true with the text (UTF-8) when OK closed it, the answer unchanged otherwise. A caller on
// another thread waits for the GUI thread's answer.
bool askText(QWidget* window, const QString& prompt, std::string& answer);

// ---- progress ----------------------------------------------------------------------------------------
// One open progress dialog. Each animated record runs its own animation thread, which the
// record's closing waits for.
struct progressRecord {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> stop{false};
    QProgressDialog* dialog = nullptr;
    std::thread animation;
};
// Null in a silent run (nothing is shown then). The dialog follows the main window's
// genericProgress signal.
progressRecord* showProgress(const QString& label, bool modal, bool animate);
// Ends the animation (waiting for its thread), closes the dialog and frees the record; null does
// nothing.
void closeProgress(progressRecord* record);

// Ends a progress dialog that a worker fed by queued signals, once the caller has cut the
// worker's connection to it: its own connections go, values still queued for it are dropped and
// it is deleted when control is back in the event loop. A value left queued would run the modal
// dialog's setValue, whose event processing may delete the dialog under it. Null does nothing.
void retireProgressDialog(QProgressDialog* dialog);

} // namespace vq
