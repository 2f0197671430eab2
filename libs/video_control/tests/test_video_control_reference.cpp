// Reference engine: answer shapes of unimplemented functions, layout parsing,
// per-pane bookkeeping and the background it paints.

#include "vc_function_table.h"
#include "video_control.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QImage>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

// Tests the reference video-control engine through its VC_ entry points. Every function the engine
// does not implement must answer a fixed failure object. The implemented ones are checked for
// layout parsing, per-pane hidden state, per-type event callbacks, the background colour painted
// into a render widget, and refusal of file or URL text that cannot name a file. Answers are heap
// documents that must go back through VC_Release, so Released and Answer wrap them, and call
// dispatches a table entry by its shape. Colours are read when VC_Initialize sets a widget up, so
// setBackground has to come first, and tests that initialise a widget end with VC_DestroyedWnd.
struct Released {
    void operator()(QJsonDocument* d) const { VC_Release(d); }
};
using Answer = std::unique_ptr<QJsonDocument, Released>;

// Gives every table entry one calling form: each shape passes only the arguments it takes, so a
// NoArgument function ignores both render and request, and a shape outside the four cases yields
// an empty Answer that the caller's check then fails on.
Answer call(const vc::Function& f, QWidget* render, const QJsonDocument* request)
{
    switch (f.shape) {
    case vc::Shape::RenderRequest: return Answer(f.renderRequest(render, request));
    case vc::Shape::Request: return Answer(f.request(request));
    case vc::Shape::Render: return Answer(f.render(render));
    case vc::Shape::NoArgument: return Answer(f.noArgument());
    }
    return Answer();
}

// Only these two shapes receive a request, so only they can echo its sequence and uuid in the
// expected failure object.
bool takesRequest(const vc::Function& f)
{
    return f.shape == vc::Shape::RenderRequest || f.shape == vc::Shape::Request;
}

// Text that fails to parse gives a null document rather than an error, so callers pass literal
// text known to parse.
QJsonDocument parse(const char* text)
{
    return QJsonDocument::fromJson(text);
}

// Colours are hex text without '#'. Only the first argument varies in these tests, and it is the
// colour the painting tests read back.
void setBackground(const QString& background)
{
    VC_SetWndColor(background, QStringLiteral("343434"), QStringLiteral("171C20"), QStringLiteral("FFCC00"));
}

// The widget as drawn now.
QColor drawnAt(QWidget& widget, const QPoint& pos)
{
    // grab() renders the widget offscreen, so no test has to show a window before sampling it.
    return widget.grab().toImage().pixelColor(pos);
}

// Lets tests build the request as a JSON object. A null or non-object answer becomes an empty
// object, so value("errorCode").toInt(-1) reads -1 and the comparison fails instead of
// dereferencing null.
QJsonObject answerOf(QJsonDocument* (*fn)(QWidget*, const QJsonDocument*), QWidget* render, const QJsonObject& request)
{
    const QJsonDocument document(request);
    Answer answer(fn(render, &document));
    return answer && answer->isObject() ? answer->object() : QJsonObject();
}

// Two distinct do-nothing callbacks, so the previous-callback value VC_InstallEventCallback
// returns shows which of them was stored.
void callback0(VC_EventType, QWidget*, const QJsonDocument*) {}
void callback1(VC_EventType, QWidget*, const QJsonDocument*) {}

} // namespace

class TestVideoControlReference : public QObject {
    Q_OBJECT

private slots:
    void unsupportedFunctionsAnswerFailure_data();
    void unsupportedFunctionsAnswerFailure();
    void initializeWithoutWidgetSucceeds();
    void engineSupportSaysWhatItDoes();
    void setLayoutCountsPanes_data();
    void setLayoutCountsPanes();
    void paneVisibilityIsTrackedPerPane();
    void outOfRangePanesAreIgnored();
    void unknownAndDestroyedRendersHaveNoPanes();
    void rendersAreIndependent();
    void eventCallbacksAreKeptPerType();
    void releaseAcceptsNull();
    void paintsTheBackgroundColour();
    void badColourPaintsTheDefault();
    void opaqueRenderIsFilled();
    void colourChangeKeepsRendersSetUp();
    void forgottenRenderIsNotPainted();
    void unnameableTextIsRefused_data();
    void unnameableTextIsRefused();
};

void TestVideoControlReference::unsupportedFunctionsAnswerFailure_data()
{
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QJsonDocument>("request");
    QTest::addColumn<bool>("nullRequest");

    const struct {
        const char* label;
        const char* text; // null: pass a null request pointer
    } requests[] = {
        {"numeric sequence", R"({"sequence":7,"uuid":"page-1","cmd":"video.x","extra":[1]})"},
        {"text sequence", R"({"sequence":"12","uuid":"page-2"})"},
        {"no echo members", R"({"cmd":"video.x"})"},
        {"array request", R"([[{}]])"},
        {"null request", nullptr},
    };

    // Implemented by the reference engine, tested below and in test_video_control_playback.
    const QSet<QByteArray> implemented{
        "VC_Initialize", "VC_DestroyedWnd", "VC_SetLayout", "VC_ArrangeWindow", "VC_SelectPlayWindow",
        "VC_Play", "VC_Stop", "VC_StopRealPlayAll", "VC_Snapshot", "VC_StartSave", "VC_StopSave",
        "VC_Pause", "VC_Resume", "VC_Fast", "VC_Slow", "VC_FrameForward", "VC_QueryPlayStatus",
        "VC_GetPictureSize", "VC_GetOSDTime", "VC_SetWndRatioMode", "VC_EnableEZoom", "VC_DisableEZoom",
        "VC_SetReconnectInfo", "VC_OpenSound", "VC_CloseSound", "VC_SetVolume", "VC_GetEngineSupport",
        "VC_AudioPlay", "VC_StopAudioPlay", "VC_AudioPlayPasue", "VC_AudioPlayResume", "VC_SetAudioVolume",
        "VC_GetAudioPlayedTime", "VC_SetAudioPlayStatus", "VC_SetAudioPlayWin", "VC_StartSycAudioPlay",
        "VC_StopSycAudioPlay", "VC_SycVideoAndAudio", "VC_StopSycVideoAndAudio", "VC_GetSycVideoAndAudioStatus"};
    // Rows come from every table function not in the implemented set, crossed with each request,
    // so an entry added to vc::functions without an implementation is covered with no change here.
    for (const vc::Function& f : vc::functions) {
        if (implemented.contains(f.name))
            continue;
        for (const auto& r : requests) {
            QTest::addRow("%s, %s", f.name, r.label)
                << QByteArray(f.name) << (r.text ? parse(r.text) : QJsonDocument()) << !r.text;
        }
    }
}

void TestVideoControlReference::unsupportedFunctionsAnswerFailure()
{
    QFETCH(QByteArray, function);
    QFETCH(QJsonDocument, request);
    QFETCH(bool, nullRequest);

    const vc::Function* f = vc::findFunction(function.constData());
    QVERIFY(f);
    QWidget render;
    // The request column can only hold a document, so nullRequest tells a null pointer apart from
    // a null QJsonDocument.
    Answer answer = call(*f, &render, nullRequest ? nullptr : &request);
    QVERIFY(answer);
    QVERIFY(answer->isObject());

    // Failure is errorCode 1 with errorModule "<function name> is not supported". Members like cmd
    // and extra are never echoed.
    QJsonObject expected{{"errorCode", 1}, {"errorModule", QString::fromLatin1(function) + " is not supported"}};
    // sequence and uuid are copied with their JSON type, so 7 stays a number and "12" stays text.
    // An array request gives an empty object(), and a null pointer is skipped, so neither adds
    // anything.
    if (takesRequest(*f) && !nullRequest) {
        for (const char* key : {"sequence", "uuid"}) {
            if (request.object().contains(QLatin1String(key)))
                expected.insert(QLatin1String(key), request.object().value(QLatin1String(key)));
        }
    }
    QCOMPARE(answer->object(), expected);
}

void TestVideoControlReference::initializeWithoutWidgetSucceeds()
{
    Answer answer(VC_Initialize(nullptr));
    QVERIFY(answer);
    // On success errorModule is the number 0, not a string.
    QCOMPARE(answer->object(), (QJsonObject{{"errorCode", 0}, {"errorModule", 0}}));
    // Initialising with no widget registers nothing, so the null render still has no panes.
    QCOMPARE(VC_WindowCount(nullptr), 0);
}

// The codecs cameras send, sound and recordings: what a page asks before it relies on them.
void TestVideoControlReference::engineSupportSaysWhatItDoes()
{
    Answer answer(VC_GetEngineSupport(nullptr));
    QVERIFY(answer);
    const QJsonObject support = answer->object();
    // toInt(-1) makes a missing errorCode fail rather than read as 0.
    QCOMPARE(support.value("errorCode").toInt(-1), 0);
    for (const char* codec : {"h264", "hevc", "mjpeg"})
        QVERIFY2(support.value("videoCodecs").toArray().contains(QLatin1String(codec)), codec);
    for (const char* codec : {"pcm_mulaw", "pcm_alaw", "aac", "adpcm_g726", "opus", "mp3", "pcm_s16le"})
        QVERIFY2(support.value("audioCodecs").toArray().contains(QLatin1String(codec)), codec);
    QCOMPARE(support.value("sound").toBool(), true);
    QCOMPARE(support.value("recording").toArray(), (QJsonArray{"mp4", "mkv"}));
}

void TestVideoControlReference::setLayoutCountsPanes_data()
{
    QTest::addColumn<QByteArray>("layout"); // empty: null request pointer
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<int>("panes");

    // A rejected layout keeps the single pane VC_Initialize gave.
    QTest::newRow("one pane") << QByteArray("[[{}]]") << 0 << 1;
    // Panes are counted over all rows: uneven rows [[{}],[{},{},{}]] give 1 + 3 = 4.
    QTest::newRow("two by two") << QByteArray("[[{},{}],[{},{}]]") << 0 << 4;
    QTest::newRow("uneven rows") << QByteArray("[[{}],[{},{},{}]]") << 0 << 4;
    QTest::newRow("three by three") << QByteArray("[[{},{},{}],[{},{},{}],[{},{},{}]]") << 0 << 9;
    QTest::newRow("panes with members") << QByteArray(R"([[{"ratio":1},{"main":true}]])") << 0 << 2;
    // Rejected layouts answer errorCode 2 and leave the count at the 1 from VC_Initialize.
    QTest::newRow("no rows") << QByteArray("[]") << 2 << 1;
    QTest::newRow("empty row") << QByteArray("[[]]") << 2 << 1;
    // One empty row anywhere rejects the whole layout, even after a valid pane.
    QTest::newRow("empty row after pane") << QByteArray("[[{}],[]]") << 2 << 1;
    QTest::newRow("pane not an object") << QByteArray("[[1]]") << 2 << 1;
    QTest::newRow("row not an array") << QByteArray("[{}]") << 2 << 1;
    QTest::newRow("object") << QByteArray(R"({"rows":[[{}]]})") << 2 << 1;
    QTest::newRow("null request") << QByteArray() << 2 << 1;
}

void TestVideoControlReference::setLayoutCountsPanes()
{
    QFETCH(QByteArray, layout);
    QFETCH(int, errorCode);
    QFETCH(int, panes);

    QWidget render;
    VC_Release(VC_Initialize(&render));
    const QJsonDocument request = QJsonDocument::fromJson(layout);
    // Checks that each non-empty layout text is valid JSON ("[]" parses to an empty array, not
    // null), so a rejection comes from the engine's layout rules and not from parsing.
    QVERIFY(layout.isEmpty() || !request.isNull());

    Answer answer(VC_SetLayout(&render, layout.isEmpty() ? nullptr : &request));
    QVERIFY(answer);
    QCOMPARE(answer->object().value("errorCode").toInt(-1), errorCode);
    QCOMPARE(VC_WindowCount(&render), panes);
    VC_Release(VC_DestroyedWnd(&render));
}

void TestVideoControlReference::paneVisibilityIsTrackedPerPane()
{
    QWidget render;
    VC_Release(VC_Initialize(&render));
    const QJsonDocument layout = parse("[[{},{}],[{},{}]]");
    VC_Release(VC_SetLayout(&render, &layout));

    // Hiding 1 and 3 then showing 3 leaves only index 1 hidden, as expected lists.
    VC_HideWindow(&render, 1);
    VC_HideWindow(&render, 3);
    VC_ShowWindow(&render, 3);
    const bool expected[] = {false, true, false, false};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(VC_IsWindowHidden(&render, i), expected[i]);
        // No pane plays before VC_Play has been called.
        QVERIFY(!VC_IsWindowPlaying(&render, i));
    }

    // A new layout starts with every pane shown.
    VC_Release(VC_SetLayout(&render, &layout));
    for (int i = 0; i < 4; ++i)
        QVERIFY(!VC_IsWindowHidden(&render, i));
    VC_Release(VC_DestroyedWnd(&render));
}

void TestVideoControlReference::outOfRangePanesAreIgnored()
{
    QWidget render;
    VC_Release(VC_Initialize(&render));
    // After VC_Initialize only index 0 exists, so -1, 1 and 1000 are all out of range, and hiding
    // them must change neither pane 0 nor the count.
    for (int index : {-1, 1, 1000}) {
        VC_HideWindow(&render, index);
        QVERIFY(!VC_IsWindowHidden(&render, index));
    }
    QVERIFY(!VC_IsWindowHidden(&render, 0));
    QCOMPARE(VC_WindowCount(&render), 1);
    VC_Release(VC_DestroyedWnd(&render));
}

void TestVideoControlReference::unknownAndDestroyedRendersHaveNoPanes()
{
    QWidget render;
    // A widget never initialised has zero panes and reads as not hidden, even right after a hide.
    QCOMPARE(VC_WindowCount(&render), 0);
    VC_HideWindow(&render, 0);
    QVERIFY(!VC_IsWindowHidden(&render, 0));

    VC_Release(VC_Initialize(&render));
    VC_HideWindow(&render, 0);
    Answer destroyed(VC_DestroyedWnd(&render));
    // Destroying answers the same success object as initialising.
    QCOMPARE(destroyed->object(), (QJsonObject{{"errorCode", 0}, {"errorModule", 0}}));
    QCOMPARE(VC_WindowCount(&render), 0);

    // Initialising again starts afresh.
    VC_Release(VC_Initialize(&render));
    // The hide of pane 0 before destruction does not survive into the fresh setup.
    QCOMPARE(VC_WindowCount(&render), 1);
    QVERIFY(!VC_IsWindowHidden(&render, 0));
    VC_Release(VC_DestroyedWnd(&render));
}

void TestVideoControlReference::rendersAreIndependent()
{
    QWidget a;
    QWidget b;
    VC_Release(VC_Initialize(&a));
    VC_Release(VC_Initialize(&b));
    const QJsonDocument layout = parse("[[{},{},{}]]");
    VC_Release(VC_SetLayout(&a, &layout));
    // Only b is hidden and only a is re-laid out, so each check below sees whether one widget's
    // change leaked into the other.
    VC_HideWindow(&b, 0);

    QCOMPARE(VC_WindowCount(&a), 3);
    QCOMPARE(VC_WindowCount(&b), 1);
    QVERIFY(!VC_IsWindowHidden(&a, 0));
    QVERIFY(VC_IsWindowHidden(&b, 0));

    VC_Release(VC_DestroyedWnd(&a));
    // Destroying a leaves b's single pane in place.
    QCOMPARE(VC_WindowCount(&b), 1);
    VC_Release(VC_DestroyedWnd(&b));
}

void TestVideoControlReference::eventCallbacksAreKeptPerType()
{
    // The return is the callback stored for that type before this call, null if none. Traced:
    // STREAM null then callback0, MOUSE null then callback1, STREAM returns callback0 and stores
    // callback1, then installing nullptr returns callback1 for each type. That empties both slots
    // again.
    QVERIFY(VC_InstallEventCallback(VC_EVENT_STREAM, callback0) == nullptr);
    QVERIFY(VC_InstallEventCallback(VC_EVENT_MOUSE, callback1) == nullptr);
    QVERIFY(VC_InstallEventCallback(VC_EVENT_STREAM, callback1) == callback0);
    QVERIFY(VC_InstallEventCallback(VC_EVENT_MOUSE, nullptr) == callback1);
    QVERIFY(VC_InstallEventCallback(VC_EVENT_STREAM, nullptr) == callback1);

    // A type outside the engine's range is refused rather than stored.
    const auto unknown = static_cast<VC_EventType>(vc::eventTypeCount);
    QVERIFY(VC_InstallEventCallback(unknown, callback0) == nullptr);
    // Nothing was stored for the refused type, so clearing it also returns null.
    QVERIFY(VC_InstallEventCallback(unknown, nullptr) == nullptr);
}

void TestVideoControlReference::releaseAcceptsNull()
{
    VC_Release(nullptr);
}

void TestVideoControlReference::paintsTheBackgroundColour()
{
    QWidget render;
    render.resize(40, 30);
    // The unset-up widget is not red, so the red seen later can only come from the engine.
    QVERIFY(drawnAt(render, QPoint(5, 5)) != QColor(255, 0, 0));

    // The service sets the colours before it initialises the render widget.
    setBackground(QStringLiteral("FF0000"));
    VC_Release(VC_Initialize(&render));
    // Two opposite corners and the centre of the 40x30 widget; (39,29) is its last pixel.
    for (const QPoint& pos : {QPoint(0, 0), QPoint(20, 15), QPoint(39, 29)})
        QCOMPARE(drawnAt(render, pos), QColor(255, 0, 0));

    // Colours are taken when a render widget is set up.
    setBackground(QStringLiteral("00a0FF"));
    // Changing colours does not repaint a widget already set up. Only the next VC_Initialize takes
    // them, and the mixed-case "00a0FF" is accepted.
    QCOMPARE(drawnAt(render, QPoint(20, 15)), QColor(255, 0, 0));
    VC_Release(VC_Initialize(&render));
    QCOMPARE(drawnAt(render, QPoint(20, 15)), QColor(0, 0xA0, 0xFF));
    VC_Release(VC_DestroyedWnd(&render));
}

void TestVideoControlReference::badColourPaintsTheDefault()
{
    QWidget render;
    render.resize(20, 20);
    // Empty text, five and seven digits, a name, non-hex digits and a short '#' form all paint the
    // same fallback colour.
    for (const char* text : {"", "12345", "1234567", "red", "GGGGGG", "#FF00"}) {
        setBackground(QString::fromLatin1(text));
        VC_Release(VC_Initialize(&render));
        QCOMPARE(drawnAt(render, QPoint(10, 10)), QColor(0x34, 0x34, 0x34));
    }
    VC_Release(VC_DestroyedWnd(&render));
}

// Like the service's render widget, which leaves every pixel to the engine.
void TestVideoControlReference::opaqueRenderIsFilled()
{
    QWidget render;
    // These attributes stop Qt from filling the background, so every pixel sampled comes from the
    // engine's painting.
    render.setAttribute(Qt::WA_NoSystemBackground, true);
    render.setAttribute(Qt::WA_OpaquePaintEvent, true);
    render.resize(30, 30);
    setBackground(QStringLiteral("123456"));
    VC_Release(VC_Initialize(&render));
    // Opposite corners show the fill reaches the widget's edges.
    QCOMPARE(drawnAt(render, QPoint(0, 29)), QColor(0x12, 0x34, 0x56));
    QCOMPARE(drawnAt(render, QPoint(29, 0)), QColor(0x12, 0x34, 0x56));
    VC_Release(VC_DestroyedWnd(&render));
}

// Another page's colours leave the windows already set up as they are.
void TestVideoControlReference::colourChangeKeepsRendersSetUp()
{
    setBackground(QStringLiteral("0000FF"));
    QWidget a;
    a.resize(20, 20);
    VC_Release(VC_Initialize(&a));
    setBackground(QStringLiteral("00FF00"));
    QWidget b;
    b.resize(20, 20);
    VC_Release(VC_Initialize(&b));
    // a keeps the blue it was set up with although green was set before b.
    QCOMPARE(drawnAt(a, QPoint(10, 10)), QColor(0, 0, 255));
    QCOMPARE(drawnAt(b, QPoint(10, 10)), QColor(0, 255, 0));
    VC_Release(VC_DestroyedWnd(&a));
    VC_Release(VC_DestroyedWnd(&b));
}

void TestVideoControlReference::forgottenRenderIsNotPainted()
{
    QWidget render;
    render.resize(20, 20);
    const QColor unpainted = drawnAt(render, QPoint(10, 10));
    setBackground(QStringLiteral("FF0000"));
    QVERIFY(unpainted != QColor(255, 0, 0));
    VC_Release(VC_Initialize(&render));
    // Initialising again keeps one painter, and forgetting removes it.
    VC_Release(VC_Initialize(&render));
    // The painter shows up as a child of the render widget, and a second VC_Initialize reuses it
    // instead of adding another.
    QCOMPARE(render.children().size(), 1);
    VC_Release(VC_DestroyedWnd(&render));
    // Once forgotten, the widget draws exactly as it did before setup.
    QCOMPARE(drawnAt(render, QPoint(10, 10)), unpainted);
    QVERIFY(render.children().isEmpty());

    // A widget destroyed without VC_DestroyedWnd takes its painter along.
    {
        // This widget is destroyed without VC_DestroyedWnd, and its painter goes with it as a
        // child.
        QWidget gone;
        VC_Release(VC_Initialize(&gone));
    }
    setBackground(QStringLiteral("00FF00"));
    QWidget next;
    next.resize(20, 20);
    VC_Release(VC_Initialize(&next));
    // If next lands at gone's address, a leftover entry could keep the earlier colour. Green shows
    // next was set up afresh.
    QCOMPARE(drawnAt(next, QPoint(10, 10)), QColor(0, 255, 0));
    VC_Release(VC_DestroyedWnd(&next));
}

void TestVideoControlReference::unnameableTextIsRefused_data()
{
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QString>("text"); // {dir}: a scratch folder, {nul}: U+0000, {lone}: an unpaired surrogate

    // Cut at the NUL, these named notes.txt (overwritten) and the FIFO (blocking forever).
    QTest::newRow("capture over a file") << QByteArray("capture") << "{dir}/notes.txt{nul}.png";
    QTest::newRow("capture into a FIFO") << QByteArray("capture") << "{dir}/fifo{nul}.png";
    QTest::newRow("capture, NUL in the folder") << QByteArray("capture") << "{dir}{nul}/x.png";
    QTest::newRow("capture, unpaired surrogate") << QByteArray("capture") << "{dir}/notes{lone}.png";
    QTest::newRow("startSave over a file") << QByteArray("startSave") << "{dir}/notes.txt{nul}.mp4";
    QTest::newRow("startSave into a FIFO") << QByteArray("startSave") << "{dir}/fifo{nul}.mkv";
    QTest::newRow("startSave, unpaired surrogate") << QByteArray("startSave") << "{dir}/notes{lone}.mkv";
    QTest::newRow("startPlay from a FIFO") << QByteArray("startPlay") << "{dir}/fifo{nul}";
    QTest::newRow("startPlay, NUL then more path") << QByteArray("startPlay") << "{dir}/fifo{nul}/../notes.txt";
    QTest::newRow("startPlay, file URL") << QByteArray("startPlay") << "file://{dir}/fifo{nul}";
    // %00 is a percent-encoded NUL, which decoding the file URL would turn into a real one.
    QTest::newRow("startPlay, file URL with %00") << QByteArray("startPlay") << "file://{dir}/fifo%00";
    QTest::newRow("startPlay, unpaired surrogate") << QByteArray("startPlay") << "{dir}/picture{lone}.png";
    QTest::newRow("startPlay, RTSP") << QByteArray("startPlay") << "rtsp://127.0.0.1:1/x{nul}y";
    QTest::newRow("startPlay, HTTP") << QByteArray("startPlay") << "http://127.0.0.1:1/{nul}";
}

// Page text naming a file or URL with a NUL, or with characters no file name
// holds, is refused before anything touches the file system.
void TestVideoControlReference::unnameableTextIsRefused()
{
    QFETCH(QByteArray, function);
    QFETCH(QString, text);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray notes = "the user's own notes\n";
    QFile file(dir.filePath("notes.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(notes) == notes.size());
    file.close();
    const QByteArray fifo = QFile::encodeName(dir.filePath("fifo"));
    // Gives a path where a write or read would block or leave bytes, so touching it shows up in
    // the checks at the end.
    QVERIFY(mkfifo(fifo.constData(), 0600) == 0);
    // A reader, so a write that got through would not block but leave its bytes.
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    // A 32x24 picture the pane plays, so the pane has a frame to snapshot or record.
    QImage picture(32, 24, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QVERIFY(picture.save(dir.filePath("picture.png")));

    // Placeholders are filled once the scratch folder exists. QChar(0xD800) is a high surrogate
    // with no low one after it.
    text.replace("{dir}", dir.path()).replace("{nul}", QChar(0)).replace("{lone}", QChar(0xD800));
    QWidget render;
    render.resize(64, 48);
    VC_Release(VC_Initialize(&render));
    // A picture in the pane, so a snapshot or recording would be written.
    QCOMPARE(answerOf(VC_Play, &render, {{"url", dir.filePath("picture.png")}}).value("errorCode").toInt(-1), 0);
    // Playback loads asynchronously, so this polls up to 30 s until the reported width matches the
    // picture's 32.
    QTRY_COMPARE_WITH_TIMEOUT(answerOf(VC_GetPictureSize, &render, {}).value("width").toInt(), 32, 30000);

    // Picks the entry point from the row's name, and anything other than capture or startSave
    // falls to VC_Play.
    const auto fn = function == "capture" ? VC_Snapshot : function == "startSave" ? VC_StartSave : VC_Play;
    // Play takes its target as "url"; snapshot and recording take "path".
    const QJsonObject answer = answerOf(fn, &render, {{function == "startPlay" ? "url" : "path", text}});
    // Refusal is errorCode 3. errorModule must not echo the NUL either, or the message itself
    // would carry the cut text.
    QCOMPARE(answer.value("errorCode").toInt(-1), 3);
    QVERIFY(!answer.value("errorModule").toString().contains(QChar(0)));
    VC_Release(VC_DestroyedWnd(&render));

    QVERIFY(file.open(QIODevice::ReadOnly));
    // notes.txt unchanged shows nothing was written over it.
    QCOMPARE(file.readAll(), notes);
    char byte;
    // The non-blocking read returns 0 or -1 when no byte is waiting. A byte here would mean
    // something wrote into the FIFO.
    QVERIFY(::read(reader, &byte, 1) <= 0);
    ::close(reader);
    // QDir::System is needed to list the FIFO. Exactly these three names show no other file was
    // created beside them.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot),
             (QStringList{"fifo", "notes.txt", "picture.png"}));
}

QTEST_MAIN(TestVideoControlReference)
#include "test_video_control_reference.moc"
