#include "framework/desktop/desktopWindows.h"

#include "framework/util/desktopServices.h"
#include "framework/util/textEncodings.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <utility>

namespace vq {

namespace {

constexpr size_t clipboardPutLimit = 65535;
constexpr size_t clipboardGetLimit = 512;

// Runs the function on the GUI thread and returns its result; `fallback` without an application.
template <typename F, typename R = std::invoke_result_t<F>> R onGuiThread(F&& function, R fallback)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !qobject_cast<QApplication*>(app))
        return fallback;
    if (QThread::currentThread() == app->thread())
        return function();
    R result = fallback;
    QMetaObject::invokeMethod(
        app, [&] { result = function(); }, Qt::BlockingQueuedConnection);
    return result;
}

// At most limit bytes of the UTF-8 text, never ending inside a character.
size_t utf8Cut(const char* text, size_t length, size_t limit)
{
    if (length <= limit)
        return length;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

QString fromWide(const std::u16string& text)
{
    return QString::fromUtf16(text.data(), int(text.size()));
}

int answerOf(QMessageBox::StandardButton button, uint32_t buttons)
{
    switch (button) {
    case QMessageBox::Ok: return ANSWER_OK;
    case QMessageBox::Cancel: return ANSWER_CANCEL;
    case QMessageBox::Abort: return ANSWER_ABORT;
    case QMessageBox::Retry: return ANSWER_RETRY;
    case QMessageBox::Ignore: return ANSWER_IGNORE;
    case QMessageBox::Yes: return ANSWER_YES;
    case QMessageBox::No: return ANSWER_NO;
    default: break;
    }
    // Closed without a button: what the box's escape answer would be.
    switch (buttons) {
    case BOX_OK: return ANSWER_OK;
    case BOX_ABORT_RETRY_IGNORE: return ANSWER_ABORT;
    case BOX_YES_NO: return ANSWER_NO;
    default: return ANSWER_CANCEL;
    }
}

int showBox(windowHandle owner, const std::u16string& text, const std::u16string& caption, uint32_t type)
{
    QMessageBox box(static_cast<QWidget*>(owner));
    box.setText(fromWide(text));
    box.setWindowTitle(fromWide(caption));
    const uint32_t buttons = type & 0xF;
    switch (buttons) {
    case BOX_OK_CANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case BOX_ABORT_RETRY_IGNORE:
        box.setStandardButtons(QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore);
        break;
    case BOX_YES_NO_CANCEL: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel); break;
    case BOX_YES_NO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    case BOX_RETRY_CANCEL: box.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel); break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
    }
    switch (type & 0xF0) {
    case BOX_ICON_ERROR: box.setIcon(QMessageBox::Critical); break;
    case BOX_ICON_QUESTION: box.setIcon(QMessageBox::Question); break;
    case BOX_ICON_WARNING: box.setIcon(QMessageBox::Warning); break;
    case BOX_ICON_INFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    box.exec();
    return answerOf(box.standardButton(box.clickedButton()), buttons);
}

QPoint windowOrigin(QWidget* window)
{
    return window->isWindow() ? window->frameGeometry().topLeft() : window->mapToGlobal(QPoint(0, 0));
}

QSize windowSize(QWidget* window)
{
    return window->isWindow() ? window->frameGeometry().size() : window->size();
}

} // namespace

// ---- clipboard ----

bool clipboardSetText(QWidget*, const char* text, int length)
{
    const char* t = text ? text : "";
    const size_t available = strnlen(t, size_t(std::max(length, 0)));
    const QString value = QString::fromUtf8(t, int(utf8Cut(t, available, clipboardPutLimit)));
    return onGuiThread(
        [&] {
            QClipboard* clipboard = QGuiApplication::clipboard();
            if (!clipboard)
                return false;
            clipboard->clear();
            clipboard->setText(value);
            return true;
        },
        false);
}

int clipboardGetText(QWidget*, std::string& output)
{
    output.clear();
    const QByteArray text = onGuiThread(
        [] {
            QClipboard* clipboard = QGuiApplication::clipboard();
            return clipboard ? clipboard->text().toUtf8() : QByteArray();
        },
        QByteArray());
    output.assign(text.constData(), utf8Cut(text.constData(), size_t(text.size()), clipboardGetLimit));
    return int(output.size());
}

bool clipboardHasText()
{
    return onGuiThread(
        [] {
            QClipboard* clipboard = QGuiApplication::clipboard();
            return clipboard && !clipboard->text().isEmpty();
        },
        false);
}

// ---- file dialogs ----

std::string fileDialogFilter(const char* filter)
{
    std::string out;
    if (!filter)
        return out;
    std::string text(filter, strnlen(filter, 1023));
    size_t position = 0;
    while (position < text.size()) {
        const size_t nameEnd = text.find('|', position);
        if (nameEnd == std::string::npos)
            break;
        size_t patternEnd = text.find('|', nameEnd + 1);
        if (patternEnd == std::string::npos)
            patternEnd = text.size();
        const std::string name = text.substr(position, nameEnd - position);
        std::string pattern = text.substr(nameEnd + 1, patternEnd - nameEnd - 1);
        std::replace(pattern.begin(), pattern.end(), ';', ' ');
        if (!name.empty() || !pattern.empty())
            out += (out.empty() ? "" : ";;") + name + " (" + pattern + ")";
        position = patternEnd + 1;
    }
    return out;
}

bool fileDialog(bool open, const char* defaultExtension, const char* initialFileName,
                const char* filter, QWidget* owner, std::string& output)
{
    if (!initialFileName)
        return false;
    const QString extension = QString::fromUtf8(defaultExtension ? defaultExtension : "");
    const QString initial = QString::fromUtf8(initialFileName);
    const QString filters = QString::fromStdString(fileDialogFilter(filter));
    const QString chosen = onGuiThread(
        [&] {
            QFileDialog dialog(owner);
            dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
            dialog.setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
            if (!filters.isEmpty())
                dialog.setNameFilter(filters);
            if (!extension.isEmpty())
                dialog.setDefaultSuffix(extension.startsWith('.') ? extension.mid(1) : extension);
            if (!initial.isEmpty())
                dialog.selectFile(initial);
            if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
                return QString();
            return dialog.selectedFiles().first();
        },
        QString());
    if (chosen.isEmpty())
        return false;
    output = chosen.toStdString();
    return true;
}

// ---- window coordinates ----

bool windowToScreen(QWidget* window, QPoint& point)
{
    if (!window)
        return false;
    point += onGuiThread([&] { return windowOrigin(window); }, QPoint());
    return true;
}

bool screenToWindow(QWidget* window, QPoint& point)
{
    if (!window)
        return false;
    point -= onGuiThread([&] { return windowOrigin(window); }, QPoint());
    return true;
}

bool clientToWindowOffset(QWidget* window, QPoint& point)
{
    if (!window)
        return false;
    const QPoint d = onGuiThread(
        [&] {
            const QSize outer = windowSize(window), inner = window->size();
            return QPoint((outer.width() - inner.width()) / 2, outer.height() - inner.height());
        },
        QPoint());
    point += d;
    return true;
}

bool windowToClientOffset(QWidget* window, QPoint& point)
{
    if (!window)
        return false;
    QPoint d;
    clientToWindowOffset(window, d);
    point -= d;
    return true;
}

bool pointClientToScreen(QWidget* window, QPoint& point)
{
    if (!window)
        return false;
    const QPoint p = point;
    point = onGuiThread([&] { return window->mapToGlobal(p); }, p);
    return true;
}

bool pointScreenToClient(QWidget* window, QPoint& point)
{
    if (!window)
        return false;
    const QPoint p = point;
    point = onGuiThread([&] { return window->mapFromGlobal(p); }, p);
    return true;
}

// ---- window texts ----

bool setWindowTextUtf(QWidget* window, const char* text)
{
    if (!window)
        return false;
    std::u16string wide;
    textToUtf16(text ? text : "", wide);
    const QString title = fromWide(wide);
    return onGuiThread(
        [&] {
            window->setWindowTitle(title);
            return true;
        },
        false);
}

int getWindowText(QWidget* window, std::string& output, int size)
{
    output.clear();
    if (!window || size <= 0)
        return 0;
    const QByteArray title = onGuiThread([&] { return window->windowTitle().toUtf8(); }, QByteArray());
    output.assign(title.constData(), utf8Cut(title.constData(), size_t(title.size()), size_t(size - 1)));
    return int(output.size());
}

QWidget* findNextWindow(const char* title, QWidget* after)
{
    const QString wanted = QString::fromUtf8(title ? title : "");
    return onGuiThread(
        [&]() -> QWidget* {
            const QWidgetList windows = QApplication::topLevelWidgets();
            bool searching = after == nullptr;
            for (QWidget* w : windows) {
                if (!searching) {
                    searching = w == after;
                    continue;
                }
                if (w->windowTitle() == wanted)
                    return w;
            }
            return nullptr;
        },
        static_cast<QWidget*>(nullptr));
}

// ---- message box ----

void installMessageBoxPresenter()
{
    setMessageBoxPresenter([](windowHandle owner, const std::u16string& text, const std::u16string& caption,
                              uint32_t type) {
        return onGuiThread([&] { return showBox(owner, text, caption, type); }, 0);
    });
}

} // namespace vq
