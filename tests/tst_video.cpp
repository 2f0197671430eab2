// The "video" module: every command against the recording fake engine, full
// screen, downloaded-file deletion and the point-list service.
#include "dispatch/messagedispatch.h"
#include "dispatch/slfpointlist.h"
#include "dispatch/videomessagedispatch.h"
#include "support/windowfixture.h"
#include "windows/renderwidget.h"
#include "fake_engine/fake_engine.h"
#include "fake_engine/fake_slf.h"
#include "windows/simulateddesktop.h"
#include "windows/windowcontrol.h"
#include "windows/windowcontrolmanager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <thread>

#include <sys/stat.h>

namespace {
// Invalid or non-object text gives an empty object, so any caller looking for "cmd" treats such
// text as an answer rather than an event.
QJsonObject parse(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }
// The page uuid used both as the window key and as the "uuid" of every request sent through
// send().
const QString kUuid = QStringLiteral("{aaaaaaaa-2222-3333-4444-555555555555}");
} // namespace

// QTest data columns need a registered metatype, so QVector<FakeSlf::Point> must be declared
// before pointList_data can add it as a column.
Q_DECLARE_METATYPE(QVector<FakeSlf::Point>)

class TestVideo : public QObject, public WindowFixture
{
    Q_OBJECT

    QSignalSpy* m_pOut = nullptr;

    // Singleton lookup; window(kUuid) is only meaningful after createWindow has run in the current
    // test.
    WindowControlManager* manager() { return WindowControlManager::instance(); }
    // Precondition: createWindow has run, since this dereferences the window looked up by kUuid.
    RenderWidget* render() { return manager()->window(kUuid)->renderWidget(); }

    // Every request goes out under kUuid; a request body may still carry its own "uuid" key, as
    // commandTable does with "nobody".
    void send(const QString& cmd, const QJsonObject& request = QJsonObject()) { sendRequest(cmd, request, kUuid); }
    // Sends a video command and returns its answer; m_bAnswered tells whether there was one.
    QString video(const QString& command, const QJsonObject& request = QJsonObject())
    {
        // The spy is cleared first so answers() sees only what this command produced, not earlier
        // traffic.
        m_pOut->clear();
        m_bAnswered = false;
        // Only the first answer is returned, and m_bAnswered separates "answered with empty text"
        // from "not answered at all".
        send(QStringLiteral("video.") + command, request);
        // The point list is answered from its own thread's result, later.
        (void)QTest::qWaitFor([this] { return !answers().isEmpty(); },
                              command == QLatin1String("getSlfPointList") ? 5000 : 0);
        // With a zero timeout, every command other than getSlfPointList must be answered
        // synchronously inside send() to be seen here.
        const QStringList list = answers();
        m_bAnswered = !list.isEmpty();
        return m_bAnswered ? list.first() : QString();
    }
    // Splits outbox traffic: a message whose JSON has no "cmd" key is an answer, and one with it
    // is an event. The message text is the signal's second argument.
    QStringList answers() const
    {
        QStringList list;
        // Each spy entry is the argument list of one Outbox::text emission.
        for (const QList<QVariant>& out : qAsConst(*m_pOut)) {
            if (!parse(out.at(1).toString()).contains(QStringLiteral("cmd")))
                list.append(out.at(1).toString());
        }
        return list;
    }
    bool m_bAnswered = false;
    // Lives as long as the test object, so files made here persist across test functions until the
    // whole run ends.
    QTemporaryDir m_dir;
    // A small regular file, as a point file is; the fake library reads nothing.
    QString pointFile()
    {
        // The same path is returned on every call, so tests can compare the library's received
        // path with a later pointFile().
        const QString strPath = m_dir.filePath(QStringLiteral("points.slf"));
        QFile file(strPath);
        // Written only once; later calls neither truncate nor rewrite, and a failed open still
        // returns the path.
        if (!file.exists() && file.open(QIODevice::WriteOnly))
            file.write("SLF1\n");
        return strPath;
    }
    // Events ("cmd" texts) emitted so far.
    QList<QJsonObject> events() const
    {
        QList<QJsonObject> list;
        for (const QList<QVariant>& out : qAsConst(*m_pOut)) {
            const QJsonObject obj = parse(out.at(1).toString());
            if (obj.contains(QStringLiteral("cmd")))
                list.append(obj);
        }
        return list;
    }
    // The browser window is registered as a 1000x700 foreign window under kUuid before
    // window.createWnd can find a parent for it. The 320x240 rect is placed at 10,10 inside it.
    void createWindow(bool embed = true)
    {
        foreignWindow(kUuid, QStringLiteral("Chrome_WidgetWin_1"), QRect(0, 0, 1000, 700));
        send(QStringLiteral("window.createWnd"),
             {{"embed", embed}, {"rect", QJsonObject{{"left", 10}, {"top", 10}, {"width", 320}, {"height", 240}}}});
        // Stops the test here if creation failed, because render() and manager() lookups below
        // assume the window exists.
        QVERIFY(manager()->window(kUuid));
        // Creation traffic is discarded so later assertions count only the test's own engine calls
        // and messages.
        FakeEngine::clearCalls();
        m_pOut->clear();
    }
    void firePane(int index)
    {
        // Looked up on the GUI thread before the engine thread starts; the lambda copies the
        // pointer and index.
        QWidget* pRender = render();
        // Event 1 is fired from a separate thread, as the engine would fire it, and joined so the
        // event is queued before processEvents runs.
        std::thread engineThread([=] { FakeEngine::fire(1, pRender, {{"wndIndex", index}}); });
        engineThread.join();
        // Carried to the GUI thread before it touches any widget.
        QCoreApplication::processEvents();
    }
    // Reduces the engine log to pane visibility calls. mid(3, 4) of "VC_HideWindow" is "Hide", so
    // a hide of pane 2 becomes "Hide 2".
    QStringList paneCalls()
    {
        QStringList list;
        for (const FakeEngine::Call& call : FakeEngine::calls()) {
            if (call.function == QLatin1String("VC_ShowWindow") || call.function == QLatin1String("VC_HideWindow"))
                list << QStringLiteral("%1 %2").arg(call.function.mid(3, 4)).arg(call.index);
        }
        return list;
    }

private slots:
    // Runs before each test function: fresh windows, a reset point-list fake, and a new spy on the
    // fixture's outbox.
    void init()
    {
        setUpWindows();
        FakeSlf::reset();
        // The spy is created after setUpWindows, which creates m_pOutbox.
        m_pOut = new QSignalSpy(m_pOutbox.get(), &Outbox::text);
    }
    void cleanup()
    {
        // The spy is deleted before teardown so it never outlives the outbox it watches.
        delete m_pOut;
        tearDownWindows();
    }

    // Each command reaches its engine function with the arguments of its shape.
    void commandTable_data()
    {
        // One row per video command. The row name is the command, windowBound says whether it
        // needs the page's window, and function is the single expected engine call, empty for
        // none.
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("windowBound");
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("shape");  // RR render+request, Q request, R render, N nothing, - local
    QTest::newRow("startPlay") << "startPlay" << true << "VC_Play" << "RR";
    QTest::newRow("stop") << "stop" << true << "VC_Stop" << "RR";
    QTest::newRow("reversePlay") << "reversePlay" << true << "VC_ReversePlay" << "RR";
    QTest::newRow("setTrsPlayBackParam") << "setTrsPlayBackParam" << true << "VC_SetTrsPlayBackParam" << "RR";
    QTest::newRow("startSave") << "startSave" << true << "VC_StartSave" << "RR";
    QTest::newRow("stopSave") << "stopSave" << true << "VC_StopSave" << "RR";
    QTest::newRow("openSound") << "openSound" << true << "VC_OpenSound" << "RR";
    // "N": the engine gets neither the render widget nor the request, so the recorded render is
    // null and the request document is null.
    QTest::newRow("closeSound") << "closeSound" << true << "VC_CloseSound" << "N";
    QTest::newRow("pause") << "pause" << true << "VC_Pause" << "RR";
    QTest::newRow("resume") << "resume" << true << "VC_Resume" << "RR";
    QTest::newRow("slow") << "slow" << true << "VC_Slow" << "RR";
    QTest::newRow("fast") << "fast" << true << "VC_Fast" << "RR";
    QTest::newRow("frame") << "frame" << true << "VC_FrameForward" << "RR";
    QTest::newRow("capture") << "capture" << true << "VC_Snapshot" << "RR";
    // "R": only the render widget is passed, and the request arrives as a null document.
    QTest::newRow("stopAll") << "stopAll" << true << "VC_StopRealPlayAll" << "R";
    QTest::newRow("arrangeWindow") << "arrangeWindow" << true << "VC_ArrangeWindow" << "RR";
    // "Q": request only. Such commands still reach the engine when the page has no window, if
    // windowBound is false.
    QTest::newRow("startTalk") << "startTalk" << true << "VC_StartVoiceTalk" << "Q";
    QTest::newRow("stopTalk") << "stopTalk" << true << "VC_StopVoiceTalk" << "Q";
    QTest::newRow("setVolume") << "setVolume" << true << "VC_SetVolume" << "RR";
    QTest::newRow("enableZoom") << "enableZoom" << true << "VC_EnableEZoom" << "RR";
    QTest::newRow("disableZoom") << "disableZoom" << true << "VC_DisableEZoom" << "R";
    // "-" rows are handled without any engine call, yet commandTable still requires an answer for
    // them.
    QTest::newRow("setFullScreenCapability") << "setFullScreenCapability" << true << "" << "-";
    QTest::newRow("fullScreen") << "fullScreen" << true << "" << "-";
    QTest::newRow("setPlaybackDrawType") << "setPlaybackDrawType" << true << "" << "-";
    QTest::newRow("setPlayBackType") << "setPlayBackType" << true << "" << "-";
    QTest::newRow("setSecretKey") << "setSecretKey" << false << "VC_SetSecretKey" << "Q";
    QTest::newRow("getEncryptString") << "getEncryptString" << false << "VC_GetEncryptString" << "Q";
    QTest::newRow("getDecryptString") << "getDecryptString" << false << "VC_GetDecryptString" << "Q";
    QTest::newRow("setOriginalString") << "setOriginalString" << false << "VC_SetOriginalString" << "Q";
    QTest::newRow("setPlayMode") << "setPlayMode" << true << "" << "-";
    QTest::newRow("browseFilePath") << "browseFilePath" << false << "VC_OpenFileBrowser" << "Q";
    QTest::newRow("openDirectory") << "openDirectory" << false << "VC_OpenDirectory" << "Q";
    QTest::newRow("startAsynUpload") << "startAsynUpload" << false << "VC_StartAsynUpload" << "Q";
    QTest::newRow("stopAsynUpload") << "stopAsynUpload" << false << "VC_StopAsynUpload" << "Q";
    QTest::newRow("uploadFile") << "uploadFile" << false << "VC_UploadFile" << "Q";
    QTest::newRow("getUploadErrorInfo") << "getUploadErrorInfo" << false << "VC_GetUploadErrorInfo" << "Q";
    QTest::newRow("getIpcImportErrorInfo") << "getIpcImportErrorInfo" << false << "VC_GetIpcImportErrorInfo" << "Q";
    QTest::newRow("downloadFile") << "downloadFile" << false << "VC_Download" << "Q";
    QTest::newRow("startUpgrade") << "startUpgrade" << false << "VC_StartUpgrade" << "Q";
    QTest::newRow("stopUpgrade") << "stopUpgrade" << false << "VC_StopUpgrade" << "Q";
    QTest::newRow("getUpgradeStatus") << "getUpgradeStatus" << false << "VC_UpgradeStatus" << "Q";
    QTest::newRow("getUpgradeProgress") << "getUpgradeProgress" << false << "VC_UpgradeProgress" << "Q";
    QTest::newRow("exportDeviceLog") << "exportDeviceLog" << false << "VC_ExportDeviceLog" << "Q";
    QTest::newRow("exportReport") << "exportReport" << false << "VC_ExportDeviceConfig" << "Q";
    QTest::newRow("setPTZCtrlEnable") << "setPTZCtrlEnable" << true << "" << "-";
    QTest::newRow("startAsyncDownload") << "startAsyncDownload" << false << "VC_StartDownload" << "Q";
    QTest::newRow("stopAsyncDownload") << "stopAsyncDownload" << false << "VC_StopDownload" << "Q";
    QTest::newRow("getDownloadStatus") << "getDownloadStatus" << false << "VC_GetDownloadStatus" << "Q";
    QTest::newRow("getDownloadProgress") << "getDownloadProgress" << false << "VC_GetDownloadProgress" << "Q";
    QTest::newRow("SRInit") << "SRInit" << true << "VC_SRInit" << "RR";
    QTest::newRow("SRPTZ") << "SRPTZ" << true << "VC_SRPTZ" << "RR";
    QTest::newRow("getOSDTime") << "getOSDTime" << true << "VC_GetOSDTime" << "RR";
    QTest::newRow("getLastError") << "getLastError" << false << "" << "-";
    QTest::newRow("setCorrectionType") << "setCorrectionType" << true << "VC_SetCorrectionType" << "RR";
    QTest::newRow("setPlaceType") << "setPlaceType" << true << "VC_SetPlaceType" << "RR";
    QTest::newRow("startFishListener") << "startFishListener" << true << "VC_StartFishListener" << "RR";
    QTest::newRow("stopFishListener") << "stopFishListener" << true << "VC_StopFishListener" << "RR";
    QTest::newRow("setFishBoxListInfo") << "setFishBoxListInfo" << true << "VC_SetFishBoxListInfo" << "RR";
    QTest::newRow("getFishBoxListInfo") << "getFishBoxListInfo" << true << "VC_GetFishBoxListInfo" << "RR";
    QTest::newRow("clearAllWndFishBoxInfo") << "clearAllWndFishBoxInfo" << true << "VC_ClearAllWndFishBoxInfo" << "RR";
    QTest::newRow("setFishWndProperty") << "setFishWndProperty" << true << "VC_SetFishWndProperty" << "RR";
    QTest::newRow("arrangeFECWindow") << "arrangeFECWindow" << true << "VC_ArrangeFECWindow" << "RR";
    QTest::newRow("startFECScan") << "startFECScan" << true << "VC_StartFECScan" << "RR";
    QTest::newRow("stopFECScan") << "stopFECScan" << true << "VC_StopFECScan" << "RR";
    QTest::newRow("fishEyePTZ") << "fishEyePTZ" << true << "VC_FishEyePTZ" << "RR";
    QTest::newRow("fishEyeZoomIn") << "fishEyeZoomIn" << true << "VC_FishEyeZoomIn" << "RR";
    QTest::newRow("fishEyeZoomOut") << "fishEyeZoomOut" << true << "VC_FishEyeZoomOut" << "RR";
    QTest::newRow("fishEyeGetPreset") << "fishEyeGetPreset" << true << "VC_FishEyeGetPreset" << "RR";
    QTest::newRow("fishEyeSetPreset") << "fishEyeSetPreset" << true << "VC_FishEyeSetPreset" << "RR";
    QTest::newRow("startFECCruise") << "startFECCruise" << true << "VC_StartFECCruise" << "RR";
    QTest::newRow("stopFECCruise") << "stopFECCruise" << true << "VC_StopFECCruise" << "RR";
    QTest::newRow("getLocalConfig") << "getLocalConfig" << false << "VC_GetLocalConfig" << "Q";
    QTest::newRow("setLocalConfig") << "setLocalConfig" << false << "VC_SetLocalConfig" << "Q";
    QTest::newRow("enablePDC") << "enablePDC" << true << "" << "-";
    QTest::newRow("setDrawStatus") << "setDrawStatus" << true << "VC_SetDrawStatus" << "RR";
    QTest::newRow("clearRegion") << "clearRegion" << true << "VC_ClearGraphics" << "R";
    QTest::newRow("setDrawShapeInfo") << "setDrawShapeInfo" << true << "VC_SetDrawShapeInfo" << "RR";
    QTest::newRow("setGridInfo") << "setGridInfo" << true << "VC_SetGridInfo" << "RR";
    QTest::newRow("getGridInfo") << "getGridInfo" << true << "VC_GetGridInfo" << "R";
    QTest::newRow("setRectInfo") << "setRectInfo" << true << "VC_SetRectInfo" << "RR";
    QTest::newRow("getRectInfo") << "getRectInfo" << true << "VC_GetRectInfo" << "RR";
    QTest::newRow("setPolygonInfo") << "setPolygonInfo" << true << "VC_SetPolygonInfo" << "RR";
    QTest::newRow("getPolygonInfo") << "getPolygonInfo" << true << "VC_GetPolygonInfo" << "RR";
    QTest::newRow("setTextOverlay") << "setTextOverlay" << true << "VC_SetTextOverlay" << "RR";
    QTest::newRow("getTextOverlay") << "getTextOverlay" << true << "VC_GetTextOverlay" << "R";
    QTest::newRow("setLineInfo") << "setLineInfo" << true << "VC_SetLineInfo" << "RR";
    QTest::newRow("getLineInfo") << "getLineInfo" << true << "VC_GetLineInfo" << "R";
    QTest::newRow("clearShapeByType") << "clearShapeByType" << true << "VC_ClearShapeByType" << "RR";
    QTest::newRow("setDrawCallback") << "setDrawCallback" << true << "VC_SetDrawCallback" << "RR";
    QTest::newRow("setPointInfo") << "setPointInfo" << true << "VC_SetPointInfo" << "RR";
    QTest::newRow("getPointInfo") << "getPointInfo" << true << "VC_GetPointInfo" << "R";
    QTest::newRow("chooseShape") << "chooseShape" << true << "VC_SelectShape" << "RR";
    QTest::newRow("getPlayInfo") << "getPlayInfo" << true << "VC_QueryPlayStatus" << "RR";
    QTest::newRow("setIsHttps") << "setIsHttps" << true << "VC_SetHttps" << "RR";
    QTest::newRow("setReconnectInfo") << "setReconnectInfo" << true << "VC_SetReconnectInfo" << "RR";
    QTest::newRow("setWndResolution") << "setWndResolution" << true << "VC_SetWndResolution" << "RR";
    QTest::newRow("setWndRatioMode") << "setWndRatioMode" << true << "VC_SetWndRatioMode" << "RR";
    QTest::newRow("getEngineSupport") << "getEngineSupport" << false << "VC_GetEngineSupport" << "Q";
    QTest::newRow("audioPlay") << "audioPlay" << true << "VC_AudioPlay" << "RR";
    QTest::newRow("stopAudioPlay") << "stopAudioPlay" << true << "VC_StopAudioPlay" << "Q";
    QTest::newRow("startAudioRecord") << "startAudioRecord" << false << "VC_StartAudioRecord" << "Q";
    QTest::newRow("stopAudioSave") << "stopAudioSave" << false << "VC_StopAudioSave" << "Q";
    QTest::newRow("getAudioPlayedTime") << "getAudioPlayedTime" << false << "VC_GetAudioPlayedTime" << "Q";
    QTest::newRow("audioPlayPasue") << "audioPlayPasue" << false << "VC_AudioPlayPasue" << "Q";
    QTest::newRow("audioPlayResume") << "audioPlayResume" << false << "VC_AudioPlayResume" << "Q";
    QTest::newRow("setAudioVolume") << "setAudioVolume" << false << "VC_SetAudioVolume" << "Q";
    QTest::newRow("enableIVS") << "enableIVS" << true << "VC_EnableIVS" << "RR";
    // Skipped by commandTable; covered by the pointList tests, which need a file and a worker
    // thread.
    QTest::newRow("getSlfPointList") << "getSlfPointList" << false << "" << "-";
    QTest::newRow("setAudioPlayStatus") << "setAudioPlayStatus" << false << "VC_SetAudioPlayStatus" << "Q";
    QTest::newRow("setPicInfoToPlayer") << "setPicInfoToPlayer" << true << "VC_SetPicInfoToPlayer" << "RR";
    QTest::newRow("setAudioPlayWin") << "setAudioPlayWin" << true << "VC_SetAudioPlayWin" << "RR";
    QTest::newRow("setLPHPInfo") << "setLPHPInfo" << true << "VC_SetLPHPInfo" << "RR";
    QTest::newRow("setFrequencyInfo") << "setFrequencyInfo" << true << "VC_SetFrequencyInfo" << "RR";
    QTest::newRow("startPlayV2") << "startPlayV2" << true << "VC_Play2" << "RR";
    QTest::newRow("startFormAsynUpload") << "startFormAsynUpload" << false << "VC_StartFormAsynUpload" << "Q";
    QTest::newRow("stopFormAsynUpload") << "stopFormAsynUpload" << false << "VC_StopFormAsynUpload" << "Q";
    QTest::newRow("getFormUploadErrorInfo") << "getFormUploadErrorInfo" << false << "VC_GetFormUploadErrorInfo" << "Q";
    QTest::newRow("startAlarmChan") << "startAlarmChan" << true << "VC_StartAlarmChan" << "RR";
    QTest::newRow("stopAlarmChan") << "stopAlarmChan" << true << "VC_StopAlarmChan" << "Q";
    QTest::newRow("getPictureSize") << "getPictureSize" << true << "VC_GetPictureSize" << "RR";
    QTest::newRow("browseFilePathV2") << "browseFilePathV2" << false << "VC_ChangeSaveFilePath2" << "Q";
    QTest::newRow("startSycVA") << "startSycVA" << false << "VC_SycVideoAndAudio" << "Q";
    QTest::newRow("stopSycVA") << "stopSycVA" << false << "VC_StopSycVideoAndAudio" << "Q";
    QTest::newRow("getSycVAStatus") << "getSycVAStatus" << false << "VC_GetSycVideoAndAudioStatus" << "Q";
    QTest::newRow("getDownFilePath") << "getDownFilePath" << false << "VC_GetDownFilePath" << "Q";
    QTest::newRow("startSycAudioPlay") << "startSycAudioPlay" << true << "VC_StartSycAudioPlay" << "RR";
    QTest::newRow("stopSycAudioPlay") << "stopSycAudioPlay" << true << "VC_StopSycAudioPlay" << "RR";
    // Skipped by commandTable; covered by deleteDownloadFile tests with real folders.
    QTest::newRow("deleteDownloadFile") << "deleteDownloadFile" << false << "" << "-";
    }
    void commandTable()
    {
        QFETCH(QString, command);
        QFETCH(bool, windowBound);
        QFETCH(QString, function);
        QFETCH(QString, shape);
        // These two need prepared files or folders, so the generic request below would not
        // exercise them.
        if (command == QLatin1String("getSlfPointList") || command == QLatin1String("deleteDownloadFile"))
            QSKIP("local commands are tested on their own");
        // Not embedded, so the table runs against a top-level window.
        createWindow(false);
        // The extra "arg" array checks that the request reaches the engine unchanged apart from
        // the added "cmd".
        const QJsonObject request{{"uuid", kUuid}, {"sequence", "12"}, {"arg", QJsonArray{1, "x"}}};
        const QString answer = video(command, request);
        // Local "-" commands must answer too, even though they call nothing.
        QVERIFY2(m_bAnswered, "every known command is answered");
        const QStringList names = FakeEngine::callNames();
        if (function.isEmpty()) {
            QCOMPARE(names, QStringList());
        } else {
            QCOMPARE(names, QStringList{function});
            const FakeEngine::Call call = FakeEngine::calls().first();
            // Decodes the shape: "RR" sets both flags, "R" only render, "Q" only request, and "N"
            // or "-" neither.
            const bool bRender = shape == QLatin1String("RR") || shape == QLatin1String("R");
            const bool bRequest = shape == QLatin1String("RR") || shape == QLatin1String("Q");
            QCOMPARE(call.render, bRender ? static_cast<QWidget*>(render()) : nullptr);
            if (bRequest) {
                QJsonObject expected = request;
                expected.insert(QStringLiteral("cmd"), QStringLiteral("video.") + command);
                // With no setPlayBackType before it, startPlay always gets playGroup -1 added to
                // what the page sent.
                if (command == QLatin1String("startPlay"))
                    expected.insert(QStringLiteral("playGroup"), -1);
                QCOMPARE(call.request.object(), expected);
            } else {
                QVERIFY(call.request.isNull());
            }
            // The answer echoes the request's sequence and uuid and carries the engine's error
            // fields.
            QCOMPARE(parse(answer), (QJsonObject{{"errorCode", 0}, {"errorModule", 0}, {"sequence", "12"}, {"uuid", kUuid}}));
        }
        // No engine-side JSON document may still be alive once the command has been answered.
        QCOMPARE(FakeEngine::liveDocuments(), 0);

        // Without the page's window: window-bound commands answer "" and call
        // nothing, the others call the engine anyway.
        FakeEngine::clearCalls();
        // "nobody" has no window, which separates window-bound commands from global ones.
        const QString other = video(command, {{"uuid", "nobody"}});
        QVERIFY(m_bAnswered);
        // Window-bound commands still produce an answer (m_bAnswered above), but it is empty text.
        if (windowBound) {
            QCOMPARE(other, QString());
            QCOMPARE(FakeEngine::callNames(), QStringList());
        } else {
            QCOMPARE(FakeEngine::callNames(), function.isEmpty() ? QStringList() : QStringList{function});
        }
    }

    // Command lookup is exact and case-sensitive. "StartPlay" differs from "startPlay" only by
    // case, and an empty name matches nothing; neither is answered nor reaches the engine.
    void unknownCommandsAreDropped()
    {
        createWindow();
        video(QStringLiteral("StartPlay"));
        QVERIFY(!m_bAnswered);
        video(QStringLiteral(""));
        QVERIFY(!m_bAnswered);
        QCOMPARE(FakeEngine::callNames(), QStringList());
    }

    void answerSkeleton_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QJsonObject>("engine");   // empty: the engine answers null
        QTest::addColumn<QJsonObject>("expected");
        // A numeric sequence 7 stays a number, not the text "7".
        QTest::newRow("numeric sequence kept as number")
            << QJsonObject{{"uuid", kUuid}, {"sequence", 7}} << QJsonObject{{"x", 1}}
            << QJsonObject{{"errorCode", 0}, {"errorModule", ""}, {"sequence", 7}, {"uuid", kUuid}, {"x", 1}};
        // Without a "sequence" in the request, the answer has no such key at all.
        QTest::newRow("no sequence, none answered")
            << QJsonObject{{"uuid", kUuid}} << QJsonObject{{"x", 1}}
            << QJsonObject{{"errorCode", 0}, {"errorModule", ""}, {"uuid", kUuid}, {"x", 1}};
        // An engine answer's errorCode 3 overrides the default 0, while sequence and uuid still
        // come from the request.
        QTest::newRow("engine error code replaces 0")
            << QJsonObject{{"uuid", kUuid}, {"sequence", "1"}} << QJsonObject{{"errorCode", 3}}
            << QJsonObject{{"errorCode", 3}, {"errorModule", ""}, {"sequence", "1"}, {"uuid", kUuid}};
        // A null engine answer still yields the full skeleton with errorCode 0.
        QTest::newRow("null engine answer")
            << QJsonObject{{"uuid", kUuid}, {"sequence", "1"}} << QJsonObject()
            << QJsonObject{{"errorCode", 0}, {"errorModule", ""}, {"sequence", "1"}, {"uuid", kUuid}};
    }
    void answerSkeleton()
    {
        QFETCH(QJsonObject, request);
        QFETCH(QJsonObject, engine);
        QFETCH(QJsonObject, expected);
        createWindow();
        // An empty row column means the engine answer is null rather than an empty object.
        if (engine.isEmpty())
            FakeEngine::setNullAnswer(QStringLiteral("VC_Pause"));
        else
            FakeEngine::setAnswer(QStringLiteral("VC_Pause"), engine);
        const QString answer = video(QStringLiteral("pause"), request);
        QCOMPARE(parse(answer), expected);
        // The answer text is indented JSON, so it contains newlines.
        QVERIFY2(answer.contains(QLatin1Char('\n')), "indented");
    }

    // startPlay's playGroup comes from the last setPlayBackType, never from the page: 9 becomes -1
    // before any type is set, numeric type 2 gives 2, and the text "2" gives 0.
    void playGroup()
    {
        createWindow();
        const auto sentGroup = [] { return FakeEngine::callsTo(QStringLiteral("VC_Play")).last().request.object().value(QStringLiteral("playGroup")); };
        video(QStringLiteral("startPlay"), {{"playGroup", 9}});
        QCOMPARE(sentGroup(), QJsonValue(-1));
        // setPlayBackType is answered locally, with an empty-text errorModule, and calls no engine
        // function.
        QCOMPARE(parse(video(QStringLiteral("setPlayBackType"), {{"type", 2}, {"sequence", "3"}})),
                 (QJsonObject{{"errorCode", 0}, {"errorModule", ""}, {"sequence", "3"}, {"uuid", kUuid}}));
        video(QStringLiteral("startPlay"));
        QCOMPARE(sentGroup(), QJsonValue(2));
        video(QStringLiteral("setPlayBackType"), {{"type", "2"}});
        video(QStringLiteral("startPlay"));
        QCOMPARE(sentGroup(), QJsonValue(0));
        // The page's own request stays unchanged for the second play call.
        video(QStringLiteral("startPlayV2"), {{"playGroup", 9}});
        QCOMPARE(FakeEngine::callsTo(QStringLiteral("VC_Play2")).last().request.object().value(QStringLiteral("playGroup")), QJsonValue(9));
    }

    // Deletion is limited to the folders set on the dispatcher; no engine function is involved.
    void deleteDownloadFile()
    {
        QTemporaryDir dir;
        // Only files under this temporary folder may be deleted in this test.
        m_pDispatch->setDownloadFolders({dir.path()});
        const QStringList names{"a.MP4", "b.txt", "c.avi"};
        QJsonArray paths;
        for (const QString& name : names) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            paths.append(QJsonObject{{"path", file.fileName()}});
        }
        // a.MP4 is deleted, so the extension check ignores case. b.txt is refused with errorCode 1
        // and processing stops there, which leaves c.avi in place. uuid "nobody" still works
        // because the command needs no window.
        QCOMPARE(parse(video(QStringLiteral("deleteDownloadFile"), {{"filePath", paths}, {"sequence", 4}, {"uuid", "nobody"}})),
                 (QJsonObject{{"errorCode", 1}, {"errorModule", ""}, {"sequence", ""}, {"uuid", "nobody"}}));
        QVERIFY(!QFile::exists(dir.filePath("a.MP4")));
        QVERIFY(QFile::exists(dir.filePath("b.txt")));
        QVERIFY2(QFile::exists(dir.filePath("c.avi")), "nothing after a refused path is touched");

        // An empty list deletes nothing and succeeds with errorCode 0.
        QCOMPARE(parse(video(QStringLiteral("deleteDownloadFile"), {{"filePath", QJsonArray()}})).value(QStringLiteral("errorCode")).toInt(), 0);
        // A file with no extension inside a folder named "rec.d" is refused, so a dot in a folder
        // name does not count as the file's extension.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("rec.d")));
        QFile bare(dir.filePath(QStringLiteral("rec.d/file")));
        QVERIFY(bare.open(QIODevice::WriteOnly));
        bare.close();
        QCOMPARE(parse(video(QStringLiteral("deleteDownloadFile"), {{"filePath", QJsonArray{QJsonObject{{"path", bare.fileName()}}}}})).value(QStringLiteral("errorCode")).toInt(), 1);
        QVERIFY(bare.exists());
        // Empty paths are skipped; backslash-separated names count too.
        QFile wav(dir.filePath(QStringLiteral("x.WaV")));
        QVERIFY(wav.open(QIODevice::WriteOnly));
        wav.close();
        // The empty path comes first and is passed over; the mixed-case ".WaV" file after it is
        // still deleted.
        QCOMPARE(parse(video(QStringLiteral("deleteDownloadFile"), {{"filePath", QJsonArray{QJsonObject{{"path", ""}}, QJsonObject{{"path", wav.fileName()}}}}})).value(QStringLiteral("errorCode")).toInt(), 0);
        QVERIFY(!wav.exists());
        QVERIFY(FakeEngine::callNames().isEmpty());
    }

    // Only regular files inside a download folder go, whatever the path says
    // and wherever a link points; the rest is an invalid path.
    void deleteDownloadFileStaysInItsFolders_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("outside the folders") << "outside";
        QTest::newRow("link to a file outside") << "link";
        QTest::newRow("dot-dot out of the folder") << "dotdot";
        QTest::newRow("a folder named like a recording") << "folder";
    }
    // The victim lives in a second temporary folder outside the download folders. Each kind builds
    // a path that reaches it, or a non-file, and the request must fail with errorCode 1.
    void deleteDownloadFileStaysInItsFolders()
    {
        QFETCH(QString, kind);
        QTemporaryDir downloads;
        QTemporaryDir elsewhere;
        m_pDispatch->setDownloadFolders({downloads.path()});
        const QString strVictim = elsewhere.filePath(QStringLiteral("holiday.mp4"));
        QFile victim(strVictim);
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.close();
        QString strPath = strVictim;
        if (kind == QLatin1String("link")) {
            strPath = downloads.filePath(QStringLiteral("link.mp4"));
            // A symlink inside the download folder whose target is the victim; the target's
            // location decides, not the link's.
            QVERIFY(QFile::link(strVictim, strPath));
        } else if (kind == QLatin1String("dotdot")) {
            // This path starts with the download folder but ".." climbs into the sibling temporary
            // folder, so it names the victim itself.
            strPath = downloads.path() + QStringLiteral("/../") + QFileInfo(elsewhere.path()).fileName()
                + QStringLiteral("/holiday.mp4");
        } else if (kind == QLatin1String("folder")) {
            strPath = downloads.filePath(QStringLiteral("dir.mp4"));
            // A directory with a recording extension is not a regular file, so it is refused and
            // left standing.
            QVERIFY(QDir().mkdir(strPath));
        }
        QCOMPARE(parse(video(QStringLiteral("deleteDownloadFile"), {{"filePath", QJsonArray{QJsonObject{{"path", strPath}}}}}))
                     .value(QStringLiteral("errorCode")).toInt(),
                 1);
        // In every case the file outside the folders survives.
        QVERIFY(QFile::exists(strVictim));
        // The link or directory itself is left too; the dot-dot path is the victim, already
        // checked above.
        QVERIFY(QFileInfo::exists(strPath) || kind == QLatin1String("dotdot"));
    }

    // fullScreen toggles: the second call leaves full screen even though it again says full true.
    // Entering sends no event; leaving sends window.onFullScreenChange with full false.
    void fullScreenByCommandToggles()
    {
        createWindow();
        const QString first = video(QStringLiteral("fullScreen"), {{"full", true}, {"sequence", "1"}});
        QCOMPARE(parse(first), (QJsonObject{{"errorCode", 0}, {"errorModule", ""}, {"sequence", "1"}, {"uuid", kUuid}}));
        QVERIFY(render()->isFullScreen());
        QVERIFY(events().isEmpty());
        // The embedded window leaves the browser for the topmost band meanwhile.
        QVERIFY(m_pDesktop->isTopmost(manager()->window(kUuid)->selfHwnd()));
        video(QStringLiteral("fullScreen"), {{"full", true}});
        QVERIFY(!render()->isFullScreen());
        // On leaving, the render widget is re-parented to its window control.
        QCOMPARE(render()->parentWidget(), manager()->window(kUuid));
        QCOMPARE(events(), (QList<QJsonObject>{{{"cmd", "window.onFullScreenChange"}, {"errorCode", 0}, {"errorModule", ""}, {"uuid", kUuid}, {"full", false}}}));
        // Back inside the browser window.
        QCOMPARE(m_pDesktop->parentWindow(manager()->window(kUuid)->selfHwnd()), manager()->window(kUuid)->parentHwnd());
    }

    void fullScreenArguments_data()
    {
        QTest::addColumn<QJsonValue>("full");
        QTest::addColumn<bool>("entered");
        // full false while not in full screen changes nothing.
        QTest::newRow("false while not full screen") << QJsonValue(false) << false;
        // Any non-boolean value such as "yes" counts as true, and so does a missing "full".
        QTest::newRow("text counts as true") << QJsonValue(QStringLiteral("yes")) << true;
        QTest::newRow("absent counts as true") << QJsonValue() << true;
    }
    void fullScreenArguments()
    {
        QFETCH(QJsonValue, full);
        QFETCH(bool, entered);
        createWindow();
        QJsonObject request;
        if (!full.isUndefined())
            request.insert(QStringLiteral("full"), full);
        QCOMPARE(parse(video(QStringLiteral("fullScreen"), request)).value(QStringLiteral("errorCode")).toInt(), 0);
        QCOMPARE(render()->isFullScreen(), entered);
        // Entering full screen by command never emits an event, whatever the argument.
        QVERIFY(events().isEmpty());
    }

    // Four panes; every pane reports playing except pane 3, which answers 0.
    void paneEventsInOnePaneFullScreen()
    {
        createWindow();
        FakeEngine::setIntAnswer(QStringLiteral("VC_WindowCount"), 4);
        FakeEngine::setIntAnswer(QStringLiteral("VC_IsWindowPlaying"), 1);
        FakeEngine::setIntAnswer(QStringLiteral("VC_IsWindowPlaying"), 3, 0);
        // Pane events on a pane that is not playing are ignored, so no full screen starts.
        firePane(3);  // not playing: ignored
        QVERIFY(!render()->isFullScreen());
        firePane(1);
        // A pane event on a playing pane enters one-pane full screen (type 1) and hides every
        // other pane: 0, 2 and 3 out of 4.
        QVERIFY(render()->isFullScreen());
        QCOMPARE(render()->fullScreenType(), 1);
        QCOMPARE(paneCalls(), (QStringList{"Hide 0", "Hide 2", "Hide 3"}));
        QVERIFY(events().isEmpty());
        FakeEngine::clearCalls();
        // A second event on the same pane leaves full screen, shows all four panes, and sends
        // exactly one event.
        firePane(1);
        QVERIFY(!render()->isFullScreen());
        QCOMPARE(paneCalls(), (QStringList{"Show 0", "Show 1", "Show 2", "Show 3"}));
        QCOMPARE(events().size(), 1);
    }

    // Three panes, all playing; full screen is entered by command first, so pane events only zoom
    // within it.
    void paneEventsInWholeLayoutFullScreen()
    {
        createWindow();
        FakeEngine::setIntAnswer(QStringLiteral("VC_WindowCount"), 3);
        FakeEngine::setIntAnswer(QStringLiteral("VC_IsWindowPlaying"), 1);
        video(QStringLiteral("fullScreen"));
        FakeEngine::clearCalls();
        firePane(2);
        QVERIFY(render()->isFullScreen());
        // Zooming into pane 2 hides 0 and 1 and shows 2 while staying in full screen.
        QCOMPARE(paneCalls(), (QStringList{"Hide 0", "Hide 1", "Show 2"}));
        FakeEngine::clearCalls();
        // Another event restores all three panes without leaving full screen, and no event is sent
        // since full screen never ended.
        firePane(2);  // all panes again; still full screen
        QVERIFY(render()->isFullScreen());
        QCOMPARE(paneCalls(), (QStringList{"Show 0", "Show 1", "Show 2"}));
        QVERIFY(events().isEmpty());
    }

    void capabilityOff()
    {
        createWindow();
        FakeEngine::setIntAnswer(QStringLiteral("VC_IsWindowPlaying"), 1);
        // mode given as the text "0" is not a number, so the capability stays on.
        video(QStringLiteral("setFullScreenCapability"), {{"mode", "0"}});  // not a number: unchanged
        QVERIFY(render()->fullScreenCapability());
        // A numeric 0 turns it off: pane events no longer enter full screen, while the fullScreen
        // command still does.
        QCOMPARE(parse(video(QStringLiteral("setFullScreenCapability"), {{"mode", 0}})).value(QStringLiteral("errorCode")).toInt(), 0);
        firePane(0);
        QVERIFY(!render()->isFullScreen());
        video(QStringLiteral("fullScreen"));
        QVERIFY(render()->isFullScreen());
        // Even with the capability off, a pane event still leaves a full screen entered by
        // command; that leaving is the one event counted below.
        firePane(0);
        QVERIFY(!render()->isFullScreen());
        QCOMPARE(events().size(), 1);
    }

    void escapeLeavesFullScreen()
    {
        createWindow();
        FakeEngine::setIntAnswer(QStringLiteral("VC_WindowCount"), 2);
        // Escape outside full screen touches no panes.
        QTest::keyClick(render(), Qt::Key_Escape);
        QVERIFY(paneCalls().isEmpty());
        video(QStringLiteral("fullScreen"));
        FakeEngine::clearCalls();
        // In full screen, Escape leaves it and shows both panes; leaving sends one event.
        QTest::keyClick(render(), Qt::Key_Escape);
        QVERIFY(!render()->isFullScreen());
        QCOMPARE(paneCalls(), (QStringList{"Show 0", "Show 1"}));
        QCOMPARE(events().size(), 1);
    }

    void leavingFullScreenComesFirst_data()
    {
        QTest::addColumn<bool>("release");
        QTest::newRow("stopAll") << false;
        QTest::newRow("release") << true;
    }
    // Both ways of tearing down playback must leave full screen, and send its event, before
    // VC_StopRealPlayAll runs.
    void leavingFullScreenComesFirst()
    {
        QFETCH(bool, release);
        createWindow();
        video(QStringLiteral("fullScreen"));
        QList<QString> order;
        // At each event this records how many stop-all calls have been made so far; "event:0"
        // means the event came first.
        connect(m_pOutbox.get(), &Outbox::text, this, [&](const QString&, const QString& message) {
            if (parse(message).contains(QStringLiteral("cmd")))
                order << QStringLiteral("event:") + QString::number(FakeEngine::callsTo(QStringLiteral("VC_StopRealPlayAll")).size());
        });
        if (release)
            m_pDispatch->releaseWindows(kUuid);
        else
            video(QStringLiteral("stopAll"));
        // Exactly one event, sent before any stop-all call.
        QCOMPARE(order, QList<QString>{QStringLiteral("event:0")});
        QCOMPARE(FakeEngine::callsTo(QStringLiteral("VC_StopRealPlayAll")).size(), 1);
    }

    void pointList_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<QVector<FakeSlf::Point>>("points");
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QJsonObject>("expected");
        // errorModule is numeric 0 in point-list answers, unlike the "" in pause answers.
        const QJsonObject base{{"uuid", kUuid}, {"sequence", "5"}, {"errorModule", 0}};
        QJsonObject two = base;
        two.insert("errorCode", 0);
        // The float 0.1f reaches JSON as the double 0.10000000149011612, its exact float value.
        // 1e10f is exactly representable, so it stays 1e10.
        two.insert("points", QJsonArray{QJsonObject{{"x", 0.10000000149011612}, {"y", 2}, {"p", 3}, {"t", 4}, {"z", 5}},
                                        QJsonObject{{"x", -1}, {"y", 0.5}, {"p", 0}, {"t", 0}, {"z", 1e10}}});
        QTest::newRow("two points") << 1 << QVector<FakeSlf::Point>{{0.1f, 2, 3, 4, 5}, {-1, 0.5f, 0, 0, 1e10f}} << qint64(-1) << two;
        QJsonObject none = base;
        none.insert("errorCode", 0);
        none.insert("points", QJsonArray());
        QTest::newRow("no points") << 1 << QVector<FakeSlf::Point>{} << qint64(-1) << none;
        QJsonObject failed = base;
        failed.insert("errorCode", -1);
        // A library result of 0 gives errorCode -1 with no "points" key, even though the fake
        // holds a point.
        QTest::newRow("library fails") << 0 << QVector<FakeSlf::Point>{{1, 1, 1, 1, 1}} << qint64(-1) << failed;
    }
    void pointList()
    {
        QFETCH(int, result);
        QFETCH(QVector<FakeSlf::Point>, points);
        QFETCH(qint64, count);
        QFETCH(QJsonObject, expected);
        FakeSlf::setResult(result, points, count);
        // The page's "key" is passed to the library unchanged, along with the path.
        QCOMPARE(parse(video(QStringLiteral("getSlfPointList"), {{"sequence", "5"}, {"filePath", pointFile()}, {"key", "k"}})), expected);
        QCOMPARE(FakeSlf::calls().size(), 1);
        QCOMPARE(FakeSlf::calls().first().filePath, pointFile());
        QCOMPARE(FakeSlf::calls().first().key, QStringLiteral("k"));
    }

    // What is no point file is refused before the library sees it: the page
    // names the path, and a device, a FIFO or a huge file would hold a library
    // thread or memory.
    void pointListRefusesWhatIsNoPointFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing") << "missing";
        QTest::newRow("folder") << "folder";
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("device") << "device";
        QTest::newRow("too large") << "large";
    }
    // Each kind yields a path that is not a small regular file. The answer is errorCode -1 with
    // the sequence echoed, and the library is never called.
    void pointListRefusesWhatIsNoPointFile()
    {
        QFETCH(QString, kind);
        QString strPath = m_dir.filePath(kind);
        if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkdir(strPath));
        else if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(strPath).constData(), 0600), 0);
        else if (kind == QLatin1String("device"))
            strPath = QStringLiteral("/dev/zero");
        else if (kind == QLatin1String("large")) {
            QFile file(strPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // One byte over kMaxPointFileBytes is enough to be refused.
            QVERIFY(file.resize(kMaxPointFileBytes + 1));
        }
        const QJsonObject answer = parse(video(QStringLiteral("getSlfPointList"), {{"sequence", "r"}, {"filePath", strPath}}));
        QCOMPARE(answer.value(QStringLiteral("errorCode")).toInt(), -1);
        QCOMPARE(answer.value(QStringLiteral("sequence")).toString(), QStringLiteral("r"));
        QVERIFY(FakeSlf::calls().isEmpty());
    }

    // Library calls are bounded: one more than may run is refused at once.
    void pointListCallsAreBounded()
    {
        // Each library call blocks until release(), so calls pile up and fill every slot.
        FakeSlf::setBlockUntilReleased(true);
        for (int i = 0; i < kMaxPointListCalls; ++i)
            send(QStringLiteral("video.getSlfPointList"), {{"sequence", QString::number(i)}, {"filePath", pointFile()}});
        // Ensures all kMaxPointListCalls calls are inside the library before the extra request is
        // sent.
        QVERIFY(FakeSlf::waitForBlockedCalls(kMaxPointListCalls, 5000));
        m_pOut->clear();
        // The extra request is refused at once: its answer is already present right after send(),
        // without waiting.
        send(QStringLiteral("video.getSlfPointList"), {{"sequence", "over"}, {"filePath", pointFile()}});
        QCOMPARE(answers().size(), 1);
        QCOMPARE(parse(answers().first()).value(QStringLiteral("errorCode")).toInt(), -1);
        FakeSlf::release();
        // After release, the blocked calls answer too: one refusal plus kMaxPointListCalls
        // results, with the refused request never reaching the library.
        QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 1 + kMaxPointListCalls, 5000);
        QCOMPARE(FakeSlf::calls().size(), kMaxPointListCalls);
    }

    void pointListReadsAtMost500()
    {
        // The fake holds 500 points while the third argument says 1000; the answer carries 500
        // points.
        FakeSlf::setResult(1, QVector<FakeSlf::Point>(500, FakeSlf::Point{1, 2, 3, 4, 5}), 1000);
        const QJsonObject answer = parse(video(QStringLiteral("getSlfPointList"), {{"sequence", 6}, {"filePath", pointFile()}}));
        QCOMPARE(answer.value(QStringLiteral("errorCode")).toInt(), 0);
        QCOMPARE(answer.value(QStringLiteral("points")).toArray().size(), 500);
        // A numeric sequence 6 comes back here as empty text, not as the number.
        QCOMPARE(answer.value(QStringLiteral("sequence")), QJsonValue(QString()));
        // No key given: an empty text, not a missing one.
        QVERIFY(!FakeSlf::calls().first().keyNull);
        QCOMPARE(FakeSlf::calls().first().key, QString());
    }

    // While the library works, other commands are answered.
    void pointListKeepsTheServiceResponsive()
    {
        // A window is needed so window.getLocalServiceVersion has something to answer for.
        createWindow();
        FakeSlf::setResult(1, {{1, 1, 1, 1, 1}});
        FakeSlf::setBlockUntilReleased(true);
        m_pOut->clear();
        send(QStringLiteral("video.getSlfPointList"), {{"sequence", "p"}, {"filePath", pointFile()}});
        QVERIFY(FakeSlf::waitForBlockedCalls(1, 5000));
        // Sent while the library call is still blocked; its answer must already be out, as the
        // only message so far.
        send(QStringLiteral("window.getLocalServiceVersion"), {{"sequence", "w"}});
        QCOMPARE(m_pOut->size(), 1);
        FakeSlf::release();
        QTRY_COMPARE_WITH_TIMEOUT(m_pOut->size(), 2, 5000);
        // The window command answers first and the point list second, once the library is
        // released.
        QCOMPARE(parse(m_pOut->at(0).at(1).toString()).value(QStringLiteral("sequence")).toString(), QStringLiteral("w"));
        QCOMPARE(parse(m_pOut->at(1).at(1).toString()).value(QStringLiteral("sequence")).toString(), QStringLiteral("p"));
    }

    // A library call that never returns is answered with a failure in bounded
    // time; its late result is dropped.
    void pointListTimesOut()
    {
        // The old timeout is saved and restored before any comparison, so a failing check cannot
        // leave the 200 ms value for later tests.
        const int iOld = slfTimeoutMs();
        setSlfTimeoutMs(200);
        FakeSlf::setResult(1, {{1, 1, 1, 1, 1}});
        FakeSlf::setBlockUntilReleased(true);
        // video() waits up to 5000 ms, far longer than 200 ms, so the answer seen is the timeout
        // failure.
        const QString answer = video(QStringLiteral("getSlfPointList"), {{"sequence", "t"}, {"filePath", pointFile()}});
        setSlfTimeoutMs(iOld);
        QCOMPARE(parse(answer), (QJsonObject{{"uuid", kUuid}, {"sequence", "t"}, {"errorModule", 0}, {"errorCode", -1}}));
        m_pOut->clear();
        FakeSlf::release();
        // Gives the released call time to finish; its late result must produce no second message.
        QTest::qWait(200);
        QCOMPARE(m_pOut->size(), 0);
    }
};

// Creates the application and runs each private slot in turn, with init and cleanup around every
// test; the moc include is needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(TestVideo)
#include "tst_video.moc"
