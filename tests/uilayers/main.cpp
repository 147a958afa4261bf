// The layer menus, dialogs, preferences and command-line tools: every test class of the folder
// runs under one QApplication (offscreen) with a HOME of its own.
#include "common/qtTestHome.h"
#include "ui/programStart.h"
#include "ui/dialogHelpers.h"

#include <QApplication>
#include <QtTest>

#include <clocale>
#include <functional>
#include <vector>

std::vector<std::function<int(int, char**)>>& uilayersTests() {
    static std::vector<std::function<int(int, char**)>> tests;
    return tests;
}

int main(int argc, char** argv) {
    const vq::test::qtTestHome home;
    vq::registerResources();
    QApplication app(argc, argv);
    setlocale(LC_NUMERIC, "C");
    QCoreApplication::setOrganizationName(vq::PRODUCT_NAME);
    QCoreApplication::setApplicationName(vq::PRODUCT_NAME);
    int failed = 0;
    for (auto& test : uilayersTests()) failed += test(argc, argv);
    return failed ? 1 : 0;
}
