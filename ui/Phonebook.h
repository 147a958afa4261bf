#pragma once
// The phonebook of the configuration editor: contacts kept in "data.pb" in the home folder, six
// lines a contact (name, home phone, work phone, home fax, work fax, mobile), UTF-8 with line
// feeds. The window lists them, edits them and dials one of their numbers into the dialpad that
// opened it.
#include <QMainWindow>
#include <QString>

#include <array>
#include <functional>
#include <string>
#include <vector>

class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace vq {

struct phonebookEntry {
    std::array<std::string, 6> fields;   // name, home phone, work phone, home fax, work fax, mobile
    bool operator==(const phonebookEntry&) const = default;
};

// The file's contacts in file order: six lines each (carriage returns dropped, missing final
// lines empty); a contact with an empty name is skipped. Empty when the file cannot be read.
std::vector<phonebookEntry> readPhonebook(const std::string& path);
// Replaces the file atomically with the contacts; false (the file untouched) on failure.
bool writePhonebook(const std::string& path, const std::vector<phonebookEntry>& entries);
// "<home folder>/data.pb".
std::string phonebookPath();

class PhonebookWindow : public QMainWindow {
    Q_OBJECT
public:
    // dial receives the number of a dial button (the dialpad's number field and its dial action).
    PhonebookWindow(QWidget* owner, const std::string& path, std::function<void(const QString&)> dial);

    static constexpr const char* columnTitles[6] = {"contact", "home phone number", "work phone number",
                                                    "home fax number", "work fax number", "mobile number"};

    QTreeWidget* list() const { return contacts; }
    QLineEdit* field(int index) const { return fields[size_t(index)]; }
    // "ok", "add", "remove", "modify", then "dial hpn", "dial wpn", "dial hfn", "dial wfn", "dial mn".
    QPushButton* button(const QString& text) const;
    std::vector<phonebookEntry> entries() const;

public slots:
    void updateButtons();
    void fillForm();
    void addEntry();
    void modifyEntries();
    void removeEntries();
    // Saves the list and closes; a failed save is reported and the window stays.
    bool saveAndClose();
    // Saves, then hands the field's number to the dialpad and closes.
    void dialField(int index);

private:
    void clearForm();

    std::string path;
    std::function<void(const QString&)> dial;
    QTreeWidget* contacts = nullptr;
    std::array<QLineEdit*, 6> fields{};
    std::vector<QPushButton*> buttons;
};

} // namespace vq
