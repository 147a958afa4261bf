#include "ui/dialogHelpers.h"

#include "core/util/platform.h"
#include "ui/MainWindow.h"

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFile>
#include <QFormLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QCheckBox>
#include <QInputDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QSpacerItem>
#include <QTextEdit>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <typeinfo>

namespace vq {

// ---- dialog service -------------------------------------------------------------------------------

namespace {

dialogService qtDialogs;
std::atomic<dialogService*> currentDialogs{&qtDialogs};

std::atomic<double> scaleCache{-1.0};

QRect defaultScreenGeometry() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry() : QRect(0, 0, 1024, 768);
}

// Moves each window of the program into its screen's free area as it is shown.
class screenKeeper : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (!widget->isWindow()) return false;
        const Qt::WindowType type = widget->windowType();
        if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen || type == Qt::Desktop) return false;
        keepInside(widget);
        // The frame's decoration is known only once the window is up: its place is checked again.
        QPointer<QWidget> shown(widget);
        QMetaObject::invokeMethod(
            widget, [shown] {
                if (shown && shown->isVisible()) keepInside(shown);
            },
            Qt::QueuedConnection);
        return false;
    }

private:
    static void keepInside(QWidget* widget) {
        const QRect frame = widget->frameGeometry();
        QScreen* screen = QGuiApplication::screenAt(frame.center());
        if (!screen) screen = widget->screen();
        if (!screen) return;
        const QPoint inside = positionInside(frame, screen->availableGeometry());
        if (inside != frame.topLeft()) widget->move(widget->pos() + (inside - frame.topLeft()));
    }
};

} // namespace

QPoint positionInside(const QRect& frame, const QRect& area) {
    const int x = std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width()));
    const int y = std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height()));
    return QPoint(x, y);
}

void keepWindowsOnScreen() {
    static std::atomic<bool> installed{false};
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || installed.exchange(true)) return;
    app->installEventFilter(new screenKeeper(app));
}

int dialogService::messageBox(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
                              QMessageBox::StandardButtons buttons) {
    return runMessageBox(icon, parent, title, text, buttons);
}

void prepareTextDialog(QInputDialog& dialog, const QString& title, const QString& label, QLineEdit::EchoMode mode,
                       const QString& text) {
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setTextEchoMode(mode);
    dialog.setTextValue(text);
    // The window manager's title bar holds the icon, the title and three buttons: a box no wider
    // than its short label would cut the title off. The form's layout fixes its own minimum
    // size, so the width goes to the text field.
    const int buttons = 4 * dialog.style()->pixelMetric(QStyle::PM_TitleBarHeight);
    const int wanted = dialog.fontMetrics().horizontalAdvance(title) + buttons;
    auto* field = dialog.findChild<QLineEdit*>();
    if (!field) return;
    const QMargins margins = dialog.layout() ? dialog.layout()->contentsMargins() : QMargins();
    field->setMinimumWidth(std::max(field->minimumWidth(), wanted - margins.left() - margins.right()));
}

namespace {

QString askText(QWidget* parent, const QString& title, const QString& label, QLineEdit::EchoMode mode,
                const QString& text, bool* ok) {
    // On the heap and watched: the parent may go while the box is open, and take the box along.
    QPointer<QInputDialog> dialog = new QInputDialog(parent);
    prepareTextDialog(*dialog, title, label, mode, text);
    const bool accepted = dialog->exec() == QDialog::Accepted && dialog;
    const QString answer = accepted ? dialog->textValue() : QString();
    delete dialog.data();
    if (ok) *ok = accepted;
    return answer;
}

} // namespace

QString dialogService::getText(QWidget* parent, const QString& title, const QString& label, bool* ok) {
    return askText(parent, title, label, QLineEdit::Normal, QString(), ok);
}

QString dialogService::getItem(QWidget* parent, const QString& title, const QString& label, const QStringList& items,
                               bool* ok) {
    return QInputDialog::getItem(parent, title, label, items, 0, false, ok);
}

namespace {

// Only the plain service shows the Qt forms; a derived one (a test's) answers through its own.
bool isPlainService(const dialogService* service) {
    return typeid(*service) == typeid(dialogService);
}

} // namespace

QString dialogService::getTextWith(QWidget* parent, const QString& title, const QString& label, const QString& text,
                                   bool* ok) {
    if (!isPlainService(this)) return getText(parent, title, label, ok);
    return askText(parent, title, label, QLineEdit::Normal, text, ok);
}

QString dialogService::getTextValue(QWidget* parent, const QString& title, const QString& label, const QString& value,
                                    bool masked, bool* ok) {
    if (!isPlainService(this)) return getText(parent, title, label, ok);
    return askText(parent, title, label, masked ? QLineEdit::Password : QLineEdit::Normal, value, ok);
}

QString dialogService::getMultiLineText(QWidget* parent, const QString& title, const QString& label,
                                        const QString& text, bool* ok) {
    if (!isPlainService(this)) return getText(parent, title, label, ok);
    return QInputDialog::getMultiLineText(parent, title, label, text, ok);
}

bool dialogService::askProjectForm(QWidget* parent, const QString& label, QString& name, bool* attach) {
    if (!isPlainService(this)) {
        bool ok = false;
        const QString answer = getText(parent, PRODUCT_NAME, label, &ok);
        if (ok) name = answer;
        // A service that does not know the check box leaves it unticked.
        if (attach) *attach = false;
        return ok;
    }
    QDialog dialog(parent);
    dialog.setWindowTitle(PRODUCT_NAME);
    auto* layout = new QFormLayout(&dialog);
    layout->setVerticalSpacing(2 * dialog.style()->layoutSpacing(QSizePolicy::DefaultType, QSizePolicy::DefaultType,
                                                                 Qt::Vertical));
    dialog.setFixedWidth(defaultScreenGeometry().width() / 3);
    layout->addRow(new QLabel(label, &dialog));
    auto* edit = new QLineEdit(name, &dialog);
    edit->setAlignment(Qt::AlignRight);
    layout->addRow(QObject::tr("Project Name:"), edit);
    QCheckBox* box = nullptr;
    if (attach) {
        box = new QCheckBox(QObject::tr("Attach Local Agent"), &dialog);
        box->setChecked(*attach);
        layout->addRow(box);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, &dialog);
    layout->addRow(buttons);
    QPushButton* okButton = buttons->button(QDialogButtonBox::Ok);
    okButton->setEnabled(!name.isEmpty());
    QObject::connect(edit, &QLineEdit::textChanged, okButton,
                     [okButton](const QString& t) { okButton->setEnabled(!t.isEmpty()); });
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    dialog.setFixedHeight(dialog.sizeHint().height());
    if (dialog.exec() != QDialog::Accepted) return false;
    name = edit->text();
    if (box) *attach = box->isChecked();
    return true;
}

int dialogService::aboutBox(QWidget* parent, const QString& title, const QString& text) {
    if (!isPlainService(this)) return QMessageBox::Ok;
    return showAboutBox(parent, title, text);
}

void dialogService::textFile(QWidget* parent, const QString& path, double widthFraction, double heightFraction) {
    if (isPlainService(this)) showTextFile(parent, path, widthFraction, heightFraction);
}

dialogService& dialogs() {
    return *currentDialogs.load();
}

bool isQtDialogService() {
    return isPlainService(currentDialogs.load());
}

void setDialogService(dialogService* service) {
    currentDialogs.store(service ? service : &qtDialogs);
}

// ---- screen scale ----------------------------------------------------------------------------------

double scaleFactorForDpi(double logicalDpi) {
    double factor = logicalDpi / 96.0;
    if (factor < 1.0) factor = 1.0;
    return std::trunc(factor);
}

double screenScaleFactor() {
    double cached = scaleCache.load();
    if (cached >= 0) return cached;
    QScreen* screen = QGuiApplication::primaryScreen();
    const double factor = screen ? scaleFactorForDpi(screen->logicalDotsPerInch()) : 1.0;
    double expected = -1.0;
    scaleCache.compare_exchange_strong(expected, factor);
    return scaleCache.load();
}

void setScreenScaleFactor(double factor) {
    scaleCache.store(factor < 0 ? -1.0 : factor);
}

QSize scaleSize(int width, int height, bool inverse) {
    const double f = screenScaleFactor();
    if (inverse) return QSize(int(width / f), int(height / f));
    return QSize(int(width * f), int(height * f));
}

QIcon scaledIcon(const QString& resourcePath, int factor) {
    QPixmap pixmap(resourcePath);
    if (pixmap.isNull()) return QIcon();
    const int f = factor == -1 ? int(screenScaleFactor()) : factor;
    return QIcon(pixmap.scaled(f * pixmap.width(), f * pixmap.height(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

// ---- message boxes ---------------------------------------------------------------------------------

void widenMessageBox(QMessageBox* box) {
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    if (!grid) return;
    const int width = int(screenScaleFactor() * defaultScreenGeometry().width() / 3);
    auto* spacer = new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
    grid->addItem(spacer, grid->rowCount(), 0, 1, grid->columnCount());
}

int runMessageBox(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
                  QMessageBox::StandardButtons buttons) {
    auto* box = new QMessageBox();
    box->setText(text);
    box->setIcon(icon);
    box->setWindowTitle(title);
    if (parent) box->setParent(parent, box->windowFlags());
    box->setStandardButtons(buttons);
    widenMessageBox(box);
    box->exec();
    const int result = box->result();
    delete box;
    return result;
}

namespace {

boxReport& currentBoxReport() {
    static boxReport report;
    return report;
}

} // namespace

void setBoxReport(boxReport report) {
    currentBoxReport() = std::move(report);
}

int showMessageBox(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
                   QMessageBox::StandardButtons buttons) {
    if (const boxReport& report = currentBoxReport(); report && report(icon, text)) {
        for (QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Cancel, QMessageBox::Ok})
            if (buttons.testFlag(answer)) return answer;
        return QMessageBox::NoButton;
    }
    return dialogs().messageBox(icon, parent, title, text, buttons);
}

bool showInformation(const QString& text, QMessageBox::StandardButtons buttons) {
    showMessageBox(QMessageBox::Information, nullptr, PRODUCT_NAME, text, buttons);
    return true;
}

int askQuestion(const QString& text, QMessageBox::StandardButtons buttons) {
    return showMessageBox(QMessageBox::Question, nullptr, PRODUCT_NAME, text, buttons);
}

bool showWarning(const QString& text, QMessageBox::StandardButtons buttons) {
    showMessageBox(QMessageBox::Warning, nullptr, PRODUCT_NAME, text, buttons);
    return true;
}

int showAboutBox(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box;
    box.setText(text);
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(title);
    if (parent) box.setParent(parent, box.windowFlags());
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::No | QMessageBox::Help);
    box.button(QMessageBox::Ok)->setText("Done");
    box.button(QMessageBox::No)->setText("Terms of Use");
    box.button(QMessageBox::Help)->setText("Privacy Notice");
    box.setStyleSheet("background-color: rgb(241, 241, 241);");
    widenMessageBox(&box);
    box.exec();
    return box.result();
}

void showTextFile(QWidget* parent, const QString& path, double widthFraction, double heightFraction) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return;
    const QString text = QTextStream(&file).readAll();
    file.close();
    QDialog dialog(parent);
    auto* layout = new QFormLayout(&dialog);
    auto* edit = new QTextEdit(&dialog);
    edit->setText(text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, Qt::Horizontal, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addRow(edit);
    layout->addRow(buttons);
    const QRect screen = defaultScreenGeometry();
    edit->setFixedHeight(int(screen.height() * heightFraction));
    dialog.setFixedWidth(int(screen.width() * widthFraction));
    const int hintHeight = dialog.sizeHint().height();
    dialog.setFixedHeight(hintHeight);
    dialog.move(int(screen.width() * (1 - widthFraction) * 0.5), int(hintHeight * (1 - heightFraction) * 0.5));
    dialog.exec();
}

bool askText(QWidget* window, const QString& prompt, std::string& answer) {
    bool ok = false;
    QString text;
    auto ask = [&] {
        text = dialogs().getText(window, PRODUCT_NAME, QObject::tr(prompt.toUtf8().constData()), &ok);
    };
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    if (QThread::currentThread() == app->thread()) ask();
    else QMetaObject::invokeMethod(app, ask, Qt::BlockingQueuedConnection);
    if (ok) answer = text.toUtf8().toStdString();
    return ok;
}

// ---- progress ----------------------------------------------------------------------------------------

progressRecord* showProgress(const QString& label, bool modal, bool animate) {
    MainWindow* window = MainWindow::instance();
    if (window && window->isSilent()) return nullptr;
    auto* record = new progressRecord;
    record->dialog = new QProgressDialog();
    record->dialog->setWindowTitle(PRODUCT_NAME);
    record->dialog->setModal(modal);
    record->dialog->setLabelText(label);
    record->dialog->setRange(0, 100);
    record->dialog->setMinimumWidth(int(250 * screenScaleFactor()));
    auto* bar = new QProgressBar(record->dialog);
    bar->setTextVisible(false);
    record->dialog->setBar(bar);
    if (window) QObject::connect(window, &MainWindow::genericProgress, record->dialog, &QProgressDialog::setValue);
    QObject::connect(record->dialog, &QProgressDialog::canceled, [record] { record->cancelled = true; });
    record->dialog->show();
    if (animate && window) {
        record->animation = std::thread([record, window] {
            prepareThreadSignalStack();
            int value = 0, step = 1;
            while (!record->cancelled && !record->stop) {
                emit window->genericProgress(value);
                if (value == 99) step = -1;
                else if (value == 1 && step < 0) step = 1;
                value += step;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            emit window->genericProgress(100);
        });
    }
    return record;
}

void retireProgressDialog(QProgressDialog* dialog) {
    if (!dialog) return;
    dialog->disconnect();
    QCoreApplication::removePostedEvents(dialog, QEvent::MetaCall);
    dialog->deleteLater();
}

void closeProgress(progressRecord* record) {
    if (!record) return;
    record->stop = true;
    if (record->animation.joinable()) record->animation.join();
    delete record->dialog;
    delete record;
}

} // namespace vq
