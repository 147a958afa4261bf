// The configuration window's file, clipboard, apply, stop and deploy tests under the offscreen
// platform, in a private home folder.
#include "uicfgTestUtil.h"
#include "common/qtTestHome.h"
#include "ui/programStart.h"

#include <QApplication>

int main(int argc, char** argv) {
    vq::test::qtTestHome home;
    vq::registerResources();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(vq::PRODUCT_NAME);
    QCoreApplication::setApplicationName(vq::PRODUCT_NAME);
    int failed = vq::test::runConfigFilesTest(argc, argv);
    failed += vq::test::runApplyTest(argc, argv);
    return failed;
}
