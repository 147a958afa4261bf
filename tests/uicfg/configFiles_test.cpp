// ".cfg" files of the configuration window: what a save writes, what a load reads back in
// another window on another link (every box and element field compared), the reader's rules
// (comments, carriage returns, long lines, ids, parents, blocks without a type), failed saves,
// the layer clipboard, special queries, run-time values, the ping loop, the stack-top search, the
// layer preferences rows and the apply refusals.
#include "uicfgTestUtil.h"

#include "controller/client.h"
#include "elements/network/ipElement.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/networkElement.h"
#include "elements/runtimeParameter.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/fileDialogs.h"
#include "ui/localMonitor.h"

#include <QSettings>
#include <QAction>
#include <QApplication>
#include <QDirIterator>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using namespace vq;
using namespace vq::test;

namespace {

// At 1500 characters this is well past 1022 bytes, so a reader that works with a buffer of that
// size would cut or split the line.
const std::string longValue(1500, 'f');

// phy "vethT" <- ethernet "e1" <- ip "ip" <- udp "u1", with a kept run-time listing on ip and
// a parameter line far longer than 1022 bytes on udp; comments and CR LF line ends throughout.
std::string exampleConfiguration(bool windowsLineEnds) {
    // The blocks stand top layer first, with ids 3 down to 0. Lines after "--------" are the
    // run-time listing and are no parameters. The phy block has a group of its own, "lab stack",
    // so that a save which wrote one fixed group would be noticed. The colours are all 0,0,0,
    // which shows later that a save does not copy them from the file.
    std::string text = "; an example configuration\n"
                       "-!-!-!-!-\n"
                       "3,100,100,0,0,0,udp layer,udp,80,25,2,1,2\n"
                       "Group_Name:STACK\n"
                       "Type:udp\n"
                       "Name=u1\n"
                       "DNS_Instance=u1dns\n"
                       "Event_Filter=" + longValue + "\n"
                       "-!-!-!-!-\n"
                       "-!-!-!-!-\n"
                       "2,100,125,0,0,0,ip layer,ip,80,25,1,2,1,3\n"
                       "; a comment inside a block\n"
                       "Group_Name:STACK\n"
                       "Type:ip\n"
                       "Name=ip\n"
                       "DNS_Instance=ipdns\n"
                       "DHCP=0\n"
                       "Address=192.0.2.10\n"
                       "Mask=255.255.255.0\n"
                       "Save_Dynamic_Config=1\n"
                       "--------\n"
                       "set ip Blocked 1\n"
                       "read ip Packets_In 5\n"
                       "-!-!-!-!-\n"
                       "lines between blocks are ignored\n"
                       "-!-!-!-!-\n"
                       "1,100,150,0,0,0,ethernet layer,ethernet,80,25,0,2,0,2\n"
                       "Group_Name:STACK\n"
                       "Type:ethernet\n"
                       "Name=e1\n"
                       "DNS_Instance=e1dns\n"
                       "Address=02:00:00:00:00:10\n"
                       "-!-!-!-!-\n"
                       "-!-!-!-!-\n"
                       "0,100,175,0,0,0,physical layer,phy,80,25,-1,1,1\n"
                       "Group_Name:lab stack\n"
                       "Type:phy\n"
                       "Name=vethT\n"
                       "DNS_Instance=vethT1\n"
                       "-!-!-!-!-\n";
    if (!windowsLineEnds) return text;
    std::string crlf;
    // Puts a carriage return before each line feed, comments and the long line included, so the
    // two forms differ in nothing but their line ends.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

// One window on its own main window and link, with the interface "vethT".
struct canvas {
    // Nothing is connected behind the address, so no agent supplies interfaces. "vethT" is
    // therefore registered by hand, before a load looks for it.
    canvas() {
        main = std::make_unique<MainWindow>(0, false, true, false);
        link = main->getMonitor()->getCoordinator()->addClient("127.0.0.1:1", "lab");
        link->getRootElement()->addChildAndRegister(new lowLevelIfElement(link, "vethT"));
        window = std::make_unique<AgentClient>(link, main.get());
        window->setCurrentFile("lab");
    }
    // The window goes before the main window it was built with. This matters most where a test has
    // put the window into the MDI area, which would otherwise delete it as a child while the
    // unique_ptr still held it.
    ~canvas() { window.reset(); }
    std::unique_ptr<MainWindow> main;
    // Not owned here: the main window's coordinator hands it out, so it must not be used once main
    // is gone.
    client* link = nullptr;
    std::unique_ptr<AgentClient> window;
};

// Everything a box and its element carry, for comparisons across windows.
std::string describe(ShapeItem* box) {
    // Puts position, size, texts, colour and links into one string, so that any difference between
    // two windows shows up in a plain comparison. A box without a base gets -1, as in the file.
    // Boxes are named by id and not by pointer, because pointers differ between windows.
    std::string text = std::to_string(box->getId()) + " " + std::to_string(box->x) + "," + std::to_string(box->y) +
                       " " + std::to_string(box->width) + "x" + std::to_string(box->height) + " " +
                       box->caption.toStdString() + "|" + box->type.toStdString() + "|" + box->group + "|" +
                       box->colour.name().toStdString() + " base " + std::to_string(box->link ? box->link->getId() : -1) +
                       " neighbours";
    // Neighbours are listed in their stored order, so a changed order counts as a difference too.
    for (ShapeItem* n : box->neighbours) text += " " + std::to_string(n->getId());
    networkElement* e = box->getElement();
    if (!e) return text + " no element";
    std::string parameters;
    // The parameters are taken in the form in which the element saves them, with the run-time
    // listing after them. A field that the element does not save is not compared.
    e->saveParameters(parameters);
    text += " element " + e->getTypeKey() + " parent " + (e->getParent() ? e->getParent()->getRawName() : "-") +
            "\n" + parameters + e->getRuntimeDump();
    return text;
}

// Sorted, because each save reverses the order of the boxes, and the order in a window is not part
// of what must match.
std::vector<std::string> describeAll(AgentClient& window) {
    std::vector<std::string> all;
    for (ShapeItem* box : window.boxes()) all.push_back(describe(box));
    std::sort(all.begin(), all.end());
    return all;
}

} // namespace

// Tests what the configuration window does without a working agent. A test writes a file into the
// shared folder, loads it in a canvas, and compares the boxes, the elements or the file saved from
// them. Questions the window would put to a user are answered by the scripted dialogs or a file
// dialog hook, and the messages are compared word for word, so a changed wording has to be changed
// here as well.
class configFilesTest : public QObject {
    Q_OBJECT

    scriptedDialogs dialogs;
    QTemporaryDir folder;
    QString path(const char* name) const { return folder.path() + "/" + name; }

private slots:
    void initTestCase() { setDialogService(&dialogs); }
    void cleanupTestCase() { setDialogService(nullptr); }
    // The scale is set to 1 for each test, so that coordinates on the canvas equal those in the
    // file. A test that needs another scale sets it itself.
    void init() {
        dialogs.reset();
        setScreenScaleFactor(1);
    }
    // Also runs after a test that failed, so a scale set inside one cannot reach the next.
    void cleanup() { setScreenScaleFactor(-1); }

    // Save, then read in a fresh window on a fresh link: every field comes back, the blocks are
    // reversed, and two saves without a change are byte for byte the same.
    void aSavedConfigurationReadsBackWhole() {
        QVERIFY(writeBytes(path("example.cfg"), exampleConfiguration(false)));
        std::string first;
        std::vector<std::string> before;
        {
            canvas a;
            QVERIFY(a.window->loadCfg(path("example.cfg").toStdString()));
            QCOMPARE(a.window->boxes().size(), 4);
            // The next free id is one above the highest in the file: ids 0 to 3 give 4.
            QCOMPARE(a.window->getNextBoxId(), 4);
            QCOMPARE(a.window->configFileName(), path("example.cfg"));
            a.window->setConfigFileName(path("first.cfg"));
            a.window->saveCfg();
            QVERIFY(a.window->isSaved());
            first = readBytes(path("first.cfg"));
            // Taken before the window closes, as the description the later windows have to match.
            before = describeAll(*a.window);
        }
        // The written blocks are the example's, reversed, with the record's colours and the
        // element's full parameter list.
        const auto written = blocksOf(first);
        QCOMPARE(written.size(), size_t(4));
        // The file gave this box the colour 0,0,0 and the save writes 0,255,0, so the colour comes
        // from the layer's type. It is the first block now, although it was the last one in the
        // example.
        QCOMPARE(QString::fromStdString(written[0][0]), QString("0,100,175,0,255,0,physical layer,phy,80,25,-1,1,1"));
        QCOMPARE(QString::fromStdString(written[0][1]), QString("Group_Name:lab stack"));
        QCOMPARE(QString::fromStdString(written[3][0]), QString("3,100,100,173,216,230,udp layer,udp,80,25,2,1,2"));
        // Exactly one whole line must match, so a long value that was cut, split or written twice
        // would fail.
        QVERIFY(std::count(written[3].begin(), written[3].end(), "Event_Filter=" + longValue) == 1);
        // Reversed, the blocks are phy, ethernet, ip and udp, which puts ip at index 2.
        const auto& ipBlock = written[2];
        const auto separator = std::find(ipBlock.begin(), ipBlock.end(), "--------");
        QVERIFY(separator != ipBlock.end());
        // Both run-time lines come back unchanged and in their order, even though no agent was
        // there to confirm them.
        QCOMPARE(std::vector<std::string>(separator + 1, ipBlock.end()),
                 (std::vector<std::string>{"set ip Blocked 1", "read ip Packets_In 5"}));
        QVERIFY(first.find('\r') == std::string::npos);

        std::string second, third;
        {
            canvas b;
            QVERIFY(b.window->loadCfg(path("first.cfg").toStdString()));
            QCOMPARE(describeAll(*b.window), before);
            b.window->setConfigFileName(path("second.cfg"));
            b.window->saveCfg();
            second = readBytes(path("second.cfg"));
            // A second save from the same unchanged window must give the same bytes, which rules
            // out anything that depends on time or on a counter.
            b.window->saveCfg();
            QCOMPARE(readBytes(path("second.cfg")), second);
        }
        auto reversed = blocksOf(first);
        std::reverse(reversed.begin(), reversed.end());
        // The second file holds the first one's blocks in the opposite order, because the load
        // keeps the order of the file and the save turns it round.
        QVERIFY(blocksOf(second) == reversed);
        {
            canvas c;
            QVERIFY(c.window->loadCfg(path("second.cfg").toStdString()));
            QCOMPARE(describeAll(*c.window), before);
            c.window->setConfigFileName(path("third.cfg"));
            c.window->saveCfg();
            third = readBytes(path("third.cfg"));
        }
        // Two reversals cancel out, so the third file has to equal the first byte for byte, not
        // just block by block.
        QCOMPARE(third, first);
    }

    // File > Save > Config saves the active configuration window's edit into its file, and the
    // configuration entries of the File menu follow that window's own actions.
    void theFileMenuSavesTheActiveConfiguration() {
        QVERIFY(writeBytes(path("example.cfg"), exampleConfiguration(false)));
        std::vector<std::string> edited;
        {
            canvas a;
            QVERIFY(a.window->loadCfg(path("example.cfg").toStdString()));
            a.window->setConfigFileName(path("menu.cfg"));
            a.main->updateFileMenu();
            // With no configuration window in the MDI area the menu has nothing to save, so the
            // entry is off.
            QVERIFY(!a.main->saveConfigAct->isEnabled());
            // The MDI area now holds the window as a child while a.window still owns it. That
            // works because the canvas deletes the window before the main window.
            QMdiSubWindow* sub = a.main->getMdiArea()->addSubWindow(a.window.get());
            a.main->getMdiArea()->setActiveSubWindow(sub);
            // The window's own actions are brought up to date first, since the menu takes its
            // state from them.
            a.window->updateActions();
            a.main->updateFileMenu();
            for (QAction* entry : {a.main->openConfigAct, a.main->newConfigAct, a.main->closeConfigAct,
                                   a.main->saveConfigAct, a.main->saveAsConfigAct})
                QVERIFY2(entry->isEnabled(), qPrintable(entry->text()));
            // The window is not the project's: it can be added, not removed.
            QVERIFY(a.main->addToProjectAct->isEnabled());
            QVERIFY(!a.main->removeFromProjectAct->isEnabled());

            ShapeItem* box = a.window->boxes().front();
            // The box is moved directly, behind the window's back, so the window has to be told
            // below that it has unsaved changes.
            box->x += 40;
            a.window->setSaved(false);
            a.main->saveConfigAct->trigger();
            QVERIFY(a.window->isSaved());
            edited = describeAll(*a.window);
        }
        canvas b;
        QVERIFY(b.window->loadCfg(path("menu.cfg").toStdString()));
        QCOMPARE(describeAll(*b.window), edited);
    }

    // Loads the same configuration with both kinds of line ends and expects equal descriptions, so
    // no carriage return may end up in a name, a value or the run-time listing.
    void commentsAndCarriageReturnsAreIgnored() {
        QVERIFY(writeBytes(path("plain.cfg"), exampleConfiguration(false)));
        QVERIFY(writeBytes(path("crlf.cfg"), exampleConfiguration(true)));
        std::vector<std::string> plain;
        {
            canvas a;
            QVERIFY(a.window->loadCfg(path("plain.cfg").toStdString()));
            plain = describeAll(*a.window);
        }
        canvas b;
        QVERIFY(b.window->loadCfg(path("crlf.cfg").toStdString()));
        const std::vector<std::string> crlf = describeAll(*b.window);
        // Finds the first character that differs and compares 120 characters starting 40 before
        // it, so a failure prints the spot and not the 1500 characters of the long value. For a
        // difference at 1600 the piece starts at 1560. When one text is the beginning of the
        // other, the longer one still shows more in that piece.
        for (size_t i = 0; i < std::min(crlf.size(), plain.size()); ++i) {
            size_t at = 0;
            while (at < crlf[i].size() && at < plain[i].size() && crlf[i][at] == plain[i][at]) ++at;
            QCOMPARE(QString::fromStdString(crlf[i].substr(at > 40 ? at - 40 : 0, 120)), QString::fromStdString(plain[i].substr(at > 40 ? at - 40 : 0, 120)));
        }
        // Checked last, so a differing text is printed before a mere difference in number; the
        // loop stops at the shorter list.
        QCOMPARE(crlf.size(), plain.size());
    }

    // A value a layer refuses does not stop the load; the window says which were refused, and
    // the layer keeps the value it had.
    void refusedValuesAreShownAfterTheLoad() {
        std::string text = exampleConfiguration(false);
        const std::string at = "Name=u1\n";
        // The lines go into the udp block right after its name. Port is set twice: 5000 is taken,
        // 70000 lies above 65535 and is refused, so 5000 must remain. Dest_Port=http is refused
        // for not being a number.
        text.insert(text.find(at) + at.size(), "Port=5000\nPort=70000\nDest_Port=http\n");
        QVERIFY(writeBytes(path("refused.cfg"), text));
        canvas a;
        QVERIFY(a.window->loadCfg(path("refused.cfg").toStdString()));
        // One box lists both refusals after the load, one line each with the name of the layer,
        // instead of a box per value.
        QCOMPARE(dialogs.messages, QStringList{"These values were refused; the layers keep their previous values:\n\n"
                                               "u1: Port=70000 refused (\"70000\" is not a whole number from 0 to 65535)\n"
                                               "u1: Dest_Port=http refused (\"http\" is not a whole number from 0 to 65535)"});
        std::string port;
        QVERIFY(a.link->findElement("u1")->getParameter("Port", port));
        QCOMPARE(port, std::string("5000"));

        // A configuration whose values are all taken says nothing.
        dialogs.reset();
        QVERIFY(writeBytes(path("plain.cfg"), exampleConfiguration(false)));
        canvas b;
        QVERIFY(b.window->loadCfg(path("plain.cfg").toStdString()));
        QCOMPARE(dialogs.messages, QStringList{});
    }

    void idsParentsAndTypesOfBlocks_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("loads");
        QTest::addColumn<int>("nextId");
        QTest::addColumn<int>("boxes");
        // arg() fills the lowest marker still present, so the calls must come in the order id,
        // type, parent, name. The single call for the type fills every %2: the caption, the type
        // in the record and the "Type:" line.
        auto block = [](int id, int parent, const char* type, const char* name) {
            return QString("-!-!-!-!-\n%1,10,10,0,0,0,%2 layer,%2,80,25,%3,0,0\nGroup_Name:STACK\nType:%2\nName=%4\n"
                           "-!-!-!-!-\n")
                .arg(id)
                .arg(type)
                .arg(parent)
                .arg(name);
        };
        // The ids need neither start at 0 nor be in order; the next one is the highest plus one, 9
        // + 1 = 10.
        QTest::newRow("ids 5 3 9") << block(5, -1, "udp", "a") + block(3, -1, "udp", "b") + block(9, -1, "udp", "c")
                                   << true << 10 << 3;
        // An empty file is a valid configuration without layers and not an error.
        QTest::newRow("empty file") << QString() << true << 0 << 0;
        // The second block has no closing line and is dropped without failing the load. Its id
        // does not count either: the next id is 3 and not 8.
        QTest::newRow("unterminated block") << block(2, -1, "udp", "a") + "-!-!-!-!-\n7,1,1,0,0,0,x,udp,80,25,-1,0,0\n"
                                            << true << 3 << 1;
        // The type in the record is not enough: without a "Type:" line the load fails, and the
        // good block before it is taken away too.
        QTest::newRow("no type line") << block(1, -1, "udp", "a") +
                                             "-!-!-!-!-\n4,1,1,0,0,0,x,udp,80,25,-1,0,0\nName=b\n-!-!-!-!-\n"
                                      << false << 0 << 0;
        // A record with too few fields, or below it a type that does not exist, fails the whole
        // load.
        QTest::newRow("short record") << QString("-!-!-!-!-\n1,2,3\nType:udp\nName=a\n-!-!-!-!-\n") << false << 0 << 0;
        QTest::newRow("unknown type") << block(1, -1, "nosuch", "a") << false << 0 << 0;
    }
    void idsParentsAndTypesOfBlocks() {
        QFETCH(QString, text);
        QFETCH(bool, loads);
        QFETCH(int, nextId);
        QFETCH(int, boxes);
        QVERIFY(writeBytes(path("ids.cfg"), text.toStdString()));
        canvas a;
        QCOMPARE(a.window->loadCfg(path("ids.cfg").toStdString()), loads);
        QCOMPARE(int(a.window->boxes().size()), boxes);
        // After a failed load the next id is not compared, so the zeros in the failing rows are
        // mere fillers.
        if (loads) QCOMPARE(a.window->getNextBoxId(), nextId);
    }

    void aParentThatNamesNoBlockLeavesTheBoxAtTheBottom() {
        QVERIFY(writeBytes(path("orphan.cfg"),
                           "-!-!-!-!-\n1,10,10,0,0,0,udp layer,udp,80,25,42,1,42\nGroup_Name:STACK\nType:udp\n"
                           "Name=lonely\n-!-!-!-!-\n"));
        canvas a;
        QVERIFY(a.window->loadCfg(path("orphan.cfg").toStdString()));
        // value(0) gives a null pointer when there is no box, so an empty window fails the next
        // check instead of crashing the test.
        ShapeItem* box = a.window->boxes().value(0);
        QVERIFY(box && !box->link && box->neighbours.empty());
        QVERIFY(!box->getElement()->getParent());
        // The save writes only the links that were found.
        a.window->setConfigFileName(path("orphan2.cfg"));
        a.window->saveCfg();
        // The file named 42 as base and as neighbour. Neither was found, so the save writes -1 for
        // the base and a neighbour count of 0.
        QCOMPARE(QString::fromStdString(blocksOf(readBytes(path("orphan2.cfg")))[0][0]),
                 QString("1,10,10,173,216,230,udp layer,udp,80,25,-1,0,0"));
    }

    // An interface the agent lacks: the user picks another one, or the load fails.
    void aMissingInterfaceIsChosenAnew() {
        QVERIFY(writeBytes(path("moved.cfg"),
                           "-!-!-!-!-\n1,10,10,0,0,0,udp layer,udp,80,25,0,1,0\nGroup_Name:STACK\nType:udp\n"
                           "Name=u7\n-!-!-!-!-\n"
                           "-!-!-!-!-\n0,10,35,0,0,0,physical layer,phy,80,25,-1,1,1\nGroup_Name:STACK\nType:phy\n"
                           "Name=gone0\n-!-!-!-!-\n"));
        const QString prompt = "Interface 'gone0' was not found.\n\nPlease select the physical interface you want to "
                               "use in configuration \"lab\":";
        {
            canvas a;
            // Picks the first interface offered. "vethT" is the only one this link has, so the
            // list offered is exactly that name.
            dialogs.pick = 0;
            QVERIFY(a.window->loadCfg(path("moved.cfg").toStdString()));
            QCOMPARE(dialogs.labels, QStringList{prompt});
            QCOMPARE(dialogs.offered, QStringList{"vethT"});
            // Boxes are kept in the order of the file, so index 0 is the udp box and index 1 the
            // interface.
            QCOMPARE(QString::fromStdString(a.window->boxes()[1]->getElement()->getRawName()), QString("vethT"));
            QCOMPARE(a.window->boxes()[0]->getElement()->getParent(), a.window->boxes()[1]->getElement());
            // The canvas now names an interface that the file does not, so the window must count
            // as changed.
            QVERIFY(!a.window->isSaved());
        }
        dialogs.reset();
        canvas b;
        // Here -1 stands for a dialog closed without a choice. The load then fails with a message
        // and leaves no box, not even the udp one that came first in the file.
        dialogs.pick = -1;
        QVERIFY(!b.window->loadCfg(path("moved.cfg").toStdString()));
        QCOMPARE(dialogs.messages, QStringList{"Failed to load configuration, interface 'gone0' was not found."});
        QCOMPARE(b.window->boxes().size(), 0);
    }

    void aFailedSaveWarnsAndKeepsTheOldFile() {
        QVERIFY(writeBytes(path("example.cfg"), exampleConfiguration(false)));
        canvas a;
        QVERIFY(a.window->loadCfg(path("example.cfg").toStdString()));
        // Marked as changed beforehand, so that the check after the save shows that a failed save
        // does not mark the window as saved.
        a.window->setSaved(false);
        const QString missing = path("no/such/folder/x.cfg");
        a.window->setConfigFileName(missing);
        a.window->saveCfg();
        QCOMPARE(dialogs.messages, QStringList{QString("Failed to save '%1'!").arg(missing)});
        QVERIFY(!a.window->isSaved());
        QVERIFY(!QFile::exists(missing));

        // Save As: a cancelled dialog writes nothing; a chosen name is written and kept.
        setFileDialogHook([](const QString&, const QString&, const QString&, bool) { return QString(); });
        a.window->saveAsCfg();
        QCOMPARE(a.window->configFileName(), missing);
        const QString chosen = path("chosen.cfg");
        // Returns the chosen name only when the title, the filter and the save flag are right, so
        // a wrong dialog looks like a cancelled one and fails the checks below.
        setFileDialogHook([chosen](const QString& title, const QString&, const QString& filter, bool save) {
            return save && title == "Save Configuration File..." && filter == "Config Files (*.cfg);;All Files (*)"
                       ? chosen
                       : QString();
        });
        a.window->saveAsCfg();
        // The hook is shared by the whole program and stays until it is taken back, so it is
        // removed before the next test.
        setFileDialogHook(nullptr);
        QCOMPARE(a.window->configFileName(), chosen);
        QVERIFY(a.window->isSaved());
        QCOMPARE(blocksOf(readBytes(chosen)).size(), size_t(4));
    }

    void openCfgReportsACancelledOrFailedOpen() {
        QVERIFY(writeBytes(path("example.cfg"), exampleConfiguration(false)));
        canvas a;
        setFileDialogHook([](const QString&, const QString&, const QString&, bool) { return QString(); });
        a.window->openCfg();
        // A cancelled dialog counts as a failed open, so a caller can tell that no configuration
        // was loaded.
        QVERIFY(a.window->getOpenFailed());
        const QString file = path("example.cfg");
        setFileDialogHook([file](const QString& title, const QString&, const QString&, bool save) {
            return !save && title == "Open Configuration File..." ? file : QString();
        });
        a.window->openCfg();
        QVERIFY(!a.window->getOpenFailed());
        QCOMPARE(a.window->boxes().size(), 4);
        // none.cfg is never written. The four boxes from the previous open are gone afterwards: a
        // failed open empties the canvas and does not go back to what was there.
        setFileDialogHook([this](const QString&, const QString&, const QString&, bool) { return path("none.cfg"); });
        a.window->openCfg();
        QVERIFY(a.window->getOpenFailed());
        QCOMPARE(a.window->boxes().size(), 0);
        QCOMPARE(dialogs.messages.last(),
                 "Failed to open configuration file '" + path("none.cfg") + "':\n\nCannot read " + path("none.cfg") + ".");
        // A file that is no configuration says so, and leaves an empty canvas.
        QVERIFY(writeBytes(path("passwd.cfg"), "root:x:0:0:root:/root:/bin/bash\n"));
        setFileDialogHook([this](const QString&, const QString&, const QString&, bool) { return path("passwd.cfg"); });
        a.window->openCfg();
        setFileDialogHook(nullptr);
        QVERIFY(a.window->getOpenFailed());
        QCOMPARE(a.window->boxes().size(), 0);
        // A file with text but no block is refused, unlike an empty one, and the message names the
        // first line that fits nowhere.
        QCOMPARE(dialogs.messages.last(), "Failed to open configuration file '" + path("passwd.cfg") +
                                              "':\n\nIt is not a configuration file (no layer block; line 1 is "
                                              "neither a comment nor part of one).");
    }

    // Every shipped example configuration opens as the stacks it runs: each box stands on its base
    // box and is linked to it and to the boxes on it, no box hides another, and the window can
    // apply it (no loose layer). An interface the file names that this link lacks is bound to
    // the link's own.
    void everyExampleConfigurationOpensAsItsStacks() {
        QDirIterator files(QString(VQ_SOURCE_DIR) + "/ui/resources/examples", {"*.cfg"}, QDir::Files,
                           QDirIterator::Subdirectories);
        int seen = 0;
        while (files.hasNext()) {
            const QString file = files.next();
            // The folder and file name go into each failure text, since one loop covers all the
            // examples.
            const QByteArray name = QFileInfo(file).dir().dirName().toUtf8() + "/" + QFileInfo(file).fileName().toUtf8();
            dialogs.reset();
            dialogs.pick = 0;
            // A new window and link for each file, so that names from one example cannot clash
            // with those of the next.
            canvas a;
            QVERIFY2(a.window->loadCfg(file.toStdString()), name + ": " + a.window->getLoadFailure().toUtf8());
            ++seen;
            const QList<ShapeItem*>& boxes = a.window->boxes();
            for (ShapeItem* box : boxes) {
                // Worked out from the base pointers alone: a box's neighbours must be its own base
                // and the boxes that name it as theirs. Comparing sets leaves the order of the
                // links open.
                std::set<ShapeItem*> expected;
                if (box->link) expected.insert(box->link);
                for (ShapeItem* other : boxes)
                    if (other->link == box) expected.insert(other);
                const std::set<ShapeItem*> linked(box->neighbours.begin(), box->neighbours.end());
                QVERIFY2(linked == expected, name + ": the links of box " + QByteArray::number(box->getId()));
                // Boxes that only touch do not count as overlapping: one at y 100 with height 25
                // covers 100 to 124, and the next starts at 125.
                for (ShapeItem* other : boxes)
                    QVERIFY2(other == box || !QRect(box->x, box->y, box->width, box->height)
                                                  .intersects(QRect(other->x, other->y, other->width, other->height)),
                             name + ": box " + QByteArray::number(box->getId()) + " hides box " +
                                 QByteArray::number(other->getId()));
            }
            bool canApply = false, canStop = false;
            a.window->updateActions(canApply, canStop);
            QVERIFY2(canApply, name);
        }
        // Without this a wrong path would find no files, and the test would pass without having
        // checked anything.
        QVERIFY(seen >= 41);
    }

    // A configuration opened again in its window keeps its aliases: the element's own alias from
    // the first load is no other element's.
    void aConfigurationOpenedAgainKeepsItsAliases() {
        QVERIFY(writeBytes(path("alias.cfg"),
                           "-!-!-!-!-\n1,10,10,0,0,0,ethernet layer,ethernet,80,25,0,1,0\nGroup_Name:STACK\n"
                           "Type:ethernet\nName=x1\nAlias=short\n-!-!-!-!-\n"
                           "-!-!-!-!-\n0,10,35,0,0,0,phy layer,phy,80,25,-1,1,1\nGroup_Name:STACK\nType:phy\n"
                           "Name=vethT\n-!-!-!-!-\n"));
        canvas a;
        // The second and third rounds meet the element that the first one left on the link. An
        // alias check that took it for a stranger would show a message.
        for (int round = 0; round < 3; ++round) {
            QVERIFY(a.window->loadCfg(path("alias.cfg").toStdString()));
            QVERIFY2(dialogs.messages.isEmpty(), qPrintable(dialogs.messages.join(" | ")));
            QCOMPARE(QString::fromStdString(a.link->findElement("short")->getRawName()), QString("x1"));
        }
    }

    // The program may leave while a stop's dialog runs its loop, taking the window with it: the
    // stop returns without touching the window it no longer has.
    void aWindowTakenAwayWhileItsStopDialogRunsIsNotTouchedAfter() {
        canvas a;
        // The context of the connection is an object other than the window, so the lambda can
        // still run after it has deleted the window.
        QObject here;
        // The stop's first progress report arrives while its dialog runs.
        connect(
            a.window.get(), &AgentClient::progressOnResponse, &here,
            [&a] {
                // Several reports may be queued; those that arrive after the first find no window
                // and must do nothing.
                if (!a.window) return;
                a.window.reset();
                // If a dialog is still open it is closed, so that its event loop can end and
                // stop() can return.
                if (QWidget* shown = QApplication::activeModalWidget()) shown->close();
            },
            Qt::QueuedConnection);
        a.window->stop();
        QVERIFY(!a.window);
    }

    // A configuration that fails to open leaves the window bound to no file: the save that follows
    // (a project's save saves every window) writes over neither the file that could not be read
    // nor the one loaded before, of which the canvas no longer shows anything.
    void aFailedOpenLeavesNoFileForASaveToWriteOver() {
        const std::string good = exampleConfiguration(false);
        const std::string damaged =
            "-!-!-!-!-\n0,100,150,0,255,0\nGroup_Name:STACK\nType:phy\nName=vethT\n-!-!-!-!-\n";
        QVERIFY(writeBytes(path("good.cfg"), good));
        QVERIFY(writeBytes(path("damaged.cfg"), damaged));
        canvas a;
        QVERIFY(a.window->loadCfg(path("good.cfg").toStdString()));
        setFileDialogHook([this](const QString&, const QString&, const QString&, bool) { return path("damaged.cfg"); });
        a.window->openCfg();
        setFileDialogHook(nullptr);
        QVERIFY(a.window->getOpenFailed());
        QCOMPARE(a.window->boxes().size(), 0);
        // Makes the empty canvas count as changed; otherwise the save might have nothing to do and
        // the test would prove little.
        a.window->setSaved(false);
        a.window->saveCfg();
        QCOMPARE(readBytes(path("damaged.cfg")), damaged);
        QCOMPARE(readBytes(path("good.cfg")), good);
        // The window is left without a file name, which is why the save had nowhere to write and
        // both files kept their bytes.
        QVERIFY(a.window->configFileName().isEmpty());
    }

    // Boxes 0, 1, 2 pasted where the next id is 7 become 7, 8, 9 with their links and fresh
    // names; at scale 2 the first box's corner lands on the pointer.
    void pastedBoxesGetFreshIdsAndNames() {
        setScreenScaleFactor(2);
        QVERIFY(writeBytes(path("stack.cfg"),
                           "-!-!-!-!-\n2,40,50,0,0,0,ip layer,ip,80,25,1,1,1\nGroup_Name:STACK\nType:ip\nName=ip\n"
                           "-!-!-!-!-\n"
                           "-!-!-!-!-\n1,40,75,0,0,0,ethernet layer,ethernet,80,25,0,2,0,2\nGroup_Name:STACK\n"
                           "Type:ethernet\nName=e1\n-!-!-!-!-\n"
                           "-!-!-!-!-\n0,40,100,0,0,0,physical layer,phy,80,25,-1,1,1\nGroup_Name:STACK\nType:phy\n"
                           "Name=vethT\n-!-!-!-!-\n"));
        canvas a;
        QVERIFY(a.window->loadCfg(path("stack.cfg").toStdString()));
        QCOMPARE(a.window->boxes()[0]->x, 80);   // 40 units at scale 2
        a.window->selectAll();
        a.window->copy();
        QVERIFY(AgentClient::hasCopiedLayers());
        // Leaves a gap after the ids 0 to 2, so that new ids are seen to come from the counter and
        // not from the number of boxes.
        a.window->setNextBoxId(7);
        a.window->pasteAt(QPoint(200, 100), false);
        QCOMPARE(a.window->getNextBoxId(), 10);
        QCOMPARE(a.window->boxes().size(), 6);
        // The three loaded boxes stay in front as ip, ethernet and phy. The pasted ones follow in
        // the order of their old ids, 0, 1 and 2, which puts the interface first.
        ShapeItem* phy = a.window->boxes()[3];
        ShapeItem* eth = a.window->boxes()[4];
        ShapeItem* ip = a.window->boxes()[5];
        QCOMPARE(phy->getId(), 7);
        QCOMPARE(eth->getId(), 8);
        QCOMPARE(ip->getId(), 9);
        QCOMPARE(QPoint(phy->x, phy->y), QPoint(200, 100));
        // The interface was copied at (80, 200) and lands on (200, 100), a shift of +120 and -100.
        // The ip box moves by the same amount, from (80, 100) to (200, 0).
        QCOMPARE(QPoint(ip->x, ip->y), QPoint(200, 0));
        QVERIFY(!phy->link);
        QCOMPARE(eth->link, phy);
        QCOMPARE(ip->link, eth);
        // The neighbours must be the pasted boxes: a link that still led to the original stack
        // would fail here.
        QCOMPARE(std::vector<ShapeItem*>(eth->neighbours.begin(), eth->neighbours.end()),
                 (std::vector<ShapeItem*>{phy, ip}));
        // The interface is the same; the layers are new elements with new names.
        QCOMPARE(phy->getElement(), a.window->boxes()[2]->getElement());
        // A name already in use on the link gets an "x" added; the second paste below finds "ipx"
        // in use as well and arrives at "ipxx".
        QCOMPARE(QString::fromStdString(ip->getElement()->getRawName()), QString("ipx"));
        QCOMPARE(QString::fromStdString(eth->getElement()->getRawName()), QString("e1x"));
        QCOMPARE(ip->getElement()->getParent(), eth->getElement());
        QVERIFY(!a.window->isSaved());

        a.window->pasteAt(QPoint(0, 0), true);
        QCOMPARE(QString::fromStdString(a.window->boxes()[8]->getElement()->getRawName()), QString("ipxx"));
        QCOMPARE(a.window->boxes()[8]->x, 80);   // kept where it was copied
        // Three more boxes took 10, 11 and 12.
        QCOMPARE(a.window->getNextBoxId(), 13);
    }

    // Boxes whose old ids overlap the new range keep their own links; a base that was not
    // copied is dropped; an interface the link does not know is left out.
    void pasteKeepsEachBoxsOwnLinks() {
        QVERIFY(writeBytes(path("overlap.cfg"),
                           "-!-!-!-!-\n8,10,10,0,0,0,ip layer,ip,80,25,7,1,7\nGroup_Name:STACK\nType:ip\nName=b\n"
                           "-!-!-!-!-\n"
                           "-!-!-!-!-\n7,10,35,0,0,0,ethernet layer,ethernet,80,25,6,2,6,8\nGroup_Name:STACK\n"
                           "Type:ethernet\nName=a\n-!-!-!-!-\n"
                           "-!-!-!-!-\n6,10,60,0,0,0,physical layer,phy,80,25,-1,1,7\nGroup_Name:STACK\nType:phy\n"
                           "Name=vethT\n-!-!-!-!-\n"));
        canvas a;
        QVERIFY(a.window->loadCfg(path("overlap.cfg").toStdString()));
        // Everything but the interface is selected, so the copied ethernet box has a base that is
        // missing from the clipboard.
        for (ShapeItem* box : a.window->boxes()) box->selected = box->getId() != 6;
        a.window->copy();
        canvas b;
        // The new ids 7 and 8 are also the old ones. A paste that replaced ids one after the other
        // could take a new id for an old one and link the wrong boxes.
        b.window->setNextBoxId(7);
        b.window->pasteAt(QPoint(0, 0), true);
        QCOMPARE(b.window->boxes().size(), 2);
        ShapeItem* seven = b.window->boxes()[0];
        ShapeItem* eight = b.window->boxes()[1];
        QCOMPARE(seven->getId(), 7);
        QCOMPARE(eight->getId(), 8);
        // Its base, box 6, was not copied, so the box becomes the bottom of its stack.
        QVERIFY(!seven->link);
        QCOMPARE(eight->link, seven);
        // The copy came from another window. On this link no layer is called "b" yet, so the name
        // stays as it is.
        QCOMPARE(QString::fromStdString(eight->getElement()->getRawName()), QString("b"));

        // Copied phy of an interface this link lacks: left out, the status line says so.
        canvas c;
        // The interface is taken out of the tree here and off the link below, so that the paste
        // cannot find it by name.
        c.link->getRootElement()->removeChild(c.link->findElement("vethT"));
        for (ShapeItem* box : a.window->boxes()) box->selected = true;
        a.window->copy();
        c.link->keepDetached(c.link->findElement("vethT"));
        c.link->removeElement(c.link->findElement("vethT"));
        c.window->pasteAt(QPoint(0, 0), true);
        QCOMPARE(c.window->boxes().size(), 2);
        // Two boxes were made but the next id is 3: the interface that was left out still used up
        // its number.
        QCOMPARE(c.window->getNextBoxId(), 3);
    }

    // An action is registered as "Start_PCAP" while the menu shows "Start PCAP". The query has to
    // match the text of the menu, and it acts on the context box set before it.
    void specialQueriesMatchTheirMenuLabel() {
        canvas a;
        networkElement* e = a.link->createElement("udp", "u9");
        a.link->addElement(e);
        a.link->keepDetached(e);
        int calls = 0;
        bool answer = false;
        e->addAction("Start_PCAP", [&](networkElement*) {
            ++calls;
            return answer;
        });
        ShapeItem* box = a.window->addBox(80, 25, "udp", QPoint(10, 10), QColor("wheat"), e);
        a.window->setContextBox(box);
        // The registered name with its underscore is not what the menu shows, so nothing may run.
        a.window->runSpecialQuery("Start_PCAP");
        QCOMPARE(calls, 0);
        a.window->runSpecialQuery("Start PCAP");
        QCOMPARE(calls, 1);
        QCOMPARE(QString::fromStdString(e->getRunningAction()), QString("Start PCAP"));
        // The action returned false, and that result is reported. Once it returns true below, the
        // number of messages has to stay at one.
        QCOMPARE(dialogs.messages, QStringList{"Start PCAP failed to execute"});
        answer = true;
        a.window->runSpecialQuery("Start PCAP");
        QCOMPARE(calls, 2);
        QCOMPARE(dialogs.messages.size(), 1);
    }

    void runtimeParameterValues_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("replaced");   // the line after setting "7"; empty: not set
        // The plain form: the fourth word is the value, and setting a new one replaces just that
        // word.
        QTest::newRow("four words") << "set ip Address 10.0.0.1" << "10.0.0.1" << "set ip Address 7";
        // Runs of blanks count as one separator, and the line is written back with single blanks.
        QTest::newRow("runs of blanks") << "set  ip   Mask 255.0.0.0" << "255.0.0.0" << "set ip Mask 7";
        QTest::newRow("quoted") << "set ip Text \"a b\"" << "a b" << "";
        // Everything from the fourth word on belongs to the value, so setting it replaces both
        // words with the new one.
        QTest::newRow("five words, no codec") << "set ip Text one two" << "one two" << "set ip Text 7";
        // With "codec" as the third word the value stands two words later: "PCMU Ptime" belongs to
        // the name of the parameter and survives the change.
        QTest::newRow("codec") << "set rtp1 codec PCMU Ptime 20" << "20" << "set rtp1 codec PCMU Ptime 7";
        QTest::newRow("no match") << "set ip" << "" << "";
    }
    void runtimeParameterValues() {
        QFETCH(QString, line);
        QFETCH(QString, value);
        QFETCH(QString, replaced);
        runtimeParameter d;
        d.line = line.toStdString();
        // A null pointer asks for the value only, and the line must be the same afterwards. With a
        // pointer the value is put into the line and returned.
        QCOMPARE(QString::fromStdString(AgentClient::runtimeParameterValue(d, nullptr)), value);
        QCOMPARE(QString::fromStdString(d.line), line);
        if (replaced.isEmpty()) return;
        const std::string seven = "7";
        QCOMPARE(QString::fromStdString(AgentClient::runtimeParameterValue(d, &seven)), QString("7"));
        QCOMPARE(QString::fromStdString(d.line), replaced);
    }

    // Each ping loop has its own stop flag: closing one leaves the other running.
    void pingLoopsReportTheFirstAnswerOfEachCycle() {
        canvas a;
        ipElement ip(nullptr, "ipPing", false);
        // The direct connection runs the lambda in the threads of the loops, so two threads may
        // add a value at the same moment. The test reads the list under the same lock.
        std::mutex m;
        std::vector<int> values;
        connect(
            a.window.get(), &AgentClient::pingingOnResponse, this,
            [&](int v) {
                std::lock_guard g(m);
                values.push_back(v);
            },
            Qt::DirectConnection);
        ip.setLastPingResult(15);
        std::atomic<bool> stopFirst{false}, stopSecond{false}, secondEnded{false};
        // Both loops share one element and one address and differ in their stop flag, which is
        // held by reference and so has to outlive the thread.
        std::thread first([&] { a.window->pingLoop(2, &ip, "192.0.2.1", stopFirst); });
        std::thread second([&] {
            a.window->pingLoop(2, &ip, "192.0.2.1", stopSecond);
            secondEnded = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     std::lock_guard g(m);
                                     return values.size() >= 4;
                                 }()),
                                 5000);
        stopFirst = true;
        first.join();
        // The first loop has ended and been joined. Had its flag reached the second one, that
        // thread could have ended as well.
        QVERIFY(!secondEnded);
        stopSecond = true;
        second.join();
        std::lock_guard g(m);
        std::sort(values.begin(), values.end());
        QCOMPARE(values.size(), size_t(4));
        // Each loop reports the stored result 15 once and then 2000. The values are sorted because
        // the two threads may report in either order.
        QCOMPARE(values, (std::vector<int>{15, 15, 2000, 2000}));
    }

    void stackTopSearchClimbsThroughVisibleBoxes() {
        ShapeItem bottom, middle, top;
        // y grows downwards, so the smallest value, 250, belongs to the highest box.
        bottom.y = 300;
        middle.y = 275;
        top.y = 250;
        middle.link = &bottom;
        top.link = &middle;
        bottom.neighbours = {&middle};
        middle.neighbours = {&bottom, &top};
        top.neighbours = {&middle};
        QCOMPARE(AgentClient::stackTopSearch(&bottom, 4096), 250);
        ShapeItem single;
        // The start box itself does not count: with nothing above it the search returns the value
        // passed in.
        QCOMPARE(AgentClient::stackTopSearch(&single, 4096), 4096);
        middle.visible = 0;
        // A hidden box ends the climb, so the visible one above it is not reached and the passed
        // value comes back again.
        QCOMPARE(AgentClient::stackTopSearch(&bottom, 4096), 4096);
    }

    void hiddenLayerTypesAreUncheckedInThePreferences() {
        // The setting holds the hidden types as a list with commas. It goes into the stored
        // settings of the program, so it has to be taken out again.
        QSettings(PRODUCT_NAME, PRODUCT_NAME).setValue("layers", "udp,tcp");
        canvas a;
        a.main->readSettings();
        QTreeWidget list;
        a.window->fillLayerPreferences(&list);
        // Removed before the first check, because a failing comparison leaves the function at once
        // and would leave the entry behind for later runs.
        QSettings(PRODUCT_NAME, PRODUCT_NAME).remove("layers");
        // One row for each known layer type; whoever adds or removes a type has to change this
        // number.
        QCOMPARE(list.topLevelItemCount(), 62);
        for (int i = 0; i < list.topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = list.topLevelItem(i);
            const bool hidden = item->text(1) == "udp layer" || item->text(1) == "tcp layer";
            QCOMPARE(item->checkState(0), hidden ? Qt::Unchecked : Qt::Checked);
        }
        // The window keeps a pointer to each row it made, so the list must still exist when that
        // pointer is used.
        QCOMPARE(a.window->layerTypes()["udp"].preferenceItem->checkState(0), Qt::Unchecked);
    }

    // Without an agent the "remove" is not confirmed: the stop still ends, and says so.
    void aStopWhoseRemoveIsNotConfirmedWarns() {
        canvas a;
        QList<int> values;
        connect(a.window.get(), &AgentClient::progressOnResponse, this, [&](int v) { values << v; });
        bool stopped = false;
        connect(a.window.get(), &AgentClient::doneStopping, this, [&] { stopped = true; });
        a.window->stop();
        QTRY_VERIFY(stopped);
        // Delivers the reports and the message that may still be queued behind the end signal.
        QCoreApplication::processEvents();
        QCOMPARE(values, (QList<int>{0, 25, 75, 100}));
        QCOMPARE(dialogs.messages,
                 QStringList{"The agent did not confirm the removal of the layers: they may still be running."});
    }

    // A request of a link timed out: the window of that link, and only that one, hears of it.
    void aTimeOutReachesTheWindowOfItsLink() {
        MainWindow main(0, false, true, false);
        client* link = main.getMonitor()->getCoordinator()->addClient("127.0.0.1:1", "lab");
        auto* window = new AgentClient(link, &main);
        window->setCurrentFile("lab");
        main.getMdiArea()->addSubWindow(window);
        QSignalSpy heard(window, &AgentClient::showTimeout);
        // The alias picks the window. A name that fits no link must reach nobody, which the count
        // of 0 shows before the right name is tried.
        main.showClientTimeout("other");
        QCOMPARE(heard.count(), 0);
        main.showClientTimeout("lab");
        QCOMPARE(heard.count(), 1);
    }

    void applyRefusesWhatCannotRun() {
        // Begins with a line break of its own, so with the one that ends the first sentence there
        // is an empty line between the two parts.
        const QString tail = "\nA valid configuration requires at least one stack with a single physical layer.";
        canvas a;
        a.window->apply();
        QCOMPARE(dialogs.messages,
                 QStringList{"Configuration cannot be applied! There are no layers.\n" + tail});
        dialogs.reset();
        networkElement* e = a.link->createElement("ip", "lonely");
        a.link->addElement(e);
        a.link->keepDetached(e);
        // An ip layer without a base stands on no interface, so it counts as loose. The canvas has
        // a layer this time, which is why the reason given is a different one.
        a.window->addBox(80, 25, "ip", QPoint(10, 10), QColor("gold"), e);
        a.window->apply();
        QCOMPARE(dialogs.messages,
                 QStringList{"Configuration cannot be applied! Too many loose layers.\n" + tail});
    }

    // An apply whose agent is not connected (gone, or never reached) says so, rather than blaming
    // the first interface.
    void anApplyWithoutItsAgentSaysTheAgentIsNotConnected() {
        canvas a;
        networkElement* itf = a.link->findElement("vethT");
        QVERIFY(itf);
        // An interface alone is enough to get past the checks for missing and loose layers, so
        // that the missing connection is the next thing to be found.
        a.window->addBox(80, 25, "phy", QPoint(10, 40), QColor("lime"), itf);
        a.window->apply();
        QCOMPARE(dialogs.messages,
                 QStringList{"The configuration was not applied: the agent at 127.0.0.1:1 is not connected."});
    }

    // A stack on a virtual medium that the link does not list (its interface becomes a virtual
    // one) stands on a physical layer all the same: it can be applied.
    void aStackOnAVirtualMediumCanBeApplied() {
        // "Virtual-Ethernet" is not among the link's interfaces, yet no other one is chosen for
        // it: the box gets an element of the type "virtualPhy".
        QVERIFY(writeBytes(path("medium.cfg"),
                           "-!-!-!-!-\n0,10,35,0,0,0,phy layer,phy,80,25,-1,1,1\nGroup_Name:STACK\nType:phy\n"
                           "Name=Virtual-Ethernet\n-!-!-!-!-\n"
                           "-!-!-!-!-\n1,10,10,0,0,0,ethernet layer,ethernet,80,25,0,1,0\nGroup_Name:STACK\n"
                           "Type:ethernet\nName=e1\n-!-!-!-!-\n"));
        canvas a;
        QVERIFY(a.window->loadCfg(path("medium.cfg").toStdString()));
        QCOMPARE(QString::fromStdString(a.window->boxes().value(0)->getElement()->getTypeKey()), QString("virtualPhy"));
        // Asks for both answers through the out parameters, then checks that the action itself
        // agrees with them.
        bool canApply = false, canStop = false;
        a.window->updateActions(canApply, canStop);
        QVERIFY(canApply);
        QVERIFY(a.window->applyAction()->isEnabled());
    }
};

// The object lives for one run, and the returned number is the one Qt Test gives for the failures,
// with 0 for a full pass.
int vq::test::runConfigFilesTest(int argc, char** argv) {
    configFilesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "configFiles_test.moc"
