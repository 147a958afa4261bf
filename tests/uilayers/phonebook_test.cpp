// The phonebook: "data.pb" read and written back, the buttons the form enables, and the dial
// buttons that save the list and hand their number to the dialpad.
#include "common/scriptedDialogs.h"
#include "common/tempFolder.h"
#include "ui/Phonebook.h"
#include "ui/dialogHelpers.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

using namespace vq;

class phonebookTest : public QObject {
    Q_OBJECT

    test::scriptedDialogs dialogs;

    static phonebookEntry entry(std::array<std::string, 6> fields) { return phonebookEntry{fields}; }

private slots:
    void initTestCase() { setDialogService(&dialogs); }
    void cleanupTestCase() { setDialogService(nullptr); }
    void init() { dialogs.reset(); }

    void recordsOfSixLinesLoadAndSaveBack() {
        test::tempDir dir;
        const std::string path = dir / "data.pb";
        // CR LF lines, a record without a name between two others, a last record cut short.
        test::writeFile(path, "Ann\r\n1\r\n2\r\n3\r\n4\r\n5\r\n"
                              "\n9\n9\n9\n9\n9\n"
                              "Bob\n11\n\n\n\n15\n"
                              "Zoé\n21\n");
        const std::vector<phonebookEntry> expected = {entry({"Ann", "1", "2", "3", "4", "5"}),
                                                      entry({"Bob", "11", "", "", "", "15"}),
                                                      entry({"Zoé", "21", "", "", "", ""})};
        QVERIFY(readPhonebook(path) == expected);
        QVERIFY(writePhonebook(path, expected));
        QCOMPARE(QString::fromStdString(test::readFile(path)),
                 QString::fromStdString("Ann\n1\n2\n3\n4\n5\nBob\n11\n\n\n\n15\nZoé\n21\n\n\n\n\n"));
        QVERIFY(readPhonebook(path) == expected);
        // A line break inside a field does not shift the records after it.
        QVERIFY(writePhonebook(path, {entry({"A\nB", "1", "", "", "", ""}), entry({"C", "", "", "", "", "2"})}));
        QCOMPARE(int(readPhonebook(path).size()), 2);
        QCOMPARE(readPhonebook(path)[1].fields[5], std::string("2"));
        QVERIFY(writePhonebook(path, {}));
        QCOMPARE(test::readFile(path), std::string());
        QVERIFY(readPhonebook(dir / "missing.pb").empty());
    }

    // Added in one window, saved by "ok", read by the next window as it was.
    void aWindowKeepsWhatWasAddedForTheNextOne() {
        test::tempDir dir;
        const std::string path = dir / "data.pb";
        test::writeFile(path, "Ann\n1\n2\n3\n4\n5\n");
        {
            PhonebookWindow w(nullptr, path, nullptr);
            QCOMPARE(w.list()->topLevelItemCount(), 1);
            QVERIFY(!w.button("remove")->isEnabled());
            QVERIFY(!w.button("modify")->isEnabled());
            QVERIFY(!w.button("add")->isEnabled());
            // Only the name field updates the buttons.
            w.field(1)->setText("555");
            QVERIFY(!w.button("add")->isEnabled());
            w.field(0)->setText("Bea");
            QVERIFY(w.button("add")->isEnabled());
            QVERIFY(w.button("dial hpn")->isEnabled());
            QVERIFY(!w.button("dial mn")->isEnabled());
            QTest::mouseClick(w.button("add"), Qt::LeftButton);
            QCOMPARE(w.list()->topLevelItemCount(), 2);
            QVERIFY(w.field(0)->text().isEmpty());
            // Picking an entry fills the form; modify changes it.
            w.list()->setCurrentItem(w.list()->topLevelItem(0));
            emit w.list()->itemClicked(w.list()->topLevelItem(0), 0);
            QCOMPARE(w.field(5)->text(), QString("5"));
            QVERIFY(w.button("modify")->isEnabled());
            w.field(5)->setText("55");
            QTest::mouseClick(w.button("modify"), Qt::LeftButton);
            w.show();
            QTest::mouseClick(w.button("ok"), Qt::LeftButton);
            QVERIFY(!w.isVisible());
        }
        PhonebookWindow next(nullptr, path, nullptr);
        QVERIFY(next.entries() == (std::vector<phonebookEntry>{entry({"Ann", "1", "2", "3", "4", "55"}),
                                                                 entry({"Bea", "555", "", "", "", ""})}));
        QVERIFY(readPhonebook(path) == next.entries());
    }

    // Every dial button saves the list, dials its field and closes; a failed save is told and
    // the window stays.
    void dialButtonsSaveDialAndClose() {
        struct row {
            const char* button;
            int field;
        };
        for (const row& r : {row{"dial hpn", 1}, row{"dial wpn", 2}, row{"dial hfn", 3}, row{"dial wfn", 4},
                             row{"dial mn", 5}}) {
            test::tempDir dir;
            const std::string path = dir / "data.pb";
            QStringList dialled;
            PhonebookWindow w(nullptr, path, [&](const QString& number) { dialled << number; });
            w.show();
            w.field(0)->setText("Cy");
            w.field(r.field)->setText(QString("70%1").arg(r.field));
            QTest::mouseClick(w.button("add"), Qt::LeftButton);
            w.field(r.field)->setText(QString("80%1").arg(r.field));
            w.field(0)->setText("Cy");   // the update follows the name field
            QVERIFY(w.button(r.button)->isEnabled());
            QTest::mouseClick(w.button(r.button), Qt::LeftButton);
            QCOMPARE(dialled, QStringList{QString("80%1").arg(r.field)});
            QVERIFY(!w.isVisible());
            QCOMPARE(int(readPhonebook(path).size()), 1);
        }
        PhonebookWindow w(nullptr, "/nonexistent/folder/data.pb", nullptr);
        w.show();
        QTest::mouseClick(w.button("ok"), Qt::LeftButton);
        QVERIFY(w.isVisible());
        QCOMPARE(dialogs.messages.size(), 1);
        QVERIFY(dialogs.messages[0].contains("could not be saved"));
    }
};

#include "phonebook_test.moc"

std::vector<std::function<int(int, char**)>>& uilayersTests();
static const bool phonebookRegistered = [] {
    uilayersTests().push_back([](int argc, char** argv) {
        phonebookTest test;
        return QTest::qExec(&test, argc, argv);
    });
    return true;
}();
