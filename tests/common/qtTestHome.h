#pragma once
// The surroundings of a whole QtTest program run: a private HOME (settings, projects, logs, the
// agent's settings) with a private runtime folder (mode 0700, where the program's sockets and
// temporary files go), no XDG_CONFIG_HOME, and Qt's offscreen platform unless another one was
// chosen. Made in main before the QApplication; the folder goes with the object. Header only:
// tests/common holds no test program.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace vq::test {

class qtTestHome {
public:
    qtTestHome() {
        qputenv("HOME", home.path().toUtf8());
        QDir().mkpath(home.path() + "/run");
        QFile::setPermissions(home.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", (home.path() + "/run").toUtf8());
        qunsetenv("XDG_CONFIG_HOME");
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qtTestHome(const qtTestHome&) = delete;
    qtTestHome& operator=(const qtTestHome&) = delete;

    QString path() const { return home.path(); }

private:
    QTemporaryDir home;
};

} // namespace vq::test
