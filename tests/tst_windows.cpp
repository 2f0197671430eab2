// Plug-in windows driven through the window commands, against the simulated
// desktop and the recording fake engine.
#include "dispatch/messagedispatch.h"
#include "support/windowfixture.h"
#include "windows/renderwidget.h"
#include "fake_engine/fake_engine.h"
#include "windows/simulateddesktop.h"
#include "windows/windowcontrol.h"
#include "windows/windowcontrolmanager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <thread>

namespace {
// An answer that is empty or not JSON parses to an empty object, and a missing "errorCode" then
// reads as 0 through toInt(). So a check for error code 0 does not by itself prove that an answer
// arrived.
QJsonObject parse(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }
// Every command goes out with this page uuid. Tests that need a browser to be recognised as the
// page's own put it in the window title.
const QString kUuid = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
} // namespace

// Each private slot is one test, and init and cleanup run around every test. WindowFixture
// supplies the simulated desktop (m_pDesktop), the outbox that carries answers (m_pOutbox), the
// dispatcher (m_pDispatch), sendRequest and foreignWindow.
class TestWindows : public QObject, public WindowFixture
{
    Q_OBJECT

    QSignalSpy* m_pAnswers = nullptr;

    // The window registry is a process-wide singleton. Windows left in it would carry over between
    // tests unless the fixture's teardown clears them.
    WindowControlManager* manager() { return WindowControlManager::instance(); }

    // Sends a window command through the router; returns its answer ("" when none).
    QString command(const QString& cmd, QJsonObject request = QJsonObject())
    {
        // Answers from earlier commands or engine events are dropped here, so only this command's
        // answer is looked at.
        m_pAnswers->clear();
        // Callers pass bare command names and the "window." module is prefixed here. A name such
        // as "CreateWnd" therefore arrives as "window.CreateWnd".
        sendRequest(QStringLiteral("window.") + cmd, request, kUuid);
        // Each spy entry holds the outbox signal's arguments. Argument 0 is the uuid of the page
        // addressed and argument 1 is the text, as engineEvents shows. Only the first answer is
        // returned.
        return m_pAnswers->isEmpty() ? QString() : m_pAnswers->first().at(1).toString();
    }

    // The default rectangle puts the browser frame at (100, 50). The row comments below take the
    // client origin (108, 81) from the simulated desktop for this rectangle.
    NativeWindow browser(const QString& title, const QRect& rect = QRect(100, 50, 1000, 700),
                         const QString& cls = QStringLiteral("Chrome_WidgetWin_1"))
    {
        return foreignWindow(title, cls, rect);
    }

    // Child windows have no title and are attached to the given parent, so they only matter
    // through their class and rectangle.
    NativeWindow child(NativeWindow parent, const QString& cls, const QRect& rect)
    {
        return foreignWindow(QString(), cls, rect, parent);
    }

private slots:
    // The spy is made after setUpWindows, because the outbox it watches exists only from then on.
    void init()
    {
        setUpWindows();
        m_pAnswers = new QSignalSpy(m_pOutbox.get(), &Outbox::text);
    }
    void cleanup()
    {
        // The spy goes before the fixture is torn down, the reverse of the order in init.
        delete m_pAnswers;
        tearDownWindows();
    }

    // Two browsers carry the uuid in their titles: one as part of a longer title, one as the whole
    // title. The one on top must be chosen.
    void frontmostTitledBrowserWins()
    {
        const NativeWindow back = browser(QStringLiteral("Camera ") + kUuid + QStringLiteral(" - Chromium"));
        const NativeWindow front = browser(kUuid);
        // A third browser without the uuid is there only to show that untitled matches are
        // ignored.
        browser(QStringLiteral("unrelated"));
        // A lower index in stackingOrder means nearer the front. The browser created later is
        // asserted to be on top before the choice is tested.
        QVERIFY(m_pDesktop->stackingOrder().indexOf(front) < m_pDesktop->stackingOrder().indexOf(back));
        const QJsonObject answer = parse(command(QStringLiteral("createWnd"),
            {{"sequence", "1"}, {"rect", QJsonObject{{"left", 10}, {"top", 20}, {"width", 320}, {"height", 240}}}}));
        QCOMPARE(answer.value(QStringLiteral("errorCode")).toInt(), 0);
        WindowControl* pWindow = manager()->window(kUuid);
        QVERIFY(pWindow);
        QCOMPARE(pWindow->parentHwnd(), front);
        QVERIFY(pWindow->isVisible());
        // The desktop records each native call as text with the child handle first and the parent
        // handle second.
        QVERIFY(m_pDesktop->callsTo(QStringLiteral("setParentWindow"))
                    .contains(QStringLiteral("setParentWindow %1 %2").arg(pWindow->selfHwnd()).arg(front)));
    }

    // Where the window lands: page coordinates for embedded windows, screen
    // coordinates for followers; a Chrome page starts where its render window does.
    void placement_data()
    {
        // Rows that differ only in "className" show that only "Chrome" changes placement.
        // "IEFrame" behaves like no class at all.
        QTest::addColumn<bool>("embed");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QRect>("expected");
        // Browser at (100, 50), client origin (108, 81), render child at (108, 161).
        QTest::newRow("embedded") << true << "" << QRect(10, 20, 320, 240);
        // Embedded Chrome: the render child lies (108-108, 161-81) = (0, 80) inside the client
        // area, so the page rectangle (10, 20) lands at (10, 100).
        QTest::newRow("embedded Chrome") << true << "Chrome" << QRect(10, 100, 320, 240);
        // A follower without a render child is offset from the frame origin (100, 50), not from
        // the client origin: (100+10, 50+20) = (110, 70).
        QTest::newRow("follower") << false << "" << QRect(110, 70, 320, 240);
        // A follower in Chrome is offset from the render child's screen position: (108+10, 161+20)
        // = (118, 181).
        QTest::newRow("follower Chrome") << false << "Chrome" << QRect(118, 181, 320, 240);
        QTest::newRow("follower other class") << false << "IEFrame" << QRect(110, 70, 320, 240);
    }
    void placement()
    {
        QFETCH(bool, embed);
        QFETCH(QString, className);
        QFETCH(QRect, expected);
        // The title is exactly the uuid, so this browser is taken as the page's window.
        const NativeWindow hBrowser = browser(kUuid);
        // Embedded plug-in windows first among the children are no page, with
        // Qt's class names old and new (Qt 5.15.8 puts its version in).
        child(hBrowser, QStringLiteral("Chrome_RenderWidgetHostHWND"), QRect(108, 161, 1000, 600));
        // These Qt-class children sit at (0, 0) with a size of 10 by 10. If one were taken as the
        // page, the Chrome rows would land 80 pixels higher and 108 pixels further left than
        // expected.
        child(hBrowser, QStringLiteral("Qt5QWindowToolSaveBits"), QRect(0, 0, 10, 10));
        child(hBrowser, QStringLiteral("Qt5158QWindowToolSaveBits"), QRect(0, 0, 10, 10));
        const QString answer = command(QStringLiteral("createWnd"),
            {{"className", className}, {"embed", embed},
             {"rect", QJsonObject{{"left", 10}, {"top", 20}, {"width", 320}, {"height", 240}}}});
        QCOMPARE(parse(answer).value(QStringLiteral("errorCode")).toInt(), 0);
        WindowControl* pWindow = manager()->window(kUuid);
        QCOMPARE(pWindow->geometry(), expected);
        // Whatever the placement, the render widget fills the window from its own origin.
        QCOMPARE(pWindow->renderWidget()->geometry(), QRect(0, 0, 320, 240));
        // Only in Chrome rows is the window's render handle checked to be the browser's render
        // child.
        if (className == QLatin1String("Chrome"))
            QCOMPARE(m_pDesktop->className(pWindow->renderHwnd()), QStringLiteral("Chrome_RenderWidgetHostHWND"));
    }

    // "viewportOffset": where the page starts in a browser window without a
    // render child (a tabbed Chromium on X11); kept until the next one, and a
    // value that is not whole pixels within 0..4096 changes nothing.
    void viewportOffset_data()
    {
        // An undefined value means the key is not sent at all (see viewportOffset). QJsonValue()
        // in other tables means null, which is a different case.
        QTest::addColumn<QJsonValue>("created");   // with createWnd; undefined: not sent
        QTest::addColumn<QJsonValue>("moved");     // with setWndGeometry
        QTest::addColumn<bool>("embed");
        QTest::addColumn<bool>("renderChild");
        QTest::addColumn<QRect>("expected");
        const QJsonValue none(QJsonValue::Undefined);
        // With this offset, embedded: (10+4, 20+87) = (14, 107). Follower: client origin plus
        // offset plus rectangle, (108+4+10, 81+87+20) = (122, 188).
        const QJsonObject toolbar{{"left", 4}, {"top", 87}};
        // Browser at (100, 50), client origin (108, 81); the page rectangle at (10, 20).
        QTest::newRow("none") << none << none << true << false << QRect(10, 20, 320, 240);
        QTest::newRow("embedded") << QJsonValue(toolbar) << none << true << false << QRect(14, 107, 320, 240);
        QTest::newRow("follower") << QJsonValue(toolbar) << none << false << false << QRect(122, 188, 320, 240);
        // The later offset replaces the earlier one, not adding to it: (10+0, 20+120) = (10, 140).
        QTest::newRow("changed by setWndGeometry") << QJsonValue(toolbar) << QJsonValue(QJsonObject{{"left", 0}, {"top", 120}})
                                                   << true << false << QRect(10, 140, 320, 240);
        QTest::newRow("first sent with setWndGeometry") << none << QJsonValue(toolbar) << true << false << QRect(14, 107, 320, 240);
        // With a render child present the offset is ignored, and the result matches the embedded
        // Chrome row of placement, (10, 100).
        QTest::newRow("render child marks the page") << QJsonValue(toolbar) << none << true << true << QRect(10, 100, 320, 240);
        const QList<QPair<const char*, QJsonValue>> refused{
            {"negative", QJsonObject{{"left", -1}, {"top", 5}}},
            {"fraction", QJsonObject{{"left", 1.5}, {"top", 5}}},
            {"too large", QJsonObject{{"left", 0}, {"top", 4097}}},
            {"text", QJsonObject{{"left", "3"}, {"top", 5}}},
            {"top missing", QJsonObject{{"left", 3}}},
            {"not an object", QJsonValue(QStringLiteral("0,87"))},
            {"array", QJsonArray{4, 87}},
            {"null", QJsonValue(QJsonValue::Null)}};
        // Each refused value is tried twice. Sent with createWnd, the window gets the plain
        // rectangle. Sent with setWndGeometry after a good offset, it leaves the earlier (14,
        // 107).
        for (const auto& bad : refused) {
            QTest::newRow(qPrintable(QStringLiteral("refused at create: %1").arg(QLatin1String(bad.first))))
                << bad.second << none << true << false << QRect(10, 20, 320, 240);
            QTest::newRow(qPrintable(QStringLiteral("refused later, earlier kept: %1").arg(QLatin1String(bad.first))))
                << QJsonValue(toolbar) << bad.second << true << false << QRect(14, 107, 320, 240);
        }
    }
    void viewportOffset()
    {
        QFETCH(QJsonValue, created);
        QFETCH(QJsonValue, moved);
        QFETCH(bool, embed);
        QFETCH(bool, renderChild);
        QFETCH(QRect, expected);
        const NativeWindow hBrowser = browser(kUuid);
        if (renderChild)
            child(hBrowser, QStringLiteral("Chrome_RenderWidgetHostHWND"), QRect(108, 161, 1000, 600));
        const QJsonObject rect{{"left", 10}, {"top", 20}, {"width", 320}, {"height", 240}};
        // The class is always "Chrome" here, because the offset is only looked at for Chrome
        // pages.
        QJsonObject create{{"className", "Chrome"}, {"embed", embed}, {"rect", rect}};
        if (!created.isUndefined())
            create.insert(QStringLiteral("viewportOffset"), created);
        QCOMPARE(parse(command(QStringLiteral("createWnd"), create)).value(QStringLiteral("errorCode")).toInt(), 0);
        QJsonObject geometry{{"rect", rect}};
        if (!moved.isUndefined())
            geometry.insert(QStringLiteral("viewportOffset"), moved);
        // setWndGeometry is sent in every row, even without an offset. The expected geometry is
        // checked after this second command, so it also shows that an offset not sent again is
        // kept.
        QCOMPARE(parse(command(QStringLiteral("setWndGeometry"), geometry)).value(QStringLiteral("errorCode")).toInt(), 0);
        QCOMPARE(manager()->window(kUuid)->geometry(), expected);
    }

    void parentGivenByThePage_data()
    {
        // The handle is put in as a decimal number. Rows with "0" or "abc" give an unusable
        // handle.
        QTest::addColumn<QString>("parentWnd");   // "%1" stands for the browser window
        QTest::addColumn<QJsonValue>("clientUsed");
        QTest::addColumn<bool>("embed");
        QTest::addColumn<int>("errorCode");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<bool>("embedded");
        // A usable parent handle makes the window fill the parent at (0, 0) with the rectangle's
        // size, and embed it even when "embed" is false.
        QTest::newRow("fills the parent, embedded whatever embed says") << "%1" << QJsonValue() << false << 0 << QRect(0, 0, 320, 240) << true;
        // With bClientUsed true the window is not embedded. It is placed at the browser frame
        // origin plus the rectangle: (100+10, 50+20) = (110, 70).
        QTest::newRow("client used: at the rectangle") << "%1" << QJsonValue(true) << false << 0 << QRect(110, 70, 320, 240) << false;
        // Only a JSON boolean true counts, so the number 1 gives the same result as leaving the
        // key out.
        QTest::newRow("client used not a bool reads false") << "%1" << QJsonValue(1) << false << 0 << QRect(0, 0, 320, 240) << true;
        // A failed create answers 5001 with error module 5, yet the window is still registered,
        // kept hidden and left embedded.
        QTest::newRow("zero handle") << "0" << QJsonValue() << true << 5001 << QRect(0, 0, 320, 240) << true;
        QTest::newRow("not a number") << "abc" << QJsonValue() << true << 5001 << QRect(0, 0, 320, 240) << true;
    }
    void parentGivenByThePage()
    {
        QFETCH(QString, parentWnd);
        QFETCH(QJsonValue, clientUsed);
        QFETCH(bool, embed);
        QFETCH(int, errorCode);
        QFETCH(QRect, geometry);
        QFETCH(bool, embedded);
        // The title lacks the uuid, so only the handle passed in parentWnd can tie the window to
        // this browser.
        const NativeWindow hBrowser = browser(QStringLiteral("no uuid in this title"));
        QJsonObject request{{"embed", embed}, {"parentWnd", QString(parentWnd).replace(QStringLiteral("%1"), QString::number(hBrowser))},
                            {"rect", QJsonObject{{"left", 10}, {"top", 20}, {"width", 320}, {"height", 240}}}};
        if (!clientUsed.isUndefined())
            request.insert(QStringLiteral("bClientUsed"), clientUsed);
        const QJsonObject answer = parse(command(QStringLiteral("createWnd"), request));
        QCOMPARE(answer.value(QStringLiteral("errorCode")).toInt(), errorCode);
        QCOMPARE(answer.value(QStringLiteral("errorModule")).toInt(), errorCode ? 5 : 0);
        WindowControl* pWindow = manager()->window(kUuid);
        QVERIFY2(pWindow, "registered whatever the result");
        QCOMPARE(pWindow->isVisible(), errorCode == 0);
        QCOMPARE(pWindow->geometry(), geometry);
        QCOMPARE(pWindow->isEmbedded(), embedded);
    }

    void noBrowserThenShowTakesTheForeground()
    {
        // There is no browser at all when this create is sent.
        const QJsonObject answer = parse(command(QStringLiteral("createWnd"),
            {{"rect", QJsonObject{{"left", 1}, {"top", 2}, {"width", 30}, {"height", 40}}}}));
        // A failed answer still echoes "uuid", and "sequence" reads "" when the request had none.
        QCOMPARE(answer, (QJsonObject{{"errorCode", 5001}, {"errorModule", 5}, {"sequence", ""}, {"uuid", kUuid}}));
        WindowControl* pWindow = manager()->window(kUuid);
        QVERIFY(pWindow && !pWindow->isVisible());
        // This browser's title has no uuid, so showWnd can only find it as the foreground window.
        const NativeWindow hBrowser = browser(QStringLiteral("some page"));
        m_pDesktop->setForeground(hBrowser);
        QCOMPARE(parse(command(QStringLiteral("showWnd"))).value(QStringLiteral("errorCode")).toInt(), 0);
        QCOMPARE(pWindow->parentHwnd(), hBrowser);
        QVERIFY(pWindow->isVisible());
        // The rectangle from the failed createWnd was kept and is used when the window is finally
        // shown.
        QCOMPARE(pWindow->geometry(), QRect(1, 2, 30, 40));
    }

    void colours_data()
    {
        QTest::addColumn<QJsonValue>("pluginColor");
        QTest::addColumn<QStringList>("expected");
        // Defaults in the order of the engine call: background, sub-background, border, selected
        // border. The "all four" row shows that order.
        const QStringList defaults{"343434", "343434", "171C20", "FFCC00"};
        QTest::newRow("absent") << QJsonValue() << defaults;
        QTest::newRow("not an object") << QJsonValue(QStringLiteral("red")) << defaults;
        // An empty string counts as not given and keeps the default. A non-empty value replaces
        // only its own slot.
        QTest::newRow("empty border") << QJsonValue(QJsonObject{{"borderColor", ""}}) << defaults;
        QTest::newRow("only border") << QJsonValue(QJsonObject{{"borderColor", "FF0000"}})
                                     << QStringList{"343434", "343434", "FF0000", "FFCC00"};
        QTest::newRow("all four") << QJsonValue(QJsonObject{{"backgroundColor", "000001"}, {"subBackgroundColor", "000002"},
                                                            {"borderColor", "000003"}, {"selectBorderColor", "000004"}})
                                  << QStringList{"000001", "000002", "000003", "000004"};
    }
    void colours()
    {
        QFETCH(QJsonValue, pluginColor);
        QFETCH(QStringList, expected);
        browser(kUuid);
        QJsonObject request;
        if (!pluginColor.isUndefined())
            request.insert(QStringLiteral("pluginColor"), pluginColor);
        // No rectangle is sent; the colour call happens on create either way.
        command(QStringLiteral("createWnd"), request);
        const QList<FakeEngine::Call> calls = FakeEngine::callsTo(QStringLiteral("VC_SetWndColor"));
        // The colours are set exactly once per create, whatever the request holds.
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().colours, expected);
    }

    void engineSetUpOrder()
    {
        browser(kUuid);
        command(QStringLiteral("createWnd"));
        QStringList names = FakeEngine::callNames();
        // The colour call is removed because only the order of the other set-up calls is pinned
        // here.
        names.removeAll(QStringLiteral("VC_SetWndColor"));
        QStringList expected{QStringLiteral("VC_Initialize")};
        // The loop only adds one install call per type. Type 6 is left out on purpose and is
        // checked again in eventsKeepTheirOrderAndIgnoreForeignWidgets.
        for (int type : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11}) {
            Q_UNUSED(type)
            expected << QStringLiteral("VC_InstallEventCallback");
        }
        expected << QStringLiteral("VC_SetLayout");
        // Only the leading calls are compared, so calls after the layout do not fail the test.
        QCOMPARE(names.mid(0, expected.size()), expected);
        QCOMPARE(FakeEngine::installedTypes(), (QList<int>{0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11}));
        const QList<FakeEngine::Call> layout = FakeEngine::callsTo(QStringLiteral("VC_SetLayout"));
        // The layout is one row holding one empty object.
        QCOMPARE(layout.first().request.toJson(QJsonDocument::Compact), QByteArray("[[{}]]"));
        QCOMPARE(layout.first().render, manager()->window(kUuid)->renderWidget());
        // The render widget is named after the page uuid.
        QCOMPARE(manager()->window(kUuid)->renderWidget()->objectName(), kUuid);
        // No document the fake engine counts as live is left once create returns.
        QCOMPARE(FakeEngine::liveDocuments(), 0);
    }

    // A move alone, as a page following its element sends while it
    // scrolls, does not hide and show the window.
    void moveWithoutResizeKeepsTheWindowShown()
    {
        browser(kUuid);
        // The window is created while a browser is present, so it is shown before the move.
        command(QStringLiteral("createWnd"), {{"rect", QJsonObject{{"left", 5}, {"top", 5}, {"width", 100}, {"height", 100}}}});
        // Calls made during create are cleared, so only those caused by the move are counted.
        m_pDesktop->clearCalls();
        // The new top is negative, which is allowed: the window may sit partly above its parent.
        command(QStringLiteral("setWndGeometry"), {{"rect", QJsonObject{{"left", 5}, {"top", -40}, {"width", 100}, {"height", 100}}}});
        QCOMPARE(manager()->window(kUuid)->geometry(), QRect(5, -40, 100, 100));
        QVERIFY(manager()->window(kUuid)->isVisible());
        QCOMPARE(m_pDesktop->callsTo(QStringLiteral("raiseInBand")), QStringList());
    }

    void negativeSizeCountsAsZero()
    {
        browser(kUuid);
        command(QStringLiteral("createWnd"), {{"embed", false}, {"rect", QJsonObject{{"left", 5}, {"top", 5}, {"width", 100}, {"height", 100}}}});
        command(QStringLiteral("setWndGeometry"), {{"rect", QJsonObject{{"left", 5}, {"top", 6}, {"width", -50}, {"height", 80}}}});
        // A follower at (100+5, 50+6) = (105, 56); the width of -50 becomes 0 while the height of
        // 80 is kept.
        QCOMPARE(manager()->window(kUuid)->geometry(), QRect(105, 56, 0, 80));
        // A visible window is hidden and shown natively to force a repaint.
        const QStringList raises = m_pDesktop->callsTo(QStringLiteral("raiseInBand"));
        // Only the last two calls are compared: first the argument 0 and then 1, both for this
        // window's own handle.
        QCOMPARE(raises.mid(raises.size() - 2),
                 (QStringList{QStringLiteral("raiseInBand %1 0").arg(manager()->window(kUuid)->selfHwnd()),
                              QStringLiteral("raiseInBand %1 1").arg(manager()->window(kUuid)->selfHwnd())}));
    }

    void answers_data()
    {
        QTest::addColumn<QString>("cmd");
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("expected");   // "" for no answer at all
        // Commands for a uuid with no window still succeed. The answer echoes the request's own
        // "uuid", not the one sendRequest passed.
        QTest::newRow("unregistered hide") << "hideWnd" << QJsonObject{{"uuid", "nobody"}, {"sequence", "4"}}
                                           << R"({"errorCode":0,"errorModule":0,"sequence":"4","uuid":"nobody"})";
        // A numeric sequence is not echoed and reads "".
        QTest::newRow("numeric sequence") << "destroyWnd" << QJsonObject{{"uuid", "nobody"}, {"sequence", 4}}
                                          << R"({"errorCode":0,"errorModule":0,"sequence":"","uuid":"nobody"})";
        QTest::newRow("version") << "getLocalServiceVersion" << QJsonObject{{"uuid", "nobody"}, {"sequence", "5"}}
                                 << QStringLiteral(R"({"errorCode":0,"errorModule":0,"localServiceVersion":"%1","sequence":"5","uuid":"nobody"})")
                                        .arg(QLatin1String(LOCALSERVICE_VERSION));
        // Z-order requests are answered as successful even without a window.
        QTest::newRow("z-order accepted") << "setWndZOrder" << QJsonObject{{"uuid", "nobody"}, {"flag", 3}}
                                          << R"({"errorCode":0,"errorModule":0,"sequence":"","uuid":"nobody"})";
        // Command names are matched case-sensitively. A wrong case or unknown name gets no answer
        // at all, so the spy stays empty.
        QTest::newRow("command in other case") << "CreateWnd" << QJsonObject() << "";
        QTest::newRow("unknown command") << "move" << QJsonObject() << "";
    }
    void answers()
    {
        QFETCH(QString, cmd);
        QFETCH(QJsonObject, request);
        QFETCH(QString, expected);
        QCOMPARE(command(cmd, request), expected);
        // None of these rows registers a window, not even the one spelled "CreateWnd".
        QVERIFY(manager()->uuids().isEmpty());
    }

    void commandWithoutModuleIsDropped()
    {
        // The raw text names "createWnd" with no module before it. It must neither be answered nor
        // create a window.
        m_pOutbox->send(QStringLiteral(R"({"cmd":"createWnd","uuid":"x"})"));
        QCOMPARE(m_pAnswers->count(), 0);
        QVERIFY(manager()->uuids().isEmpty());
    }

    // Engine events from any thread arrive on the main thread as page events.
    void engineEvents_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QJsonObject>("expected");  // without "uuid"; it is checked separately
        QTest::addColumn<bool>("withUuid");
        // For types 2 and 5 the engine's fields are nested under "shapeInfo" or "mouseInfo" with
        // error code 0. The other types copy them to the top level.
        const QJsonObject engine{{"errorCode", 7}, {"wnd", 2}};
        QTest::newRow("0 selected") << 0 << QJsonObject{{"cmd", "window.onGetSelectWndInfo"}, {"errorCode", 7}, {"errorModule", ""}, {"wnd", 2}} << true;
        QTest::newRow("2 draw ended") << 2 << QJsonObject{{"cmd", "video.onDrawCallback"}, {"errorCode", 0}, {"errorModule", ""}, {"type", "ended"}, {"shapeInfo", engine}} << true;
        QTest::newRow("3 stream") << 3 << QJsonObject{{"cmd", "window.onPluginEventHandler"}, {"errorCode", 7}, {"errorModule", ""}, {"wnd", 2}} << true;
        QTest::newRow("4 fisheye") << 4 << QJsonObject{{"cmd", "window.onFisheyePTZInfo"}, {"errorCode", 7}, {"errorModule", ""}, {"wnd", 2}} << true;
        QTest::newRow("5 mouse") << 5 << QJsonObject{{"cmd", "window.onMouseEvent"}, {"errorCode", 0}, {"errorModule", ""}, {"mouseInfo", engine}} << true;
        QTest::newRow("7 drawing") << 7 << QJsonObject{{"cmd", "video.onDrawEvent"}, {"errorCode", 7}, {"errorModule", ""}, {"wnd", 2}} << true;
        QTest::newRow("8 drawing") << 8 << QJsonObject{{"cmd", "video.onDrawEvent"}, {"errorCode", 7}, {"errorModule", ""}, {"wnd", 2}} << true;
        // Rows without a uuid show that the event text itself may lack one while still being
        // addressed to the window's page.
        QTest::newRow("9 voice") << 9 << QJsonObject{{"cmd", "video.onGetVoiceInfo"}, {"errorCode", 7}, {"errorModule", ""}, {"wnd", 2}} << false;
        QTest::newRow("10 audio") << 10 << QJsonObject{{"cmd", "window.onPluginEventHandler"}, {"errorCode", 7}, {"errorModule", ""}, {"wnd", 2}} << false;
        QTest::newRow("11 alarm") << 11 << QJsonObject{{"cmd", "window.onUploadAlarmInfo"}, {"errorCode", 7}, {"errorModule", ""}, {"wnd", 2}} << false;
    }
    void engineEvents()
    {
        QFETCH(int, type);
        QFETCH(QJsonObject, expected);
        QFETCH(bool, withUuid);
        browser(kUuid);
        command(QStringLiteral("createWnd"));
        QWidget* pRender = manager()->window(kUuid)->renderWidget();
        m_pAnswers->clear();
        bool bFired = false;
        // bFired reports whether the fake engine had a callback for this type and widget to call.
        std::thread engineThread([&] { bFired = FakeEngine::fire(type, pRender, {{"errorCode", 7}, {"wnd", 2}}); });
        // Once the engine thread has finished, the event has been handed over but not yet sent
        // out, which the next check relies on.
        engineThread.join();
        QVERIFY(bFired);
        QVERIFY(m_pAnswers->isEmpty());  // delivered on the main thread, not on the engine's
        // qWaitFor runs the event loop, giving the queued delivery up to two seconds to happen on
        // the main thread.
        QVERIFY(QTest::qWaitFor([&] { return !m_pAnswers->isEmpty(); }, 2000));
        // Every event goes to the page of the window that raised it, also one
        // whose text carries no uuid.
        QCOMPARE(m_pAnswers->first().at(0).toString(), kUuid);
        const QString event = m_pAnswers->first().at(1).toString();
        // Events are sent as indented JSON, unlike the compact layout document in
        // engineSetUpOrder.
        QVERIFY2(event.contains(QLatin1Char('\n')), "indented");
        if (withUuid)
            expected.insert(QStringLiteral("uuid"), kUuid);
        QCOMPARE(parse(event), expected);
    }

    // An event the engine raises for no window goes to every page; one whose
    // document names a page goes to that page.
    void eventsOfNoWindow()
    {
        browser(kUuid);
        command(QStringLiteral("createWnd"));  // installs the callbacks
        m_pAnswers->clear();
        std::thread engineThread([&] {
            // With no widget, a type 9 event is addressed to the empty uuid, which the existing
            // comment takes to mean every page.
            FakeEngine::fire(9, nullptr, {{"level", 1}});
            // A type 11 document naming "P" is addressed to "P", even though no window with that
            // uuid exists.
            FakeEngine::fire(11, nullptr, {{"uuid", "P"}});
        });
        engineThread.join();
        // Both events arrive in the order they were fired, as the index checks below rely on.
        QVERIFY(QTest::qWaitFor([&] { return m_pAnswers->size() == 2; }, 2000));
        QCOMPARE(m_pAnswers->at(0).at(0).toString(), QString());
        QCOMPARE(parse(m_pAnswers->at(0).at(1).toString()).value(QStringLiteral("cmd")).toString(),
                 QStringLiteral("video.onGetVoiceInfo"));
        QCOMPARE(m_pAnswers->at(1).at(0).toString(), QStringLiteral("P"));
    }

    void eventsKeepTheirOrderAndIgnoreForeignWidgets()
    {
        browser(kUuid);
        command(QStringLiteral("createWnd"));
        QWidget* pRender = manager()->window(kUuid)->renderWidget();
        QWidget stranger;
        m_pAnswers->clear();
        std::thread engineThread([&] {
            for (int i = 0; i < 100; ++i) {
                FakeEngine::fire(3, pRender, {{"n", i}});
                // Events for a widget that belongs to no window are interleaved with the real ones
                // and must be dropped.
                FakeEngine::fire(3, &stranger, {{"n", -1}});
            }
        });
        engineThread.join();
        QVERIFY(QTest::qWaitFor([&] { return m_pAnswers->size() >= 100; }, 5000));
        // The short extra wait gives any dropped event that might still arrive late the chance to
        // show up before the count is checked.
        QTest::qWait(50);
        QCOMPARE(m_pAnswers->size(), 100);
        // Each event's "n" must match its position, so the main thread keeps the engine thread's
        // order.
        for (int i = 0; i < 100; ++i)
            QCOMPARE(parse(m_pAnswers->at(i).at(1).toString()).value(QStringLiteral("n")).toInt(), i);
        QVERIFY(!FakeEngine::installedTypes().contains(6));
    }

    void releaseStepsInOrder_data()
    {
        QTest::addColumn<bool>("byCommand");
        QTest::newRow("destroyWnd") << true;
        QTest::newRow("page gone") << false;
    }
    void releaseStepsInOrder()
    {
        QFETCH(bool, byCommand);
        browser(kUuid);
        command(QStringLiteral("createWnd"));
        QPointer<WindowControl> pWindow = manager()->window(kUuid);
        QWidget* pRender = pWindow->renderWidget();
        // Calls from create are cleared, so the list below holds only the release steps.
        FakeEngine::clearCalls();
        if (byCommand)
            QCOMPARE(parse(command(QStringLiteral("destroyWnd"))).value(QStringLiteral("errorCode")).toInt(), 0);
        else
            m_pDispatch->releaseWindows(kUuid);
        QCOMPARE(FakeEngine::callNames(), (QStringList{"VC_StopRealPlayAll", "VC_DestroyedWnd", "VC_StopAudioPlay",
                                                       "VC_StopAlarmChan", "VC_StopVoiceTalk"}));
        const QList<FakeEngine::Call> calls = FakeEngine::calls();
        // The first two steps name the render widget. The last three, checked below, pass a
        // document holding only the page uuid.
        QCOMPARE(calls.at(0).render, pRender);
        QCOMPARE(calls.at(1).render, pRender);
        for (int i = 2; i < 5; ++i)
            QCOMPARE(calls.at(i).request.object(), (QJsonObject{{"uuid", kUuid}}));
        // The window leaves the registry at once, but the object itself is deleted later.
        QVERIFY(!manager()->window(kUuid));
        // Deferred deletions are run by hand here. The QPointer only becomes null after this,
        // which shows the window was deleted with deleteLater.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(pWindow.isNull());
        QCOMPARE(FakeEngine::liveDocuments(), 0);
    }

    void secondCreateReleasesTheFirst()
    {
        browser(kUuid);
        command(QStringLiteral("createWnd"));
        QPointer<WindowControl> pFirst = manager()->window(kUuid);
        // A second create for the same uuid releases the first window: one VC_DestroyedWnd, and
        // the first object is deleted later.
        command(QStringLiteral("createWnd"));
        WindowControl* pSecond = manager()->window(kUuid);
        QVERIFY(pSecond && pSecond != pFirst);
        QCOMPARE(FakeEngine::callsTo(QStringLiteral("VC_DestroyedWnd")).size(), 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(pFirst.isNull());
        QCOMPARE(manager()->window(kUuid), pSecond);
    }

    void windowClosedElsewhereLeavesTheRegistry()
    {
        browser(kUuid);
        command(QStringLiteral("createWnd"));
        // Closing the window directly, not by command, is enough to remove it from the registry.
        manager()->window(kUuid)->close();
        QVERIFY(!manager()->window(kUuid));
        // Neither a command nor a timer tick reaches it afterwards.
        QCOMPARE(parse(command(QStringLiteral("showWnd"))).value(QStringLiteral("errorCode")).toInt(), 0);
        // The wait lets timers fire and the posted deletions run. The test fails only if one of
        // them still touches the closed window.
        QTest::qWait(150);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

// QTEST_MAIN creates the application object that the widgets, the event loop and queued delivery
// need, then runs every test slot.
QTEST_MAIN(TestWindows)
#include "tst_windows.moc"
