#include "ui/Phonebook.h"

#include "core/util/files.h"
#include "core/util/platform.h"
#include "ui/dialogHelpers.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>

#include <cstdio>

namespace vq {

std::vector<phonebookEntry> readPhonebook(const std::string& path) {
    std::vector<phonebookEntry> entries;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return entries;
    std::string line;
    auto readLine = [&](std::string& out) {
        out.clear();
        int c = 0;
        bool any = false;
        while ((c = std::fgetc(file)) != EOF) {
            any = true;
            if (c == '\n') break;
            if (c != '\r') out += char(c);
        }
        return any;
    };
    for (;;) {
        phonebookEntry entry;
        bool any = false;
        for (std::string& field : entry.fields) any = readLine(field) || any;
        if (!any) break;
        if (!entry.fields[0].empty()) entries.push_back(std::move(entry));
    }
    std::fclose(file);
    return entries;
}

bool writePhonebook(const std::string& path, const std::vector<phonebookEntry>& entries) {
    ReplacementFile out(path, 0600);
    if (!out.file()) return false;
    for (const phonebookEntry& entry : entries)
        for (const std::string& field : entry.fields) {
            // A field is one line: a line break inside it would shift every later record.
            std::string text;
            for (char c : field)
                if (c != '\n' && c != '\r') text += c;
            text += '\n';
            if (std::fwrite(text.data(), 1, text.size(), out.file()) != text.size()) return false;
        }
    return out.commit();
}

std::string phonebookPath() {
    return homeFolder() + "/data.pb";
}

namespace {
const char* const buttonTexts[9] = {"ok", "add", "remove", "modify", "dial hpn", "dial wpn", "dial hfn", "dial wfn", "dial mn"};
const char* const labelTexts[6] = {"name", "home phone number", "work phone number", "home fax number", "work fax number", "mobile number"};
} // namespace

PhonebookWindow::PhonebookWindow(QWidget* owner, const std::string& file, std::function<void(const QString&)> dialTo)
    : QMainWindow(owner), path(file), dial(std::move(dialTo)) {
    const double k = screenScaleFactor();
    auto place = [k](QWidget* w, int x, int y, int width, int height) {
        w->setGeometry(int(x * k), int(y * k), int(width * k), int(height * k));
    };
    setWindowIcon(scaledIcon(":/images/quillmar.ico"));
    setWindowTitle("Phonebook");
    auto* central = new QWidget(this);
    setCentralWidget(central);

    contacts = new QTreeWidget(central);
    contacts->setColumnCount(6);
    QStringList titles;
    for (const char* t : columnTitles) titles << t;
    contacts->setHeaderLabels(titles);
    contacts->setIndentation(0);
    contacts->setSelectionMode(QAbstractItemView::ExtendedSelection);
    for (int c = 0; c < 6; ++c) contacts->setColumnWidth(c, int((c ? 200 : 100) * k));
    place(contacts, 0, 0, 900, 270);

    for (int i = 0; i < 9; ++i) {
        auto* b = new QPushButton(buttonTexts[i], central);
        if (i < 4) place(b, 82 + i * 225, 370, 60, 20);
        else {
            place(b, 60 + (i - 4) * 180, 340, 60, 20);
            b->setEnabled(false);
        }
        buttons.push_back(b);
    }
    for (int i = 0; i < 6; ++i) {
        const int x = 10 + (i % 3) * 300;
        const int y = i < 3 ? 280 : 310;
        auto* label = new QLabel(labelTexts[i], central);
        place(label, x, y, 140, 20);
        fields[size_t(i)] = new QLineEdit(central);
        fields[size_t(i)]->setAlignment(Qt::AlignRight);
        place(fields[size_t(i)], x + 140, y, 140, 20);
    }

    for (const phonebookEntry& entry : readPhonebook(path)) {
        auto* item = new QTreeWidgetItem(contacts);
        for (int c = 0; c < 6; ++c) {
            item->setText(c, QString::fromStdString(entry.fields[size_t(c)]));
            item->setTextAlignment(c, c ? Qt::AlignRight : Qt::AlignLeft);
        }
    }
    updateButtons();

    connect(fields[0], &QLineEdit::textChanged, this, &PhonebookWindow::updateButtons);
    connect(buttons[0], &QPushButton::released, this, &PhonebookWindow::saveAndClose);
    connect(buttons[1], &QPushButton::released, this, &PhonebookWindow::addEntry);
    connect(buttons[2], &QPushButton::released, this, &PhonebookWindow::removeEntries);
    connect(buttons[3], &QPushButton::released, this, &PhonebookWindow::modifyEntries);
    for (int i = 0; i < 5; ++i)
        connect(buttons[size_t(4 + i)], &QPushButton::released, this, [this, i] { dialField(i + 1); });
    connect(contacts, &QTreeWidget::itemClicked, this, &PhonebookWindow::fillForm);

    setFixedSize(int(900 * k), int(400 * k));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.x() + (area.width() - int(800 * k)) / 2, area.y() + (area.height() - int(200 * k)) / 2);
    }
}

QPushButton* PhonebookWindow::button(const QString& text) const {
    for (QPushButton* b : buttons)
        if (b->text() == text) return b;
    return nullptr;
}

std::vector<phonebookEntry> PhonebookWindow::entries() const {
    std::vector<phonebookEntry> out;
    for (int i = 0; i < contacts->topLevelItemCount(); ++i) {
        phonebookEntry entry;
        for (int c = 0; c < 6; ++c) entry.fields[size_t(c)] = contacts->topLevelItem(i)->text(c).toStdString();
        out.push_back(std::move(entry));
    }
    return out;
}

void PhonebookWindow::updateButtons() {
    bool anyField = false;
    for (QLineEdit* f : fields) anyField = anyField || !f->text().isEmpty();
    const bool selected = !contacts->selectedItems().isEmpty();
    buttons[1]->setEnabled(anyField);
    buttons[2]->setEnabled(selected);
    buttons[3]->setEnabled(selected);
    for (int i = 0; i < 5; ++i) buttons[size_t(4 + i)]->setEnabled(!fields[size_t(i + 1)]->text().isEmpty());
}

void PhonebookWindow::fillForm() {
    QTreeWidgetItem* item = contacts->currentItem();
    if (!item) return;
    for (int c = 0; c < 6; ++c) fields[size_t(c)]->setText(item->text(c));
    updateButtons();
}

void PhonebookWindow::clearForm() {
    contacts->clearSelection();
    for (QLineEdit* f : fields) f->clear();
    updateButtons();
}

void PhonebookWindow::addEntry() {
    auto* item = new QTreeWidgetItem(contacts);
    for (int c = 0; c < 6; ++c) {
        item->setText(c, fields[size_t(c)]->text());
        item->setTextAlignment(c, c ? Qt::AlignRight : Qt::AlignLeft);
    }
    clearForm();
}

void PhonebookWindow::modifyEntries() {
    for (QTreeWidgetItem* item : contacts->selectedItems())
        for (int c = 0; c < 6; ++c) item->setText(c, fields[size_t(c)]->text());
    clearForm();
}

void PhonebookWindow::removeEntries() {
    for (QTreeWidgetItem* item : contacts->selectedItems()) delete item;
    clearForm();
}

bool PhonebookWindow::saveAndClose() {
    if (!writePhonebook(path, entries())) {
        showWarning(QString::fromStdString("The phonebook could not be saved to " + path + "."));
        return false;
    }
    close();
    return true;
}

void PhonebookWindow::dialField(int index) {
    const QString number = fields[size_t(index)]->text();
    // The list is kept before the window goes, whichever number is dialled.
    const bool saved = writePhonebook(path, entries());
    if (dial) dial(number);
    if (saved) close();
    else showWarning(QString::fromStdString("The phonebook could not be saved to " + path + "."));
}

} // namespace vq
