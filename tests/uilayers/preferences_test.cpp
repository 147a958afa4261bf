// The layer-type preferences: the presets, what OK stores in "layers", closing without OK, and the
// palette that shows only the remaining types.
#include "controller/client.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/localMonitor.h"

#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

using namespace vq;

namespace {

QStringList storedLayers() {
    QSettings settings(PRODUCT_NAME, PRODUCT_NAME);
    const QString text = settings.value("layers").toString();
    return text.isEmpty() ? QStringList() : text.split(',');
}

QStringList keysOfCategory(AgentClient& window, int category) {
    QStringList keys;
    for (const auto& [key, record] : window.layerTypes())
        if (record.category == category) keys << QString::fromStdString(key);
    return keys;
}

void press(AgentClient& window, const char* button) {
    QPushButton* b = window.preferencesWindow()->findChild<QPushButton*>(button);
    QVERIFY(b);
    QTest::mouseClick(b, Qt::LeftButton);
}

// The shown palette buttons, by row then column.
QStringList shownButtons(AgentClient& window) {
    QList<QToolButton*> shown;
    for (QToolButton* b : window.canvas()->findChildren<QToolButton*>())
        if (!b->isHidden()) shown << b;
    std::sort(shown.begin(), shown.end(), [](QToolButton* a, QToolButton* b) {
        return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x();
    });
    QStringList keys;
    for (QToolButton* b : shown) keys << b->objectName();
    return keys;
}

} // namespace

class preferencesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<MainWindow> main;
    std::unique_ptr<AgentClient> window;

private slots:
    void init() {
        QSettings(PRODUCT_NAME, PRODUCT_NAME).remove("layers");
        main = std::make_unique<MainWindow>(0, false, true, false);
        client* link = main->getMonitor()->getCoordinator()->addClient("127.0.0.1:1", "lab");
        window = std::make_unique<AgentClient>(link, main.get());
        window->setCurrentFile("lab");
        window->setSaved(true);
        window->canvas()->arrangeButtons();
    }
    void cleanup() {
        window.reset();
        main.reset();
    }

    void theListShowsEveryTypeByDescriptionTicked() {
        QCOMPARE(window->layerDescription("udp"), std::string("udp layer"));
        QCOMPARE(window->layerDescription("nosuch"), std::string());
        window->setSaved(false);
        window->showLayerPreferences();
        QTreeWidget* list = window->preferencesList();
        QCOMPARE(list->topLevelItemCount(), 62);
        QCOMPARE(list->headerItem()->text(0), QString("show"));
        QCOMPARE(list->headerItem()->text(1), QString("feature"));
        QStringList descriptions;
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            QCOMPARE(list->topLevelItem(i)->checkState(0), Qt::Checked);
            descriptions << list->topLevelItem(i)->text(1);
        }
        QStringList sorted = descriptions;
        sorted.sort();
        QCOMPARE(descriptions, sorted);
        QCOMPARE(window->preferencesWindow()->windowTitle(), QString("Layer Preferences - \"lab\""));
        QCOMPARE(window->preferencesWindow()->size(), QSize(540, 200));
    }

    void presetsThenOkStoreTheHiddenTypes_data() {
        QTest::addColumn<QString>("preset");
        QTest::addColumn<int>("hiddenCategory");   // -1: every type, -2: none
        QTest::newRow("IoT hides the RTC-only types") << "IoT" << 2;
        QTest::newRow("RTC hides the IoT-only types") << "RTC" << 1;
        QTest::newRow("None hides every type") << "None" << -1;
        QTest::newRow("All hides nothing") << "All" << -2;
    }
    void presetsThenOkStoreTheHiddenTypes() {
        QFETCH(QString, preset);
        QFETCH(int, hiddenCategory);
        QSettings(PRODUCT_NAME, PRODUCT_NAME).setValue("layers", "udp,ip");
        window->showLayerPreferences();
        press(*window, preset.toUtf8().constData());
        press(*window, "OK");
        QStringList expected;
        if (hiddenCategory >= 0) expected = keysOfCategory(*window, hiddenCategory);
        if (hiddenCategory == -1)
            for (const auto& entry : window->layerTypes()) expected << QString::fromStdString(entry.first);
        QCOMPARE(storedLayers(), expected);
        if (preset == "IoT") {
            QCOMPARE(expected.size(), 15);
            QCOMPARE(expected.first(), QString("asr"));
            QCOMPARE(expected.last(), QString("tts"));
        }
        if (preset == "RTC") {
            QCOMPARE(expected.size(), 18);
            QVERIFY(!expected.contains("detector") && !expected.contains("generator"));
        }
        if (preset == "None") QCOMPARE(expected.size(), 62);
        // The palette shows exactly the remaining types, packed without gaps.
        QTRY_VERIFY(!window->preferencesWindow());
        const QStringList shown = shownButtons(*window);
        QCOMPARE(shown.size(), 62 - expected.size());
        for (const QString& key : shown) QVERIFY(!expected.contains(key));
        // One column: each button right below the one before, a group's gap only where the colour
        // changes, never a hole where a hidden button stood.
        std::vector<QToolButton*> column;
        for (const QString& key : shown) column.push_back(window->canvas()->findChild<QToolButton*>(key));
        std::sort(column.begin(), column.end(), [](QToolButton* l, QToolButton* r) { return l->y() < r->y(); });
        const int spacing = window->canvas()->style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing);
        const int groupGap = int(10 * screenScaleFactor());
        for (size_t i = 1; i < column.size(); ++i) {
            QToolButton* above = column[i - 1];
            QToolButton* b = column[i];
            QCOMPARE(b->x(), column.front()->x());
            const bool sameGroup = window->layerTypes()[above->objectName().toStdString()].colour ==
                                   window->layerTypes()[b->objectName().toStdString()].colour;
            QCOMPARE(b->y(), above->y() + above->height() + spacing + (sameGroup ? 0 : groupGap));
        }
    }

    void aRowClearedByHandAloneIsStored() {
        window->showLayerPreferences();
        QTreeWidget* list = window->preferencesList();
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (list->topLevelItem(i)->text(1) == "udp layer") list->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
        press(*window, "OK");
        QCOMPARE(storedLayers(), QStringList{"udp"});
        QVERIFY(window->canvas()->findChild<QToolButton*>("udp")->isHidden());
        QVERIFY(!window->canvas()->findChild<QToolButton*>("ip")->isHidden());
    }

    void closingWithoutOkKeepsTheStoredSetting() {
        QSettings(PRODUCT_NAME, PRODUCT_NAME).setValue("layers", "sip");
        window->showLayerPreferences();
        press(*window, "IoT");
        QCOMPARE(main->getHiddenLayerTypes().size(), 15);
        window->preferencesWindow()->close();
        QCOMPARE(storedLayers(), QStringList{"sip"});
        // The next layout forgets the unsaved preset.
        window->canvas()->arrangeButtons();
        QCOMPARE(main->getHiddenLayerTypes(), QStringList{"sip"});
        QVERIFY(!window->canvas()->findChild<QToolButton*>("rtp")->isHidden());
        QVERIFY(window->canvas()->findChild<QToolButton*>("sip")->isHidden());
        // A new window starts from the stored list.
        window->showLayerPreferences();
        int unticked = 0;
        for (int i = 0; i < window->preferencesList()->topLevelItemCount(); ++i)
            if (window->preferencesList()->topLevelItem(i)->checkState(0) != Qt::Checked) ++unticked;
        QCOMPARE(unticked, 1);
        window->preferencesWindow()->close();
    }
};

#include "preferences_test.moc"

std::vector<std::function<int(int, char**)>>& uilayersTests();
static const bool preferencesRegistered = [] {
    uilayersTests().push_back([](int argc, char** argv) {
        preferencesTest test;
        return QTest::qExec(&test, argc, argv);
    });
    return true;
}();
