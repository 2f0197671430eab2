// Reference point-list library: file parsing, key check and record bounds.

#include "slf.h"
#include "slf_reference.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

#ifdef Q_OS_LINUX
#include <sys/stat.h>
#endif

namespace {

// Bytes after the record that the library must never touch.
constexpr int kGuard = 64;
// The byte every test buffer starts filled with; any byte that differs from it after a call shows
// that the library wrote there.
constexpr unsigned char kFill = 0xAB;

// A buffer of SLF_RECORD_SIZE bytes plus kGuard spare bytes, all set to kFill. Writes inside the
// record and writes past its end can then be told apart.
QByteArray filledBuffer()
{
    return QByteArray(static_cast<int>(SLF_RECORD_SIZE) + kGuard, static_cast<char>(kFill));
}

// Builds count point lines whose first number is the line's index, so order mistakes show: count 2
// gives "0 1 2 3 4\n1 1 2 3 4\n".
QByteArray pointLines(int count)
{
    QByteArray text;
    for (int i = 0; i < count; ++i)
        text += QByteArray::number(i) + " 1 2 3 4\n";
    return text;
}

// The floats the library should store for pointLines(count), five per point in the same order:
// count 2 gives 0,1,2,3,4,1,1,2,3,4.
QVector<float> pointValues(int count)
{
    QVector<float> values;
    for (int i = 0; i < count; ++i)
        values << float(i) << 1.0f << 2.0f << 3.0f << 4.0f;
    return values;
}

// Checks the half-open range [from, to); an empty range (from >= to) counts as untouched.
bool untouched(const QByteArray& buffer, int from, int to)
{
    for (int i = from; i < to; ++i) {
        if (static_cast<unsigned char>(buffer.at(i)) != kFill)
            return false;
    }
    return true;
}

} // namespace

// Data-driven Qt test: each slot ending in _data fills a table, and its partner slot runs once per
// row, reading that row's values with QFETCH.
class TestSlfReference : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void parsesFile_data();
    void parsesFile();
    void unreadableFails_data();
    void unreadableFails();
    void nullArgumentsFail();

private:
    // Writes content to a new file in m_dir and returns its path, or an empty string when opening
    // or writing it fails.
    QString write(const QByteArray& content);

    // Holds every file the tests write; QTemporaryDir removes it with its contents when the test
    // object goes.
    QTemporaryDir m_dir;
    // Counts the files written so far, so each write gets a new name.
    int m_files = 0;
};

void TestSlfReference::initTestCase()
{
    // A failure in initTestCase stops the whole run, so no test works without the folder.
    QVERIFY(m_dir.isValid());
}

QString TestSlfReference::write(const QByteArray& content)
{
    // Names such as "points 1.slf" contain a space, so every test also passes a path with a space
    // to the library.
    const QString path = m_dir.filePath(QStringLiteral("points %1.slf").arg(++m_files));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return path;
}

void TestSlfReference::parsesFile_data()
{
    // content is the file's bytes, key the key passed in, nullKey passes nullptr instead of key,
    // result the expected return, and points the expected floats.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("nullKey");
    QTest::addColumn<int>("result");
    QTest::addColumn<QVector<float>>("points"); // five values per point

    const QVector<float> none;
    const QVector<float> two{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const QByteArray noKey;

    // Rows up to "number forms" cover what the parser accepts: a lone header, a last line without
    // a newline, comments, blank lines, tabs, CRLF endings, a UTF-8 byte-order mark and signed or
    // exponent number forms.
    QTest::newRow("header only") << QByteArray("SLF1\n") << noKey << false << 1 << none;
    QTest::newRow("header without newline") << QByteArray("SLF1") << noKey << false << 1 << none;
    QTest::newRow("two points") << QByteArray("SLF1\n1 2 3 4 5\n6 7 8 9 10\n") << noKey << false << 1 << two;
    QTest::newRow("last line without newline") << QByteArray("SLF1\n1 2 3 4 5\n6 7 8 9 10") << noKey << false << 1 << two;
    QTest::newRow("comments, blanks, tabs")
        << QByteArray("SLF1\n# heading\n\n  1 2 3 4 5  # first\n\t6\t7 8  9 10\n   \n#\n") << noKey << false << 1 << two;
    QTest::newRow("CRLF") << QByteArray("SLF1\r\n1 2 3 4 5\r\n6 7 8 9 10\r\n") << noKey << false << 1 << two;
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBFSLF1\n1 2 3 4 5\n6 7 8 9 10\n") << noKey << false << 1 << two;
    QTest::newRow("number forms") << QByteArray("SLF1\n-1.5 2e3 -0 0.1 1E-2\n") << noKey << false << 1
                                  << QVector<float>{-1.5f, 2000.0f, -0.0f, 0.1f, 0.01f};

    // The key is compared whole and case-sensitively, with the whitespace around it in the header
    // dropped and inner spaces kept. A file without a key accepts any key, even null; a keyed file
    // rejects an empty or null key.
    QTest::newRow("key matches") << QByteArray("SLF1 secret\n1 2 3 4 5\n") << QByteArray("secret") << false << 1
                                 << QVector<float>{1, 2, 3, 4, 5};
    QTest::newRow("key with inner space") << QByteArray("SLF1\t my key \n") << QByteArray("my key") << false << 1 << none;
    QTest::newRow("key differs") << QByteArray("SLF1 secret\n1 2 3 4 5\n") << QByteArray("Secret") << false
                                 << int(SLF_ERROR_KEY) << none;
    QTest::newRow("key is a prefix") << QByteArray("SLF1 secret\n") << QByteArray("secre") << false
                                     << int(SLF_ERROR_KEY) << none;
    QTest::newRow("key empty") << QByteArray("SLF1 secret\n") << QByteArray("") << false << int(SLF_ERROR_KEY) << none;
    QTest::newRow("key null") << QByteArray("SLF1 secret\n") << noKey << true << int(SLF_ERROR_KEY) << none;
    QTest::newRow("file without key, any key") << QByteArray("SLF1\n") << QByteArray("anything") << false << 1 << none;
    QTest::newRow("file without key, null key") << QByteArray("SLF1\n") << noKey << true << 1 << none;

    // The header must be the very first line, and SLF1 must be followed by whitespace or the
    // line's end; "SLF1key" fails.
    QTest::newRow("empty file") << QByteArray() << noKey << false << int(SLF_ERROR_HEADER) << none;
    QTest::newRow("no header") << QByteArray("1 2 3 4 5\n") << noKey << false << int(SLF_ERROR_HEADER) << none;
    QTest::newRow("wrong magic") << QByteArray("SLF2\n") << noKey << false << int(SLF_ERROR_HEADER) << none;
    QTest::newRow("magic run into key") << QByteArray("SLF1key\n") << noKey << false << int(SLF_ERROR_HEADER) << none;
    QTest::newRow("comment before header") << QByteArray("# c\nSLF1\n") << noKey << false << int(SLF_ERROR_HEADER) << none;

    // A point line needs exactly five finite numbers that fit a float, with no plus sign and no
    // decimal comma. One bad line fails the whole file, even after good lines.
    const int bad = SLF_ERROR_LINE;
    QTest::newRow("four numbers") << QByteArray("SLF1\n1 2 3 4\n") << noKey << false << bad << none;
    QTest::newRow("six numbers") << QByteArray("SLF1\n1 2 3 4 5 6\n") << noKey << false << bad << none;
    QTest::newRow("word") << QByteArray("SLF1\n1 2 x 4 5\n") << noKey << false << bad << none;
    QTest::newRow("trailing junk") << QByteArray("SLF1\n1 2 3 4 5x\n") << noKey << false << bad << none;
    QTest::newRow("plus sign") << QByteArray("SLF1\n+1 2 3 4 5\n") << noKey << false << bad << none;
    QTest::newRow("decimal comma") << QByteArray("SLF1\n1,5 2 3 4 5\n") << noKey << false << bad << none;
    QTest::newRow("nan") << QByteArray("SLF1\nnan 2 3 4 5\n") << noKey << false << bad << none;
    QTest::newRow("inf") << QByteArray("SLF1\n1 2 3 4 -inf\n") << noKey << false << bad << none;
    QTest::newRow("beyond float range") << QByteArray("SLF1\n1e50 2 3 4 5\n") << noKey << false << bad << none;
    QTest::newRow("bad line after good ones") << QByteArray("SLF1\n1 2 3 4 5\n6 7 8 9\n") << noKey << false << bad << none;

    // Up to 500 points are accepted and 501 are not; comment and blank lines after the points do
    // not count towards the limit.
    QTest::newRow("500 points") << "SLF1\n" + pointLines(500) << noKey << false << 1 << pointValues(500);
    QTest::newRow("500 points and comments") << "SLF1\n" + pointLines(500) + "# end\n\n" << noKey << false << 1
                                             << pointValues(500);
    QTest::newRow("501 points") << "SLF1\n" + pointLines(501) << noKey << false << int(SLF_ERROR_TOO_MANY_POINTS)
                                << none;
    QTest::newRow("2000 points") << "SLF1\n" + pointLines(2000) << noKey << false
                                 << int(SLF_ERROR_TOO_MANY_POINTS) << none;
}

// Writes the row's file, parses it into a filled buffer and checks the return value. The guard
// bytes must stay untouched in every case, and on failure the whole record must too. On success,
// the count and floats are compared, and the record after the last point must be untouched.
void TestSlfReference::parsesFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, key);
    QFETCH(bool, nullKey);
    QFETCH(int, result);
    QFETCH(QVector<float>, points);

    const QString path = write(content);
    QVERIFY(!path.isEmpty());
    // A new buffer for each row, so bytes left by an earlier row cannot hide a stray write.
    QByteArray buffer = filledBuffer();

    const int ret = ZEVSLF_WebProcess(path.toUtf8().constData(), nullKey ? nullptr : key.constData(),
                                      buffer.data());
    QCOMPARE(ret, result);

    const int recordEnd = static_cast<int>(SLF_RECORD_SIZE);
    QVERIFY2(untouched(buffer, recordEnd, buffer.size()), "wrote past the record");
    if (ret != SLF_SUCCESS) {
        QVERIFY2(untouched(buffer, 0, recordEnd), "wrote the record on failure");
        return;
    }

    // memcpy rather than a cast: the offsets into the QByteArray need not be aligned for a uint32
    // or a float.
    std::uint32_t count = 0;
    std::memcpy(&count, buffer.constData() + SLF_COUNT_OFFSET, sizeof count);
    // Five floats per point: the "two points" row expects a count of 2.
    QCOMPARE(int(count), points.size() / 5);

    QVector<float> values(points.size());
    std::memcpy(values.data(), buffer.constData() + SLF_POINTS_OFFSET, std::size_t(values.size()) * sizeof(float));
    QCOMPARE(values, points);
    // The byte just after the last stored float: for 500 points, SLF_POINTS_OFFSET + 2500 * 4 =
    // SLF_POINTS_OFFSET + 10000.
    const int pointsEnd = static_cast<int>(SLF_POINTS_OFFSET) + points.size() * int(sizeof(float));
    QVERIFY2(untouched(buffer, pointsEnd, recordEnd), "wrote beyond the last point");
}

// What is no point file, or reads without end, fails at once, however the
// file system reports its size.
void TestSlfReference::unreadableFails_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("result");
    // A missing path and a folder both fail as read errors.
    QTest::newRow("missing") << m_dir.filePath(QStringLiteral("no such file.slf")) << int(SLF_ERROR_READ);
    QTest::newRow("folder") << m_dir.path() << int(SLF_ERROR_READ);
    // The header and point are valid, yet the file's size, over 1 MiB from one comment line, gives
    // SLF_ERROR_TOO_LARGE.
    QTest::newRow("1 MiB of comments")
        << write("SLF1\n1 2 3 4 5\n#" + QByteArray(1024 * 1024, 'c') + "\n") << int(SLF_ERROR_TOO_LARGE);
#ifdef Q_OS_LINUX
    const QString fifo = m_dir.filePath(QStringLiteral("points.fifo"));
    // Drops a FIFO left at this path, since mkfifo fails when the path exists.
    QFile::remove(fifo);
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Nothing ever writes to this FIFO, so the row returns only if the library does not wait for a
    // writer.
    QTest::newRow("FIFO nobody writes") << fifo << int(SLF_ERROR_READ);
    // /dev/zero never ends, so the row returns only if the library stops reading at some bound.
    QTest::newRow("endless device") << QStringLiteral("/dev/zero") << int(SLF_ERROR_READ);
    // Says its size is 0, and would read gigabytes.
    QTest::newRow("page map") << QStringLiteral("/proc/self/pagemap") << int(SLF_ERROR_READ);
#endif
}

void TestSlfReference::unreadableFails()
{
    // Every row here must leave the whole buffer as filled, record and guard alike.
    QFETCH(QString, path);
    QFETCH(int, result);
    QByteArray buffer = filledBuffer();
    QCOMPARE(ZEVSLF_WebProcess(path.toUtf8().constData(), "", buffer.data()), result);
    QVERIFY(untouched(buffer, 0, buffer.size()));
}

void TestSlfReference::nullArgumentsFail()
{
    // A valid file, so each failure comes from the null argument alone.
    const QByteArray path = write("SLF1\n1 2 3 4 5\n").toUtf8();
    QByteArray buffer = filledBuffer();
    QCOMPARE(ZEVSLF_WebProcess(nullptr, "", buffer.data()), int(SLF_ERROR_ARGUMENT));
    QCOMPARE(ZEVSLF_WebProcess(path.constData(), "", nullptr), int(SLF_ERROR_ARGUMENT));
    // Only the first call received the buffer, so this checks that a null path writes nothing.
    QVERIFY(untouched(buffer, 0, buffer.size()));
}

// Gives the test a main with a QCoreApplication and no GUI; the .moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestSlfReference)
#include "test_slf_reference.moc"
