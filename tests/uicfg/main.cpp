// The configuration window's file, clipboard, apply, stop and deploy tests under the offscreen
// platform, in a private home folder.
#include "uicfgTestUtil.h"
#include "common/qtTestHome.h"
#include "ui/programStart.h"

#include <QApplication>

// Freed memory is overwritten: a window used after it was deleted, also inside the Qt libraries
// (which the sanitizer does not see), reads garbage and fails the run instead of passing by luck.
extern "C" const char* __asan_default_options() {
    return "max_free_fill_size=1048576:free_fill_byte=190";
}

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
