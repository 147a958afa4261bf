#pragma once
// Shared pieces of the configuration window's tests: a dialog service that answers from a script
// and records what was shown, and small file helpers.
#include "ui/dialogHelpers.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <deque>
#include <string>
#include <vector>

namespace vq::test {

class scriptedDialogs : public dialogService {
public:
    int messageBox(QMessageBox::Icon, QWidget*, const QString&, const QString& text,
                   QMessageBox::StandardButtons buttons) override {
        messages << text;
        if (buttons & QMessageBox::Yes) return yes ? QMessageBox::Yes : QMessageBox::No;
        return QMessageBox::Ok;
    }
    QString getText(QWidget*, const QString&, const QString& label, bool* ok) override {
        labels << label;
        *ok = !answers.empty();
        if (answers.empty()) return QString();
        const QString a = answers.front();
        answers.pop_front();
        return a;
    }
    QString getItem(QWidget*, const QString&, const QString& label, const QStringList& items, bool* ok) override {
        labels << label;
        offered = items;
        *ok = !items.isEmpty() && pick >= 0;
        return *ok ? items.value(pick) : QString();
    }
    void reset() {
        messages.clear();
        labels.clear();
        answers.clear();
        offered.clear();
        yes = false;
        pick = 0;
    }
    QStringList messages, labels, offered;
    std::deque<QString> answers;
    bool yes = false;
    int pick = 0;
};

inline std::string readBytes(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::string();
    return f.readAll().toStdString();
}

inline bool writeBytes(const QString& path, const std::string& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           f.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size());
}

// The blocks of a configuration text, each as its lines between the two markers.
inline std::vector<std::vector<std::string>> blocksOf(const std::string& text) {
    std::vector<std::vector<std::string>> blocks;
    bool inside = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line == "-!-!-!-!-") {
            inside = !inside;
            if (inside) blocks.emplace_back();
            continue;
        }
        if (inside) blocks.back().push_back(line);
    }
    return blocks;
}

int runConfigFilesTest(int argc, char** argv);
int runApplyTest(int argc, char** argv);

} // namespace vq::test
