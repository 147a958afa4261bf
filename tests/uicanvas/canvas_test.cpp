// The configuration canvas driven by mouse events: dragging, dropping, the band, the group
// handles, automatic scrolling, double clicks, removing and resizing stacks, the value editor and
// the painted pixels. The realPointer tests run only on an X display (run-x11.sh).
#include "controller/client.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/networkElement.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"
#include "ui/fileDialogs.h"
#include "ui/localMonitor.h"
#include "ui/programStart.h"

#include "common/qtTestHome.h"
#include "common/scriptedDialogs.h"
#include "common/vethAgent.h"

#include <QAction>
#include <QGuiApplication>
#include <QMdiArea>
#include <QMenu>
#include <QMdiSubWindow>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <QWindow>
#include <QScreen>
#include <QTreeWidget>
#include <QtTest>

#include <map>

using namespace vq;
using namespace vq::test;

namespace {

// An element that takes any base and keeps the values of the parameters it declares.
class testElement : public networkElement {
public:
    // The four parameters give the value editor one case each: an address that may not be empty,
    // one that may, a file to open and a text typed masked. The file filter ends in ";;", and the
    // input file test expects the dialog to get it with "All Files (*)" joined on after that
    // separator.
    testElement(clientIf* link, const std::string& type, const std::string& name) : networkElement(type, link, false) {
        setName(name);
        declare("Connect_Address", initParam::requiredAddress);
        declare("Mask", initParam::optionalAddress);
        declare("Input_File", initParam::openFile)->setFileFilter("Pcap Files (*.pcap *.cap);;");
        declare("Password", initParam::text, false, true);
    }
    // Refuses nothing but a null candidate, so in tests with these boxes a drop depends on
    // positions and existing links and not on which protocol may stand on which. Tests that need a
    // refusal take real types from box().
    bool canAttach(networkElement* candidate, bool) override { return candidate != nullptr; }
    // Must list the same names as the constructor declares. A name missing here falls through to
    // networkElement, and its value would not show up in the values map that tests read.
    static bool own(const std::string& name) {
        return name == "Connect_Address" || name == "Mask" || name == "Input_File" || name == "Password";
    }
    // Stores the text as it comes, without any check. A wrong value in the map therefore means
    // that the editor let it through, since nothing at this end would have stopped it.
    bool setParameter(const std::string& name, const std::string& value) override {
        if (own(name)) {
            values[name] = value;
            return true;
        }
        return networkElement::setParameter(name, value);
    }
    // Reading a parameter that was not set yet creates an empty entry in the map and still returns
    // true, so an unset value reads as the empty string and not as a missing parameter.
    bool getParameter(const std::string& name, std::string& value) override {
        if (own(name)) {
            value = values[name];
            return true;
        }
        return networkElement::getParameter(name, value);
    }
    // Public so that a test can plant a stored value without going through the editor, as the
    // input file test does with "old.pcap", and can look at the result directly.
    std::map<std::string, std::string> values;
};

// Integer halves: a box of 80 by 25 at (300, 300) has its centre at (340, 312). The tests press
// here, so a pointer moved to a point p during a drag puts the box's centre on p.
QPoint centre(const ShapeItem* b) {
    return QPoint(b->x + b->width / 2, b->y + b->height / 2);
}

// A configuration window of an idle link, shown at a fixed size, with its boxes.
struct canvasFixture {
    // The order of the members matters: link comes out of the main window's coordinator and the
    // AgentClient is built from both, so main has to be made first and has to outlive the other
    // two.
    std::unique_ptr<MainWindow> main = std::make_unique<MainWindow>(0, false, true, false);
    // A raw pointer that the fixture does not delete. The tests build their elements on this link
    // and look them up again through findElement.
    client* link = main->getMonitor()->getCoordinator()->addClient("127.0.0.1:1", "lab");
    std::unique_ptr<AgentClient> window = std::make_unique<AgentClient>(link, main.get());

    // The fixed size of 900 by 700 is what makes the literal coordinates in the tests work, for
    // example (800, 600) as an empty spot. The window starts as saved, so a " *" in the title
    // later comes from something the test did.
    canvasFixture() {
        window->setMonitor(main->getMonitor());
        window->setCurrentFile("lab");
        window->setSaved(true);
        window->resize(900, 700);
        window->show();
    }
    // The configuration window goes first, while the main window, its monitor and the link it was
    // given still exist.
    ~canvasFixture() {
        window.reset();
    }
    QWidget* canvas() const { return window->canvas(); }

    // Makes the element through the link by its type key, so it brings the real attachment rules
    // and parameters of that type. Use any() where those rules would only be in the way.
    ShapeItem* box(const char* key, const char* name, int x, int y) {
        networkElement* e = link->createElement(key, name);
        return add(e, key, x, y);
    }
    ShapeItem* any(const char* name, int x, int y) {
        return add(new testElement(link, "raw", name), "raw", x, y);
    }
    // These elements have no parent until a box is attached, so after being added to the link they
    // are handed to keepDetached. Boxes made here measure 80 by 25, and the distances in the tests
    // are worked out from that size.
    ShapeItem* add(networkElement* e, const char* key, int x, int y) {
        link->addElement(e);
        link->keepDetached(e);
        return window->addBox(80, 25, key, QPoint(x, y), QColor("wheat"), e);
    }
    // Unlike the other boxes, a phy element is a child of the root element from the start and is
    // not kept detached. That is why the removal test still finds it under the root after its box
    // is gone. OS_Transport is set before the box is made.
    ShapeItem* phy(const char* name, int x, int y, bool osTransport = false) {
        auto* e = new lowLevelIfElement(link, name);
        if (osTransport) e->setParameter("OS_Transport", "1");
        link->getRootElement()->addChildAndRegister(e);
        return window->addBox(80, 25, "phy", QPoint(x, y), QColor("lime"), e);
    }

    // Mouse events on the canvas, in canvas coordinates.
    void press(QPoint p) { QTest::mousePress(canvas(), Qt::LeftButton, {}, p); }
    void release(QPoint p) { QTest::mouseRelease(canvas(), Qt::LeftButton, {}, p); }
    void click(QPoint p) { QTest::mouseClick(canvas(), Qt::LeftButton, {}, p); }
    void doubleClick(QPoint p) { QTest::mouseDClick(canvas(), Qt::LeftButton, {}, p); }
    // The event is built by hand so that it states which button is held down; the button that
    // caused the event is NoButton, as for any mouse move. sendEvent returns after the canvas has
    // handled it, so a test can check the result on the next line.
    void move(QPoint p, Qt::MouseButtons held = Qt::LeftButton) {
        QMouseEvent e(QEvent::MouseMove, p, canvas()->mapToGlobal(p), Qt::NoButton, held, Qt::NoModifier);
        QApplication::sendEvent(canvas(), &e);
    }
    // Press at from, move there in steps, release.
    void drag(QPoint from, QPoint to) {
        // The steps are quarters of the way: a drag by (60, 40) passes (15, 10), (30, 20) and (45,
        // 30) and ends exactly on the target, so the release happens where the last move already
        // was. Short distances are rounded, and the fourth step still lands on the target.
        press(from);
        for (int i = 1; i <= 4; ++i) move(from + (to - from) * i / 4);
        release(to);
    }
    QImage paint(QRect area) { return canvas()->grab(area).toImage(); }
    // Grabbing renders the canvas anew, so this also runs its paint code. Tests rely on that side
    // effect where a value such as nameArea or an action's state is brought up to date by
    // painting.
    QColor pixel(QPoint at) { return paint(QRect(at, QSize(1, 1))).pixelColor(0, 0); }
    // Samples 4 pixels in from the upper left corner, where the tests expect the box's plain
    // colour and neither outline nor text.
    QColor fill(const ShapeItem* b) { return pixel(QPoint(b->x + 4, b->y + 4)); }
};

} // namespace

// Qt Test runs the private slots as tests, once per row where a matching _data slot exists. The
// one shared object is the scripted dialog service: it answers the questions the windows ask and
// records what was asked, so no modal dialog holds a test up unless realText is on.
class canvasTest : public QObject {
    Q_OBJECT

private:
    scriptedDialogs dialogs;

    // ---- the real pointer under X -----------------------------------------------------------------------
    static void xdotool(const QStringList& steps) {
        // execute blocks until xdotool has ended, and this process handles no events meanwhile.
        // Callers must therefore wait with a QTRY macro before they look at the effect. A failed
        // check leaves just this function; the test that called it runs on, marked as failed.
        QVERIFY2(QProcess::execute("xdotool", steps) == 0, qPrintable(steps.join(' ')));
    }
    // The steps that move the pointer to a point of a widget.
    static QStringList pointerAt(QWidget* widget, QPoint point) {
        // xdotool takes screen coordinates, so the widget's point is mapped to global ones. The
        // steps are returned as a list so that a caller can append a click or a button press to
        // the same xdotool run.
        const QPoint g = widget->mapToGlobal(point);
        return QStringList{"mousemove", QString::number(g.x()), QString::number(g.y())};
    }
    // Movement and click go into one command, so the pointer has been sent to the point before the
    // button goes down. Button "1" is the left one, "3" the right one that opens the box's menu.
    static void clickByPointer(QWidget* widget, QPoint point, const char* button = "1") {
        xdotool(pointerAt(widget, point) + QStringList{"click", button});
    }

    // The main window with its built-in agent and the configuration window "local" of that
    // agent, maximized and exposed (look at QTest::currentTestFailed() afterwards).
    void openLocalWindow(std::unique_ptr<MainWindow>& w, AgentClient*& window) {
        // The settings are written before the main window is made, because its built-in agent is
        // to run on this port. A port of 0 means that writing them failed.
        const int port = writeAgentSettings(QDir::homePath());
        QVERIFY(port);
        // The window's own agent (not a new instance: that one runs without).
        w = std::make_unique<MainWindow>(0, false, false, false);
        w->openAgentGate();
        w->show();
        const QString listed = QString("127.0.0.1:%1").arg(port);
        QTreeWidgetItem* row = nullptr;
        // The agent may need a moment before it can be reached, so adding it is tried up to 20
        // times with 200 ms between, about 4 seconds of pauses. The answer is set again for each
        // attempt, as one attempt may use it up.
        for (int attempt = 0; attempt < 20 && !row; ++attempt) {
            dialogs.answers = {listed};
            w->newAgent();
            for (int i = 0; i < w->getAgentsTree()->topLevelItemCount(); ++i)
                if (w->getAgentsTree()->topLevelItem(i)->text(0) == listed) row = w->getAgentsTree()->topLevelItem(i);
            if (!row) QTest::qWait(200);
        }
        QVERIFY2(row, qPrintable(dialogs.messages.join("|")));
        dialogs.answers = {"local"};
        w->agentDoubleClick(row, 0);
        // The configuration window appears some time after the double click, so it is looked for
        // repeatedly for up to 15 seconds. The cast also turns down a window of that name with
        // another class.
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<AgentClient*>(w->findClientWindow("local", false)), 15000);
        window = qobject_cast<AgentClient*>(w->findClientWindow("local", false));
        // The configuration window sits inside a subwindow of the MDI area, and it is that frame
        // which has to be maximized. The pause after the resize lets the layout settle before
        // points are mapped to the screen.
        for (QMdiSubWindow* sub : w->getMdiArea()->subWindowList())
            if (sub->widget() == window) sub->showMaximized();
        w->resize(1400, 1100);
        QTest::qWait(300);
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    }

    // A phy box from the palette, bound to the interface, put down at the canvas point by the
    // pointer (look at QTest::currentTestFailed() afterwards).
    void putDownPhy(AgentClient* window, const QString& veth, QPoint where, ShapeItem*& phy) {
        QWidget* canvas = window->canvas();
        // With pick at -1 the choice is declined, but the list that was offered is recorded. This
        // first call serves to find out at which position the interface stands; the click on the
        // palette below then picks that position.
        dialogs.pick = -1;
        std::string name;
        window->choosePhysicalInterface(QString(), name);
        // An entry is the bare interface name or the name followed by " {" and more text. Both
        // ends are anchored, so a name such as "vq1" is not found in the entry for "vq12".
        const int index = int(dialogs.offered.indexOf(QRegularExpression("^" + veth + "( \\{.*)?$")));
        QVERIFY2(index >= 0, qPrintable(dialogs.offered.join("|")));
        dialogs.pick = index;
        QToolButton* button = canvas->findChild<QToolButton*>("phy");
        QVERIFY(button);
        clickByPointer(button, button->rect().center());
        // After a click in the palette the new box hangs on the pointer with no button held. It
        // follows the pointer until a second click puts it down, so draggedBox() is set here and
        // null again at the end.
        QTRY_VERIFY(window->draggedBox());
        phy = window->draggedBox();
        QCOMPARE(phy->getElement()->getRawName(), veth.toStdString());
        xdotool(pointerAt(canvas, where));
        // The pointer events arrive through the X server at their own pace. Clicking before the
        // box has reached the point could put it down somewhere on the way.
        QTRY_COMPARE(centre(phy), where);
        clickByPointer(canvas, where);
        QTRY_VERIFY(!window->draggedBox());
    }

private slots:
    // With the scale factor at 1 a box asked for as 80 by 25 has that many pixels, which the
    // coordinates in the tests count on. The dialog service is set for the whole run.
    void initTestCase() {
        setScreenScaleFactor(1);
        setDialogService(&dialogs);
    }
    // The service points at a member of this object, so it is taken out before the object is
    // destroyed.
    void cleanupTestCase() { setDialogService(nullptr); }
    // Runs before each test and also before each data row, so answers left over, a "yes" or
    // recorded messages do not carry over into the next one.
    void init() { dialogs.reset(); }

    // ---- dragging and dropping -----------------------------------------------------------------------

    void dropCandidates_data() {
        // The column "taken" says whether the second box lights up while the first is dragged over
        // it and becomes its base on release. The "already linked" row expects no highlight, yet
        // the link it had must survive.
        QTest::addColumn<QString>("layout");
        QTest::addColumn<bool>("taken");
        QTest::newRow("overlapping loose boxes") << "overlap" << true;
        QTest::newRow("apart") << "apart" << false;
        QTest::newRow("already linked") << "linked" << false;
        QTest::newRow("common neighbour") << "common" << false;
        QTest::newRow("refused by the element") << "refused" << false;
        QTest::newRow("both on bases") << "bases" << false;
        QTest::newRow("target on a base") << "targetOnBase" << true;
        QTest::newRow("dragged box on a base") << "draggedOnBase" << false;
    }
    void dropCandidates() {
        QFETCH(QString, layout);
        QFETCH(bool, taken);
        canvasFixture f;
        ShapeItem* d = f.any("d", 300, 300);
        ShapeItem* c = f.any("c", 600, 300);
        // The loose test elements take any base, so this case replaces both boxes with real types.
        // The first two stay where they are and play no further part.
        if (layout == "refused") {
            // udp takes only ip; ethernet is no base for it.
            d = f.box("udp", "u", 300, 200);
            c = f.box("ethernet", "e", 600, 200);
        } else if (layout == "linked") {
            // The boxes are linked before the candidate is moved into place, because attaching
            // shifts boxes to line the stack up and would undo a position set earlier.
            f.window->attachBox(d, c);
        } else if (layout == "common") {
            // d stands on n, n on the loose box c: d and c share n.
            ShapeItem* n = f.any("n", 900, 300);
            f.window->attachBox(d, n);
            f.window->attachBox(n, c);
        } else if (layout == "draggedOnBase") {
            f.window->attachBox(d, f.any("b1", 300, 500));
        } else if (layout == "bases" || layout == "targetOnBase") {
            if (layout == "bases") f.window->attachBox(d, f.any("b1", 300, 500));
            f.window->attachBox(c, f.any("b2", 600, 500));
        }
        // The dragged box spans 300 to 379 and the candidate starts at 400, so they do not touch
        // at first. The step of 50 brings the dragged box to 350 to 429, which overlaps the
        // candidate by 30 pixels. In the "apart" case the candidate stays at 600.
        if (layout != "apart") {
            // The candidate stands in the way of the dragged box's next step.
            c->x = d->x + 100;
            c->y = d->y + 5;
        }
        const QPoint from = centre(d);
        f.press(from);
        QCOMPARE(f.window->draggedBox(), d);
        f.move(from + QPoint(50, 0));
        QCOMPARE(c->highlighted, taken);
        QCOMPARE(f.window->attachCandidates().size(), taken ? 1 : 0);
        f.release(from + QPoint(50, 0));
        // The link is there when the drop was taken, and also when it existed before the drag. The
        // neighbour count shows that no second link was made beside it: one if the box has a base,
        // otherwise none.
        QCOMPARE(d->link == c, taken || layout == "linked");
        QCOMPARE(int(d->neighbours.size()), int(d->link != nullptr));
        QVERIFY(!c->highlighted);
        QVERIFY(!f.window->draggedBox());
    }

    // On a drop it is the base that moves: ip goes directly under udp, and eth, on which ip
    // stands, goes along. udp stays where the pointer left it. The saved mark is set after the
    // stack is built, so the star in the title comes from the drop.
    void udpDroppedOnIpTakesTheIpStackUnderIt() {
        canvasFixture f;
        ShapeItem* eth = f.box("ethernet", "eth", 400, 400);
        ShapeItem* ip = f.box("ip", "net", 400, 100);
        f.window->attachBox(ip, eth);
        ShapeItem* udp = f.box("udp", "u", 700, 200);
        f.window->setSaved(true);
        const QPoint from = centre(udp);
        f.drag(from, centre(ip) + QPoint(10, -5));
        QCOMPARE(udp->link, ip);
        QCOMPARE(udp->getElement()->getParent(), ip->getElement());
        QCOMPARE(QPoint(ip->x, ip->y), QPoint(udp->x, udp->y + udp->height));
        QCOMPARE(QPoint(eth->x, eth->y), QPoint(ip->x, ip->y + ip->height));
        QVERIFY(f.window->windowTitle().endsWith(" *"));
        // A later drag of the top moves the whole stack by the pointer's movement.
        const QPoint before(eth->x, eth->y);
        f.drag(centre(udp), centre(udp) + QPoint(60, 40));
        QCOMPARE(QPoint(eth->x, eth->y), before + QPoint(60, 40));
    }

    // A box dragged over another is painted on top of it, whichever was made first.
    void theDraggedStackIsPaintedOverTheOthers() {
        canvasFixture f;
        // The dragged box is made first on purpose. If boxes were painted just in the order they
        // were made, the ethernet box would cover it and the colour check at the end would fail.
        ShapeItem* dragged = f.box("udp", "u", 200, 300);
        ShapeItem* below = f.box("ethernet", "eth", 400, 300);
        f.press(centre(dragged));
        f.move(centre(dragged) + QPoint(10, 10));
        // The colour is taken while the box is already being dragged but still stands clear of the
        // other one. The check after it makes sure the two colours differ, as otherwise the
        // comparison below could not tell which box is on top.
        const QColor own = f.fill(dragged);
        QVERIFY(own != f.fill(below));
        // Over the lower right part of the other box: its own corner lies inside that box.
        f.move(centre(below) + QPoint(30, 10));
        QVERIFY(QRect(below->x, below->y, below->width, below->height).contains(QPoint(dragged->x + 4, dragged->y + 4)));
        QCOMPARE(f.fill(dragged).rgb(), own.rgb());
        f.release(centre(dragged));
    }

    // Each layer button of the palette shows its type's picture with the type key beside it,
    // whole: the picture is found pixel for pixel inside the button (on the screen of the X
    // server when the test runs under X), and the button is as large as picture and text ask.
    void thePaletteShowsEachTypesPictureBesideItsName() {
        canvasFixture f;
        QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
        // The offscreen platform has no screen to take a picture from; there the buttons are
        // rendered one by one with grab() instead.
        const bool onScreen = QGuiApplication::platformName() != "offscreen";
        const QList<QToolButton*> buttons = f.canvas()->findChildren<QToolButton*>();
        // The palette's number of layer types is fixed here and in the check at the end. Both have
        // to change when a type is added or removed.
        QCOMPARE(buttons.size(), 62);
        QImage shown;
        if (onScreen) {
            QTest::qWait(200);
            shown = f.window->windowHandle()->screen()->grabWindow(f.window->winId()).toImage();
            // If VQ_SCREENSHOT holds a file name, the picture of the window is saved there for a
            // look by eye. It has no influence on the result.
            if (const QString saved = qEnvironmentVariable("VQ_SCREENSHOT"); !saved.isEmpty()) shown.save(saved);
        }
        int checked = 0;
        for (QToolButton* b : buttons) {
            const QString key = b->objectName();
            QCOMPARE(b->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
            QCOMPARE(b->text(), key);
            QVERIFY2(!b->icon().isNull(), qPrintable(key));
            QVERIFY2(b->width() >= b->sizeHint().width() && b->height() >= b->sizeHint().height(), qPrintable(key));
            QVERIFY2(b->fontMetrics().horizontalAdvance(key) + b->iconSize().width() < b->width(), qPrintable(key));
            // Buttons below the visible part of the window are checked on the widget's own picture.
            const QRect inWindow(b->mapTo(f.window.get(), QPoint(0, 0)), b->size());
            const bool visible =
                onScreen && (f.canvas()->visibleRegion() & b->geometry()) == QRegion(b->geometry());
            const QImage button = (visible ? shown.copy(inWindow) : b->grab().toImage()).convertToFormat(QImage::Format_ARGB32);
            const QImage icon = b->icon().pixmap(b->iconSize()).toImage().convertToFormat(QImage::Format_ARGB32);
            int opaque = 0;
            // Pixels that are partly transparent mix with the button's background and cannot be
            // compared, so just the fully opaque ones count. At least 100 are demanded, since a
            // blank picture would otherwise pass: 0 matches out of 0 meets the 95 percent.
            for (int y = 0; y < icon.height(); ++y)
                for (int x = 0; x < icon.width(); ++x) opaque += qAlpha(icon.pixel(x, y)) == 255;
            QVERIFY2(opaque >= 100, qPrintable(key));
            int best = 0;
            // The picture is laid over the button at each position where it fits, and the best
            // match is kept, so the test does not depend on the style's margins. A colour channel
            // may be off by 8. If the picture is larger than the button, no position is tried,
            // best stays 0 and the check fails.
            for (int top = 0; top + icon.height() <= button.height(); ++top)
                for (int left = 0; left + icon.width() <= button.width(); ++left) {
                    int same = 0;
                    for (int y = 0; y < icon.height(); ++y)
                        for (int x = 0; x < icon.width(); ++x) {
                            const QRgb want = icon.pixel(x, y), got = button.pixel(left + x, top + y);
                            same += qAlpha(want) == 255 && std::abs(qRed(want) - qRed(got)) <= 8 &&
                                    std::abs(qGreen(want) - qGreen(got)) <= 8 && std::abs(qBlue(want) - qBlue(got)) <= 8;
                        }
                    best = std::max(best, same);
                }
            // Whole numbers are used to ask for 95 percent: with 400 opaque pixels at least 380
            // must be found at one position.
            QVERIFY2(best * 100 >= opaque * 95,
                     qPrintable(key + QString(": %1 of %2 picture pixels shown").arg(best).arg(opaque)));
            ++checked;
        }
        QCOMPARE(checked, 62);
    }

    void aStepLeftOfThePaletteColumnIsIgnored() {
        canvasFixture f;
        // A step to the left by 20 would put the box at x 120, and it is refused as a whole. The
        // next move is measured from the box's unchanged centre and lands it at 140 + 30 = 170.
        // The pointer itself travelled 50 there, so a box that added up pointer movements would
        // end at 190 and fail.
        ShapeItem* b = f.any("b", 140, 300);
        f.press(centre(b));
        f.move(centre(b) + QPoint(-20, 0));
        QCOMPARE(b->x, 140);
        f.move(centre(b) + QPoint(30, 10));
        QCOMPARE(QPoint(b->x, b->y), QPoint(170, 310));
        f.release(centre(b));
    }

    void handlesCycleTheShownMember() {
        canvasFixture f;
        ShapeItem* base = f.any("base", 300, 400);
        QList<ShapeItem*> members;
        for (const char* name : {"a", "b", "c"}) {
            ShapeItem* m = f.any(name, 300, 200);
            f.window->attachBox(m, base);
            members << m;
        }
        ShapeItem* onB = f.any("onB", 300, 100);
        f.window->attachBox(onB, members[1]);
        // The index is written directly into the boxes, so visibility and handles have to be
        // brought up to date by hand before anything is clicked.
        for (ShapeItem* m : members) m->stackIndex = 0;
        f.window->updateVisibility();
        f.window->updateGroupHandles();
        // Gives the position of the first visible member, or -1 if the whole group is hidden,
        // which would then show up in the compared list.
        auto shown = [&] {
            for (int i = 0; i < members.size(); ++i)
                if (members[i]->visible) return i;
            return -1;
        };
        // Both handle points are read once from the first member and used for the whole test, so
        // the handles must stay in place while another member is shown. The offset of 2 moves the
        // click inside the handle.
        const QPoint plus = members[0]->plusHandle + QPoint(2, 2);
        const QPoint minus = members[0]->minusHandle + QPoint(2, 2);
        QList<int> seen{shown()};
        for (int i = 0; i < 3; ++i) {
            f.click(plus);
            seen << shown();
        }
        // Plus runs through the group and wraps at its end, 0, 1, 2, 0; minus goes the other way,
        // 0, 2, 1, 0. The box standing on "b" is visible just while "b" is the shown member, since
        // a hidden base hides what stands on it.
        QCOMPARE(seen, (QList<int>{0, 1, 2, 0}));
        QVERIFY(!onB->visible);
        seen = {shown()};
        for (int i = 0; i < 3; ++i) {
            f.click(minus);
            seen << shown();
            if (shown() == 1) QVERIFY(onB->visible);
        }
        QCOMPARE(seen, (QList<int>{0, 2, 1, 0}));
        // A handle lies on the canvas like a box does, so this makes sure that the clicks on it
        // were not taken as the start of a drag.
        QVERIFY(!f.window->draggedBox());
    }

    void bandSelectsTheSameBoxesEitherWay_data() {
        QTest::addColumn<QPoint>("from");
        QTest::addColumn<QPoint>("to");
        QTest::newRow("down and right") << QPoint(250, 250) << QPoint(470, 380);
        QTest::newRow("up and left") << QPoint(470, 380) << QPoint(250, 250);
    }
    // The band covers 250 to 470 across and 250 to 380 down. "in" lies fully inside, "edge" runs
    // from 440 to 519 and is merely cut by the right side, and "out" starts at 700. Touching the
    // band is thus enough to be selected.
    void bandSelectsTheSameBoxesEitherWay() {
        QFETCH(QPoint, from);
        QFETCH(QPoint, to);
        canvasFixture f;
        ShapeItem* inside = f.any("in", 300, 300);
        ShapeItem* touched = f.any("edge", 440, 340);
        ShapeItem* outside = f.any("out", 700, 300);
        f.drag(from, to);
        QVERIFY(f.window->isSelectionShown());
        QVERIFY(inside->selected && touched->selected && !outside->selected);
        // The band stays drawn, in red, once released.
        const QImage edge = f.paint(QRect(std::min(from.x(), to.x()) - 1, std::min(from.y(), to.y()) + 5, 3, 1));
        int redness = 0;
        for (int x = 0; x < edge.width(); ++x)
            redness = std::max(redness, qRed(edge.pixel(x, 0)) - qGreen(edge.pixel(x, 0)));
        QVERIFY2(redness > 60, qPrintable(QString::number(redness)));
        f.click(QPoint(800, 600));
        QVERIFY(!inside->selected && !touched->selected && !f.window->isSelectionShown());
    }

    void draggingNearTheLowerEdgeScrollsUntilThePointerLeavesIt() {
        canvasFixture f;
        QScrollBar* bar = f.window->scrollArea()->verticalScrollBar();
        ShapeItem* b = f.any("b", 300, 200);
        f.press(centre(b));
        // The point is given in the window and mapped to the canvas, because the canvas is larger
        // than what the scroll area shows and its coordinates shift as it scrolls.
        const QPoint nearEdge = f.canvas()->mapFrom(f.window.get(), QPoint(400, f.window->height() - 10));
        f.move(nearEdge);
        QVERIFY(f.window->isAutoScrolling());
        const int start = bar->value();
        // No further events: the repetition keeps scrolling, and the box follows the pointer.
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() >= start + 3 * 3 * b->height, 5000);
        QVERIFY(b->y > 400);
        // Mapped only now, since the canvas has moved under the window. A point computed before
        // the scrolling would lie somewhere else in the window.
        const QPoint inside = f.canvas()->mapFrom(f.window.get(), QPoint(400, f.window->height() / 2));
        f.move(inside);
        QVERIFY(!f.window->isAutoScrolling());
        const int stopped = bar->value();
        QTest::qWait(350);
        QCOMPARE(bar->value(), stopped);
        f.release(inside);
    }

    // A box that cannot stand alone, connected to nothing, greys Apply out and the status line
    // names it; once it is stacked the hint goes and Apply is back.
    void aLooseBoxGreysApplyAndTheStatusLineSaysWhichBox() {
        canvasFixture f;
        ShapeItem* phy = f.phy("vq0", 300, 400);
        ShapeItem* eth = f.box("ethernet", "eth", 300, 300);
        f.window->attachBox(eth, phy);
        // attachBox is called directly here and not through the mouse, so the action states are
        // asked for explicitly. After adding the loose box below, a paint of any small area does
        // the same.
        f.window->updateActions();
        QVERIFY(f.window->applyAction()->isEnabled());
        QCOMPARE(f.main->statusBar()->currentMessage(), QString());

        // (the canvas takes its action states as it paints)
        ShapeItem* ip = f.box("ip", "ip1", 600, 300);
        f.paint(QRect(0, 0, 10, 10));
        QVERIFY(!f.window->applyAction()->isEnabled());
        const QString hint = "Cannot apply: the box \"ip1\" (" + ip->caption + ") is not connected to any other box";
        QCOMPARE(f.main->statusBar()->currentMessage(), hint);
        QCOMPARE(f.window->applyAction()->statusTip(), hint);
        QCOMPARE(f.window->applyAction()->toolTip(), hint);

        f.window->attachBox(ip, eth);
        f.window->updateActions();
        QVERIFY(f.window->applyAction()->isEnabled());
        QCOMPARE(f.main->statusBar()->currentMessage(), QString());
        QCOMPARE(f.window->applyAction()->statusTip(), QString("Apply configuration..."));
        // Another message in the status line stays when the hint goes.
        f.window->detachBox(ip);
        // The hint clears the status line just when it is the message being shown. A foreign
        // message put there in between must survive the repair of the stack, which the last check
        // proves.
        f.window->updateActions();
        QCOMPARE(f.main->statusBar()->currentMessage(), hint);
        f.main->statusBar()->showMessage("something else");
        f.window->attachBox(ip, eth);
        f.window->updateActions();
        QCOMPARE(f.main->statusBar()->currentMessage(), QString("something else"));
    }

    void aRunningConfigurationRefusesEdits() {
        canvasFixture f;
        ShapeItem* phy = f.phy("vq0", 300, 400);
        ShapeItem* eth = f.box("ethernet", "eth", 300, 300);
        f.window->attachBox(eth, phy);
        // Marking the elements as made is what counts as running here; no agent is involved. A
        // press on a box must then start no drag and a press on empty canvas no band. The marks
        // are taken back before the fixture is torn down.
        phy->getElement()->setMade(true);
        eth->getElement()->setMade(true);
        f.press(centre(eth));
        QVERIFY(!f.window->draggedBox());
        QCOMPARE(f.main->statusBar()->currentMessage(),
                 QString("Configuration cannot be changed while it is running!"));
        f.release(centre(eth));
        f.press(QPoint(700, 600));
        QVERIFY(!f.window->isBandActive());
        f.release(QPoint(700, 600));
        phy->getElement()->setMade(false);
        eth->getElement()->setMade(false);
    }

    // Every press on a box records an undo step; only the newest ones are kept, and undo walks
    // back through them to the oldest kept position, not further.
    void undoKeepsTheNewestSteps() {
        canvasFixture f;
        ShapeItem* b = f.any("a", 300, 300);
        std::vector<int> before;
        // 50 drags more than the history holds. Drag number i starts at x = 300 + 2 * i, so
        // before[i] is the position to which undoing that drag leads back.
        const int moves = int(AgentClient::maxUndoSteps) + 50;
        for (int i = 0; i < moves; ++i) {
            before.push_back(b->x);
            f.drag(centre(b), centre(b) + QPoint(2, 0));
        }
        QCOMPARE(b->x, before.back() + 2);
        QCOMPARE(f.window->snapshotCount(), int(AgentClient::maxUndoSteps));
        f.window->undo();
        QCOMPARE(b->x, before.back());
        // More undo calls than there are steps left, so the surplus ones meet an empty history and
        // must change nothing. The oldest kept step is that of drag 50, so the box ends at 300 + 2
        // * 50 = 400 and not at its first position 300.
        for (int i = 0; i < moves; ++i) f.window->undo();
        QCOMPARE(f.window->snapshotCount(), 0);
        // The step that made the box is gone: the box stays, at the oldest kept position.
        QVERIFY(f.window->boxes().contains(b));
        QCOMPARE(b->x, before[size_t(moves) - AgentClient::maxUndoSteps]);
    }

    // ---- double clicks, removing, resizing -----------------------------------------------------------

    void doubleClicks() {
        canvasFixture f;
        ShapeItem* phy = f.phy("vq0", 300, 500);
        ShapeItem* eth = f.box("ethernet", "eth", 300, 400);
        ShapeItem* ip = f.box("ip", "net", 300, 300);
        f.window->attachBox(eth, phy);
        f.window->attachBox(ip, eth);
        ShapeItem* loose = f.box("udp", "spare", 700, 300);

        // A middle box: nothing.
        f.doubleClick(centre(eth));
        QVERIFY(dialogs.messages.isEmpty());
        QCOMPARE(eth->link, phy);
        QCOMPARE(ip->link, eth);

        // The label above the stack edits the interface's group name, stored in upper case.
        f.paint(QRect(0, 0, 1000, 700));
        QVERIFY(phy->nameArea.isValid());
        dialogs.answers = {"client"};
        f.doubleClick(phy->nameArea.center());
        QCOMPARE(dialogs.labels.last(), QString("Please enter this interface's Group Name:"));
        QCOMPARE(dialogs.shownValue, QString("STACK"));
        QCOMPARE(phy->groupName(), std::string("CLIENT"));

        // A loose box: asked, and removed on yes.
        f.doubleClick(centre(loose));
        QCOMPARE(dialogs.messages, QStringList{"Do you want to remove interface 'spare' ?"});
        QVERIFY(f.window->boxes().contains(loose));
        dialogs.yes = true;
        f.doubleClick(centre(loose));
        QVERIFY(!f.window->boxes().contains(loose));
        QVERIFY(!f.link->findElement("spare"));

        // The top of a stack is detached.
        f.doubleClick(centre(ip));
        QVERIFY(!ip->link);
        QVERIFY(eth->getElement()->getChildren().empty());

        // Then the ethernet box, which goes on the next double click; undo cannot bring back
        // the element that went with it.
        f.doubleClick(centre(eth));
        QVERIFY(!eth->link);
        f.doubleClick(centre(eth));
        QVERIFY(!f.link->findElement("eth"));
        f.window->undo();
        f.window->undo();
        QVERIFY(!ip->link && !ip->getElement()->getParent());
    }

    void removingASelectionTakesStacksFromTheirEnds() {
        canvasFixture f;
        ShapeItem* phy = f.phy("vq0", 300, 500);
        ShapeItem* eth = f.box("ethernet", "eth", 300, 400);
        ShapeItem* ip = f.box("ip", "net", 300, 300);
        f.window->attachBox(eth, phy);
        f.window->attachBox(ip, eth);
        networkElement* phyElement = phy->getElement();

        // Only the middle box: refused, nothing removed.
        f.drag(QPoint(250, eth->y + 10), QPoint(420, eth->y + 12));
        QVERIFY(eth->selected && !ip->selected && !phy->selected);
        f.window->remove2();
        QCOMPARE(dialogs.messages, QStringList{"Cannot proceed to remove, it would break stack!"});
        QCOMPARE(f.window->boxes().size(), 3);
        QVERIFY(!f.window->isSelectionShown());

        dialogs.reset();
        f.window->setSaved(true);
        // This band covers the three boxes of the stack, so nothing is left standing on a removed
        // base and no message comes. The elements of eth and ip go with their boxes; the phy
        // element stays registered under the root and just loses its children.
        f.drag(QPoint(250, 250), QPoint(420, 560));
        f.window->remove2();
        QVERIFY(dialogs.messages.isEmpty());
        QVERIFY(f.window->boxes().isEmpty());
        QCOMPARE(f.link->findElement("vq0"), phyElement);
        QVERIFY(!f.link->findElement("eth") && !f.link->findElement("net"));
        QVERIFY(phyElement->getChildren().empty());
        QCOMPARE(phyElement->getParent(), f.link->getRootElement());
        QVERIFY(f.window->windowTitle().endsWith(" *"));
    }

    // 70000 sessions are taken over as instances, but a range of ports cannot hold that many, as
    // port numbers end at 65535; the range is then expected at 1. A text that is no number counts
    // as 1 for both.
    void redimensionSizesMediaLayers_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("instances");
        QTest::addColumn<QString>("range");
        QTest::newRow("8 sessions") << "8" << "8" << "8";
        QTest::newRow("70000 sessions") << "70000" << "70000" << "1";
        QTest::newRow("not a number") << "many" << "1" << "1";
    }
    void redimensionSizesMediaLayers() {
        QFETCH(QString, typed);
        QFETCH(QString, instances);
        QFETCH(QString, range);
        canvasFixture f;
        ShapeItem* udpBox = f.box("udp", "u", 300, 300);
        networkElement* udp = udpBox->getElement();
        // The elements form a tree in which udp carries rtp with player on it, and audio beside
        // rtp. Only player gets a box of its own and is the context box, so the new size has to
        // find its way down to udp's Port_Range through the parents. audio is on another branch
        // and must stay at 1.
        auto* rtp = new networkElement("rtp", f.link, false);
        rtp->setName("r");
        auto* player = new networkElement("player", f.link, false);
        player->setName("p");
        udp->addChild(rtp, false);
        rtp->addChild(player, false);
        auto* audio = new networkElement("audio", f.link, false);
        audio->setName("a");
        udp->addChild(audio, false);
        ShapeItem* playerBox = f.window->addBox(80, 25, "player", QPoint(300, 200), QColor("wheat"), player);
        f.window->setContextBox(playerBox);
        f.window->setSaved(true);
        dialogs.answers = {typed};
        f.window->redimension();
        QCOMPARE(dialogs.labels.last(), QString("How many sessions do you want support?"));
        QVERIFY(f.window->windowTitle().endsWith(" *"));
        std::string value;
        QVERIFY(player->getParameter("Max_Instances", value));
        QCOMPARE(QString::fromStdString(value), instances);
        QVERIFY(audio->getParameter("Max_Instances", value));
        QCOMPARE(value, std::string("1"));
        QVERIFY(udp->getParameter("Port_Range", value));
        QCOMPARE(QString::fromStdString(value), range);
        // Cancelled: not even marked changed.
        f.window->setSaved(true);
        f.window->redimension();
        QVERIFY(f.window->isSaved());
    }

    // ---- value editor --------------------------------------------------------------------------------

    void valueEditorChecksBeforeTheElementSeesIt_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("parameter");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("stored");
        QTest::newRow("not an address") << "raw" << "Mask" << "10.0.0" << "10.0.0 is not a valid IP format" << "";
        QTest::newRow("host name") << "raw" << "Mask" << "gw.example" << "gw.example is not a valid IP format" << "";
        QTest::newRow("required and empty") << "raw" << "Connect_Address" << ""
                                            << "address cannot be an empty string" << "";
        QTest::newRow("optional and empty") << "raw" << "Mask" << "" << "" << "";
        QTest::newRow("any v4") << "raw" << "Connect_Address" << "0.0.0.0" << "" << "0.0.0.0";
        QTest::newRow("any v6") << "raw" << "Connect_Address" << "::" << "" << "::";
        QTest::newRow("with port") << "raw" << "Connect_Address" << "10.0.0.1:5060" << "" << "10.0.0.1:5060";
        QTest::newRow("mac lower case") << "ethernet" << "Address" << "0a:1b:2c:3d:4e:5f" << ""
                                        << "0a:1b:2c:3d:4e:5f";
        QTest::newRow("mac five groups") << "ethernet" << "Address" << "0a:1b:2c:3d:4e"
                                         << "0a:1b:2c:3d:4e is not a valid MAC format" << "00:00:00:00:00:00";
        QTest::newRow("mac dashes") << "ethernet" << "Address" << "0a-1b-2c-3d-4e-5f"
                                    << "0a-1b-2c-3d-4e-5f is not a valid MAC format" << "00:00:00:00:00:00";
        // The same eight groups are accepted for 802154 and refused for ethernet, which takes six.
        // The length is thus checked by the type of the element and not by the form of the text
        // alone.
        QTest::newRow("extended address") << "802154" << "Address" << "02:00:00:00:00:00:21:0c" << ""
                                          << "02:00:00:00:00:00:21:0c";
        QTest::newRow("mac eight groups") << "ethernet" << "Address" << "02:00:00:00:00:00:21:0c"
                                          << "02:00:00:00:00:00:21:0c is not a valid MAC format"
                                          << "00:00:00:00:00:00";
        QTest::newRow("name in use") << "raw" << "Name" << "other" << "There is already a layer with that name!"
                                     << "x";
        // Typing the box's own name again is answered like a name taken by another box, and the
        // window stays saved.
        QTest::newRow("name unchanged") << "raw" << "Name" << "x" << "There is already a layer with that name!"
                                        << "x";
        QTest::newRow("quotes removed") << "raw" << "Name" << "n\"e\"w" << "" << "new";
        QTest::newRow("delay as text") << "impair" << "TX_Delay" << "abc"
                                       << "abc is not a valid value for TX Delay: it takes a whole number that "
                                          "fits it, and nothing else"
                                       << "";
        QTest::newRow("port with letters") << "udp" << "Port" << "8080x"
                                           << "8080x is not a valid value for Port: it takes a whole number that "
                                              "fits it, and nothing else"
                                           << "";
        QTest::newRow("port too large") << "udp" << "Port" << "70000"
                                        << "70000 is not a valid value for Port: it takes a whole number that "
                                           "fits it, and nothing else"
                                        << "";
        QTest::newRow("delay") << "impair" << "TX_Delay" << "25" << "" << "25";
    }
    void valueEditorChecksBeforeTheElementSeesIt() {
        QFETCH(QString, type);
        QFETCH(QString, parameter);
        QFETCH(QString, typed);
        QFETCH(QString, message);
        QFETCH(QString, stored);
        canvasFixture f;
        // Holds the name that the "name in use" row tries to give to the edited box.
        f.any("other", 600, 600);
        const QByteArray key = type.toLatin1();
        ShapeItem* box = type == "raw" ? f.any("x", 300, 300) : f.box(key.constData(), "x", 300, 300);
        networkElement* e = box->getElement();
        std::string before;
        // The value before the edit is what must still be there after a refusal. It also decides
        // below whether an accepted value was a change at all.
        e->getParameter(parameter.toStdString(), before);
        f.window->setSaved(true);
        dialogs.answers = {typed};
        f.window->editParameterValue(box, e, parameter.toStdString());
        QCOMPARE(dialogs.messages, message.isEmpty() ? QStringList() : QStringList{message});
        std::string value;
        QVERIFY(e->getParameter(parameter.toStdString(), value));
        if (message.isEmpty() || parameter == "Name") {
            QCOMPARE(QString::fromStdString(value), stored);
        } else {
            QCOMPARE(value, before);
        }
        // The window stays saved if the value was refused, and also if the accepted text equals
        // the old value. The row "optional and empty" is such a case: an empty mask replaced by an
        // empty mask is no change.
        QCOMPARE(f.window->isSaved(), !message.isEmpty() || typed.toStdString() == before);
    }

    // The IPv6 flag follows the kind of address typed, in both directions: an IPv6 address sets it
    // to 1, and an IPv4 address entered afterwards puts it back to 0.
    void anIpv6AddressTurnsOnIpv6() {
        canvasFixture f;
        ShapeItem* box = f.box("ip", "net", 300, 300);
        dialogs.answers = {"2001:db8::5"};
        f.window->editParameterValue(box, box->getElement(), "Address");
        QVERIFY(dialogs.messages.isEmpty());
        std::string value;
        box->getElement()->getParameter("IPv6", value);
        QCOMPARE(value, std::string("1"));
        dialogs.answers = {"10.1.2.3"};
        f.window->editParameterValue(box, box->getElement(), "Address");
        box->getElement()->getParameter("IPv6", value);
        QCOMPARE(value, std::string("0"));
        box->getElement()->getParameter("Address", value);
        QCOMPARE(value, std::string("10.1.2.3"));
    }

    void maskedValuesAreTypedMasked() {
        canvasFixture f;
        ShapeItem* box = f.any("x", 300, 300);
        dialogs.answers = {"s3cret"};
        f.window->editParameterValue(box, box->getElement(), "Password");
        QVERIFY(dialogs.wasMasked);
        // No answer is left for this dialog, so nothing is stored; the point is just that the
        // masking of the password does not stick to the next, ordinary value.
        f.window->editParameterValue(box, box->getElement(), "Mask");
        QVERIFY(!dialogs.wasMasked);
    }

    void anInputFileIsCopiedIntoTheProjectFolder() {
        canvasFixture f;
        ShapeItem* box = f.any("x", 300, 300);
        // The cast is valid because any() makes its elements as testElement. It gives access to
        // the stored values.
        auto* e = static_cast<testElement*>(box->getElement());
        QTemporaryDir project, elsewhere;
        const QString kept = QDir::currentPath();
        // The current directory serves as the project folder, so the copy is expected there. The
        // old directory is kept and set again at the end, as later tests share this process.
        QDir::setCurrent(project.path());
        auto write = [](const QString& path, const QByteArray& data) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
        };
        auto read = [](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        QVERIFY(write(elsewhere.path() + "/calls.pcap", "new capture"));
        QString offeredFilter;
        QString chosen = elsewhere.path() + "/calls.pcap";
        // The hook takes the place of the file dialog. It gives back the chosen path for the open
        // dialog with the expected title and an empty string, meaning cancelled, for anything
        // else. It refers to local variables, so it has to be removed before the test returns.
        setFileDialogHook([&](const QString& title, const QString&, const QString& filter, bool save) {
            offeredFilter = filter;
            return save || title != "Select Filename..." ? QString() : chosen;
        });
        f.window->editParameterValue(box, e, "Input_File");
        QCOMPARE(offeredFilter, QString("Pcap Files (*.pcap *.cap);;All Files (*)"));
        // What is stored is the bare file name, not the path it was chosen from, because the file
        // now lies in the project folder.
        QCOMPARE(e->values["Input_File"], std::string("calls.pcap"));
        QCOMPARE(read(project.path() + "/calls.pcap"), QByteArray("new capture"));

        // A different file of that name in the project folder is replaced only when agreed.
        QVERIFY(write(project.path() + "/calls.pcap", "project's own"));
        // A different stored value is planted so that the refusal can be told from a success: with
        // "no", both the file's content and this name must stay as they were. With "yes" below,
        // both change.
        e->values["Input_File"] = "old.pcap";
        f.window->editParameterValue(box, e, "Input_File");
        QCOMPARE(dialogs.messages.size(), 1);
        QCOMPARE(read(project.path() + "/calls.pcap"), QByteArray("project's own"));
        QCOMPARE(e->values["Input_File"], std::string("old.pcap"));
        dialogs.yes = true;
        f.window->editParameterValue(box, e, "Input_File");
        QCOMPARE(read(project.path() + "/calls.pcap"), QByteArray("new capture"));
        QCOMPARE(e->values["Input_File"], std::string("calls.pcap"));

        // The file already in the folder is left as it is.
        dialogs.reset();
        // Source and target are now the same file. Nothing may be asked and the content has to
        // survive, which a copy that first removed its target would not allow.
        chosen = project.path() + "/calls.pcap";
        f.window->editParameterValue(box, e, "Input_File");
        QVERIFY(dialogs.messages.isEmpty());
        QCOMPARE(read(chosen), QByteArray("new capture"));

        // Cancelled: asked whether to unset; no keeps, yes empties.
        chosen.clear();
        f.window->editParameterValue(box, e, "Input_File");
        QCOMPARE(dialogs.messages, QStringList{"Do you want to unset Input File ?"});
        QCOMPARE(e->values["Input_File"], std::string("calls.pcap"));
        dialogs.yes = true;
        f.window->editParameterValue(box, e, "Input_File");
        QCOMPARE(e->values["Input_File"], std::string());
        setFileDialogHook(nullptr);
        QDir::setCurrent(kept);
    }

    // ---- painting ------------------------------------------------------------------------------------

    void boxColoursFollowTheirState() {
        canvasFixture f;
        ShapeItem* udp = f.box("udp", "u", 300, 300);
        ShapeItem* ip = f.box("ip", "net", 500, 300);
        ShapeItem* os = f.phy("vq0", 700, 300, true);
        const QColor lightblue("lightblue");
        // box() hands "wheat" to addBox and phy() "lime", yet other colours are expected here.
        // What is painted follows from the element's type and state and not from the colour given
        // at creation.
        QCOMPARE(f.fill(udp), lightblue);
        QCOMPARE(f.fill(ip), QColor("gold"));
        QCOMPARE(f.fill(os), lightblue);
        udp->selected = true;
        QCOMPARE(f.fill(udp), QColor(128, 128, 128));
        udp->selected = false;
        // A drop target while dragging, by the mouse.
        f.press(centre(udp));
        // The pointer 40 left of ip's centre puts udp at x 460 to 539, over the left half of ip,
        // which spans 500 to 579. The target's colour is therefore read 6 pixels from its right
        // side, at 574. Lowered to 8 tenths, gold (255, 215, 0) becomes (204, 172, 0).
        f.move(centre(ip) + QPoint(-40, 0));
        QVERIFY(ip->highlighted);
        const QColor gold("gold");
        // The dragged box covers the target's left half.
        QCOMPARE(f.pixel(QPoint(ip->x + ip->width - 6, ip->y + 4)), QColor(gold.red() * 8 / 10, gold.green() * 8 / 10, gold.blue() * 8 / 10));
        // The box is taken to an empty place before the release, so that the drop does not link
        // udp to ip and the later colours are those of separate boxes.
        f.move(QPoint(400, 600));
        f.release(QPoint(400, 600));

        f.window->setApplied(true);
        QCOMPARE(f.fill(os), QColor("deepskyblue"));
        // While applied, each channel is raised by a tenth and cut off at 255: gold (255, 215, 0)
        // turns into (255, 236, 0).
        QCOMPARE(f.fill(ip), QColor(std::min(255, gold.red() * 11 / 10), std::min(255, gold.green() * 11 / 10),
                                   std::min(255, gold.blue() * 11 / 10)));
        // Blinking alternates between the raised and the lowered colour.
        udp->getElement()->setBlinking(true, 20);
        QSet<QRgb> seen;
        // The colour is sampled on each try and collected in a set until two different ones were
        // seen. For light blue (173, 216, 230) these must be (190, 237, 253) and (138, 172, 184).
        // QTRY runs the event loop in between, so the blinking can go on.
        QTRY_VERIFY_WITH_TIMEOUT((seen.insert(f.fill(udp).rgb()), seen.size() == 2), 5000);
        const QColor raised(std::min(255, lightblue.red() * 11 / 10), std::min(255, lightblue.green() * 11 / 10),
                            std::min(255, lightblue.blue() * 11 / 10));
        const QColor lowered(lightblue.red() * 8 / 10, lightblue.green() * 8 / 10, lightblue.blue() * 8 / 10);
        QCOMPARE(seen, (QSet<QRgb>{raised.rgb(), lowered.rgb()}));
        udp->getElement()->setBlinking(false, 0);
        f.window->setApplied(false);
    }

    void textsAndLabels() {
        canvasFixture f;
        // Ink: pixels well darker than the box's colour.
        auto inkColumns = [&](QRect area, QColor background) {
            const QImage image = f.paint(area);
            int first = -1, last = -1;
            for (int x = 0; x < image.width(); ++x)
                for (int y = 0; y < image.height(); ++y)
                    if (qGray(image.pixel(x, y)) < qGray(background.rgb()) - 80) {
                        if (first < 0) first = x;
                        last = x;
                    }
            return first < 0 ? 0 : last - first + 1;
        };
        auto* io = new testElement(f.link, "raw", "sensor");
        ShapeItem* ioBox = f.add(io, "io", 300, 100);
        const QFontMetrics metrics(f.canvas()->font());
        // The area is drawn in by 2 pixels on each side to leave out the box's outline, which
        // would count as ink. The type key is "io" but the caption must read "i/o", so the ink has
        // to match that text and be clearly wider than "io".
        const int width = inkColumns(QRect(ioBox->x + 2, ioBox->y + 2, ioBox->width - 4, ioBox->height - 4),
                                     f.fill(ioBox));
        QVERIFY2(std::abs(width - metrics.tightBoundingRect("i/o").width()) <= 2, qPrintable(QString::number(width)));
        QVERIFY(width > metrics.tightBoundingRect("io").width() + 1);

        // The group name stands above the top box of an interface's stack; a bare phy has none.
        ShapeItem* phy = f.phy("vq0", 300, 500);
        ShapeItem* eth = f.box("ethernet", "eth", 300, 400);
        ShapeItem* ip = f.box("ip", "net", 300, 300);
        f.window->attachBox(eth, phy);
        f.window->attachBox(ip, eth);
        phy->setGroupName("CLIENT");
        ShapeItem* bare = f.phy("vq1", 600, 500);
        const QColor background = f.canvas()->palette().color(QPalette::Midlight);
        QVERIFY(inkColumns(QRect(ip->x, ip->y - ip->height, ip->width, ip->height - 2), background) > 10);
        // The paint in the line above has set this area. Made from two corner points, which both
        // belong to the rectangle, it is 80 wide and reaches from 26 above ip's top down to that
        // top, 27 rows. The bare phy gets no ink and no valid area.
        QCOMPARE(phy->nameArea, QRect(QPoint(ip->x, ip->y - ip->height - 1), QPoint(ip->x + ip->width - 1, ip->y)));
        QCOMPARE(inkColumns(QRect(bare->x, bare->y - bare->height, bare->width, bare->height - 2), background), 0);
        QVERIFY(!bare->nameArea.isValid());
    }

    void aDestinationPeerIsJoinedInRedWhileApplied() {
        canvasFixture f;
        ShapeItem* from = f.any("from", 300, 400);
        ShapeItem* to = f.any("to", 600, 400);
        networkElement* e = from->getElement();
        // Which index belongs to which peer is not assumed; the indexes from 1 to 19 are tried
        // until the peer's name is "to". The check after the loop catches the case that none of
        // them fits.
        for (uint8_t i = 1; i < 20 && e->getDestinationPeer() != "to"; ++i) e->setPeerIndex(i);
        QCOMPARE(e->getDestinationPeer(), std::string("to"));
        const int cs = from->x + from->width / 2;
        auto legColours = [&] {
            QSet<QRgb> colours;
            // A strip of 6 by 1 pixels, 70 above the box and around its middle, where the line
            // joining the two boxes leaves upwards. Asking whether the colour is among those found
            // leaves room for the line's width and exact place.
            const QImage image = f.paint(QRect(cs - 3, from->y - 70, 6, 1));
            for (int x = 0; x < image.width(); ++x) colours.insert(image.pixel(x, 0));
            return colours;
        };
        QVERIFY(legColours().contains(QColor(Qt::darkRed).rgb()));
        f.window->setApplied(true);
        QVERIFY(legColours().contains(QColor(Qt::red).rgb()));
        (void)to;
        f.window->setApplied(false);
    }

    // ---- a real pointer under X ----------------------------------------------------------------------

    // A phy box from the palette on a veth end of the built-in agent, an ethernet box "eth1" put
    // down on it, then a drag of the ethernet box: all with pointer events from the X server.
    void realPointerDragsAStack() {
        if (QGuiApplication::platformName() != "xcb") QSKIP("needs an X display (run-x11.sh)");
        if (QStandardPaths::findExecutable("xdotool").isEmpty()) QSKIP("xdotool is not installed");
        // Removed however the test ends.
        vethPair pair(uniqueName("vqc"), uniqueName("vqd"));
        if (!pair.create()) QSKIP("no veth pair (needs root)");
        pair.up();
        const QString veth = pair.end;

        std::unique_ptr<MainWindow> w;
        AgentClient* window = nullptr;
        openLocalWindow(w, window);
        if (QTest::currentTestFailed()) return;
        QWidget* canvas = window->canvas();
        auto at = [&](QPoint canvasPoint) { return pointerAt(canvas, canvasPoint); };
        auto pointer = [](const QStringList& steps) { xdotool(steps); };
        auto clickButton = [&](QWidget* button) { clickByPointer(button, button->rect().center()); };

        // Every point used stays clear of the edges, where dragging scrolls.
        QVERIFY2(canvas->mapTo(window, QPoint(550, 340)).y() < window->height() - 60, qPrintable(QString::number(window->height())));
        ShapeItem* phy = nullptr;
        putDownPhy(window, veth, QPoint(400, 300), phy);
        if (QTest::currentTestFailed()) return;

        // ethernet "eth1", placed onto the phy box: the phy moves right under it.
        // The name is typed on the keyboard into the name dialog; a dialog still open after
        // 20 s (the keys went astray) is closed, which fails the test.
        dialogs.realText = true;
        QTimer giveUp;
        giveUp.setSingleShot(true);
        connect(&giveUp, &QTimer::timeout, [] {
            if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
        });
        // 20 seconds is less than the 25 that the wait for the dragged box allows, so a dialog
        // left open is closed first and its event loop ends before the wait gives up.
        giveUp.start(20000);
        // The keys go out once the dialog is on the screen and holds the focus (a loaded machine
        // may take longer than any fixed pause to show it).
        QProcess keys;
        QTimer dialogShown;
        // The timer also fires inside the modal dialog's own event loop, which is the one running
        // at that time. It stops itself before starting the typing, so the name is typed once.
        // start() does not block, so the dialog can receive the keys.
        dialogShown.setInterval(50);
        connect(&dialogShown, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || !modal->isVisible() || !QApplication::focusWidget()) return;
            dialogShown.stop();
            keys.start("xdotool", {"sleep", "0.5", "type", "--delay", "30", "eth1"});
        });
        dialogShown.start();
        QProcess enter;
        // Return is sent after the typing has ended; sent earlier it could close the dialog with
        // half a name.
        connect(&keys, qOverload<int, QProcess::ExitStatus>(&QProcess::finished),
                [&] { enter.start("xdotool", {"sleep", "0.3", "key", "Return"}); });
        clickButton(canvas->findChild<QToolButton*>("ethernet"));
        QTRY_VERIFY_WITH_TIMEOUT(window->draggedBox(), 25000);
        giveUp.stop();
        dialogs.realText = false;
        keys.waitForFinished(5000);
        enter.waitForFinished(5000);
        ShapeItem* eth = window->draggedBox();
        QCOMPARE(eth->getElement()->getRawName(), std::string("eth1"));
        // At (430, 280) eth covers 390 to 469 across and 268 to 292 down. The phy box, centred at
        // (400, 300), covers 360 to 439 and 288 to 312, so they overlap and the click takes phy as
        // the base. phy then moves to (390, 293).
        pointer(at(QPoint(430, 280)));
        QTRY_COMPARE(centre(eth), QPoint(430, 280));
        pointer(at(QPoint(430, 280)) + QStringList{"click", "1"});
        QTRY_VERIFY(!window->draggedBox());
        QCOMPARE(eth->link, phy);
        QCOMPARE(QPoint(phy->x, phy->y), QPoint(eth->x, eth->y + eth->height));
        QCOMPARE(eth->getElement()->getParent(), phy->getElement());

        // A drag of the ethernet box moves both by the same offset (a press right after the
        // click would make a double click).
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        const QPoint ethBefore(eth->x, eth->y), phyBefore(phy->x, phy->y);
        // Press, two moves and release are separate xdotool runs, so the canvas gets points on the
        // way and not one jump. The release names the end point (550, 340) itself and does not
        // depend on where the box stands by then.
        pointer(at(centre(eth)) + QStringList{"mousedown", "1"});
        pointer(at(centre(eth) + QPoint(40, 20)));
        pointer(at(centre(eth) + QPoint(120, 60)));
        pointer(at(QPoint(430, 280) + QPoint(120, 60)) + QStringList{"mouseup", "1"});
        QTRY_COMPARE(QPoint(eth->x, eth->y), ethBefore + QPoint(120, 60));
        QCOMPARE(QPoint(phy->x, phy->y), phyBefore + QPoint(120, 60));
        QCOMPARE(eth->link, phy);
        QVERIFY(window->windowTitle().endsWith(" *"));

        // Should the closing window ask a question, it is answered with no. The window is
        // destroyed here, while the interfaces still exist.
        dialogs.yes = false;
        w.reset();
    }

    // An interface made after the agent started is offered when the phy box's Name is chosen
    // again from its menu: right button on the box, Parameters, Name, all by the X pointer.
    void realPointerOffersAnInterfaceMadeAfterStartUp() {
        if (QGuiApplication::platformName() != "xcb") QSKIP("needs an X display (run-x11.sh)");
        if (QStandardPaths::findExecutable("xdotool").isEmpty()) QSKIP("xdotool is not installed");
        vethPair first(uniqueName("vqe"), uniqueName("vqf"));
        if (!first.create()) QSKIP("no veth pair (needs root)");
        first.up();
        std::unique_ptr<MainWindow> w;
        AgentClient* window = nullptr;
        openLocalWindow(w, window);
        if (QTest::currentTestFailed()) return;
        ShapeItem* phy = nullptr;
        putDownPhy(window, first.end, QPoint(400, 300), phy);
        if (QTest::currentTestFailed()) return;

        // Made now, long after the agent listed its interfaces.
        vethPair later(uniqueName("vqg"), uniqueName("vqh"));
        QVERIFY(later.create());
        later.up();
        dialogs.reset();
        // The choice is declined, but the names that were offered are recorded, which is all the
        // checks at the end need.
        dialogs.pick = -1;
        // The menus run their own event loops: each step is taken once its menu is on the screen.
        QStringList steps;
        QTimer menus;
        menus.setInterval(100);
        // activePopupWidget is the innermost open menu, so the same code serves the box's menu and
        // then the submenu. The list of steps makes sure that each entry is clicked once, although
        // the timer comes round every 100 ms while a menu is still reacting.
        connect(&menus, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || !menu->isVisible()) return;
            for (QAction* a : menu->actions()) {
                const bool parameters = a->text() == "Parameters" && a->menu() && !a->menu()->isVisible();
                const bool nameRow = a->text().startsWith("Name {");
                if ((parameters && !steps.contains("Parameters")) || (nameRow && !steps.contains("Name"))) {
                    steps << (parameters ? "Parameters" : "Name");
                    clickByPointer(menu, menu->actionGeometry(a).center());
                    return;
                }
            }
        });
        menus.start();
        // Without this pause the click that put the box down and the next one could be taken
        // together as a double click.
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        clickByPointer(window->canvas(), centre(phy), "3");
        // Having clicked on Name is not enough: the menus must also be closed, so that the choice
        // behind that entry has run before its record is looked at.
        QTRY_VERIFY_WITH_TIMEOUT(steps.contains("Name") && !QApplication::activePopupWidget(), 20000);
        menus.stop();
        QVERIFY2(dialogs.labels.contains("Please select this interface's Name:"), qPrintable(dialogs.labels.join("|")));
        QVERIFY2(!dialogs.offered.filter(QRegularExpression("^" + later.end + "( \\{.*)?$")).isEmpty(),
                 qPrintable(dialogs.offered.join("|")));
        // Cancelled: the box keeps its interface.
        QCOMPARE(phy->getElement()->getRawName(), first.end.toStdString());
        dialogs.yes = false;
        w.reset();
    }
};

// The test home is set up before the application object and goes after it, since locals are
// destroyed in reverse order, so settings read or written in between fall into it. The return
// value of qExec becomes the exit code, which is 0 if no test failed.
int main(int argc, char** argv) {
    vq::test::qtTestHome home;
    registerResources();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(PRODUCT_NAME);
    QCoreApplication::setApplicationName(PRODUCT_NAME);
    canvasTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "canvas_test.moc"
