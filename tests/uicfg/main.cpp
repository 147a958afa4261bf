// The configuration window's file, clipboard, apply, stop and deploy tests under the offscreen
// platform, in a private home folder.
#include "uicfgTestUtil.h"
#include "ui/programStart.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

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
    QCoreApplication::setOrganizationName(vq::PRODUCT_NAME);
    QCoreApplication::setApplicationName(vq::PRODUCT_NAME);
    int failed = vq::test::runConfigFilesTest(argc, argv);
    failed += vq::test::runApplyTest(argc, argv);
    return failed;
}
