/*
 * Exercises SimulatedDesktop, which keeps windows, stacking bands, parent links, foreground state,
 * monitors and a call log in memory behind the Desktop interface. Scene pairs the simulation with
 * short window names, so scenario rows can give window orders as text. Its apply method drives the
 * simulation through Desktop calls, while createWindow and setForeground act as the test side. The
 * tests cover stacking in the topmost and normal bands, foreground rules, adoption of unknown
 * small ids, reparenting, moving, destruction notices, window regions, monitor choice, the default
 * taskbars and which calls get recorded.
 */
#include "windows/simulateddesktop.h"

#include <QTest>

namespace {
using Spec = SimulatedDesktop::WindowSpec;

// Fills in a WindowSpec with a fixed class name. An empty rect and a non-topmost window are the
// defaults most scenarios need.
Spec spec(const QString& title, const QRect& rect = QRect(), bool topmost = false)
{
    Spec s;
    s.title = title;
    s.className = QStringLiteral("TestWindow");
    s.rect = rect;
    s.topmost = topmost;
    return s;
}

// Windows known by short names, so scenarios read as text.
struct Scene {
    SimulatedDesktop sim;
    // Maps names to ids; name() searches it in reverse, one entry at a time, which is cheap for
    // the handful of windows a scene holds.
    QHash<QString, NativeWindow> ids;

    NativeWindow id(const QString& name) const { return ids.value(name); }
    // An id with no name prints as its number, so "no window" reads as "0" in the expected
    // strings.
    QString name(NativeWindow w) const { return ids.key(w, QString::number(w)); }
    QString names(const QList<NativeWindow>& windows) const
    {
        QStringList list;
        for (NativeWindow w : windows)
            list.append(name(w));
        return list.join(QLatin1Char(' '));
    }
    // Removes the start button and primary taskbar the simulation starts with, so stacking orders
    // list only the scene's own windows.
    void dropTaskbars()
    {
        sim.destroyWindow(sim.startButton());
        sim.destroyWindow(sim.primaryTaskbar());
    }
    // "verb a [b] [flag]" applied through the Desktop interface.
    void apply(const QString& op)
    {
        // Flags are "1" for true and any other word for false.
        const QStringList w = op.split(QLatin1Char(' '));
        // Going through the Desktop reference makes these the calls recorded by calls(), unlike
        // the direct sim.setForeground below.
        Desktop& d = sim;
        const QString& verb = w.at(0);
        if (verb == QLatin1String("setTopmost"))
            d.setTopmost(id(w.at(1)), w.at(2) == QLatin1String("1"));
        else if (verb == QLatin1String("placeBehind"))
            d.placeBehind(id(w.at(1)), id(w.at(2)), w.at(3) == QLatin1String("1"));
        else if (verb == QLatin1String("raiseInBand"))
            d.raiseInBand(id(w.at(1)), w.at(2) == QLatin1String("1"));
        else if (verb == QLatin1String("setForegroundWindow"))
            d.setForegroundWindow(id(w.at(1)));
        else if (verb == QLatin1String("attachInput"))
            d.attachInput(id(w.at(1)), w.at(2) == QLatin1String("1"));
        // Test side: the user or another application gives w the foreground.
        else if (verb == QLatin1String("foreground"))
            sim.setForeground(id(w.at(1)));
        else
            QFAIL(qPrintable(QStringLiteral("unknown operation ") + verb));
    }
};

bool sameMonitor(const MonitorInfo& a, const MonitorInfo& b)
{
    // MonitorInfo is compared on its rect and primary flag.
    return a.rect == b.rect && a.primary == b.primary;
}
} // namespace

class TestSimulatedDesktop : public QObject
{
    Q_OBJECT
private slots:
    void bands_data()
    {
        // Each row gives the operations, then the expected top-level order front to back, the
        // topmost-band members, the foreground window and the hidden windows.
        QTest::addColumn<QStringList>("ops");
        QTest::addColumn<QString>("order");
        QTest::addColumn<QString>("topmost");
        QTest::addColumn<QString>("foreground");
        QTest::addColumn<QString>("hidden");
        // Start: s t (topmost band), then a b c (normal band).
        const QString start = QStringLiteral("s t a b c");
        // setTopmost on a normal window puts it at the front of the topmost band.
        QTest::newRow("topmost joins front of band") << QStringList{"setTopmost c 1"} << "c s t a b" << "c s t" << "" << "";
        QTest::newRow("topmost again moves to band front") << QStringList{"setTopmost t 1"} << "t s a b c" << "t s" << "" << "";
        // Clearing topmost puts s at the front of the normal band, just behind the remaining
        // topmost t.
        QTest::newRow("leaving band goes to normal front") << QStringList{"setTopmost s 0"} << "t s a b c" << "t" << "" << "";
        QTest::newRow("notopmost on normal changes nothing") << QStringList{"setTopmost b 0"} << start << "s t" << "" << "";
        QTest::newRow("behind a normal sibling") << QStringList{"placeBehind c a 0"} << "s t a c b" << "s t" << "" << "";
        QTest::newRow("behind the last window") << QStringList{"placeBehind a c 0"} << "s t b c a" << "s t" << "" << "";
        // Placed behind s, the front topmost window, normal b joins the topmost band right behind
        // s.
        QTest::newRow("behind topmost joins its band") << QStringList{"placeBehind b s 0"} << "s b t a c" << "s b t" << "" << "";
        // As Win32 does (seen under Wine): the window behind decides the band.
        QTest::newRow("behind the last topmost stays normal") << QStringList{"placeBehind b t 0"} << "s t b a c" << "s t" << "" << "";
        // Behind t, the last topmost window, a topmost window stays in the band: t s a b c.
        QTest::newRow("topmost behind the last topmost stays topmost") << QStringList{"placeBehind s t 0"} << "t s a b c" << "t s" << "" << "";
        QTest::newRow("topmost behind normal leaves band") << QStringList{"placeBehind s c 0"} << "t a b c s" << "t" << "" << "";
        QTest::newRow("behind itself changes nothing") << QStringList{"placeBehind a a 0"} << start << "s t" << "" << "";
        // With the activate flag set, the placement also makes c the foreground window.
        QTest::newRow("activating placement") << QStringList{"placeBehind c a 1"} << "s t a c b" << "s t" << "c" << "";
        QTest::newRow("raise in normal band") << QStringList{"raiseInBand c 1"} << "s t c a b" << "s t" << "" << "";
        // raiseInBand's flag controls visibility: with 0, t goes to the front of its band and is
        // hidden.
        QTest::newRow("raise hidden in topmost band") << QStringList{"raiseInBand t 0"} << "t s a b c" << "t s" << "" << "t";
        // setForegroundWindow raises c only to the front of the normal band, still behind the
        // topmost s and t.
        QTest::newRow("foreground raises in its band") << QStringList{"setForegroundWindow c"} << "s t c a b" << "s t" << "c" << "";
        QTest::newRow("foreground of a topmost window") << QStringList{"setForegroundWindow t"} << "t s a b c" << "t s" << "t" << "";
        // Once b has joined the topmost band, raising c puts it at the normal front, behind t and
        // not behind b.
        QTest::newRow("joined band keeps later raise behind it")
            << QStringList{"placeBehind b s 0", "raiseInBand c 1"} << "s b t c a" << "s b t" << "" << "";
    }
    void bands()
    {
        QFETCH(QStringList, ops);
        QFETCH(QString, order);
        QFETCH(QString, topmost);
        QFETCH(QString, foreground);
        QFETCH(QString, hidden);
        Scene scene;
        scene.dropTaskbars();
        // Each new window goes in front, so creating c, b, a gives a b c. Then t and s are created
        // as topmost and go in front of those, giving s t a b c.
        for (const char* n : {"c", "b", "a"})
            scene.ids.insert(n, scene.sim.createWindow(spec(n)));
        for (const char* n : {"t", "s"})
            scene.ids.insert(n, scene.sim.createWindow(spec(n, QRect(), true)));
        QCOMPARE(scene.names(scene.sim.stackingOrder()), QStringLiteral("s t a b c"));

        for (const QString& op : ops)
            scene.apply(op);

        QCOMPARE(scene.names(scene.sim.topLevelWindows()), order);
        QList<NativeWindow> band;
        QStringList hiddenNow;
        // Walking stackingOrder front to back collects the topmost and hidden windows in stacking
        // order.
        for (NativeWindow w : scene.sim.stackingOrder()) {
            if (scene.sim.isTopmost(w))
                band.append(w);
            if (!scene.sim.isWindowVisible(w))
                hiddenNow.append(scene.name(w));
        }
        QCOMPARE(scene.names(band), topmost);
        // No foreground window is id 0, which name prints as "0".
        QCOMPARE(scene.name(scene.sim.foregroundWindow()), foreground.isEmpty() ? QStringLiteral("0") : foreground);
        QCOMPARE(hiddenNow.join(QLatin1Char(' ')), hidden);
    }

    void childrenStackAmongSiblings()
    {
        Scene scene;
        const NativeWindow browser = scene.sim.createWindow(spec("browser"));
        // New children go in front of their siblings, so creating z, y, x gives x y z.
        for (const char* n : {"z", "y", "x"})
            scene.ids.insert(n, scene.sim.createWindow(spec(n), browser));
        const auto order = [&] { return scene.names(scene.sim.childWindows(browser)); };
        QCOMPARE(order(), QStringLiteral("x y z"));

        scene.apply("placeBehind x z 0");
        QCOMPARE(order(), QStringLiteral("y z x"));
        // After x moves behind z, windowAbove gives z for x and 0 for y, which is now first among
        // the siblings.
        QCOMPARE(scene.sim.windowAbove(scene.id("x")), scene.id("z"));
        QCOMPARE(scene.sim.windowAbove(scene.id("y")), NativeWindow(0));
        scene.apply("raiseInBand x 1");
        QCOMPARE(order(), QStringLiteral("x y z"));
        // setTopmost off on a child that was never topmost leaves the order alone.
        scene.apply("setTopmost y 0");
        QCOMPARE(order(), QStringLiteral("x y z"));
        // Not a sibling: nothing to be placed behind.
        scene.sim.placeBehind(scene.id("z"), browser, false);
        QCOMPARE(order(), QStringLiteral("x y z"));
        QCOMPARE(scene.sim.parentWindow(scene.id("z")), browser);
        // A child is never part of the top-level stackingOrder.
        QVERIFY(!scene.sim.stackingOrder().contains(scene.id("z")));
    }

    // Win32's rule: a thread that does not hold the foreground activates its
    // windows only for itself; the application in front stays in front.
    void activation_data()
    {
        // The active column is this process's own active window. It can differ from the
        // system-wide foreground window when another application is in front.
        QTest::addColumn<QStringList>("ops");
        QTest::addColumn<QString>("foreground");
        QTest::addColumn<QString>("active"); // this process's active window
        QTest::addColumn<QString>("order");
        // Own p and q, another application's o and the browser b with its page child r.
        const QString start = QStringLiteral("o p q b");
        // This process holds the foreground through q, so placement with activation hands the
        // foreground to p.
        QTest::newRow("placement activates while this process is in front")
            << QStringList{"foreground q", "placeBehind p b 1"} << "p" << "p" << "o q b p";
        // With o in front, p only becomes this process's active window and o keeps the foreground;
        // the placement still reorders the stack.
        QTest::newRow("placement only activates for this process while another is in front")
            << QStringList{"foreground o", "placeBehind p b 1"} << "o" << "p" << "o q b p";
        QTest::newRow("placement without activation")
            << QStringList{"foreground q", "placeBehind p b 0"} << "q" << "q" << "o q b p";
        QTest::newRow("placement activates when nothing is in front")
            << QStringList{"placeBehind p b 1"} << "p" << "p" << "o q b p";
        // A refused foreground request leaves the stacking order alone too, though p becomes
        // active.
        QTest::newRow("foreground asked for while another is in front")
            << QStringList{"foreground o", "setForegroundWindow p"} << "o" << "p" << start;
        QTest::newRow("foreground asked for while in front")
            << QStringList{"foreground q", "setForegroundWindow p"} << "p" << "p" << "p o q b";
        // Attaching input to o's thread lets this process take the foreground as if it were in
        // front, and p is raised.
        QTest::newRow("attached to the thread in front")
            << QStringList{"foreground o", "attachInput o 1", "setForegroundWindow p"} << "p" << "p" << "p o q b";
        // Attaching through r, a child of b, counts as attaching to b's thread, which holds the
        // foreground.
        QTest::newRow("attached through a child of the window in front")
            << QStringList{"foreground b", "attachInput r 1", "placeBehind p b 1"} << "p" << "p" << "o q b p";
        // b is not in front while o is, so attaching to b gains nothing.
        QTest::newRow("attached to another thread than the one in front")
            << QStringList{"foreground o", "attachInput b 1", "setForegroundWindow p"} << "o" << "p" << start;
        QTest::newRow("detached again")
            << QStringList{"foreground o", "attachInput o 1", "attachInput o 0", "setForegroundWindow p"} << "o" << "p" << start;
        // q belongs to this process, so attaching to it is attaching to itself.
        QTest::newRow("attaching to itself gains nothing")
            << QStringList{"foreground o", "attachInput q 1", "setForegroundWindow p"} << "o" << "p" << start;
        // Asking again for b, which is already in front, raises b. This process is left with no
        // active window.
        QTest::newRow("the window in front asked for again")
            << QStringList{"foreground b", "setForegroundWindow b"} << "b" << "" << "b o p q";
        // From in front, this process can give the foreground to another application's window; b
        // is raised and this process's active window stays q.
        QTest::newRow("another application's window while this process is in front")
            << QStringList{"foreground q", "setForegroundWindow b"} << "b" << "q" << "b o p q";
        QTest::newRow("another application's window while another is in front")
            << QStringList{"foreground o", "setForegroundWindow b"} << "o" << "" << start;
    }
    void activation()
    {
        QFETCH(QStringList, ops);
        QFETCH(QString, foreground);
        QFETCH(QString, active);
        QFETCH(QString, order);
        Scene scene;
        scene.dropTaskbars();
        // b and its child r are created from the test side, while q and p are bare small ids that
        // raiseInBand adopts as this process's windows.
        scene.ids.insert("b", scene.sim.createWindow(spec("b")));
        scene.ids.insert("r", scene.sim.createWindow(spec("r"), scene.id("b")));
        scene.ids.insert("q", 8);
        scene.ids.insert("p", 7);
        scene.sim.raiseInBand(scene.id("q"), true);
        // p is raised after q, so p ends up in front of q.
        scene.sim.raiseInBand(scene.id("p"), true);
        // o, created last, goes in front of all: o p q b.
        scene.ids.insert("o", scene.sim.createWindow(spec("o")));
        QCOMPARE(scene.names(scene.sim.stackingOrder()), QStringLiteral("o p q b"));
        QCOMPARE(scene.sim.foregroundWindow(), NativeWindow(0));

        for (const QString& op : ops)
            scene.apply(op);

        QCOMPARE(scene.name(scene.sim.foregroundWindow()), foreground);
        QCOMPARE(scene.name(scene.sim.activeWindow()), active.isEmpty() ? QStringLiteral("0") : active);
        QCOMPARE(scene.names(scene.sim.stackingOrder()), order);
    }

    void adoptsUnknownIds_data()
    {
        // Each row names one changing Desktop call made on an id the simulation has never seen,
        // and the window that must then be directly in front of it.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("above"); // the window directly in front of the adopted one afterwards
        QTest::newRow("setParentWindow") << "setParentWindow" << "taskbar";
        QTest::newRow("showWindow") << "showWindow" << "taskbar";
        QTest::newRow("setTopmost off") << "setTopmost off" << "taskbar";
        // Adopted as topmost, it goes to the front of everything, so no window is above it.
        QTest::newRow("setTopmost on") << "setTopmost on" << "";
        // Placed behind browser, it has browser directly above it.
        QTest::newRow("placeBehind") << "placeBehind" << "browser";
        // Used only as the reference window of placeBehind, the unknown id is still adopted, at
        // the normal front just behind the taskbar.
        QTest::newRow("placeBehind as front") << "placeBehind as front" << "taskbar";
        QTest::newRow("raiseInBand") << "raiseInBand" << "taskbar";
        QTest::newRow("setWindowRegion") << "setWindowRegion" << "taskbar";
        QTest::newRow("addClipSiblings") << "addClipSiblings" << "taskbar";
        QTest::newRow("setForegroundWindow") << "setForegroundWindow" << "taskbar";
        QTest::newRow("attachInput") << "attachInput" << "taskbar";
    }
    void adoptsUnknownIds()
    {
        QFETCH(QString, op);
        QFETCH(QString, above);
        Scene scene;
        scene.ids.insert("browser", scene.sim.createWindow(spec("browser")));
        // The default taskbar stays and is topmost, so a window adopted into the normal band finds
        // it directly above.
        scene.ids.insert("taskbar", scene.sim.primaryTaskbar());
        const NativeWindow own = 7; // small, as Qt's own ids are
        const NativeWindow browser = scene.id("browser");
        Desktop& d = scene.sim;
        QVERIFY(!d.isWindow(own));

        if (op == "setParentWindow")
            d.setParentWindow(own, 0);
        else if (op == "showWindow")
            d.showWindow(own, true);
        else if (op == "setTopmost off")
            d.setTopmost(own, false);
        else if (op == "setTopmost on")
            d.setTopmost(own, true);
        else if (op == "placeBehind")
            d.placeBehind(own, browser, false);
        else if (op == "placeBehind as front")
            d.placeBehind(browser, own, false);
        else if (op == "raiseInBand")
            d.raiseInBand(own, true);
        else if (op == "setWindowRegion")
            d.setWindowRegion(own, QRegion(0, 0, 4, 4));
        else if (op == "addClipSiblings")
            d.addClipSiblings(own);
        else if (op == "setForegroundWindow")
            d.setForegroundWindow(own);
        else if (op == "attachInput")
            d.attachInput(own, true);

        // An adopted id counts as this process's window, with class Qt5QWindow, an empty title, no
        // parent and exactly one entry among the top-level windows.
        QVERIFY(d.isWindow(own));
        QVERIFY(scene.sim.isOwnWindow(own));
        QVERIFY(!scene.sim.isOwnWindow(browser));
        QCOMPARE(d.className(own), QStringLiteral("Qt5QWindow"));
        QCOMPARE(d.windowTitle(own), QString());
        QCOMPARE(d.parentWindow(own), NativeWindow(0));
        QCOMPARE(d.topLevelWindows().count(own), 1);
        QCOMPARE(scene.name(d.windowAbove(own)), above.isEmpty() ? QStringLiteral("0") : above);
    }

    void queriesDoNotAdopt()
    {
        // Read-only calls on an unknown id return empty, zero or absent values and leave the
        // stacking order untouched.
        SimulatedDesktop sim;
        const QList<NativeWindow> before = sim.stackingOrder();
        const NativeWindow unknown = 9;
        QCOMPARE(sim.windowTitle(unknown), QString());
        QCOMPARE(sim.className(unknown), QString());
        QVERIFY(sim.childWindows(unknown).isEmpty());
        QCOMPARE(sim.windowAbove(unknown), NativeWindow(0));
        QCOMPARE(sim.parentWindow(unknown), NativeWindow(0));
        QVERIFY(!sim.isWindowVisible(unknown));
        QCOMPARE(sim.windowRect(unknown), QRect());
        QVERIFY(!sim.windowRegion(unknown).has_value());
        // The result is ignored: only the absence of side effects is checked.
        sim.monitorOf(unknown);
        QVERIFY(!sim.isWindow(unknown));
        QCOMPARE(sim.stackingOrder(), before);
        // Nor does 0, which is no window.
        sim.showWindow(0, true);
        QVERIFY(!sim.isWindow(0));
        QCOMPARE(sim.stackingOrder(), before);
    }

    void reparenting()
    {
        SimulatedDesktop sim;
        Spec browserSpec = spec("browser", QRect(100, 100, 800, 600));
        browserSpec.clientOffset = QPoint(8, 31);
        const NativeWindow browser = sim.createWindow(browserSpec);
        const NativeWindow content = sim.createWindow(spec("content", QRect(108, 131, 784, 561)), browser);
        // A bare id, adopted by setTopmost as a topmost top-level window before it is reparented.
        const NativeWindow plugin = 5;
        sim.setTopmost(plugin, true);

        // A new child goes to the front of its siblings and leaves the top-level list.
        sim.setParentWindow(plugin, browser);
        QCOMPARE(sim.childWindows(browser), (QList<NativeWindow>{plugin, content}));
        QCOMPARE(sim.parentWindow(plugin), browser);
        QCOMPARE(sim.windowAbove(content), plugin);
        QCOMPARE(sim.windowAbove(plugin), NativeWindow(0));
        QVERIFY(!sim.topLevelWindows().contains(plugin));

        // Re-parenting to the parent it already has changes nothing, not even its place.
        sim.placeBehind(plugin, content, false);
        sim.setParentWindow(plugin, browser);
        QCOMPARE(sim.childWindows(browser), (QList<NativeWindow>{content, plugin}));
        // Topmost also survives setting a top-level window's parent to 0 again.
        sim.setTopmost(browser, true);
        sim.setParentWindow(browser, 0);
        QVERIFY(sim.isTopmost(browser));
        // Reset, so that browser is in the normal band when plugin later returns to top level in
        // front of it.
        sim.setTopmost(browser, false);

        // A window cannot go into its own descendant.
        sim.setParentWindow(browser, plugin);
        QCOMPARE(sim.parentWindow(browser), NativeWindow(0));
        QCOMPARE(sim.parentWindow(plugin), browser);

        // Shown, but inside a hidden window: not visible.
        sim.showWindow(browser, false);
        // isShown reports the window's own flag, while isWindowVisible also needs each ancestor to
        // be shown.
        QVERIFY(sim.isShown(plugin));
        QVERIFY(!sim.isWindowVisible(plugin));
        sim.showWindow(browser, true);
        QVERIFY(sim.isWindowVisible(plugin));

        // Back to top-level: front of the normal band, whatever band it had before.
        sim.setParentWindow(plugin, 0);
        QCOMPARE(sim.parentWindow(plugin), NativeWindow(0));
        QCOMPARE(sim.childWindows(browser), QList<NativeWindow>{content});
        QVERIFY(!sim.isTopmost(plugin));
        QCOMPARE(sim.windowAbove(plugin), sim.primaryTaskbar());
        QCOMPARE(sim.windowAbove(browser), plugin);
    }

    void moveCarriesDescendants()
    {
        SimulatedDesktop sim;
        Spec browserSpec = spec("browser", QRect(100, 100, 800, 600));
        browserSpec.clientOffset = QPoint(8, 31);
        const NativeWindow browser = sim.createWindow(browserSpec);
        const NativeWindow content = sim.createWindow(spec("content", QRect(108, 131, 784, 561)), browser);
        const NativeWindow inner = sim.createWindow(spec("inner", QRect(110, 140, 10, 10)), content);
        // browser moves to (150, 80) and its client origin follows: 150 + 8 = 158 and 80 + 31 =
        // 111. content keeps its 784x561 size at that origin, and inner keeps its (2, 9) offset
        // from content, landing at (160, 120).
        sim.moveWindow(browser, QRect(150, 80, 900, 700));
        QCOMPARE(sim.windowRect(browser), QRect(150, 80, 900, 700));
        QCOMPARE(sim.clientOrigin(browser), QPoint(158, 111));
        QCOMPARE(sim.windowRect(content), QRect(158, 111, 784, 561));
        QCOMPARE(sim.windowRect(inner), QRect(160, 120, 10, 10));
    }

    // As on Win32 and X, the notice comes once the windows are gone: too late
    // to rescue anything, and the ids stay invalid.
    void destroyTellsOwnDescendantsAfterwards()
    {
        // browser > [o2, frame > [o1 > [o3]]]
        Scene scene;
        SimulatedDesktop& sim = scene.sim;
        const NativeWindow browser = sim.createWindow(spec("browser", QRect(10, 10, 400, 300)));
        const NativeWindow frame = sim.createWindow(spec("frame"), browser);
        // o1, o2 and o3 are bare ids adopted by setParentWindow, so they count as this process's
        // windows; browser and frame are created by the test side.
        scene.ids = {{"browser", browser}, {"frame", frame}, {"o1", 11}, {"o2", 12}, {"o3", 13}};
        sim.setParentWindow(scene.id("o1"), frame);
        sim.setParentWindow(scene.id("o2"), browser);
        sim.setParentWindow(scene.id("o3"), scene.id("o1"));
        // The foreground is placed on browser so the test can see it cleared once browser is gone.
        sim.setForeground(browser);

        QStringList told;
        QStringList aliveWhenTold;
        // Only this process's windows are announced. Each notice checks whether browser, frame or
        // the announced window still exists, then tries a rescue.
        connect(&sim, &Desktop::windowDestroying, this, [&](NativeWindow w) {
            told.append(scene.name(w));
            for (NativeWindow x : {browser, frame, w}) {
                // An id still counts as alive if it answers as a window, has a parent or has a
                // rect.
                if (sim.isWindow(x) || sim.parentWindow(x) != 0 || !sim.windowRect(x).isNull())
                    aliveWhenTold.append(scene.name(x));
            }
            // What a receiver that meant to rescue it would do.
            sim.setParentWindow(w, 0);
            sim.showWindow(w, true);
        });
        sim.destroyWindow(browser);

        // browser and frame are not announced. o2, a direct child of browser, comes before o1 and
        // o1's child o3.
        QCOMPARE(told.join(QLatin1Char(' ')), QStringLiteral("o2 o1 o3"));
        QCOMPARE(aliveWhenTold, QStringList());
        QVERIFY(!sim.topLevelWindows().contains(browser));
        QCOMPARE(sim.foregroundWindow(), NativeWindow(0));
        // The handler's rescue calls bring none of the ids back, so each stays invalid and off the
        // top-level list.
        for (const char* n : {"browser", "frame", "o1", "o2", "o3"})
            QVERIFY2(!sim.isWindow(scene.id(n)), n);
        for (const char* n : {"o1", "o2", "o3"})
            QVERIFY2(!sim.topLevelWindows().contains(scene.id(n)), n);
    }

    void regionNoneDiffersFromEmpty()
    {
        SimulatedDesktop sim;
        const NativeWindow w = 3;
        // Having no region (nullopt) and having an empty region are separate states.
        QVERIFY(!sim.windowRegion(w).has_value());
        sim.setWindowRegion(w, QRegion());
        QVERIFY(sim.windowRegion(w).has_value());
        QVERIFY(sim.windowRegion(w)->isEmpty());
        const QRegion twoRects = QRegion(0, 0, 10, 10) + QRegion(20, 20, 10, 10);
        sim.setWindowRegion(w, twoRects);
        QCOMPARE(*sim.windowRegion(w), twoRects);
        sim.setWindowRegion(w, std::nullopt);
        QVERIFY(!sim.windowRegion(w).has_value());
        // Each log entry gives the id and the rectangle count: 0 for the empty region, 2 for
        // twoRects and "none" for nullopt.
        QCOMPARE(sim.callsTo("setWindowRegion"),
                 (QStringList{"setWindowRegion 3 0", "setWindowRegion 3 2", "setWindowRegion 3 none"}));
    }

    void monitorOf_data()
    {
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<bool>("onRight");
        QTest::newRow("inside left") << QRect(100, 100, 800, 600) << false;
        // Left spans x 0 to 1920 and right spans 1920 to 4480. A rect from x 1800 to 2600 has 120
        // px on left and 680 on right, so right wins even though its corner is on left.
        QTest::newRow("mostly right, corner on left") << QRect(1800, 100, 800, 600) << true;
        // x 1500 to 2300 puts 420 px on left and 380 on right, so left wins.
        QTest::newRow("mostly left, corner on left") << QRect(1500, 100, 800, 600) << false;
        // Its corner at y 1200 is below left's 1080 edge and outside it, but y 1200 to 1300 lies
        // within right's 1440 height, so all its area is on right.
        QTest::newRow("corner on none") << QRect(1800, 1200, 400, 100) << true;
        // With no overlap at all, the nearest monitor is chosen: x 5000 is past right's 4480 edge,
        // and x -3000 is nearer left.
        QTest::newRow("on none, right nearer") << QRect(5000, 0, 100, 100) << true;
        QTest::newRow("on none, left nearer") << QRect(-3000, 500, 100, 100) << false;
    }
    void monitorOf()
    {
        QFETCH(QRect, rect);
        QFETCH(bool, onRight);
        SimulatedDesktop sim;
        MonitorInfo left{QRect(0, 0, 1920, 1080), true};
        MonitorInfo right{QRect(1920, 0, 2560, 1440), false};
        sim.setMonitors({left, right});
        const NativeWindow w = sim.createWindow(spec("w", rect));
        QVERIFY(sameMonitor(sim.monitorOf(w), onRight ? right : left));
    }

    void defaultMonitorAndTaskbars()
    {
        SimulatedDesktop sim;
        const NativeWindow w = sim.createWindow(spec("w", QRect(3000, 3000, 10, 10)));
        // Without setMonitors there is a single 1920x1080 primary monitor, and even a window far
        // outside it maps there.
        QVERIFY(sameMonitor(sim.monitorOf(w), MonitorInfo{QRect(0, 0, 1920, 1080), true}));

        const NativeWindow taskbar = sim.primaryTaskbar();
        QCOMPARE(sim.className(taskbar), QStringLiteral("Shell_TrayWnd"));
        // The taskbar is a 40 px strip along the bottom: y = 1080 - 40 = 1040.
        QCOMPARE(sim.windowRect(taskbar), QRect(0, 1040, 1920, 40));
        QVERIFY(sim.isTopmost(taskbar));
        QVERIFY(sim.isWindowVisible(taskbar));
        QCOMPARE(sim.className(sim.startButton()), QStringLiteral("Button"));
        QVERIFY(sim.isWindowVisible(sim.startButton()));
        QCOMPARE(sim.secondaryTaskbar(), NativeWindow(0));
        sim.showWindow(taskbar, false);
        QVERIFY(!sim.isWindowVisible(taskbar));

        const MonitorInfo right{QRect(1920, 0, 2560, 1440), false};
        sim.setMonitors({MonitorInfo{QRect(0, 0, 1920, 1080), true}, right});
        // After a second monitor is added, setTaskbars(true) creates a secondary taskbar on it and
        // shows the primary taskbar again, which was hidden above.
        sim.setTaskbars(true);
        QCOMPARE(sim.className(sim.secondaryTaskbar()), QStringLiteral("Shell_SecondaryTrayWnd"));
        QVERIFY(sameMonitor(sim.monitorOf(sim.secondaryTaskbar()), right));
        QVERIFY(sim.isWindowVisible(sim.primaryTaskbar()));
        QVERIFY(sim.topLevelWindows().contains(sim.startButton()));
    }

    void callRecord()
    {
        // Only calls through Desktop are logged, each as its verb, ids and 1/0 flags. Test-side
        // setup and read-only queries such as topLevelWindows and windowRect add nothing.
        SimulatedDesktop sim;
        const NativeWindow browser = sim.createWindow(spec("browser", QRect(0, 0, 100, 100)));
        sim.moveWindow(browser, QRect(5, 5, 100, 100));
        sim.setForeground(browser);
        sim.setWindowTitle(browser, "other");
        QVERIFY(sim.calls().isEmpty()); // the test side is not recorded

        const QString b = QString::number(browser);
        Desktop& d = sim;
        d.setParentWindow(7, browser);
        d.setParentWindow(7, 0);
        d.showWindow(7, false);
        d.setTopmost(7, true);
        d.placeBehind(7, browser, true);
        d.raiseInBand(7, false);
        d.setForegroundWindow(browser);
        d.attachInput(browser, true);
        d.attachInput(browser, false);
        d.addClipSiblings(7);
        d.setWindowRegion(7, std::nullopt);
        d.setWindowRegion(7, QRegion(0, 0, 3, 3));
        d.topLevelWindows();
        d.windowRect(7);
        QCOMPARE(sim.calls(), (QStringList{"setParentWindow 7 " + b, "setParentWindow 7 0", "showWindow 7 0", "setTopmost 7 1",
                                            "placeBehind 7 " + b + " 1", "raiseInBand 7 0", "setForegroundWindow " + b,
                                            "attachInput " + b + " 1", "attachInput " + b + " 0", "addClipSiblings 7",
                                            "setWindowRegion 7 none", "setWindowRegion 7 1"}));
        QCOMPARE(sim.callsTo("attachInput"), (QStringList{"attachInput " + b + " 1", "attachInput " + b + " 0"}));
        // callsTo matches whole verbs, not prefixes, so "set" finds nothing.
        QVERIFY(sim.callsTo("set").isEmpty());
        sim.clearCalls();
        QVERIFY(sim.calls().isEmpty());
    }
};

QTEST_MAIN(TestSimulatedDesktop)
#include "tst_simulateddesktop.moc"
