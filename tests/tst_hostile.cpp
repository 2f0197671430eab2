// What any web page the user opens can send to the real service: foreign
// origins, other pages' uuids, resource exhaustion, malformed heads and frames.
#include "support/attacks.h"
#include "support/rawhttp.h"
#include "support/serviceprocess.h"
#include "support/wsclient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QWebSocket>

#include <algorithm>
#include <memory>
#include <vector>

#include <csignal>

#include <sys/stat.h>

namespace {

QByteArray json(const QJsonObject& obj) { return QJsonDocument(obj).toJson(QJsonDocument::Compact); }

// A POST as a page's fetch sends it, with the given extra header lines.
QByteArray post(const QByteArray& body, const QByteArray& extraHeaders)
{
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" + extraHeaders
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The first line a connection answers a request with (or nothing when it closes first).
QByteArray statusOf(int port, const QByteArray& request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write(request);
    QByteArray received;
    (void)QTest::qWaitFor([&] {
        socket.waitForReadyRead(50);
        received += socket.readAll();
        return received.contains("\r\n") || socket.state() != QAbstractSocket::ConnectedState;
    }, 10000);
    return received.left(received.indexOf("\r\n"));
}

QByteArray readFile(const QString& strPath)
{
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& strPath, const QByteArray& content)
{
    QFile file(strPath);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// A page as a camera page would be one: on a WebSocket, or by simple POSTs
// from the camera's origin (a "text/plain" POST needs no preflight).
class Page
{
public:
    static constexpr const char* kOrigin = "http://192.168.1.64";

    bool open(int port, bool bWebSocket)
    {
        m_iPort = port;
        m_bWebSocket = bWebSocket;
        if (bWebSocket) {
            if (!m_ws.open(port))
                return false;
            m_strUuid = m_ws.webconnect();
        } else {
            m_strUuid = parse(rawHttp(port, {post(R"({"cmd":"system.webconnect"})", origin())}).body)
                            .value(QStringLiteral("uuid")).toString();
        }
        return !m_strUuid.isEmpty();
    }
    // The answer to the request (with this page's uuid and a new sequence);
    // events that come meanwhile are passed over.
    QJsonObject call(QJsonObject request, int iTimeoutMs = 10000)
    {
        const QString strSequence = QString::number(++m_iSequence);
        request.insert(QStringLiteral("uuid"), m_strUuid);
        request.insert(QStringLiteral("sequence"), strSequence);
        if (!m_bWebSocket)
            return parse(rawHttp(m_iPort, {post(json(request), origin())}, iTimeoutMs).body);
        m_ws.send(QString::fromUtf8(json(request)));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < iTimeoutMs) {
            const QJsonObject message = parse(m_ws.next(int(qMax<qint64>(1, iTimeoutMs - timer.elapsed()))).toUtf8());
            if (message.value(QStringLiteral("sequence")).toString() == strSequence)
                return message;
        }
        return QJsonObject();
    }
    // Plays the media in pane 0 and waits for its first picture; false when it does not play.
    bool play(const QString& strMedia)
    {
        if (call({{"cmd", "video.startPlay"}, {"url", strMedia}, {"wndIndex", 0}}).value(QStringLiteral("errorCode")).toInt() != 0)
            return false;
        return QTest::qWaitFor([&] {
            return call({{"cmd", "video.getPlayInfo"}, {"wndIndex", 0}}).value(QStringLiteral("state")).toString()
                == QLatin1String("playing");
        }, 20000);
    }
    QString uuid() const { return m_strUuid; }

private:
    static QJsonObject parse(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }
    static QByteArray origin() { return QByteArray("Origin: ") + kOrigin + "\r\n"; }

    WsClient m_ws;
    int m_iPort = 0;
    bool m_bWebSocket = true;
    QString m_strUuid;
    int m_iSequence = 0;
};

int openDescriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
}

} // namespace

class TestHostile : public QObject
{
    Q_OBJECT

    std::unique_ptr<ServiceFolder> m_pFolder;
    std::unique_ptr<ServiceProcess> m_pService;
    QTemporaryDir m_downloads;
    int m_iPort = 0;

    QTemporaryDir m_media;
    QString m_strClip;  // a short video file, when ffmpeg is there to make it

    void startService(const QJsonObject& extraConfig = QJsonObject(), const QStringList& launcher = QStringList(),
                      const QProcessEnvironment& extraEnvironment = QProcessEnvironment())
    {
        m_pService.reset();
        m_pFolder = std::make_unique<ServiceFolder>();
        QJsonObject config = m_pFolder->freshConfig();
        config.insert(QStringLiteral("DownloadFolders"), QJsonArray{m_downloads.path()});
        for (auto it = extraConfig.begin(); it != extraConfig.end(); ++it)
            config.insert(it.key(), it.value());
        m_pFolder->writeConfig(QJsonDocument(config).toJson());
        m_pService = std::make_unique<ServiceProcess>(*m_pFolder);
        if (!extraEnvironment.isEmpty()) {
            QProcessEnvironment environment = m_pService->process().processEnvironment();
            environment.insert(extraEnvironment);
            m_pService->process().setProcessEnvironment(environment);
        }
        if (!launcher.isEmpty()) {
            const QString strProgram = m_pService->process().program();
            m_pService->process().setProgram(launcher.first());
            m_pService->process().setArguments(launcher.mid(1) + QStringList{QStringLiteral("--"), strProgram});
        }
        QVERIFY2(m_pService->start(), qPrintable(m_pService->failure()));
        m_iPort = m_pService->port();
        QVERIFY(m_iPort > 0);
    }

    // Whether the media file plays in pane 0 of a window of the page: not
    // where the engine has no decoder, as in the Windows build here.
    bool windowWithClip(Page& page)
    {
        const QJsonObject created = page.call({{"cmd", "window.createWnd"},
                                               {"rect", QJsonObject{{"left", 0}, {"top", 0}, {"width", 320}, {"height", 240}}}});
        if (created.value(QStringLiteral("uuid")).toString() != page.uuid())
            return false;
        return !m_strClip.isEmpty() && page.play(m_strClip);
    }

private slots:
    void initTestCase()
    {
        const QString strFfmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        if (strFfmpeg.isEmpty() || ServiceFolder::testsWindowsBuild())
            return;
        // Keyframes every second, so recordings cut anywhere hold whole seconds.
        const QString strClip = m_media.filePath(QStringLiteral("clip.mp4"));
        if (QProcess::execute(strFfmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "60",
                                          "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", strClip})
            == 0)
            m_strClip = strClip;
    }
    void init() { startService(); }
    void cleanup() { m_pService.reset(); }

    // Only pages of allowed origins are served; the rest get 403 and nothing
    // they send is carried out. A program that names no page is served.
    void origins_data()
    {
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("public origin") << QByteArray("Origin: https://evil.example\r\n") << false;
        QTest::newRow("public origin on a private port") << QByteArray("Origin: http://evil.example:8080\r\n") << false;
        QTest::newRow("sandboxed page") << QByteArray("Origin: null\r\n") << false;
        QTest::newRow("public address") << QByteArray("Origin: http://8.8.8.8\r\n") << false;
        QTest::newRow("no origin, public referer") << QByteArray("Referer: https://evil.example/page.html\r\n") << false;
        QTest::newRow("no origin, cross-site fetch") << QByteArray("Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n") << false;
        QTest::newRow("camera on the local network") << QByteArray("Origin: http://192.168.1.64\r\n") << true;
        QTest::newRow("camera on 10/8 with a port") << QByteArray("Origin: https://10.1.2.3:8443\r\n") << true;
        QTest::newRow("172.16/12") << QByteArray("Origin: http://172.31.255.1\r\n") << true;
        QTest::newRow("172.32 is public") << QByteArray("Origin: http://172.32.0.1\r\n") << false;
        QTest::newRow("link-local") << QByteArray("Origin: http://169.254.10.20\r\n") << true;
        QTest::newRow("IPv6 unique local") << QByteArray("Origin: http://[fd12:3456::1]\r\n") << true;
        QTest::newRow("IPv6 link-local") << QByteArray("Origin: http://[fe80::1]\r\n") << true;
        QTest::newRow("IPv6 public") << QByteArray("Origin: http://[2001:db8::1]\r\n") << false;
        QTest::newRow(".local name") << QByteArray("Origin: http://camera.local\r\n") << true;
        QTest::newRow("loopback page") << QByteArray("Origin: http://127.0.0.1:8080\r\n") << true;
        QTest::newRow("referer of a camera") << QByteArray("Referer: http://192.168.0.10/index.html\r\n") << true;
        QTest::newRow("address typed by the user") << QByteArray("Sec-Fetch-Site: none\r\n") << true;
        QTest::newRow("a local program") << QByteArray() << true;
    }
    void origins()
    {
        QFETCH(QByteArray, headers);
        QFETCH(bool, allowed);
        // A page's request that would delete a recording.
        const QString strRecording = m_downloads.filePath(QStringLiteral("holiday.mp4"));
        QFile recording(strRecording);
        QVERIFY(recording.open(QIODevice::WriteOnly));
        recording.close();
        const QByteArray body = json({{"cmd", "video.deleteDownloadFile"}, {"sequence", "1"},
                                      {"filePath", QJsonArray{QJsonObject{{"path", strRecording}}}}});
        const RawResponse http = rawHttp(m_iPort, {post(body, headers)});
        QCOMPARE(http.statusLine, allowed ? QByteArray("HTTP/1.1 200 OK") : QByteArray("HTTP/1.1 403 Forbidden"));
        QCOMPARE(QFile::exists(strRecording), !allowed);
        if (allowed) {
            // The answer names the page that may read it, or any for a program.
            const QByteArray origin = headers.startsWith("Origin: ") ? headers.mid(8, headers.indexOf('\r') - 8) : "*";
            QCOMPARE(http.header("Access-Control-Allow-Origin"), origin);
        }
        const QByteArray wsStatus = statusOf(m_iPort, upgradeRequest(headers));
        QCOMPARE(wsStatus, allowed ? QByteArray("HTTP/1.1 101 Switching Protocols") : QByteArray("HTTP/1.1 403 Forbidden"));
        const RawResponse image = rawHttp(m_iPort, {"GET /x.bmp?t=1&sequence=s&data=abc&isLast=true HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                    + headers + "\r\n"});
        QCOMPARE(image.statusLine, allowed ? QByteArray("HTTP/1.1 200 OK") : QByteArray("HTTP/1.1 403 Forbidden"));
    }

    // Origins and host patterns from the configuration join the local ones; "*" allows all.
    void configuredOrigins_data()
    {
        QTest::addColumn<QJsonArray>("configured");
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<bool>("allowed");
        const QJsonArray list{"https://cam.example.com", "*.corp.example", "nvr.example.org"};
        QTest::newRow("listed origin") << list << QByteArray("https://cam.example.com") << true;
        QTest::newRow("listed origin, other scheme") << list << QByteArray("http://cam.example.com") << false;
        QTest::newRow("subdomain pattern") << list << QByteArray("https://a.b.corp.example") << true;
        QTest::newRow("pattern is no suffix match") << list << QByteArray("https://evilcorp.example") << false;
        QTest::newRow("host name, any port") << list << QByteArray("http://nvr.example.org:81") << true;
        QTest::newRow("local still allowed") << list << QByteArray("http://192.168.1.2") << true;
        QTest::newRow("everything") << QJsonArray{"*"} << QByteArray("https://evil.example") << true;
        // An address given as a host is matched as an address, however written.
        const QJsonArray addresses{"203.0.113.10", "2001:db8::5", "[2001:db8::7]"};
        QTest::newRow("IPv4 host entry") << addresses << QByteArray("http://203.0.113.10") << true;
        QTest::newRow("IPv4 host entry, any port") << addresses << QByteArray("https://203.0.113.10:8443") << true;
        QTest::newRow("another IPv4 address") << addresses << QByteArray("http://203.0.113.11") << false;
        QTest::newRow("IPv6 host entry") << addresses << QByteArray("http://[2001:db8::5]") << true;
        QTest::newRow("IPv6 written out") << addresses << QByteArray("http://[2001:db8:0:0::5]:81") << true;
        QTest::newRow("bracketed IPv6 entry") << addresses << QByteArray("http://[2001:db8::7]") << true;
        QTest::newRow("another IPv6 address") << addresses << QByteArray("http://[2001:db8::6]") << false;
    }
    void configuredOrigins()
    {
        QFETCH(QJsonArray, configured);
        QFETCH(QByteArray, origin);
        QFETCH(bool, allowed);
        startService({{"AllowedOrigins", configured}});
        const RawResponse http = rawHttp(m_iPort, {post(R"({"cmd":"window.getLocalServiceVersion"})", "Origin: " + origin + "\r\n")});
        QCOMPARE(http.statusLine, allowed ? QByteArray("HTTP/1.1 200 OK") : QByteArray("HTTP/1.1 403 Forbidden"));
    }

    // A browser asks before a public page's request may reach a private
    // address; an allowed origin is told yes, with what it asked for.
    void preflight()
    {
        const QByteArray request = "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://192.168.1.64\r\n"
                                   "Access-Control-Request-Method: POST\r\n"
                                   "Access-Control-Request-Headers: content-type\r\n"
                                   "Access-Control-Request-Private-Network: true\r\n\r\n";
        const RawResponse allowed = rawHttp(m_iPort, {request});
        QCOMPARE(allowed.statusLine, QByteArray("HTTP/1.1 204 No Content"));
        QCOMPARE(allowed.header("Access-Control-Allow-Origin"), QByteArray("http://192.168.1.64"));
        QCOMPARE(allowed.header("Access-Control-Allow-Private-Network"), QByteArray("true"));
        QCOMPARE(allowed.header("Access-Control-Allow-Methods"), QByteArray("POST"));
        QCOMPARE(allowed.header("Access-Control-Allow-Headers"), QByteArray("content-type"));
        QByteArray foreign = request;
        foreign.replace("http://192.168.1.64", "https://evil.example");
        QCOMPARE(rawHttp(m_iPort, {foreign}).statusLine, QByteArray("HTTP/1.1 403 Forbidden"));
    }

    // Recordings are deleted only inside the download folders.
    void deletionStaysInTheDownloadFolders()
    {
        QTemporaryDir elsewhere;
        const QString strVictim = elsewhere.filePath(QStringLiteral("call.wav"));
        QFile victim(strVictim);
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.close();
        QStringList paths{strVictim};
        // Wine shows a Unix link as the file it names, so there it is no test.
        if (!ServiceFolder::testsWindowsBuild()) {
            const QString strLink = m_downloads.filePath(QStringLiteral("link.wav"));
            QVERIFY(QFile::link(strVictim, strLink));
            paths.append(strLink);
        }
        for (const QString& strPath : paths) {
            const RawResponse http = postJson(m_iPort, json({{"cmd", "video.deleteDownloadFile"},
                                                             {"filePath", QJsonArray{QJsonObject{{"path", strPath}}}}}));
            QCOMPARE(QJsonDocument::fromJson(http.body).object().value(QStringLiteral("errorCode")).toInt(), 1);
        }
        QVERIFY(QFile::exists(strVictim));
    }

    // A page acts only for itself: naming another page's uuid reaches
    // nothing of that page, on any channel.
    void pagesActOnlyForThemselves()
    {
        WsClient a;
        WsClient b;
        QVERIFY(a.open(m_iPort));
        QVERIFY(b.open(m_iPort));
        const QString idA = a.webconnect();
        b.webconnect();
        // A's window (no browser window carries the uuid here, so 5001, yet registered).
        const QJsonObject created = QJsonDocument::fromJson(
            a.call(QStringLiteral(R"({"cmd":"window.createWnd","uuid":"%1","sequence":"1","rect":{"left":0,"top":0,"width":64,"height":48}})").arg(idA))
                .toUtf8()).object();
        QCOMPARE(created.value(QStringLiteral("uuid")).toString(), idA);
        const auto hasWindow = [&] {
            return !a.call(QStringLiteral(R"({"cmd":"video.setFullScreenCapability","uuid":"%1","mode":1})").arg(idA)).isEmpty();
        };
        QVERIFY(hasWindow());

        b.send(QStringLiteral(R"({"cmd":"window.destroyWnd","uuid":"%1","sequence":"x"})").arg(idA));
        QVERIFY(b.silentFor(300));
        QVERIFY(a.silentFor(0));
        const RawResponse http = postJson(m_iPort, json({{"cmd", "window.destroyWnd"}, {"uuid", idA}, {"sequence", "y"}}));
        QCOMPARE(http.body, QByteArray());
        const RawResponse bye = postJson(m_iPort, json({{"cmd", "system.disconnect"}, {"uuid", idA}}));
        QCOMPARE(bye.body, QByteArray());
        QVERIFY(hasWindow());

        // A window needs a live page of its own.
        const QString strStranger = QUuid::createUuid().toString();
        b.send(QStringLiteral(R"({"cmd":"window.createWnd","uuid":"%1","sequence":"z"})").arg(strStranger));
        QVERIFY(b.silentFor(300));
        QCOMPARE(postJson(m_iPort, json({{"cmd", "window.createWnd"}, {"uuid", strStranger}})).body, QByteArray());
    }

    // An HTTP page belongs to the origin whose handshake made it: another
    // origin cannot cut its poll short nor end it.
    void httpPageBelongsToItsOrigin()
    {
        const QByteArray originA = "Origin: http://192.168.1.10\r\n";
        const QByteArray originB = "Origin: http://192.168.1.20\r\n";
        const QString idA = QJsonDocument::fromJson(rawHttp(m_iPort, {post(R"({"cmd":"system.webconnect"})", originA)}).body)
                                .object().value(QStringLiteral("uuid")).toString();
        QVERIFY(!idA.isEmpty());
        const QByteArray get = json({{"cmd", "system.get"}, {"uuid", idA}});
        HttpCall poll(m_iPort, post(get, originA));
        QTest::qWait(200);
        const RawResponse stolen = rawHttp(m_iPort, {post(get, originB)});
        QCOMPARE(stolen.body, QByteArray());
        const RawResponse ended = rawHttp(m_iPort, {post(json({{"cmd", "system.disconnect"}, {"uuid", idA}}), originB)});
        QCOMPARE(ended.body, QByteArray());
        QVERIFY2(!poll.isFinished(), "A's poll still waits");
        const RawResponse bye = rawHttp(m_iPort, {post(json({{"cmd", "system.disconnect"}, {"uuid", idA}}), originA)});
        QCOMPARE(bye.body, QByteArray("disconnect"));
        QVERIFY(poll.waitFinished(5000));
        QCOMPARE(poll.response().body, QByteArray("timeout"));
    }

    // Image pieces are kept per page origin and bounded: a page cannot add to
    // another's message, and one page's pieces stop at its share.
    void imagePiecesAreBounded()
    {
        const QByteArray piece(60 * 1024, 'A');
        const auto send = [&](const QByteArray& origin, const QByteArray& sequence, int i) {
            return rawHttp(m_iPort, {"GET /x.bmp?t=" + QByteArray::number(i) + "&sequence=" + sequence + "&data=" + piece
                                     + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin + "\r\n\r\n"});
        };
        int iKept = 0;
        for (int i = 0; i < 400; ++i) {
            const RawResponse r = send("http://192.168.1.10", "s" + QByteArray::number(i % 4), i);
            QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 200 OK"));
            if (r.body.isEmpty())
                break;
            ++iKept;
        }
        QVERIFY2(iKept > 0 && iKept < 400, qPrintable(QString::number(iKept)));
        // Another page still has its share.
        QVERIFY(!send("http://192.168.1.20", "s0", 1000).body.isEmpty());
        QVERIFY(residentKiB(m_pService->pid()) < 200 * 1024);
    }

    // A frame that declares 2 GiB is refused by its header, before memory is taken.
    void hugeFrameIsRefusedByItsHeader()
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(m_iPort));
        QVERIFY(socket.waitForConnected(5000));
        socket.write(upgradeRequest(QByteArray()));
        QVERIFY(QTest::qWaitFor([&] { socket.waitForReadyRead(50); return socket.readAll().contains("101"); }, 5000));
        QByteArray frame;
        frame += char(0x81);       // final text frame
        frame += char(0x80 | 127); // masked, 64-bit length
        const quint64 length = quint64(1) << 31;
        for (int i = 7; i >= 0; --i)
            frame += char((length >> (8 * i)) & 0xff);
        frame += QByteArray(4, char(0x11));
        frame += QByteArray(1024 * 1024, 'x');
        socket.write(frame);
        QVERIFY(QTest::qWaitFor([&] { socket.waitForReadyRead(50); return socket.state() != QAbstractSocket::ConnectedState; }, 10000));
        QVERIFY(residentKiB(m_pService->pid()) < 200 * 1024);
    }

    // A client must mask its frames: a stream with an unmasked frame is no
    // browser's and its connection is closed without an answer, wherever in
    // the stream and however split the frame comes. A payload that looks like
    // an unmasked header is payload, not a frame.
    void unmaskedFramesCloseTheConnection_data()
    {
        const QByteArray hello = "{\"cmd\":\"system.webconnect\"}";
        // Masked text whose bytes, were they a header, would be unmasked ones.
        const QByteArray decoy = QByteArray(1, char(0x81)) + QByteArray(1, char(0x05)) + QByteArray(300, 'x');
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<bool>("answered");
        QTest::newRow("masked") << QList<QByteArray>{clientFrame(1, hello, true)} << true;
        QTest::newRow("unmasked") << QList<QByteArray>{clientFrame(1, hello, false)} << false;
        QTest::newRow("unmasked ping") << QList<QByteArray>{clientFrame(9, "p", false), clientFrame(1, hello, true)} << false;
        QTest::newRow("unmasked after masked")
            << QList<QByteArray>{clientFrame(1, " ", true), clientFrame(1, hello, false)} << false;
        const QByteArray unmasked = clientFrame(1, hello, false);
        QTest::newRow("unmasked, one byte first")
            << QList<QByteArray>{unmasked.left(1), unmasked.mid(1)} << false;
        QTest::newRow("masked decoy payload, 16-bit length")
            << QList<QByteArray>{clientFrame(2, decoy, true), clientFrame(1, hello, true)} << true;
        const QByteArray decoyFrame = clientFrame(2, decoy, true);
        QTest::newRow("masked decoy payload, split")
            << QList<QByteArray>{decoyFrame.left(7), decoyFrame.mid(7, 100), decoyFrame.mid(107), clientFrame(1, hello, true)}
            << true;
    }

    void unmaskedFramesCloseTheConnection()
    {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(bool, answered);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(m_iPort));
        QVERIFY(socket.waitForConnected(5000));
        socket.write(upgradeRequest(QByteArray()));
        QByteArray received;
        QVERIFY(QTest::qWaitFor([&] { socket.waitForReadyRead(50); received += socket.readAll(); return received.contains("\r\n\r\n"); }, 5000));
        QVERIFY(received.startsWith("HTTP/1.1 101"));
        received.clear();
        for (const QByteArray& piece : writes) {
            socket.write(piece);
            socket.flush();
            QTest::qWait(50);  // separate reads on the service's side, as far as it goes
        }
        // The answer to the webconnect frame names the page's uuid.
        const bool bDone = QTest::qWaitFor([&] {
            socket.waitForReadyRead(50);
            received += socket.readAll();
            return received.contains("uuid") || socket.state() != QAbstractSocket::ConnectedState;
        }, 10000);
        QVERIFY(bDone);
        QCOMPARE(received.contains("uuid"), answered);
        if (!answered)
            QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    }

    // A point list of what is no point file is refused at once; the library
    // never blocks on a FIFO, nor reads a device or a kernel file that claims
    // to be empty (the page map reads gigabytes).
    void pointListOfNoPointFile()
    {
        QTemporaryDir dir;
        const QString strFifo = dir.filePath(QStringLiteral("points.fifo"));
        QCOMPARE(::mkfifo(QFile::encodeName(strFifo).constData(), 0600), 0);
        WsClient page;
        QVERIFY(page.open(m_iPort));
        const QString id = page.webconnect();
        for (const QString& strPath : {strFifo, QStringLiteral("/dev/zero"), QStringLiteral("/proc/self/pagemap")}) {
            const QJsonObject answer = QJsonDocument::fromJson(
                page.call(QStringLiteral(R"({"cmd":"video.getSlfPointList","uuid":"%1","sequence":"p","filePath":"%2"})").arg(id, strPath), 5000)
                    .toUtf8()).object();
            QCOMPARE(answer.value(QStringLiteral("errorCode")).toInt(), -1);
        }
        // Another page's handshake is not held up.
        WsClient other;
        QVERIFY(other.open(m_iPort));
        QVERIFY(!other.webconnect().isEmpty());
        QVERIFY(peakResidentKiB(m_pService->pid()) < 200 * 1024);
    }

    // Heads are measured by their bytes, however they arrive; a request that
    // says two things is refused.
    void malformedHeads_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QByteArray>("status");
        const QByteArray big = "X-Filler: " + QByteArray(70 * 1024, 'f') + "\r\n";
        const QByteArray head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big + "Content-Length: 2\r\n\r\n{}";
        QTest::newRow("70 KB head in one write") << QList<QByteArray>{head} << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
        QTest::newRow("70 KB head in two writes") << QList<QByteArray>{head.left(40 * 1024), head.mid(40 * 1024)}
                                                  << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
        QTest::newRow("two Host headers") << QList<QByteArray>{"POST / HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"}
                                          << QByteArray("HTTP/1.1 400 Bad Request");
        QTest::newRow("two lengths") << QList<QByteArray>{"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}"}
                                     << QByteArray("HTTP/1.1 400 Bad Request");
    }
    void malformedHeads()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QByteArray, status);
        QCOMPARE(rawHttp(m_iPort, pieces).statusLine, status);
    }

    // Pages that connect all at once are all served: only at the cap does a
    // connection still sending its request give way to a new one.
    void burstOfPagesIsServed_data()
    {
        QTest::addColumn<QString>("threads");
        QTest::newRow("shared connection threads") << QString();
        QTest::newRow("a thread per connection") << QStringLiteral("0");
    }
    void burstOfPagesIsServed()
    {
        QFETCH(QString, threads);
        if (!threads.isEmpty()) {
            QProcessEnvironment environment;
            environment.insert(QStringLiteral("LOCALSERVICE_CONNECTION_THREADS"), threads);
            startService(QJsonObject(), QStringList(), environment);
        }
        std::vector<std::unique_ptr<QWebSocket>> pages;
        for (int i = 0; i < 200; ++i) {
            pages.push_back(std::make_unique<QWebSocket>());
            pages.back()->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_iPort)));
        }
        const auto connected = [&pages] {
            return std::count_if(pages.begin(), pages.end(), [](const std::unique_ptr<QWebSocket>& pPage) {
                return pPage->state() == QAbstractSocket::ConnectedState;
            });
        };
        QTRY_COMPARE_WITH_TIMEOUT(connected(), long(pages.size()), 30000);
    }

    // With few descriptors, connections over the cap are closed at once: the
    // service stays up and an open page keeps working.
    void connectionsAreCapped()
    {
        if (ServiceFolder::testsWindowsBuild())
            QSKIP("the cap follows the descriptor limit, which is Linux's (prlimit)");
        startService(QJsonObject(), {QStringLiteral("prlimit"), QStringLiteral("--nofile=256:256")});
        WsClient page;
        QVERIFY(page.open(m_iPort));
        const QString id = page.webconnect();
        std::vector<std::unique_ptr<QTcpSocket>> hostile;
        for (int i = 0; i < 400; ++i) {
            auto pSocket = std::make_unique<QTcpSocket>();
            pSocket->connectToHost(QHostAddress::LocalHost, quint16(m_iPort));
            if (!pSocket->waitForConnected(2000))
                break;
            pSocket->write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // half a head
            hostile.push_back(std::move(pSocket));
        }
        QTest::qWait(500);
        QVERIFY(openDescriptors(m_pService->pid()) < 256);
        const QString answer = page.call(QStringLiteral(R"({"cmd":"window.getLocalServiceVersion","uuid":"%1","sequence":"v"})").arg(id));
        QCOMPARE(QJsonDocument::fromJson(answer.toUtf8()).object().value(QStringLiteral("sequence")).toString(), QStringLiteral("v"));
        // Requests held back unfinished (until their 30 s are up) keep no new
        // page out: they give way to it.
        WsClient newcomer;
        QVERIFY(newcomer.open(m_iPort, QStringLiteral("127.0.0.1"), 5000));
        QVERIFY(!newcomer.webconnect().isEmpty());
        hostile.clear();
        WsClient after;
        QVERIFY(QTest::qWaitFor([&] { return after.open(m_iPort, QStringLiteral("127.0.0.1"), 1000) && !after.webconnect().isEmpty(); }, 10000));
        QVERIFY(!m_pService->waitForExit(100));
    }

    // A page text that names a file or a source is refused before any other
    // check when it holds NUL, or when the file system would read it as
    // another name: every check judged the whole text, the system call used
    // it up to the NUL. Files named so are left as they are, and a FIFO
    // named so holds up nothing.
    void unfaithfulPathsAreRefused_data()
    {
        QTest::addColumn<bool>("webSocket");
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<bool>("needsPicture");
        QTest::addColumn<int>("errorCode");
        const QString strNul(QChar(0));
        const QString strNotes = m_downloads.filePath(QStringLiteral("notes.txt"));
        const QString strKeys = m_downloads.filePath(QStringLiteral("authorized_keys"));
        const QString strFifo = m_downloads.filePath(QStringLiteral("pipe"));
        const QString strPoints = m_downloads.filePath(QStringLiteral("points.slf"));
        const struct {
            const char* szName;
            QJsonObject request;
            bool bNeedsPicture;
            int iErrorCode;
        } rows[] = {
            {"capture over a file", {{"cmd", "video.capture"}, {"path", strNotes + strNul + ".png"}}, true, 3},
            {"capture into a FIFO", {{"cmd", "video.capture"}, {"path", strFifo + strNul + ".png"}}, true, 3},
            {"capture, lone surrogate", {{"cmd", "video.capture"}, {"path", strNotes + QChar(0xd800) + ".png"}}, true, 3},
            {"recording over a file", {{"cmd", "video.startSave"}, {"path", strKeys + strNul + ".mkv"}}, true, 3},
            {"playing a FIFO", {{"cmd", "video.startPlay"}, {"url", strFifo + strNul}}, false, 3},
            {"playing a FIFO by URL", {{"cmd", "video.startPlay"}, {"url", "file://" + strFifo + strNul}}, false, 3},
            {"deleting", {{"cmd", "video.deleteDownloadFile"},
                          {"filePath", QJsonArray{QJsonObject{{"path", strNotes + strNul + ".mp4"}}}}}, false, 1},
            {"point list", {{"cmd", "video.getSlfPointList"}, {"filePath", strPoints + strNul}}, false, -1},
        };
        for (const bool bWebSocket : {true, false}) {
            for (const auto& row : rows) {
                QTest::addRow("%s, %s", row.szName, bWebSocket ? "WebSocket" : "POST")
                    << bWebSocket << row.request << row.bNeedsPicture << row.iErrorCode;
            }
        }
    }
    void unfaithfulPathsAreRefused()
    {
        QFETCH(bool, webSocket);
        QFETCH(QJsonObject, request);
        QFETCH(bool, needsPicture);
        QFETCH(int, errorCode);
        const QByteArray baKept = "ssh-ed25519 AAAA kept\n";
        const QStringList victims{m_downloads.filePath(QStringLiteral("notes.txt")),
                                  m_downloads.filePath(QStringLiteral("authorized_keys")),
                                  m_downloads.filePath(QStringLiteral("points.slf"))};
        for (const QString& strVictim : victims)
            QVERIFY(writeFile(strVictim, baKept));
        const QString strFifo = m_downloads.filePath(QStringLiteral("pipe"));
        if (!ServiceFolder::testsWindowsBuild() && !QFileInfo::exists(strFifo))
            QCOMPARE(::mkfifo(QFile::encodeName(strFifo).constData(), 0600), 0);

        Page page;
        QVERIFY(page.open(m_iPort, webSocket));
        // With a picture to write, as an attack would have it.
        if (!windowWithClip(page) && needsPicture && !m_strClip.isEmpty())
            QFAIL("the clip does not play");
        const QJsonObject answer = page.call(request);
        QCOMPARE(answer.value(QStringLiteral("errorCode")).toInt(), errorCode);
        for (const QString& strVictim : victims)
            QCOMPARE(readFile(strVictim), baKept);
        // Nothing waits on the FIFO: another page is served at once.
        Page other;
        QVERIFY(other.open(m_iPort, true));
        QCOMPARE(other.call({{"cmd", "window.getLocalServiceVersion"}}, 5000).value(QStringLiteral("errorCode")).toInt(), 0);
    }

    // What a page can make the service hold stays bounded while another page
    // is served: the service's peak resident size over the whole attack.
    void memoryStaysBounded_data()
    {
        QTest::addColumn<int>("attack");
        for (const MemoryAttack::Kind kind : MemoryAttack::all())
            QTest::newRow(MemoryAttack::name(kind)) << int(kind);
    }
    void memoryStaysBounded()
    {
        QFETCH(int, attack);
        const auto kind = MemoryAttack::Kind(attack);
        if (ServiceFolder::testsWindowsBuild())
            QSKIP("the resident size is read from Linux's /proc");
        if (MemoryAttack::needsDecoder(kind) && m_strClip.isEmpty())
            QSKIP("needs an engine that decodes, and ffmpeg");
        MemoryAttack hostile(kind, m_iPort);
        QVERIFY2(hostile.start(), qPrintable(hostile.failure()));
        Page page;
        QVERIFY(page.open(m_iPort, true));
        QCOMPARE(page.call({{"cmd", "window.getLocalServiceVersion"}}).value(QStringLiteral("errorCode")).toInt(), 0);
        QVERIFY(hostile.finish(60000));
        QCOMPARE(page.call({{"cmd", "window.getLocalServiceVersion"}}).value(QStringLiteral("errorCode")).toInt(), 0);
        const qint64 iPeakKiB = peakResidentKiB(m_pService->pid());
        QVERIFY2(iPeakKiB > 0 && iPeakKiB < 200 * 1024, qPrintable(QStringLiteral("peak %1 KiB").arg(iPeakKiB)));
    }

    // A recording is a playable file however the service ends: stopped by a
    // signal (the log-out's), or killed outright.
    void recordingsSurviveTheEnd_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("SIGTERM, MP4") << int(SIGTERM) << QStringLiteral("mp4");
        QTest::newRow("SIGTERM, MKV") << int(SIGTERM) << QStringLiteral("mkv");
        QTest::newRow("SIGINT, MP4") << int(SIGINT) << QStringLiteral("mp4");
        QTest::newRow("SIGKILL, MP4") << int(SIGKILL) << QStringLiteral("mp4");
        QTest::newRow("SIGKILL, MKV") << int(SIGKILL) << QStringLiteral("mkv");
    }
    void recordingsSurviveTheEnd()
    {
        QFETCH(int, signal);
        QFETCH(QString, suffix);
        const QString strProbe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
        if (m_strClip.isEmpty() || strProbe.isEmpty())
            QSKIP("needs ffmpeg, ffprobe and an engine that decodes (not the Windows build here)");
        Page page;
        QVERIFY(page.open(m_iPort, true));
        QVERIFY(windowWithClip(page));
        const QString strRecording = m_downloads.filePath("end." + suffix);
        QFile::remove(strRecording);
        QCOMPARE(page.call({{"cmd", "video.startSave"}, {"path", strRecording}}).value(QStringLiteral("errorCode")).toInt(), 0);
        // Some three seconds of the clip into the file: fragments of it are whole.
        const auto streamTime = [&] {
            return page.call({{"cmd", "video.getPlayInfo"}, {"wndIndex", 0}}).value(QStringLiteral("streamTime")).toInt();
        };
        const int iFrom = streamTime();
        QVERIFY(QTest::qWaitFor([&] { return streamTime() - iFrom >= 3000; }, 30000));
        m_pService->sendSignal(signal);
        QVERIFY(m_pService->waitForExit(15000));
        if (signal != SIGKILL)
            QVERIFY2(m_pService->output().contains(QLatin1String("released 1 windows")), qPrintable(m_pService->output().right(2000)));
        QProcess probe;
        probe.start(strProbe, {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                               "stream=nb_read_packets", "-of", "csv=p=0", strRecording});
        QVERIFY(probe.waitForFinished(30000));
        const QByteArray baErrors = probe.readAllStandardError();
        const int iPackets = probe.readAllStandardOutput().trimmed().toInt();
        // At least the first second's fragment.
        QVERIFY2(iPackets >= 25, qPrintable(QStringLiteral("%1 packets; %2").arg(iPackets).arg(QString::fromLocal8Bit(baErrors))));
    }

    // Deletion never reaches past what is clearly a download folder: the
    // home folder, a folder holding it, or a root is none, whether the
    // configuration names it or the desktop's user folders fall back to home.
    void homeIsNoDownloadFolder_data()
    {
        QTest::addColumn<QJsonValue>("configured");
        QTest::addColumn<QString>("userDirs");
        QTest::newRow("user folders reset to home") << QJsonValue() << QStringLiteral("XDG_DOWNLOAD_DIR=\"$HOME\"\nXDG_VIDEOS_DIR=\"$HOME/\"\n");
        QTest::newRow("home configured") << QJsonValue(QJsonArray{QStringLiteral("@HOME@")}) << QString();
        QTest::newRow("parent of home configured") << QJsonValue(QJsonArray{QStringLiteral("@PARENT@")}) << QString();
        QTest::newRow("root configured") << QJsonValue(QJsonArray{QStringLiteral("/")}) << QString();
    }
    void homeIsNoDownloadFolder()
    {
        QFETCH(QJsonValue, configured);
        QFETCH(QString, userDirs);
        if (ServiceFolder::testsWindowsBuild())
            QSKIP("the user folders are the desktop's of Linux");
        QTemporaryDir parent;
        const QString strHome = parent.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(strHome + "/work"));
        const QString strVideo = strHome + "/work/wedding.mp4";
        QVERIFY(writeFile(strVideo, "not to lose"));
        QJsonArray folders;
        for (const QJsonValue& folder : configured.toArray())
            folders.append(folder.toString().replace(QLatin1String("@HOME@"), strHome).replace(QLatin1String("@PARENT@"), parent.path()));
        const QString strConfig = parent.filePath(QStringLiteral("config"));
        QVERIFY(QDir().mkpath(strConfig));
        QVERIFY(writeFile(strConfig + "/user-dirs.dirs", userDirs.toUtf8()));
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("HOME"), strHome);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), strConfig);
        startService({{"DownloadFolders", configured.isNull() ? QJsonValue() : QJsonValue(folders)}}, QStringList(), environment);
        Page page;
        QVERIFY(page.open(m_iPort, true));
        const QJsonObject answer = page.call({{"cmd", "video.deleteDownloadFile"},
                                              {"filePath", QJsonArray{QJsonObject{{"path", strVideo}}}}});
        QCOMPARE(answer.value(QStringLiteral("errorCode")).toInt(), 1);
        QVERIFY(QFile::exists(strVideo));
    }

    // Windows ends a session by telling the top-level windows (WM_ENDSESSION)
    // and ends the process once they have heard: the windows are released
    // there and then, as after a signal on Linux.
    void sessionEndReleasesTheWindows()
    {
        if (!ServiceFolder::testsWindowsBuild())
            QSKIP("the end of a Windows session, under Wine");
        Page page;
        QVERIFY(page.open(m_iPort, true));
        const QJsonObject created = page.call({{"cmd", "window.createWnd"},
                                               {"rect", QJsonObject{{"left", 0}, {"top", 0}, {"width", 64}, {"height", 48}}}});
        QCOMPARE(created.value(QStringLiteral("uuid")).toString(), page.uuid());
        QProcess wineboot;
        wineboot.start(ServiceFolder::launcher(), {QStringLiteral("wineboot"), QStringLiteral("--end-session")});
        QVERIFY(wineboot.waitForFinished(60000));
        QVERIFY(m_pService->waitForExit(30000));
        QVERIFY2(m_pService->output().contains(QLatin1String("released 1 windows")), qPrintable(m_pService->output().right(2000)));
    }
};

QTEST_MAIN(TestHostile)
#include "tst_hostile.moc"
