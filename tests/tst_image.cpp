// The image channel over real connections: requests in image URLs, answers in
// the pixels of BMP pictures, and the detect check.
#include "fake_engine/fake_engine.h"
#include "support/rawhttp.h"
#include "support/serviceprocess.h"
#include "dispatch/messagedispatch.h"
#include "transport/webserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrl>

namespace {

// Encodes a request as a page does: zlib, decimal bytes joined by ',', Base64, percent-encoding.
QByteArray encode(const QByteArray& json, bool trailingComma = false)
{
    // qCompress puts a four-byte length in front of the zlib stream, so dropping four bytes leaves
    // the bare stream that a page would send.
    const QByteArray zlib = qCompress(json).mid(4);  // qCompress prefixes the length
    QByteArrayList numbers;
    // The uchar cast keeps bytes above 127 positive, so a byte 0x9C is written as "156" and not as
    // "-100".
    for (char c : zlib)
        numbers << QByteArray::number(uchar(c));
    QByteArray decimal = numbers.join(',');
    if (trailingComma)
        decimal += ',';
    // Percent-encoding escapes the '+', '/' and '=' of the Base64 text, so the query carries them
    // through unchanged.
    return QUrl::toPercentEncoding(QString::fromLatin1(decimal.toBase64()));
}

// Reads the text back from an answer picture as a page does.
QByteArray decodePicture(const QByteArray& bmp)
{
    QByteArray text;
    // The first 54 bytes are the header. Each 3-byte pixel holds three text bytes in reverse
    // order, so the pixel bytes 63 62 61 read back as "abc". The i + 2 bound stops before a
    // partial pixel at the end.
    for (int i = 54; i + 2 < bmp.size(); i += 3)
        text += QByteArray() + bmp.at(i + 2) + bmp.at(i + 1) + bmp.at(i);
    // Zero bytes pad the last 12-byte row, so they are not part of the answer.
    while (text.endsWith('\0'))
        text.chop(1);
    return text;
}

// This 66-byte picture is the reply to every piece that is not the last one; send() compares each
// intermediate reply against it.
const QByteArray kContinue = QByteArray::fromHex(
    "42 4d 42 00 00 00 00 00 00 00 36 00 00 00 28 00 00 00 04 00 00 00 01 00 00 00 01 00 18 00 00 00 00 00 0c 00 "
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 6e 6f 63 6e 69 74 00 65 75 00 00 00");
} // namespace

class TestImage : public QObject
{
    Q_OBJECT

    MessageDispatch m_dispatch;
    WebServer* m_pServer = nullptr;
    int m_iPort = 0;

    // Every image request goes to the same path; the service reads only the query.
    RawResponse image(const QByteArray& query) { return getImage(m_iPort, "/p.bmp?" + query); }
    // Sends a request as image pieces; returns the final picture's response.
    RawResponse send(const QByteArray& json, int pieces, const QByteArray& sequence)
    {
        const QByteArray data = encode(json);
        // This is a ceiling division. For 100 encoded bytes in 3 pieces, size is 34, so the pieces
        // cover 0–33 and 34–67, and the final piece covers 68–99. A cut can fall inside a "%2B"
        // escape.
        const int size = (data.size() + pieces - 1) / pieces;
        // With one piece the loop does not run, and the whole payload goes in the isLast request.
        for (int i = 0; i < pieces - 1; ++i) {
            const RawResponse r = image("t=1&sequence=" + sequence + "&data=" + data.mid(i * size, size));
            // Any other reply to an intermediate piece, such as an error picture, ends the
            // exchange early and is returned as it is.
            if (r.body != kContinue)
                return r;
        }
        return image("t=1&sequence=" + sequence + "&isLast=true&data=" + data.mid((pieces - 1) * size));
    }

private slots:
    void init()
    {
        FakeEngine::reset();
        // A new server is made for each test function and each data row, and cleanup deletes it,
        // so no pieces or pages carry over from one case to the next.
        m_pServer = new WebServer(m_dispatch);
        m_pServer->setHttpIntervals(300, 60000);
        m_iPort = ServiceFolder::findFreePortRange(1);
        m_pServer->start(m_iPort, m_iPort + 1);
        QVERIFY(m_pServer->isListening());
    }
    void cleanup() { delete m_pServer; }

    void continuePictureExact()
    {
        // Only four characters of the payload are sent and there is no isLast, so the message is
        // unfinished and the continue picture must come back.
        const RawResponse r = image("t=1&sequence=s1&data=" + encode("{}").left(4));
        QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(r.header("Content-Type"), QByteArray("image/bmp"));
        QCOMPARE(r.header("Access-Control-Allow-Origin"), QByteArray("*"));
        QCOMPARE(r.body.toHex(), kContinue.toHex());
        // 66 bytes is the 54-byte header plus one row of four 24-bit pixels (12 bytes).
        QCOMPARE(r.body.size(), 66);
    }

    void commandInPieces_data()
    {
        QTest::addColumn<int>("pieces");
        QTest::newRow("one") << 1;
        QTest::newRow("three") << 3;
    }
    void commandInPieces()
    {
        QFETCH(int, pieces);
        const RawResponse r = send(R"({"cmd":"window.getLocalServiceVersion","uuid":"P","sequence":"9"})", pieces,
                                   "seq-" + QByteArray::number(pieces));
        QCOMPARE(r.header("Content-Type"), QByteArray("image/bmp"));
        // The answer is read back from the pixels. LOCALSERVICE_VERSION is the version string the
        // build defines.
        QCOMPARE(decodePicture(r.body),
                 QStringLiteral(R"({"errorCode":0,"errorModule":0,"localServiceVersion":"%1","sequence":"9","uuid":"P"})")
                     .arg(QLatin1String(LOCALSERVICE_VERSION))
                     .toUtf8());
    }

    void payloadVariants_data()
    {
        QTest::addColumn<QByteArray>("data");
        const QByteArray json = R"({"cmd":"window.getLocalServiceVersion","uuid":"P","sequence":"5"})";
        QTest::newRow("trailing comma") << encode(json, true);
        // Only the escapes of '+', '/' and '=' contain these letters, and they are switched to
        // lower-case hex digits.
        QTest::newRow("lower-case escapes") << encode(json).replace("%2B", "%2b").replace("%2F", "%2f").replace("%3D", "%3d");
        // Every escape is decoded and then only '+' is escaped again, because a raw '+' in a query
        // stands for a space; '/' and '=' travel raw.
        QTest::newRow("plain base64 characters") << QUrl::fromPercentEncoding(encode(json)).replace('+', "%2B").toLatin1();
    }
    void payloadVariants()
    {
        QFETCH(QByteArray, data);
        const RawResponse r = image("t=2&sequence=v&isLast=true&data=" + data);
        QCOMPARE(QJsonDocument::fromJson(decodePicture(r.body)).object().value(QStringLiteral("sequence")).toString(),
                 QStringLiteral("5"));
    }

    void handshakeAndPollThroughImages()
    {
        const RawResponse hello = send(R"({"cmd":"system.webconnect"})", 1, "h");
        const QJsonObject answer = QJsonDocument::fromJson(decodePicture(hello.body)).object();
        QCOMPARE(answer.value(QStringLiteral("errorCode")).toInt(), 0);
        // The uuid that the service hands out in its answer begins with '{'.
        QVERIFY(answer.value(QStringLiteral("uuid")).toString().startsWith(QLatin1Char('{')));
        const RawResponse poll = send(R"({"cmd":"system.get","uuid":"P"})", 1, "g");
        QCOMPARE(decodePicture(poll.body), QByteArray("timeout"));
    }

    // A payload that cannot be decoded ends at once with an empty picture.
    void undecodablePayload()
    {
        // This payload decodes to no valid zlib stream, so there is nothing to answer with.
        const RawResponse r = image("t=3&sequence=bad&isLast=true&data=AAAA");
        QVERIFY(r.closed);
        QCOMPARE(r.header("Content-Type"), QByteArray("image/bmp"));
        QCOMPARE(r.body, QByteArray());
    }

    void detect_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<bool>("accepted");
        const QByteArray good = "sessionID=d3e449943c0c5bf03e8d164a4d8cb3ea43257f8625b0b82df389f66e69a91fef&user=admin"
                                "&challenge=abc&iterations=100&random=12345";
        // The check skips the query's first parameter, so every accepted row puts something before
        // sessionID; here that is "t=1".
        QTest::newRow("check passes") << "t=1&" + good << true;
        QTest::newRow("percent-encoded user")
            << QByteArray("t=1&sessionID=aecff8d6f14a23c52fdb10243444e3c938a1dfa33c357fa517237fa8ac2efc08&user=a%40b"
                          "&challenge=xyz&iterations=7&random=-42") << true;
        QTest::newRow("wrong session") << "t=1&" + QByteArray(good).replace("d3e4", "d3e5") << false;
        // Without the leading parameter, sessionID is the first one and goes unseen, so the check
        // fails.
        QTest::newRow("first parameter is not seen") << good << false;
        // Any name works for the skipped first parameter, "data" included.
        QTest::newRow("data first counts as detect") << "data=abc&" + good << true;
        QTest::newRow("no query") << QByteArray() << false;
    }
    void detect()
    {
        QFETCH(QByteArray, query);
        QFETCH(bool, accepted);
        // The empty row requests /favicon.ico with no query at all.
        const RawResponse r = getImage(m_iPort, query.isEmpty() ? QByteArray("/favicon.ico") : "/d.bmp?" + query);
        QVERIFY(r.closed);
        QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 200 OK"));
        if (accepted) {
            QCOMPARE(r.body.size(), 66);
            // These are the pixel bytes of the "detect" answer picture, the same bytes the codec
            // test expects for that text.
            QCOMPARE(r.body.mid(54).toHex(), QByteArray("746564746365000000000000"));
        } else {
            // Only the status line: the page's image load fails.
            QCOMPARE(r.raw, QByteArray("HTTP/1.1 200 OK\r\n"));
        }
    }
};

QTEST_MAIN(TestImage)
#include "tst_image.moc"
