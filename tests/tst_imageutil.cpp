// The image channel's codecs: answer pictures, the BMP writer, and the decoding
// of messages sent inside image URLs, checked against the baseline decoder.
#include "imgdecode_baseline.h"
#include "transport/imageutil.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <zlib.h>

#include <cstring>
#include <iterator>

namespace {

// ---- the page's side of a message ----

// A zlib stream; with flushEvery > 0 the input is flushed every so many bytes,
// which puts the bytes 00 00 FF FF of an empty stored block into the stream.
QByteArray zlibCompress(const QByteArray& data, int level = Z_DEFAULT_COMPRESSION, int flushEvery = 0)
{
    // The zero-initialised stream leaves zalloc, zfree and opaque null, so zlib uses its default
    // allocator.
    z_stream zs {};
    deflateInit(&zs, level);
    QByteArray out;
    // The lambda feeds the bytes [from, to) with the given flush mode and appends every output
    // chunk to out.
    const auto run = [&](int from, int to, int flush) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData() + from));
        zs.avail_in = uInt(to - from);
        int result;
        // A full chunk means deflate may have more to give. Z_FINISH must also be repeated until
        // Z_STREAM_END, or the stream would lack its end and its check value.
        do {
            char chunk[4096];
            zs.next_out = reinterpret_cast<Bytef*>(chunk);
            zs.avail_out = sizeof chunk;
            result = deflate(&zs, flush);
            out.append(chunk, int(sizeof chunk - zs.avail_out));
        } while (zs.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    };
    int pos = 0;
    // The condition leaves a final part of at least one byte for Z_FINISH. For 12 bytes with
    // flushEvery 5, the runs are 0–5 and 5–10 with a sync flush, then 10–12 to finish.
    for (; flushEvery > 0 && pos + flushEvery < data.size(); pos += flushEvery)
        run(pos, pos + flushEvery, Z_SYNC_FLUSH);
    run(pos, data.size(), Z_FINISH);
    deflateEnd(&zs);
    return out;
}

// This makes the comma-separated decimal list a page sends, for example "120,156,…" for the two
// header bytes 0x78 0x9C.
QByteArray joinDecimal(const QByteArray& bytes)
{
    QByteArray text;
    for (int i = 0; i < bytes.size(); ++i) {
        if (i)
            text += ',';
        text += QByteArray::number(static_cast<unsigned char>(bytes[i]));
    }
    return text;
}

// Base64 text as the query carries it, one token (a character or an escape) a
// character: '+', '/' and '=' escaped as encodeURIComponent does, and every
// character when escapeAll.
QStringList escapeTokens(const QByteArray& base64, bool lowerCase = false, bool escapeAll = false)
{
    QStringList tokens;
    for (const char c : base64) {
        if (escapeAll || c == '+' || c == '/' || c == '=') {
            // For example '+' becomes "%2B", or "%2b" with lowerCase. With escapeAll, 'M' becomes
            // "%4D".
            const QString hex = QString::number(int(static_cast<unsigned char>(c)), 16).rightJustified(2, '0');
            tokens += '%' + (lowerCase ? hex.toLower() : hex.toUpper());
        } else {
            tokens += QString(QLatin1Char(c));
        }
    }
    return tokens;
}

QString percentEncode(const QByteArray& base64, bool lowerCase = false)
{
    return escapeTokens(base64, lowerCase).join(QString());
}

QString encodeNumbers(const QByteArray& numbers) { return percentEncode(numbers.toBase64()); }

// The full page-side pipeline: zlib stream, decimal list, Base64, then escapes.
QString encodeMessage(const QByteArray& json) { return encodeNumbers(joinDecimal(zlibCompress(json))); }

// Other ways of writing byte b that C's atoi reads as b modulo 256; `turn`
// picks one. 0 and 255 also get the forms that saturate at LONG_MIN / LONG_MAX.
QByteArray atoiForm(unsigned char b, int turn)
{
    // atoi reads 0 for each of these: no digits at all, a stop at 'x', or 256, which is 0 modulo
    // 256. The long ones go past the range of long.
    static const char* const zeroForms[] = {"", "-", "+", "abc", "-0", " \t-", "-18446744073709551617",
                                            "-9223372036854775808", "-99999999999999999999999", "256", "0x1"};
    // Each of these reads as 255 modulo 256. For example "-1" is -1 + 256, and "511" is 255 + 256.
    static const char* const fullForms[] = {"-1", "9223372036854775807", "9223372036854775808",
                                            "18446744073709551872", "99999999999999999999999", " +255", "511"};
    if (b == 0)
        return zeroForms[turn % std::size(zeroForms)];
    if (b == 255)
        return fullForms[turn % std::size(fullForms)];
    const QByteArray n = QByteArray::number(b);
    // Using the byte's position as turn rotates consecutive bytes through the seven forms.
    switch (turn % 7) {
    case 0:
        return " " + n;
    case 1:
        // These are all six whitespace characters that atoi skips, followed by a sign.
        return "\t\n\v\f\r+" + n;
    case 2:
        return "000" + n;
    case 3:
        // b + 768 is b modulo 256. For example 120 is written as "888".
        return QByteArray::number(b + 256 * 3);
    case 4:
        // A negative number is read modulo 256: 120 is written as "-136", and -136 + 256 = 120.
        return "-" + QByteArray::number(256 - b);
    case 5:
        // atoi stops at the first non-digit, so "120x7" and "120 5" both read 120.
        return n + "x7";
    default:
        return n + " 5";
    }
}

QByteArray joinAtoiForms(const QByteArray& bytes)
{
    QByteArray text;
    for (int i = 0; i < bytes.size(); ++i) {
        if (i)
            text += ',';
        text += atoiForm(static_cast<unsigned char>(bytes[i]), i);
    }
    return text;
}

bool isHexDigit(QChar c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Inserts `junk` before every `step`-th token.
QString sprinkle(const QStringList& tokens, const QString& junk, int step)
{
    QString out;
    for (int i = 0; i < tokens.size(); ++i)
        out += (i % step == 0 ? junk : QString()) + tokens[i];
    return out;
}

// Puts a '%' before every plain character that does not start two hex digits
// with what follows it.
QString loneSigns(const QStringList& tokens)
{
    QString out;
    for (int i = 0; i < tokens.size(); ++i) {
        // The first character of the next token counts. An escape token begins with '%', which is
        // not a hex digit.
        const QChar next = i + 1 < tokens.size() ? tokens[i + 1][0] : QChar();
        const bool plain = tokens[i].size() == 1;
        // "A" followed by "B" gets no sign, because "%AB" would be a real escape. "g" always gets
        // one, as "%g".
        out += (plain && !(isHexDigit(tokens[i][0]) && isHexDigit(next)) ? "%" : "") + tokens[i];
    }
    return out;
}

// ---- reading pictures ----

quint32 le32(const QByteArray& file, int offset) { return qFromLittleEndian<quint32>(file.constData() + offset); }
quint16 le16(const QByteArray& file, int offset) { return qFromLittleEndian<quint16>(file.constData() + offset); }

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be read gives an empty array, so the comparison that follows fails
    // instead of the test stopping.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestImageUtil : public QObject
{
    Q_OBJECT
private slots:
    // ---- answer pictures ----

    void continuePictureIsExact()
    {
        const QByteArray expected = QByteArray::fromHex(
            "42 4d 42 00 00 00 00 00 00 00 36 00 00 00 28 00 00 00 04 00 00 00 01 00 00 00 01 00 18 00 00 00 00 00"
            "0c 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 6e 6f 63 6e 69 74 00 65 75 00 00 00");
        QCOMPARE(expected.size(), 66);
        // Comparing hex with spaces makes a failing comparison show which byte differs.
        QCOMPARE(ImageUtil::getBmpData("continue").toHex(' '), expected.toHex(' '));
    }

    void answerPicture_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QByteArray>("pixelsHex");
        // Each row of four 24-bit pixels holds 12 text bytes, so there are ceil(length / 12) rows,
        // and each 3-byte pixel carries its three bytes reversed.
        QTest::newRow("detect") << QByteArray("detect") << 1 << QByteArray("746564746365000000000000");
        QTest::newRow("12 bytes, one row") << QByteArray("abcdefghijkl") << 1 << QByteArray("6362616665646968676c6b6a");
        QTest::newRow("13 bytes, two rows") << QByteArray("abcdefghijklm") << 2
                                            << QByteArray("6362616665646968676c6b6a" "00006d000000000000000000");
        QTest::newRow("empty text, no rows") << QByteArray("") << 0 << QByteArray();
        // The text is read as a C string, so only "ab" is drawn, as the pixel 00 62 61.
        QTest::newRow("text ends at NUL") << QByteArray("ab\0cd", 5) << 1 << QByteArray("006261000000000000000000");
        QTest::newRow("UTF-8 bytes as they are") << QByteArray("\xc3\xa9") << 1
                                                 << QByteArray("00a9c3000000000000000000");
    }
    void answerPicture()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, rows);
        QFETCH(QByteArray, pixelsHex);
        const QByteArray file = ImageUtil::getBmpData(text.constData());
        // 54 header bytes plus 12 bytes per row: 66 bytes for one row and 54 bytes for an empty
        // text.
        const int size = 54 + 12 * rows;
        QCOMPARE(file.size(), size);
        // The checks that follow walk the standard BMP file header and its 40-byte info header:
        // file size, reserved, pixel offset, header size, width 4, height, one plane, 24 bits, no
        // compression and image size. Resolutions and colour counts stay zero.
        QCOMPARE(file.left(2), QByteArray("BM"));
        QCOMPARE(le32(file, 2), quint32(size));
        QCOMPARE(le32(file, 6), 0u);
        QCOMPARE(le32(file, 10), 54u);
        QCOMPARE(le32(file, 14), 40u);
        QCOMPARE(le32(file, 18), 4u);
        QCOMPARE(le32(file, 22), quint32(rows));
        QCOMPARE(le16(file, 26), quint16(1));
        QCOMPARE(le16(file, 28), quint16(24));
        QCOMPARE(le32(file, 30), 0u);
        QCOMPARE(le32(file, 34), quint32(12 * rows));
        QCOMPARE(file.mid(38, 16), QByteArray(16, '\0'));
        QCOMPARE(file.mid(54).toHex(), pixelsHex);
    }

    void nothingToDraw()
    {
        const unsigned char pixels[4] = {};
        QVERIFY(ImageUtil::getBmpData(nullptr).isEmpty());
        QVERIFY(ImageUtil::bmpBytes(nullptr, 4, 1, 24, nullptr).isEmpty());
        // A negative height or width gives an empty result, just as null pixels do.
        QVERIFY(ImageUtil::bmpBytes(pixels, 1, -1, 24, nullptr).isEmpty());
        QVERIFY(ImageUtil::bmpBytes(pixels, -1, 1, 24, nullptr).isEmpty());
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A failed save leaves no file behind.
        QVERIFY(!ImageUtil::saveBmp(dir.filePath("null.bmp").toLocal8Bit().constData(), nullptr, 4, 1, 24, nullptr));
        QVERIFY(!QFile::exists(dir.filePath("null.bmp")));
        // A path in a directory that does not exist cannot be opened, so the save fails.
        QVERIFY(!ImageUtil::saveBmp(dir.filePath("missing/dir.bmp").toLocal8Bit().constData(), pixels, 1, 1, 8,
                                    nullptr));
    }

    // ---- the writer ----

    void writer_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("withPalette");
        QTest::addColumn<int>("rowSize");
        // rowSize is the row length in bytes rounded up to a multiple of 4. Five 8-bit pixels are
        // 5 bytes, padded to 8; five 24-bit pixels are 15 bytes, padded to 16; three 32-bit pixels
        // are 12 bytes.
        QTest::newRow("8 bits with palette") << 5 << 2 << 8 << true << 8;
        QTest::newRow("8 bits, no palette given") << 4 << 3 << 8 << false << 4;
        QTest::newRow("24 bits, padded rows") << 5 << 2 << 24 << false << 16;
        QTest::newRow("32 bits") << 3 << 1 << 32 << false << 12;
        QTest::newRow("24 bits, no rows") << 4 << 0 << 24 << false << 12;
    }
    void writer()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, bits);
        QFETCH(bool, withPalette);
        QFETCH(int, rowSize);
        // The caller gives rows that are already padded, and the writer is expected to copy them
        // byte for byte.
        QByteArray pixels(rowSize * height, '\0');
        for (int i = 0; i < pixels.size(); ++i)
            pixels[i] = char(0x80 + i);
        QByteArray palette(1024, '\0');
        for (int i = 0; i < palette.size(); ++i)
            palette[i] = char(i * 7);
        const auto* pPixels = reinterpret_cast<const unsigned char*>(pixels.constData());
        const auto* pPalette = withPalette ? reinterpret_cast<const unsigned char*>(palette.constData()) : nullptr;

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("res.bmp");
        QVERIFY(ImageUtil::saveBmp(path.toLocal8Bit().constData(), pPixels, width, height, bits, pPalette));
        const QByteArray file = readFile(path);
        // The file written to disk and the in-memory result must be identical.
        QCOMPARE(file, ImageUtil::bmpBytes(pPixels, width, height, bits, pPalette));

        // An 8-bit picture always carries a 256-entry, 4-byte palette, all zeros when none is
        // given; the pixel offset moves past it to 54 + 1024.
        const int paletteSize = bits == 8 ? 1024 : 0;
        QCOMPARE(file.size(), 54 + paletteSize + rowSize * height);
        QCOMPARE(le32(file, 2), quint32(file.size()));
        QCOMPARE(le32(file, 10), quint32(54 + paletteSize));
        QCOMPARE(le32(file, 18), quint32(width));
        QCOMPARE(le32(file, 22), quint32(height));
        QCOMPARE(le16(file, 28), quint16(bits));
        QCOMPARE(le32(file, 34), quint32(rowSize * height));
        if (paletteSize)
            QCOMPARE(file.mid(54, 1024), withPalette ? palette : QByteArray(1024, '\0'));
        QCOMPARE(file.mid(54 + paletteSize), pixels);
    }

    void answerPictureIsWhatTheWriterWrites()
    {
        // These are the pixel bytes of the continue picture. The answer picture must equal a 4×1,
        // 24-bit file from the general writer.
        const unsigned char pixels[12] = {'n', 'o', 'c', 'n', 'i', 't', 0, 'e', 'u', 0, 0, 0};
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("res.bmp");
        QVERIFY(ImageUtil::saveBmp(path.toLocal8Bit().constData(), pixels, 4, 1, 24, nullptr));
        QCOMPARE(readFile(path), ImageUtil::getBmpData("continue"));
    }

    // ---- messages ----

    void roundTrip_data()
    {
        QTest::addColumn<QString>("encoded");
        QTest::addColumn<QString>("expected");

        const QByteArray request = R"({"cmd":"system.webconnect","sessionID":"abc","user":"admin","random":"42"})";
        const QString expected = QString::fromUtf8(request);
        const QString plain = encodeMessage(request);
        QTest::newRow("request") << plain << expected;

        const QByteArray utf8 = u8"{\"cmd\":\"window.setTitle\",\"title\":\"Überwachung – カメラ 1 📷\"}";
        QTest::newRow("UTF-8 text") << encodeMessage(utf8) << QString::fromUtf8(utf8);

        QString joined;
        // Each cut is 7 characters long, so some cuts split "%2B"-style escapes.
        for (int i = 0; i < plain.size(); i += 7) // cuts fall inside "%2B"-style escapes too
            joined += plain.mid(i, 7);
        QTest::newRow("pieces joined as they arrived") << joined << expected;

        const QByteArray numbers = joinDecimal(zlibCompress(request));
        QTest::newRow("trailing comma") << encodeNumbers(numbers + ',') << expected;
        QTest::newRow("lower-case escapes") << percentEncode(numbers.toBase64(), true) << expected;
        QTest::newRow("every character escaped") << escapeTokens(numbers.toBase64(), false, true).join("") << expected;
        QTest::newRow("every character escaped, lower case")
            << escapeTokens(numbers.toBase64(), true, true).join("") << expected;
        QTest::newRow("junk between characters")
            << sprinkle(escapeTokens(numbers.toBase64()), QString::fromUtf8(u8" \n!*+~é€📷%25%20"), 3) << expected;
        QTest::newRow("'%' without two hex digits") << loneSigns(escapeTokens(numbers.toBase64())) << expected;
        QTest::newRow("'%' at the very end") << plain + "%" << expected;
        // An '=' that stands where a group of four would start is skipped, both raw and escaped.
        QTest::newRow("padding at a group's start is skipped") << "=%3D" + plain << expected;

        // Leading zeros make the text 1 or 2 bytes past a multiple of 3: two or one '='.
        QByteArray twoPad = numbers;
        // Leading '0' characters do not change atoi's value. They bring the text's length to 1 or
        // 2 past a multiple of 3, which makes Base64 end in "==" or "=".
        while (twoPad.size() % 3 != 1)
            twoPad.prepend('0');
        QByteArray onePad = numbers;
        while (onePad.size() % 3 != 2)
            onePad.prepend('0');
        QVERIFY(twoPad.toBase64().endsWith("==") && onePad.toBase64().endsWith("=") && !onePad.toBase64().endsWith("=="));
        // Base64 characters after the padding must not extend the number list.
        QTest::newRow("data after '==' is ignored") << encodeNumbers(twoPad) + "MTIzLDQ1Ng" << expected;
        QTest::newRow("data after '=' is ignored") << encodeNumbers(onePad) + "MTIz" << expected;
        // Bits a final "xy==" group leaves unused may be set; they would make
        // "U" the digit '5' on the last number if decoding went on past "==".
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        QByteArray looseBits = twoPad.toBase64();
        // strchr finds the character's index in the alphabet. OR-ing in 3 sets its two lowest
        // bits, which a one-byte final group discards.
        const char* last = std::strchr(alphabet, looseBits[looseBits.size() - 3]);
        looseBits[looseBits.size() - 3] = alphabet[(last - alphabet) | 3];
        QTest::newRow("'==' ends the data") << percentEncode(looseBits + "UA") << expected;
        const auto unpadded = [](const QByteArray& text) {
            return percentEncode(text.toBase64(QByteArray::OmitTrailingEquals));
        };
        // Without padding, the last group holds two or three characters, and the decoder must
        // still take its one or two bytes.
        QTest::newRow("final group of two characters") << unpadded(twoPad) << expected;
        QTest::newRow("final group of three characters") << unpadded(onePad) << expected;
        // A message whose unpadded Base64 ends in a hex digit that carries
        // data, to put a '%' before it.
        QString cut;
        QString cutExpected;
        // This tries up to 100 message variants until one's unpadded Base64 ends in a hex digit;
        // QVERIFY fails if none does.
        for (int k = 0; k < 100 && cutExpected.isEmpty(); ++k) {
            const QByteArray variant = "{\"cmd\":\"system.get\",\"random\":\"" + QByteArray::number(k) + "\"}";
            QByteArray aligned = joinDecimal(zlibCompress(variant));
            // A length that is a multiple of 3 would end in a full group with no padding to omit,
            // so zeros are prepended until it is not.
            while (aligned.size() % 3 == 0)
                aligned.prepend('0');
            cut = unpadded(aligned);
            if (isHexDigit(cut.back()))
                cutExpected = QString::fromUtf8(variant);
        }
        QVERIFY(!cutExpected.isEmpty());
        // The '%' is followed by only one character, so it cannot be an escape, and that last
        // character must still count as data.
        QTest::newRow("'%' with one character after it") << cut.chopped(1) + '%' + cut.back() << cutExpected;

        QTest::newRow("numbers in other forms atoi reads alike")
            << encodeNumbers(joinAtoiForms(zlibCompress(request, Z_DEFAULT_COMPRESSION, 5))) << expected;
        QTest::newRow("NUL ends the number list") << encodeNumbers(numbers + QByteArray("\0,1,2,3", 7)) << expected;
        QTest::newRow("bytes after the end of the stream") << encodeNumbers(numbers + ",1,2,3,0") << expected;
        // The decoded text ends at its first NUL, so only "{}" comes back.
        QTest::newRow("NUL ends the message") << encodeMessage(QByteArray("{}\0{\"x\":1}", 10)) << "{}";
        // Both sides pass the bytes through fromUtf8, so the invalid bytes turn into the same
        // replacement characters.
        QTest::newRow("invalid UTF-8") << encodeMessage("a\xff\xfe" "b") << QString::fromUtf8("a\xff\xfe" "b");
        // Level 0 writes stored blocks only, with no compression.
        QTest::newRow("stored blocks") << encodeNumbers(joinDecimal(zlibCompress(request, 0))) << expected;
    }
    void roundTrip()
    {
        QFETCH(QString, encoded);
        QFETCH(QString, expected);
        QCOMPARE(ImageUtil::getImgData(encoded), expected);
    }

    void refused_data()
    {
        QTest::addColumn<QString>("encoded");
        const QByteArray request = R"({"cmd":"system.get","uuid":"{1d4a}"})";
        const QByteArray stream = zlibCompress(request);
        QTest::newRow("empty") << QString();
        QTest::newRow("only junk") << QStringLiteral("!!%%%*~ é");
        QTest::newRow("not a number list") << encodeNumbers("hello");
        // Replacing the first byte breaks the zlib header, so inflating fails at once.
        QTest::newRow("not zlib") << encodeNumbers(joinDecimal('\x01' + stream.mid(1)));
        QByteArray badCheck = stream;
        // Flipping a bit in the last byte of the Adler-32 check value makes the check fail after
        // the whole text has been inflated.
        badCheck[badCheck.size() - 1] = char(badCheck[badCheck.size() - 1] ^ 1);
        QTest::newRow("wrong check value") << encodeNumbers(joinDecimal(badCheck));
        QByteArray badData = zlibCompress(request, 0); // a stored block, then its length's complement
        // With two zlib header bytes, one block-header byte and two LEN bytes, index 5 is the
        // first byte of NLEN. NLEN then no longer complements LEN.
        badData[5] = char(badData[5] ^ 1);
        QTest::newRow("corrupt block") << encodeNumbers(joinDecimal(badData));
        // An unfinished stream is refused, even where what came reads as the whole text.
        QTest::newRow("check value missing") << encodeNumbers(joinDecimal(stream.left(stream.size() - 4)));
        QTest::newRow("stream cut short") << encodeNumbers(joinDecimal(stream.left(stream.size() / 2)));
    }
    void refused()
    {
        QFETCH(QString, encoded);
        QCOMPARE(ImageUtil::getImgData(encoded), QString());
    }

    void limits_data()
    {
        QTest::addColumn<QString>("encoded");
        QTest::addColumn<int>("expectedSize");
        // The limit is exclusive: a text of max − 1 bytes comes back in full, and one of max bytes
        // gives an empty result.
        const int max = ImageUtil::kMaxPayloadBytes;
        QTest::newRow("message just below the limit") << encodeMessage(QByteArray(max - 1, 'a')) << max - 1;
        QTest::newRow("message at the limit") << encodeMessage(QByteArray(max, 'a')) << 0;
        // The list ends at its NUL, but all the decoded bytes count.
        const QByteArray numbers = joinDecimal(zlibCompress("[1]")) + '\0';
        QTest::newRow("number list just below the limit")
            << encodeNumbers(numbers + QByteArray(max - 1 - numbers.size(), 'x')) << 3;
        QTest::newRow("number list at the limit") << encodeNumbers(numbers + QByteArray(max - numbers.size(), 'x')) << 0;
    }
    void limits()
    {
        QFETCH(QString, encoded);
        QFETCH(int, expectedSize);
        QCOMPARE(ImageUtil::getImgData(encoded).size(), expectedSize);
    }

    // Characters outside the alphabet are skipped wherever they stand, also
    // within long runs of plain characters, and whatever their low byte.
    void foreignCharactersAnywhere()
    {
        QByteArray json;
        // Over 600 bytes of text make a long encoded string, so insertions land both near its
        // start and deep inside it.
        for (int i = 0; json.size() < 600; ++i)
            json += "{\"x\":" + QByteArray::number(i * 37 % 1000) + "},";
        const QString expected = QString::fromUtf8(json);
        const QString plain = encodeMessage(json);
        QCOMPARE(ImageUtil::getImgData(plain), expected);
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        QVector<ushort> foreign;
        // '%' and '=' have meanings of their own; '+' stands for a space.
        for (int c = 0; c < 256; ++c)
            if (c == 0 || c == '+' || (c != '%' && c != '=' && !std::strchr(alphabet, c)))
                foreign += ushort(c);
        // These characters above 0xFF have low bytes such as 0x2B, 0x2F, 0x41, 0x61, 0x7A or 0x30,
        // which are alphabet characters. 0xD83D is a lone surrogate.
        foreign << 0x100 << 0x12B << 0x12F << 0x141 << 0x161 << 0x17A << 0x4130 << 0x8041 << 0xD83D << 0xFF41 << 0xFFFF;
        QVector<int> positions;
        // The positions are the first 40 places and 40 places from the middle, with each foreign
        // character tried at each of them.
        for (int at = 0; at < 40; ++at)
            positions << at << plain.size() / 2 + at;
        for (const int at : positions) {
            for (const ushort c : foreign) {
                const QString encoded = plain.left(at) + QChar(c) + plain.mid(at);
                QVERIFY2(ImageUtil::getImgData(encoded) == expected,
                         qPrintable(QStringLiteral("U+%1 at %2").arg(c, 4, 16, QLatin1Char('0')).arg(at)));
            }
        }
    }

    // A piece written other than as plain digits, wherever it stands among plain
    // ones, and zero bytes written as empty pieces.
    void piecesInOtherFormsAnywhere()
    {
        const QByteArray request = R"({"cmd":"video.setPointList","points":[{"x":12,"y":34},{"x":56,"y":78}],"wndId":3})";
        const QString expected = QString::fromUtf8(request);
        const QByteArray stream = zlibCompress(request);
        QList<QByteArray> pieces;
        for (const char b : stream)
            pieces += QByteArray::number(static_cast<unsigned char>(b));
        QCOMPARE(ImageUtil::getImgData(encodeNumbers(pieces.join(','))), expected);
        for (int k = 0; k < pieces.size(); ++k) {
            const unsigned char b = static_cast<unsigned char>(stream[k]);
            // These are: leading zeros, leading whitespace or '+', a trailing space or letter, and
            // the negative value that is b modulo 256. For b = 0, that last form is "-256".
            const QByteArray forms[] = {"0" + pieces[k], "00" + pieces[k], " " + pieces[k], "+" + pieces[k],
                                        pieces[k] + " ", "-" + QByteArray::number(256 - b), pieces[k] + "x"};
            for (const QByteArray& form : forms) {
                QList<QByteArray> changed = pieces;
                changed[k] = form;
                QVERIFY2(ImageUtil::getImgData(encodeNumbers(changed.join(','))) == expected,
                         qPrintable(QStringLiteral("piece %1 as \"%2\"").arg(k).arg(QString::fromLatin1(form))));
            }
        }

        const QByteArray stored = zlibCompress(request, 0);
        // A stored stream holds zero bytes, at least in its header or length fields, so the
        // empty-piece case is really exercised.
        QVERIFY(stored.contains('\0'));
        QByteArray emptyZeros;
        for (int i = 0; i < stored.size(); ++i) {
            if (i)
                emptyZeros += ',';
            // A zero byte is written as nothing between two commas, which atoi reads as 0.
            if (stored[i] != '\0')
                emptyZeros += QByteArray::number(static_cast<unsigned char>(stored[i]));
        }
        QCOMPARE(ImageUtil::getImgData(encodeNumbers(emptyZeros)), expected);
    }

    // Messages far longer than their encoded text, of sizes around powers of two.
    void longMessagesFromShortText_data()
    {
        QTest::addColumn<int>("size");
        for (const int size : {1, 4095, 4096, 4097, 8191, 8192, 8193, 65535, 65536, 65537, 262143, 262144, 262145,
                               1000000})
            QTest::newRow(qPrintable(QString::number(size))) << size;
    }
    void longMessagesFromShortText()
    {
        QFETCH(int, size);
        QByteArray json(size, '7');
        json[0] = '[';
        // For size 1, the single character ends up as '7', giving the valid message "7".
        json[size - 1] = size > 1 ? ']' : '7';
        const QString encoded = encodeMessage(json);
        // Long runs of '7' compress well, so from 100 bytes on, the encoded text is shorter than
        // the message.
        QVERIFY(encoded.size() < size || size < 100);
        QCOMPARE(ImageUtil::getImgData(encoded), QString::fromUtf8(json));
    }

    // Generated messages in every form the baseline decoder supports: the
    // service's decoder must give the very same text.
    void matchesBaseline_data()
    {
        QTest::addColumn<QString>("encoded");
        QTest::addColumn<QString>("expected");
        static const char* const pieces[] = {"{\"cmd\":", "\"video.play\"", ",", "[", "]", "}", "12", "3.5", "-7",
                                             " ", "\\n", u8"é", u8"カメラ", u8"📷", "\xff", "true", "null"};
        for (int c = 0; c < 200; ++c) {
            // A fixed seed for each row makes every generated case repeatable.
            QRandomGenerator rng(quint32(1000 + c));
            QByteArray json;
            // Every 50th row is 60000 bytes long; the others are 0 to 2999 bytes.
            const int length = c % 50 == 0 ? 60000 : int(rng.bounded(0, 3000));
            while (json.size() < length)
                json += pieces[rng.bounded(int(std::size(pieces)))];
            if (rng.bounded(8) == 0)
                json.insert(int(rng.bounded(json.size() + 1)), '\0');
            // The level is drawn from −1 to 9, where −1 is zlib's default. In one case of four,
            // the input is also sync-flushed every 1–300 bytes.
            QByteArray stream = zlibCompress(json, int(rng.bounded(-1, 10)), rng.bounded(4) == 0 ? 1 + int(rng.bounded(300)) : 0);
            if (rng.bounded(4) == 0)
                for (int n = int(rng.bounded(1, 6)); n > 0; --n)
                    stream += char(rng.bounded(256));
            QByteArray numbers = rng.bounded(3) == 0 ? joinAtoiForms(stream) : joinDecimal(stream);
            if (rng.bounded(4) == 0)
                numbers += ',';
            if (rng.bounded(5) == 0)
                numbers += QByteArray("\0" "77,x,", 6);
            QByteArray base64 = numbers.toBase64(rng.bounded(3) == 0 ? QByteArray::OmitTrailingEquals
                                                                     : QByteArray::Base64Encoding);
            if (base64.endsWith('=') && rng.bounded(2) == 0)
                base64 += "MTIz";
            // '=' where a group starts, or after its first character, is skipped.
            if (rng.bounded(4) == 0)
                for (int at = (base64.size() / 4) * 4; at >= 0; at -= 4 * int(rng.bounded(1, 40)))
                    base64.insert(at + int(rng.bounded(2)) * (at < base64.size() ? 1 : 0), '=');
            QString encoded;
            const int junkRate = rng.bounded(3) == 0 ? 5 : 0;
            static const char* const junk[] = {" ", "\n", "!", "+", "%25", "%20", "%0A", "~", "*", "%7F", "-"};
            for (const char ch : base64) {
                if (junkRate && rng.bounded(junkRate) == 0)
                    encoded += QLatin1String(junk[rng.bounded(int(std::size(junk)))]);
                // '+', '/' and '=' are always escaped, as in a query; other characters are escaped
                // in one case of ten.
                const bool escape = ch == '+' || ch == '/' || ch == '=' || rng.bounded(10) == 0;
                encoded += escape ? escapeTokens(QByteArray(1, ch), false, true).constFirst() : QString(QLatin1Char(ch));
            }
            const int nul = json.indexOf('\0');
            QTest::newRow(qPrintable(QStringLiteral("generated %1").arg(c)))
                << encoded << QString::fromUtf8(nul < 0 ? json : json.left(nul));
        }
    }
    void matchesBaseline()
    {
        QFETCH(QString, encoded);
        QFETCH(QString, expected);
        const QString baseline = baselineGetImgData(encoded);
        // The generated case is first checked against the baseline, and then the service's decoder
        // is checked against the baseline.
        QCOMPARE(baseline, expected);
        QCOMPARE(ImageUtil::getImgData(encoded), baseline);
    }

    // ---- inflate ----

    void zdecompress_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<int>("capacity");
        QTest::addColumn<int>("result");
        QTest::addColumn<QByteArray>("output");
        const QByteArray text = "the image channel, the image channel, the image channel";
        const QByteArray stream = zlibCompress(text);
        QTest::newRow("whole stream") << stream << 1000 << 0 << text;
        // When the output buffer fills first, the call still returns 0 and gives just the first 9
        // bytes.
        QTest::newRow("output full first") << stream << 9 << 0 << text.left(9);
        QTest::newRow("bytes after the end") << stream + "junk" << 1000 << 0 << text;
        // Unlike getImgData, zdecompress accepts a stream without its check value and returns the
        // whole text.
        QTest::newRow("check value missing") << stream.left(stream.size() - 4) << 1000 << 0 << text;
        QTest::newRow("no input") << QByteArray() << 1000 << 0 << QByteArray();
        QTest::newRow("not zlib") << QByteArray("hello") << 1000 << -1 << QByteArray();
        QByteArray badCheck = stream;
        badCheck[badCheck.size() - 1] = char(badCheck[badCheck.size() - 1] ^ 1);
        QTest::newRow("wrong check value") << badCheck << 1000 << -1 << QByteArray();
    }
    void zdecompress()
    {
        QFETCH(QByteArray, source);
        QFETCH(int, capacity);
        QFETCH(int, result);
        QFETCH(QByteArray, output);
        const auto* pSource = reinterpret_cast<const unsigned char*>(source.constData());
        QByteArray dest(capacity, '\0');
        // length goes in as the buffer's capacity and comes back as the number of bytes written.
        unsigned long length = capacity;
        QCOMPARE(ZIPUtil::zdecompress(pSource, source.size(), reinterpret_cast<unsigned char*>(dest.data()), &length),
                 result);
        if (result == 0)
            QCOMPARE(dest.left(int(length)), output);

        // One byte per call or all at once: the same outcome.
        QByteArray baselineDest(capacity, '\0');
        unsigned long baselineLength = capacity;
        QCOMPARE(baselineZdecompress(pSource, source.size(), reinterpret_cast<unsigned char*>(baselineDest.data()),
                                     &baselineLength),
                 result);
        if (result == 0)
            QCOMPARE(baselineDest.left(int(baselineLength)), output);
    }

    void zdecompressNeedsItsArguments()
    {
        const QByteArray stream = zlibCompress("x");
        const auto* pSource = reinterpret_cast<const unsigned char*>(stream.constData());
        unsigned char dest[8];
        unsigned long length = sizeof dest;
        // A null source, destination or length pointer each gives −1.
        QCOMPARE(ZIPUtil::zdecompress(nullptr, 4, dest, &length), -1);
        QCOMPARE(ZIPUtil::zdecompress(pSource, stream.size(), nullptr, &length), -1);
        QCOMPARE(ZIPUtil::zdecompress(pSource, stream.size(), dest, nullptr), -1);
    }
};

QTEST_GUILESS_MAIN(TestImageUtil)
#include "tst_imageutil.moc"
