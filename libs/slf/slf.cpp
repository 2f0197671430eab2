// Reference point-list library.
//
// Point file format (also in FORMAT.md):
//
//   SLF1 optional-key
//   # comment
//   0.5 1.25 3 0 -2    # x y p t z
//
// - Line 1 is the header: the word "SLF1", then optionally whitespace and a
//   key, which is the rest of the line trimmed of surrounding whitespace. A
//   UTF-8 byte-order mark before it is skipped.
// - After the header, '#' starts a comment running to the end of the line;
//   blank lines are ignored; every other line is one point: exactly five
//   decimal numbers (optional leading '-', fraction, exponent; no leading
//   '+', "nan", "inf", hexadecimal, locale commas or values beyond the float
//   range) separated by spaces or tabs, read as 32-bit floats x, y, p, t, z.
//   Lines end with LF or CRLF.
// - At most 500 points. A longer file is refused whole, not truncated, so a
//   caller never mistakes part of a list for all of it.
// - A key in the header must equal the caller's key byte for byte; a header
//   without a key accepts any key.
//
// - A file is at most 1 MiB; only regular files are read.
//
// The record is written only on success, and never past its 10004 bytes.

#include "slf.h"
#include "slf_reference.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr qint64 kMaxFileBytes = 1024 * 1024;

const QByteArray kMagic = QByteArrayLiteral("SLF1");
const QByteArray kByteOrderMark = QByteArrayLiteral("\xEF\xBB\xBF");

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Splits at spaces and tabs, dropping empty pieces.
std::vector<QByteArray> fields(const QByteArray& line)
{
    std::vector<QByteArray> out;
    int start = -1;
    for (int i = 0; i <= line.size(); ++i) {
        const bool end = i == line.size() || isBlank(line.at(i));
        if (end && start >= 0) {
            out.push_back(line.mid(start, i - start));
            start = -1;
        } else if (!end && start < 0) {
            start = i;
        }
    }
    return out;
}

bool toFloat(const QByteArray& text, float* value)
{
    const char* first = text.constData();
    const char* last = first + text.size();
    const auto result = std::from_chars(first, last, *value);
    return result.ec == std::errc() && result.ptr == last && std::isfinite(*value);
}

// Header line: "SLF1", optionally followed by whitespace and a key.
bool parseHeader(QByteArray line, QByteArray* key)
{
    if (line.startsWith(kByteOrderMark))
        line.remove(0, kByteOrderMark.size());
    if (!line.startsWith(kMagic))
        return false;
    const QByteArray rest = line.mid(kMagic.size());
    if (!rest.isEmpty() && !isBlank(rest.at(0)))
        return false;
    *key = rest.trimmed();
    return true;
}

int readPoints(const char* filePath, const char* key, std::vector<SlfPoint>* points)
{
    // Only regular files: a FIFO would block the open, a device would read
    // without end. What a file system says of a size is not trusted either
    // (files of /proc say 0): at most one byte past the bound is read.
    const QString path = QString::fromUtf8(filePath);
    if (!QFileInfo(path).isFile())
        return SLF_ERROR_READ;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return SLF_ERROR_READ;
    const QByteArray content = file.read(kMaxFileBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return SLF_ERROR_READ;
    if (content.size() > kMaxFileBytes)
        return SLF_ERROR_TOO_LARGE;

    QList<QByteArray> lines = content.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }

    QByteArray fileKey;
    if (!parseHeader(lines.value(0), &fileKey))
        return SLF_ERROR_HEADER;
    if (!fileKey.isEmpty() && fileKey != QByteArray(key ? key : ""))
        return SLF_ERROR_KEY;

    for (int i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        const int comment = line.indexOf('#');
        if (comment >= 0)
            line.truncate(comment);
        const std::vector<QByteArray> values = fields(line);
        if (values.empty())
            continue;
        if (values.size() != SLF_POINT_FLOATS)
            return SLF_ERROR_LINE;
        std::array<float, SLF_POINT_FLOATS> v{};
        for (std::size_t k = 0; k < SLF_POINT_FLOATS; ++k) {
            if (!toFloat(values[k], &v[k]))
                return SLF_ERROR_LINE;
        }
        if (points->size() == SLF_MAX_POINTS)
            return SLF_ERROR_TOO_MANY_POINTS;
        points->push_back(SlfPoint{v[0], v[1], v[2], v[3], v[4]});
    }
    return SLF_SUCCESS;
}

} // namespace

extern "C" int ZEVSLF_WebProcess(const char* filePath, const char* key, void* result)
{
    if (!filePath || !result)
        return SLF_ERROR_ARGUMENT;

    std::vector<SlfPoint> points;
    const int status = readPoints(filePath, key, &points);
    if (status != SLF_SUCCESS)
        return status;

    // Byte copies: the caller's buffer need not be aligned for SlfRecord.
    auto* record = static_cast<unsigned char*>(result);
    const auto count = static_cast<std::uint32_t>(points.size());
    std::memcpy(record + SLF_COUNT_OFFSET, &count, sizeof count);
    if (!points.empty())
        std::memcpy(record + SLF_POINTS_OFFSET, points.data(), points.size() * SLF_POINT_SIZE);
    return SLF_SUCCESS;
}
