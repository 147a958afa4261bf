#pragma once
// Shared pieces of the configuration window's tests: the dialog service that answers from a
// script and records what was shown (common/scriptedDialogs.h), and small file helpers.
#include "common/scriptedDialogs.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace vq::test {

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
