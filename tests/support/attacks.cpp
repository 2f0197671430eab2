/*
 * Runs memory-pressure scenarios against a service listening on a local port, and provides helpers
 * that build raw WebSocket handshakes and frames and read a process's memory use from /proc. A
 * MemoryAttack is built with a kind and a port. start() opens that kind's connections or requests,
 * and finish() waits until they have been served or fully sent. Everything start() opens is kept
 * in Private, so the connections stay open until the MemoryAttack is destroyed. peakResidentKiB
 * and residentKiB let a caller measure the service process before and after.
 */
#include "support/attacks.h"

#include "support/rawhttp.h"
#include "support/wsclient.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <vector>

namespace {

QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Finds the line "Field:<spaces>N" in /proc/<pid>/status and returns N; for example "VmRSS:
// 12345 kB" gives 12345. Returns -1 if the file cannot be opened or the field is absent.
qint64 statusField(qint64 pid, const char* szField)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("%1:\\s+(\\d+)").arg(QLatin1String(szField)))
                                              .match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// A camera that answers OPTIONS, then describes its stream with a length of
// 1.5 GB and sends description bytes for as long as they are read (at most
// kMaxSent, so the attack ends by itself).
class HugeDescriptionCamera : public QTcpServer
{
public:
    // 512 MiB, which is 2048 chunks of 256 KiB.
    static constexpr qint64 kMaxSent = 512LL * 1024 * 1024;

    HugeDescriptionCamera()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* pSocket = nextPendingConnection())
                serve(pSocket);
        });
    }
    bool isDone() const { return m_bDone; }

private:
    // Bytes are gathered per socket in a shared buffer, because one readyRead may hold part of a
    // head or several heads. Each complete head, ending at the first blank line, is answered in
    // turn with its CSeq echoed back.
    void serve(QTcpSocket* pSocket)
    {
        auto pRequest = std::make_shared<QByteArray>();
        connect(pSocket, &QTcpSocket::readyRead, pSocket, [this, pSocket, pRequest] {
            *pRequest += pSocket->readAll();
            while (pRequest->contains("\r\n\r\n")) {
                const int iEnd = pRequest->indexOf("\r\n\r\n") + 4;
                const QByteArray head = pRequest->left(iEnd);
                pRequest->remove(0, iEnd);
                const QRegularExpressionMatch cseq =
                    QRegularExpression(QStringLiteral("CSeq:\\s*(\\d+)"), QRegularExpression::CaseInsensitiveOption)
                        .match(QString::fromLatin1(head));
                const QByteArray baCseq = cseq.captured(1).toLatin1();
                if (head.startsWith("DESCRIBE")) {
                    pSocket->write("RTSP/1.0 200 OK\r\nCSeq: " + baCseq
                                   + "\r\nContent-Type: application/sdp\r\nContent-Length: 1500000000\r\n\r\n");
                    m_bDescribing = true;
                    feed(pSocket);
                } else {
                    pSocket->write("RTSP/1.0 200 OK\r\nCSeq: " + baCseq
                                   + "\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n");
                }
            }
        });
        connect(pSocket, &QTcpSocket::bytesWritten, pSocket, [this, pSocket] { feed(pSocket); });
        connect(pSocket, &QTcpSocket::disconnected, pSocket, [this, pSocket] {
            // A disconnect counts as done only once the description has started, so an early drop
            // during OPTIONS does not finish the scenario.
            m_bDone = m_bDescribing;
            pSocket->deleteLater();
        });
    }
    void feed(QTcpSocket* pSocket)
    {
        // Writes only while at most 1 MiB is queued. bytesWritten calls back here, so sending
        // follows the reader's pace and this process's buffer stays bounded.
        if (!m_bDescribing || pSocket->bytesToWrite() > 1024 * 1024)
            return;
        if (m_iSent >= kMaxSent) {
            m_bDone = true;
            pSocket->abort();
            return;
        }
        // 11 bytes of prefix, 262131 of 'f' and 2 of CRLF make exactly 262144 bytes per chunk.
        static const QByteArray chunk = QByteArray("a=x-filler:").append(QByteArray(256 * 1024 - 13, 'f')).append("\r\n");
        pSocket->write(chunk);
        m_iSent += chunk.size();
    }

    bool m_bDescribing = false;
    bool m_bDone = false;
    qint64 m_iSent = 0;
};

} // namespace

// Holds what start() opened, so sockets, calls, the page and the camera live as long as the
// MemoryAttack.
struct MemoryAttack::Private {
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    std::vector<std::unique_ptr<HttpCall>> calls;
    std::unique_ptr<WsClient> page;
    std::unique_ptr<HugeDescriptionCamera> camera;
};

QList<MemoryAttack::Kind> MemoryAttack::all()
{
    return {Kind::UnreadAnswers, Kind::ImagePieceKeys, Kind::LongPollIds, Kind::PointListPageMap, Kind::HugeDescription};
}

const char* MemoryAttack::name(Kind kind)
{
    switch (kind) {
    case Kind::UnreadAnswers:
        return "unread answers echoing long sequences";
    case Kind::ImagePieceKeys:
        return "image pieces under long sequences";
    case Kind::LongPollIds:
        return "long polls of long page ids";
    case Kind::PointListPageMap:
        return "point lists of the page map";
    case Kind::HugeDescription:
        return "a 1.5 GB RTSP description";
    }
    // Reached only for a value outside the listed kinds.
    return "";
}

MemoryAttack::MemoryAttack(Kind kind, int port)
    : m_kind(kind)
    , m_iPort(port)
    , d(std::make_unique<Private>())
{
}

MemoryAttack::~MemoryAttack() = default;

bool MemoryAttack::start()
{
    // 1900 KiB, that is 1945600 bytes, shared by the kinds that need a long text.
    const QByteArray baLong(1900 * 1024, 's');
    switch (m_kind) {
    case Kind::UnreadAnswers: {
        auto pSocket = std::make_unique<QTcpSocket>();
        // Nothing the service sends is read.
        pSocket->setReadBufferSize(4096);
        pSocket->connectToHost(QHostAddress::LocalHost, quint16(m_iPort));
        if (!pSocket->waitForConnected(5000)) {
            m_strFailure = QStringLiteral("no connection");
            return false;
        }
        pSocket->write(upgradeRequest());
        // Twelve bytes cover "HTTP/1.1 101", the status line of a successful upgrade.
        if (!QTest::qWaitFor([&] { return pSocket->bytesAvailable() > 0; }, 5000) || !pSocket->read(12).contains("101")) {
            m_strFailure = QStringLiteral("no WebSocket");
            return false;
        }
        // Every answer echoes the 1.9 MB sequence, so 150 frames leave about 285 MB of answers
        // that the service must hold for a reader that never reads.
        const QByteArray baFrame =
            clientFrame(1, json({{"cmd", "window.getLocalServiceVersion"}, {"sequence", QString::fromLatin1(baLong)}}));
        for (int i = 0; i < 150 && pSocket->state() == QAbstractSocket::ConnectedState; ++i) {
            pSocket->write(baFrame);
            // Holds back while more than 8 MiB is still unsent, so this process does not buffer
            // every frame at once.
            while (pSocket->bytesToWrite() > 8 * 1024 * 1024 && pSocket->state() == QAbstractSocket::ConnectedState)
                pSocket->waitForBytesWritten(1000);
        }
        d->sockets.push_back(std::move(pSocket));
        return true;
    }
    case Kind::ImagePieceKeys: {
        const QByteArray baSequence(60 * 1024, 'q');
        for (int i = 0; i < 2500; ++i) {
            // Each request's sequence is 60 KiB made distinct by the trailing number, so no two
            // requests share a key.
            d->calls.push_back(std::make_unique<HttpCall>(m_iPort, "GET /x.bmp?t=" + QByteArray::number(i) + "&sequence="
                                                                       + baSequence + QByteArray::number(i)
                                                                       + "&data=A HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            // A few at a time: the client's descriptors are bounded too.
            if (d->calls.size() == 50) {
                for (auto& pCall : d->calls)
                    pCall->waitFinished(10000);
                d->calls.clear();
            }
        }
        return true;
    }
    case Kind::LongPollIds:
        // Each of the 100 long polls carries its own 1.9 MB page id, made distinct by the suffix
        // i.
        for (int i = 0; i < 100; ++i)
            d->calls.push_back(std::make_unique<HttpCall>(
                m_iPort, postRequest(json({{"cmd", "system.get"}, {"uuid", QString::fromLatin1(baLong + QByteArray::number(i))}}))));
        return true;
    case Kind::PointListPageMap:
        // The path is opened by the service, so /proc/self names the service's own page map.
        for (int i = 0; i < 2; ++i)
            d->calls.push_back(std::make_unique<HttpCall>(
                m_iPort, postRequest(json({{"cmd", "video.getSlfPointList"}, {"sequence", "p"}, {"filePath", "/proc/self/pagemap"}}))));
        return true;
    case Kind::HugeDescription: {
        d->camera = std::make_unique<HugeDescriptionCamera>();
        if (!d->camera->listen(QHostAddress::LocalHost)) {
            m_strFailure = QStringLiteral("the camera cannot listen");
            return false;
        }
        d->page = std::make_unique<WsClient>();
        if (!d->page->open(m_iPort)) {
            m_strFailure = QStringLiteral("the page cannot connect");
            return false;
        }
        const QString strUuid = d->page->webconnect();
        // Adds the page id and sequence "a", then reads up to 20 messages waiting 500 ms each. It
        // returns the first one whose sequence is "a", or an empty object.
        const auto call = [&](QJsonObject request) {
            request.insert(QStringLiteral("uuid"), strUuid);
            request.insert(QStringLiteral("sequence"), QStringLiteral("a"));
            d->page->send(QString::fromUtf8(json(request)));
            for (int i = 0; i < 20; ++i) {
                const QJsonObject answer = QJsonDocument::fromJson(d->page->next(500).toUtf8()).object();
                if (answer.value(QStringLiteral("sequence")) == QLatin1String("a"))
                    return answer;
            }
            return QJsonObject();
        };
        // A window was made only if the answer names the page's own id.
        if (call({{"cmd", "window.createWnd"}, {"rect", QJsonObject{{"left", 0}, {"top", 0}, {"width", 320}, {"height", 240}}}})
                .value(QStringLiteral("uuid")) != strUuid) {
            m_strFailure = QStringLiteral("no window");
            return false;
        }
        const QString strUrl = QStringLiteral("rtsp://127.0.0.1:%1/cam").arg(d->camera->serverPort());
        if (call({{"cmd", "video.startPlay"}, {"url", strUrl}, {"wndIndex", 0}}).value(QStringLiteral("errorCode")).toInt() != 0) {
            m_strFailure = QStringLiteral("startPlay refused");
            return false;
        }
        return true;
    }
    }
    // A kind not listed starts nothing.
    return false;
}

bool MemoryAttack::finish(int timeoutMs)
{
    // With a camera, finishing means the camera saw the description end. Otherwise every call and
    // socket is waited on.
    if (d->camera)
        return QTest::qWaitFor([this] { return d->camera->isDone(); }, timeoutMs);
    bool bAll = true;
    // waitFinished is called before "&& bAll" so every call is still waited on after one fails.
    for (auto& pCall : d->calls)
        bAll = pCall->waitFinished(timeoutMs) && bAll;
    // What was sent on a socket has gone when the socket wrote it all.
    for (auto& pSocket : d->sockets)
        bAll = QTest::qWaitFor([&] { return pSocket->bytesToWrite() == 0 || pSocket->state() != QAbstractSocket::ConnectedState; },
                               timeoutMs)
            && bAll;
    return bAll;
}

QByteArray upgradeRequest(const QByteArray& extraHeaders)
{
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        + extraHeaders + "\r\n";
}

QByteArray clientFrame(int opcode, const QByteArray& payload, bool masked)
{
    // The first byte sets FIN and the opcode. The length takes 7 bits below 126, 16 bits below
    // 65536, and 64 bits otherwise; for example 300 bytes gives 126, 0x01, 0x2C.
    QByteArray out(1, char(0x80 | opcode));
    const char maskBit = masked ? char(0x80) : char(0);
    if (payload.size() < 126) {
        out += char(maskBit | payload.size());
    } else if (payload.size() < 65536) {
        out += char(maskBit | 126);
        out += char((payload.size() >> 8) & 0xff);
        out += char(payload.size() & 0xff);
    } else {
        out += char(maskBit | 127);
        for (int i = 7; i >= 0; --i)
            out += char((quint64(payload.size()) >> (8 * i)) & 0xff);
    }
    if (!masked)
        return out + payload;
    // Masking uses one fixed key: payload byte i is XORed with key[i % 4].
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    out += QByteArray(key, 4);
    for (int i = 0; i < payload.size(); ++i)
        out += char(payload[i] ^ key[i % 4]);
    return out;
}

// Highest resident size the process has reached, in KiB, or -1 if it cannot be read.
qint64 peakResidentKiB(qint64 pid)
{
    return statusField(pid, "VmHWM");
}

// Current resident size in KiB, or -1 if it cannot be read.
qint64 residentKiB(qint64 pid)
{
    return statusField(pid, "VmRSS");
}
