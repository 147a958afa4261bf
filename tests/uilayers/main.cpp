// The layer menus, dialogs, preferences and command-line tools: every test class of the folder
// runs under one QApplication (offscreen) with a HOME of its own.
#include "ui/programStart.h"
#include "ui/dialogHelpers.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <clocale>
#include <functional>
#include <vector>

std::vector<std::function<int(int, char**)>>& uilayersTests() {
    static std::vector<std::function<int(int, char**)>> tests;
    return tests;
}

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QDir().mkpath(home.path() + "/run");
    QFile::setPermissions(home.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", (home.path() + "/run").toUtf8());
    qunsetenv("XDG_CONFIG_HOME");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    vq::registerResources();
    QApplication app(argc, argv);
    setlocale(LC_NUMERIC, "C");
    QCoreApplication::setOrganizationName(vq::PRODUCT_NAME);
    QCoreApplication::setApplicationName(vq::PRODUCT_NAME);
    int failed = 0;
    for (auto& test : uilayersTests()) failed += test(argc, argv);
    return failed ? 1 : 0;
}
