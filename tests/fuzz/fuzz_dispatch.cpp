// Request texts routed to the modules on the simulated desktop (offscreen
// platform). An input holds one request per line, so sequences (make a
// window, then use it) are reached. A browser window titled with kPage
// stands on the desktop, so window creation can succeed.
//
// Two targets are built from this file: fuzz_dispatch over the recording
// fake engine, and fuzz_dispatch_files (FUZZ_REAL_ENGINE) over the reference
// engine and point-list library, so that what a page names as a file reaches
// the real file checks and system calls. That one works in a folder of its
// own (kSandbox) with files no request may change; after every input they
// must be as they were, or the run stops there.
#include "dispatch/messagedispatch.h"
#include "dispatch/reply.h"
#include "windows/desktop.h"
#include "windows/simulateddesktop.h"
#include "windows/windowcontrolmanager.h"
#ifdef FUZZ_REAL_ENGINE
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <sys/stat.h>
#else
#include "fake_engine/fake_engine.h"
#endif

#include <QApplication>
#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

MessageDispatch* g_pDispatch = nullptr;
const char* const kPage = "{00000000-0000-0000-0000-000000000001}";

#ifdef FUZZ_REAL_ENGINE
// The seeds name these paths.
const QString kSandbox = QStringLiteral("/tmp/localservice-fuzz");
const QByteArray kKept = "kept as it is\n";
const char* const kKeptFiles[] = {"notes.txt", "authorized_keys", "points.slf", "downloads/holiday.txt"};

QString sandboxPath(const char* szName)
{
    return kSandbox + QLatin1Char('/') + QLatin1String(szName);
}

void prepareSandbox()
{
    QDir().mkpath(sandboxPath("downloads"));
    for (const char* szName : kKeptFiles) {
        QFile file(sandboxPath(szName));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(kKept);
    }
    ::mkfifo(QFile::encodeName(sandboxPath("pipe")).constData(), 0600);
    // A clip for a pane to show, so that pictures and recordings have
    // something to write; without ffmpeg nothing plays and less is reached.
    const QString strFfmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (!strFfmpeg.isEmpty() && !QFileInfo::exists(sandboxPath("clip.mp4"))) {
        QProcess::execute(strFfmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "30",
                                      "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", sandboxPath("clip.mp4")});
    }
    g_pDispatch->setDownloadFolders({sandboxPath("downloads")});
}

void dispatchLine(const QByteArray& baLine, std::optional<QByteArray>* pAnswer = nullptr)
{
    g_pDispatch->dispatchText(baLine, Reply::toFunction([pAnswer](std::optional<QByteArray> answer) {
        if (pAnswer)
            *pAnswer = answer;
    }));
    QCoreApplication::processEvents();
}

// Pane 0 of the page's window shows the clip, for inputs that write pictures
// or recordings: otherwise they would stop at "nothing plays".
void stage()
{
    const QString strPage = QLatin1String(kPage);
    dispatchLine(QStringLiteral(R"({"cmd":"window.createWnd","uuid":"%1","rect":{"left":0,"top":0,"width":160,"height":120}})")
                     .arg(strPage).toUtf8());
    dispatchLine(QStringLiteral(R"({"cmd":"video.startPlay","uuid":"%1","wndIndex":0,"url":"%2"})")
                     .arg(strPage, sandboxPath("clip.mp4")).toUtf8());
    for (int i = 0; i < 200; ++i) {
        std::optional<QByteArray> answer;
        dispatchLine(QStringLiteral(R"({"cmd":"video.getPlayInfo","uuid":"%1","wndIndex":0})").arg(strPage).toUtf8(), &answer);
        if (answer && QJsonDocument::fromJson(*answer).object().value(QStringLiteral("state")) == QLatin1String("playing"))
            return;
        QThread::msleep(10);
    }
}

void checkSandbox()
{
    for (const char* szName : kKeptFiles) {
        QFile file(sandboxPath(szName));
        if (!file.open(QIODevice::ReadOnly) || file.readAll() != kKept) {
            std::fprintf(stderr, "a request changed or removed %s\n", qPrintable(sandboxPath(szName)));
            std::abort();
        }
    }
    struct stat info {};
    if (::stat(QFile::encodeName(sandboxPath("pipe")).constData(), &info) != 0 || !S_ISFIFO(info.st_mode)) {
        std::fprintf(stderr, "a request replaced the FIFO\n");
        std::abort();
    }
}
#endif

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Debug output of every request would drown the fuzzer's own.
    qputenv("QT_LOGGING_RULES", "*.debug=false;*.warning=false");
    static int argc = 1;
    static char arg0[] = "fuzz_dispatch";
    static char* argv[] = {arg0, nullptr};
    static QApplication app(argc, argv);

    auto pDesktop = std::make_unique<SimulatedDesktop>();
    SimulatedDesktop::WindowSpec spec;
    spec.title = QStringLiteral("fuzz page %1").arg(QLatin1String(kPage));
    spec.className = QStringLiteral("Chrome_WidgetWin_1");
    spec.rect = QRect(0, 0, 1280, 800);
    spec.clientOffset = QPoint(8, 31);
    pDesktop->createWindow(spec);
    setDesktop(std::move(pDesktop));
    g_pDispatch = new MessageDispatch;
#ifdef FUZZ_REAL_ENGINE
    prepareSandbox();
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray baInput(reinterpret_cast<const char*>(data), int(size));
#ifdef FUZZ_REAL_ENGINE
    if (baInput.contains("capture") || baInput.contains("startSave"))
        stage();
#endif
    for (const QByteArray& baLine : baInput.split('\n')) {
        g_pDispatch->dispatchText(baLine, Reply::toFunction([](std::optional<QByteArray>) {}));
        QCoreApplication::processEvents();
    }
    // Nothing carries over to the next input: every window goes, deleted for real.
    for (const QString& uuid : WindowControlManager::instance()->uuids())
        g_pDispatch->releaseWindows(uuid);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
#ifdef FUZZ_REAL_ENGINE
    checkSandbox();
#else
    FakeEngine::reset();
#endif
    return 0;
}
