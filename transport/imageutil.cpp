#include "transport/imageutil.h"

#include <QtAlgorithms>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kFileHeaderBytes = 14;
constexpr int kInfoHeaderBytes = 40;
constexpr int kPaletteBytes = 256 * 4;
// Far beyond any answer picture; keeps every size in the 32-bit header fields
// and within what a QByteArray can hold.
constexpr qint64 kMaxBmpBytes = qint64(1) << 30;

void putLe16(char* p, quint16 v)
{
    p[0] = char(v & 0xff);
    p[1] = char(v >> 8);
}

void putLe32(char* p, quint32 v)
{
    putLe16(p, quint16(v & 0xffff));
    putLe16(p + 2, quint16(v >> 16));
}

// ---- message decoding ----

// Classes of a byte in the Base64 stage; values below 64 are alphabet digits.
constexpr quint8 kSkip = 64;
constexpr quint8 kPad = 65;
constexpr quint8 kPercent = 66;

struct DecodeTables {
    // A character as it stands in the query text: '%' opens an escape, and '+'
    // stands for a space, which is not in the alphabet.
    std::array<quint8, 128> raw {};
    // A byte produced by an escape: "%2B" is the alphabet's '+', "%25" a plain '%'.
    std::array<quint8, 256> escaped {};
    // Hex digit values, -1 for other characters; both cases are accepted.
    std::array<qint8, 128> hex {};
};

constexpr DecodeTables makeDecodeTables()
{
    DecodeTables t;
    for (int c = 0; c < 256; ++c) {
        quint8 v = kSkip;
        if (c >= 'A' && c <= 'Z')
            v = quint8(c - 'A');
        else if (c >= 'a' && c <= 'z')
            v = quint8(c - 'a' + 26);
        else if (c >= '0' && c <= '9')
            v = quint8(c - '0' + 52);
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=')
            v = kPad;
        t.escaped[size_t(c)] = v;
        if (c < 128) {
            t.raw[size_t(c)] = c == '+' ? kSkip : c == '%' ? kPercent : v;
            t.hex[size_t(c)] = qint8(c >= '0' && c <= '9'   ? c - '0'
                                     : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                            : -1);
        }
    }
    return t;
}

constexpr DecodeTables kTables = makeDecodeTables();

// Inflates a zlib stream fed in chunks into an output that grows as needed,
// up to kMaxPayloadBytes.
class Inflater
{
public:
    explicit Inflater(int iSizeHint)
    {
        m_bReady = inflateInit(&m_stream) == Z_OK;
        m_baOut.resize(std::clamp(iSizeHint, 4 * 1024, ImageUtil::kMaxPayloadBytes));
        m_stream.next_out = reinterpret_cast<Bytef*>(m_baOut.data());
        m_stream.avail_out = uInt(m_baOut.size());
    }
    ~Inflater()
    {
        if (m_bReady)
            inflateEnd(&m_stream);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool ready() const { return m_bReady; }
    bool ended() const { return m_bEnded; }

    // False on a corrupt stream or an output that reaches the limit. Input
    // after the end of the stream is ignored.
    bool feed(const unsigned char* pData, size_t iLength)
    {
        if (m_bEnded)
            return true;
        m_stream.next_in = const_cast<Bytef*>(pData);
        m_stream.avail_in = uInt(iLength);
        for (;;) {
            if (m_stream.avail_out == 0 && !grow())
                return false;
            const int iResult = inflate(&m_stream, Z_NO_FLUSH);
            if (iResult == Z_STREAM_END) {
                m_bEnded = true;
                // An output that fills the whole allowance has reached the limit.
                return m_stream.avail_out != 0 || m_baOut.size() < ImageUtil::kMaxPayloadBytes;
            }
            if (iResult == Z_BUF_ERROR || (iResult == Z_OK && m_stream.avail_in == 0 && m_stream.avail_out != 0))
                return true; // everything consumed, waiting for more input
            if (iResult != Z_OK)
                return false;
        }
    }

    // The output up to its first NUL, the end of the text.
    QString text() const
    {
        const int iProduced = m_baOut.size() - int(m_stream.avail_out);
        const void* pNul = std::memchr(m_baOut.constData(), 0, size_t(iProduced));
        const int iLength = pNul ? int(static_cast<const char*>(pNul) - m_baOut.constData()) : iProduced;
        return QString::fromUtf8(m_baOut.constData(), iLength);
    }

private:
    bool grow()
    {
        const int iOld = m_baOut.size();
        if (iOld >= ImageUtil::kMaxPayloadBytes)
            return false;
        m_baOut.resize(std::min(iOld * 2, ImageUtil::kMaxPayloadBytes));
        m_stream.next_out = reinterpret_cast<Bytef*>(m_baOut.data()) + iOld;
        m_stream.avail_out = uInt(m_baOut.size() - iOld);
        return true;
    }

    z_stream m_stream {};
    QByteArray m_baOut;
    bool m_bReady = false;
    bool m_bEnded = false;
};

// Turns the Base64-decoded text into the compressed bytes: one per ','
// separated piece, the value C's atoi gives the piece (leading whitespace, an
// optional sign, digits, 0 without any, saturated like strtol when too large),
// low 8 bits. Compressed bytes go to the inflater in chunks.
class PieceReader
{
public:
    explicit PieceReader(Inflater& inflater)
        : m_inflater(inflater)
    {
    }

    bool failed() const { return m_bFailed; }

    // Reads the next stretch of the text; its NUL ends it.
    void read(const unsigned char* p, const unsigned char* const end)
    {
        if (m_bDone)
            return;
        // State in locals: stores into the chunk could alias members.
        quint64 iMagnitude = m_iMagnitude;
        Phase phase = m_phase;
        bool bNegative = m_bNegative;
        unsigned char* out = m_chunk.data() + m_iChunk;
        unsigned char* const outEnd = m_chunk.data() + m_chunk.size();
        const auto push = [&](unsigned char byte) {
            *out++ = byte;
            if (out == outEnd) {
                flush(out);
                out = m_chunk.data();
            }
        };
        while (p < end) {
            // Nearly every piece is one to three digits and a ','.
            if (phase == Phase::Leading && end - p >= 8) {
                const int iUsed = shortNumbers(p, push);
                if (iUsed) {
                    p += iUsed;
                    continue;
                }
            }
            const unsigned c = *p++;
            const unsigned d = c - '0';
            if (d <= 9) {
                if (phase != Phase::Ignored) {
                    phase = Phase::Digits;
                    iMagnitude = iMagnitude > kLongMinMagnitude / 10 ? kSaturated : iMagnitude * 10 + d;
                }
            } else if (c == ',' || c == 0) {
                push(pieceByte(iMagnitude, bNegative));
                iMagnitude = 0;
                bNegative = false;
                phase = Phase::Leading;
                if (c == 0) {
                    flush(out);
                    m_bDone = true;
                    return;
                }
            } else if (phase == Phase::Leading && (c == '-' || c == '+')) {
                bNegative = c == '-';
                phase = Phase::Digits;
            } else if (phase != Phase::Leading || !(c == ' ' || (c >= '\t' && c <= '\r'))) {
                phase = Phase::Ignored;
            }
        }
        m_iChunk = size_t(out - m_chunk.data());
        m_iMagnitude = iMagnitude;
        m_phase = phase;
        m_bNegative = bNegative;
    }

    // The end of the text ends its last piece, which is empty after a trailing ','.
    void finish()
    {
        const unsigned char nul = 0;
        read(&nul, &nul + 1);
    }

private:
    enum class Phase { Leading, Digits, Ignored };

    static constexpr quint64 kLongMinMagnitude = quint64(1) << 63;
    // Any magnitude past kLongMinMagnitude; stays put under more digits.
    static constexpr quint64 kSaturated = ~quint64(0);

    // Out of range, strtol gives LONG_MIN (low byte 0x00) or LONG_MAX (0xFF).
    static unsigned char pieceByte(quint64 iMagnitude, bool bNegative)
    {
        if (bNegative)
            return iMagnitude > kLongMinMagnitude ? 0x00 : static_cast<unsigned char>(0 - iMagnitude);
        return iMagnitude > kLongMinMagnitude - 1 ? 0xFF : static_cast<unsigned char>(iMagnitude);
    }

    // With p[0..7] readable: pushes the bytes of the pieces of one to three
    // digits and a ',' that p starts with and that end within those 8 bytes;
    // the count of bytes they take.
    template<typename Push>
    static int shortNumbers(const unsigned char* p, Push& push)
    {
        quint64 x;
        std::memcpy(&x, p, 8);
        x = qFromLittleEndian(x) ^ 0x3030303030303030u; // digits become 0..9
        // Bit 7 of each byte that is not 0..9; no carry crosses a byte.
        const quint64 iFlags = (((x & 0x7f7f7f7f7f7f7f7fu) + 0x7676767676767676u) | x) & 0x8080808080808080u;
        int iUsed = 0;
        while (iUsed < 8) {
            const quint64 iAhead = iFlags >> (8 * iUsed);
            if (!iAhead)
                break;
            const int iDigits = qCountTrailingZeroBits(iAhead) / 8;
            const quint64 iPiece = x >> (8 * iUsed);
            if (iDigits == 0 || iDigits > 3 || ((iPiece >> (8 * iDigits)) & 0xff) != (',' ^ 0x30))
                break;
            // The digits moved to the top bytes, the last one highest.
            const quint32 y = quint32(iPiece) << (32 - 8 * iDigits);
            push(static_cast<unsigned char>(((y >> 8) & 0xff) * 100 + ((y >> 16) & 0xff) * 10 + (y >> 24)));
            iUsed += iDigits + 1;
        }
        return iUsed;
    }

    // Inflates the chunk up to end.
    void flush(const unsigned char* end)
    {
        if (!m_bFailed && !m_inflater.feed(m_chunk.data(), size_t(end - m_chunk.data())))
            m_bFailed = true;
        m_iChunk = 0;
    }

    Inflater& m_inflater;
    std::array<unsigned char, 16 * 1024> m_chunk;
    size_t m_iChunk = 0;
    Phase m_phase = Phase::Leading;
    bool m_bNegative = false;
    bool m_bFailed = false;
    bool m_bDone = false;
    quint64 m_iMagnitude = 0;
};

} // namespace

namespace ImageUtil {

QByteArray bmpBytes(const unsigned char* pixels, int width, int height, int bitsPerPixel,
                    const unsigned char* palette)
{
    // Negative sizes would mean a top-down or mirrored picture, which the
    // service never makes; refusing them keeps the size arithmetic sound.
    if (!pixels || width < 0 || height < 0 || bitsPerPixel <= 0)
        return {};
    const qint64 iRowSize = (qint64(width) * bitsPerPixel / 8 + 3) & ~qint64(3);
    const qint64 iPixelBytes = iRowSize * height;
    const int iPaletteBytes = bitsPerPixel == 8 ? kPaletteBytes : 0;
    const int iOffset = kFileHeaderBytes + kInfoHeaderBytes + iPaletteBytes;
    if (iRowSize > kMaxBmpBytes || iOffset + iPixelBytes > kMaxBmpBytes)
        return {};

    char header[kFileHeaderBytes + kInfoHeaderBytes] = {};
    header[0] = 'B';
    header[1] = 'M';
    putLe32(header + 2, quint32(iOffset + iPixelBytes));
    putLe32(header + 10, quint32(iOffset));
    char* info = header + kFileHeaderBytes;
    putLe32(info, kInfoHeaderBytes);
    putLe32(info + 4, quint32(width));
    putLe32(info + 8, quint32(height));
    putLe16(info + 12, 1);
    putLe16(info + 14, quint16(bitsPerPixel));
    putLe32(info + 20, quint32(iPixelBytes));
    // Compression, resolutions and colour counts stay 0.

    QByteArray baFile;
    baFile.reserve(int(iOffset + iPixelBytes));
    baFile.append(header, int(sizeof header));
    if (iPaletteBytes) {
        if (palette)
            baFile.append(reinterpret_cast<const char*>(palette), iPaletteBytes);
        else
            baFile.append(iPaletteBytes, '\0');
    }
    baFile.append(reinterpret_cast<const char*>(pixels), int(iPixelBytes));
    return baFile;
}

bool saveBmp(const char* path, const unsigned char* pixels, int width, int height, int bitsPerPixel,
             const unsigned char* palette)
{
    if (!path)
        return false;
    const QByteArray baFile = bmpBytes(pixels, width, height, bitsPerPixel, palette);
    if (baFile.isEmpty())
        return false;
    std::FILE* pFile = std::fopen(path, "wb");
    if (!pFile)
        return false;
    const bool bWritten = std::fwrite(baFile.constData(), 1, size_t(baFile.size()), pFile) == size_t(baFile.size());
    // A full disk may only show when the buffered bytes are flushed.
    return std::fclose(pFile) == 0 && bWritten;
}

QByteArray getBmpData(const char* text)
{
    if (!text)
        return {};
    const size_t iLength = std::strlen(text);
    if (iLength > size_t(kMaxBmpBytes))
        return {};
    // 4 pixels of 3 bytes per row: 12 text bytes, no row padding.
    const int iRows = int((iLength + 11) / 12);
    QByteArray baPixels(iRows * 12, '\0');
    unsigned char* pixels = reinterpret_cast<unsigned char*>(baPixels.data());
    // Pixels are stored blue, green, red: reversing each group of three puts
    // text bytes 3k, 3k+1, 3k+2 in the red, green and blue of pixel k.
    for (size_t i = 0; i < iLength; ++i)
        pixels[i - i % 3 + 2 - i % 3] = static_cast<unsigned char>(text[i]);
    static const unsigned char kNoPixels = 0;
    return bmpBytes(iRows ? pixels : &kNoPixels, 4, iRows, 24, nullptr);
}

QString getImgData(const QString& text)
{
    // The stages (percent escapes, Base64, decimal pieces, inflate) run in one
    // pass over the text, handing bytes on as they come. Beyond what the page
    // sends, the choices at the edges:
    // - escapes take hex digits of either case; a '%' without two hex digits
    //   after it is an ordinary character (and so skipped by Base64);
    // - characters outside the Base64 alphabet, including every non-ASCII one,
    //   are skipped;
    // - a Base64-decoded text or an inflated message that would reach
    //   kMaxPayloadBytes is refused as a whole rather than cut short;
    // - a corrupt or unfinished zlib stream is refused, so the request ends at
    //   once instead of carrying a fragment of a command.
    // A message inflates to roughly the length of its encoded text.
    Inflater inflater(std::min(text.size(), 256 * 1024));
    if (!inflater.ready())
        return {};
    PieceReader reader(inflater);

    // Decoded bytes are handed on a block at a time; all of them count
    // towards the limit, also those after the text's NUL.
    constexpr int kBlock = 4096;
    unsigned char block[kBlock + 3] = {};
    int iBlock = 0;
    qint64 iDecoded = 0;
    const auto handOn = [&]() {
        iDecoded += iBlock;
        reader.read(block, block + iBlock);
        iBlock = 0;
        return iDecoded < ImageUtil::kMaxPayloadBytes && !reader.failed();
    };

    const ushort* p = reinterpret_cast<const ushort*>(text.constData());
    const ushort* const end = p + text.size();
    quint32 iBits = 0; // the group's digits so far, 6 bits each
    int iDigits = 0;
    while (p < end) {
        // Most groups are four plain alphabet characters.
        if (iDigits == 0 && end - p >= 4 && (p[0] | p[1] | p[2] | p[3]) < 128) {
            const quint32 v0 = kTables.raw[p[0]];
            const quint32 v1 = kTables.raw[p[1]];
            const quint32 v2 = kTables.raw[p[2]];
            const quint32 v3 = kTables.raw[p[3]];
            if ((v0 | v1 | v2 | v3) < 64) {
                const quint32 iGroup = v0 << 18 | v1 << 12 | v2 << 6 | v3;
                block[iBlock] = static_cast<unsigned char>(iGroup >> 16);
                block[iBlock + 1] = static_cast<unsigned char>(iGroup >> 8);
                block[iBlock + 2] = static_cast<unsigned char>(iGroup);
                iBlock += 3;
                p += 4;
                if (iBlock >= kBlock && !handOn())
                    return {};
                continue;
            }
        }
        const unsigned c = *p++;
        unsigned v = c < 128 ? kTables.raw[c] : kSkip;
        if (v >= 64) {
            if (v == kPercent && end - p >= 2 && p[0] < 128 && p[1] < 128
                && (kTables.hex[p[0]] | kTables.hex[p[1]]) >= 0) {
                v = kTables.escaped[size_t(kTables.hex[p[0]] * 16 + kTables.hex[p[1]])];
                p += 2;
            }
            if (v >= 64) {
                // Padding in a group's third or fourth place ends the data;
                // anywhere else it is skipped like any foreign character.
                if (v == kPad && iDigits >= 2)
                    break;
                continue;
            }
        }
        iBits = (iBits << 6) | v;
        if (++iDigits == 4) {
            block[iBlock] = static_cast<unsigned char>(iBits >> 16);
            block[iBlock + 1] = static_cast<unsigned char>(iBits >> 8);
            block[iBlock + 2] = static_cast<unsigned char>(iBits);
            iBlock += 3;
            iDigits = 0;
            if (iBlock >= kBlock && !handOn())
                return {};
        }
    }
    // A final group of two or three digits carries one or two bytes.
    if (iDigits == 2) {
        block[iBlock++] = static_cast<unsigned char>(iBits >> 4);
    } else if (iDigits == 3) {
        block[iBlock++] = static_cast<unsigned char>(iBits >> 10);
        block[iBlock++] = static_cast<unsigned char>(iBits >> 2);
    }
    if (!handOn())
        return {};
    reader.finish();
    if (reader.failed() || !inflater.ended())
        return {};
    return inflater.text();
}

} // namespace ImageUtil

namespace ZIPUtil {

int zdecompress(const unsigned char* source, unsigned long sourceLength, unsigned char* dest,
                unsigned long* destLength)
{
    if (!source || !dest || !destLength)
        return -1;
    z_stream stream {};
    if (inflateInit(&stream) != Z_OK)
        return -1;
    stream.next_in = const_cast<Bytef*>(source);
    stream.next_out = dest;
    while (stream.total_out < *destLength && stream.total_in < sourceLength) {
        // avail_in and avail_out are 32-bit: hand over at most that much per call.
        stream.avail_in = uInt(std::min<unsigned long>(sourceLength - stream.total_in, UINT_MAX));
        stream.avail_out = uInt(std::min<unsigned long>(*destLength - stream.total_out, UINT_MAX));
        const int iResult = inflate(&stream, Z_NO_FLUSH);
        if (iResult == Z_STREAM_END)
            break;
        if (iResult != Z_OK) {
            inflateEnd(&stream);
            return -1;
        }
    }
    const unsigned long iProduced = stream.total_out;
    if (inflateEnd(&stream) != Z_OK)
        return -1;
    *destLength = iProduced;
    return 0;
}

} // namespace ZIPUtil
