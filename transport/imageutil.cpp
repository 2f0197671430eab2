#include "transport/imageutil.h"

#include <QtAlgorithms>
#include <QtEndian>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Wider vector instructions, used where the processor has them.
#if defined(__x86_64__) && defined(__GNUC__)
#define IMAGEUTIL_X86 1
#include <immintrin.h>
#endif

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

// What DecodeTables::placed holds for a character that is no plain digit.
constexpr quint32 kNotPlain = 0x80000000u;

struct DecodeTables {
    // A character as it stands in the query text: '%' opens an escape, and '+'
    // stands for a space, which is not in the alphabet.
    std::array<quint8, 128> raw {};
    // A byte produced by an escape: "%2B" is the alphabet's '+', "%25" a plain '%'.
    std::array<quint8, 256> escaped {};
    // Hex digit values, -1 for other characters; both cases are accepted.
    std::array<qint8, 128> hex {};
    // raw, with each digit already shifted to its place in a group of four, so
    // that a group is the OR of four look-ups; kNotPlain for non-digits.
    std::array<std::array<quint32, 128>, 4> placed {};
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
            const quint8 r = c == '+' ? kSkip : c == '%' ? kPercent : v;
            t.raw[size_t(c)] = r;
            for (int i = 0; i < 4; ++i)
                t.placed[size_t(i)][size_t(c)] = r < 64 ? quint32(r) << (18 - 6 * i) : kNotPlain;
            t.hex[size_t(c)] = qint8(c >= '0' && c <= '9'   ? c - '0'
                                     : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                            : -1);
        }
    }
    return t;
}

constexpr DecodeTables kTables = makeDecodeTables();

// The Base64 stage checks the limit once per this many characters of text.
constexpr int kSliceChars = 4096;

// Room for the Base64 stage's output: at most 3 bytes per 4 characters, and
// it stops within a slice of passing the limit; 8 bytes for the whole-word
// stores of groups.
size_t base64Room(int iTextLength)
{
    return std::min<size_t>(size_t(iTextLength) / 4 * 3 + 3,
                            size_t(ImageUtil::kMaxPayloadBytes) + kSliceChars) + 8;
}

#if defined(IMAGEUTIL_X86)
// Decodes blocks of 16 plain alphabet characters (no escape, padding or '+')
// from p on, 12 bytes each, writing up to 4 bytes past them; stops at the
// first block holding anything else, or with fewer than 16 characters left.
__attribute__((target("ssse3"))) const ushort* decodePlainBlocks(const ushort* p, const ushort* const end,
                                                                  unsigned char*& out)
{
    // Classes of the low and the high half of a character: it is in the
    // alphabet when its two classes share no bit.
    const __m128i loClasses = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1B,
                                            0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i hiClasses = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10);
    // What turns a character into its digit, by its high half: '/', '0'..'9',
    // 'A'..'Z', 'a'..'z'.
    const __m128i shifts = _mm_setr_epi8(0, 0, 63 - '/', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0);
    // The three bytes of each group, highest first, side by side.
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m128i nibbles = _mm_set1_epi8(0x0F);
    unsigned char* o = out;
    for (; end - p >= 16; p += 16, o += 12) {
        // Characters from 256 up become 0 or 255, neither in the alphabet.
        const __m128i c = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)));
        const __m128i hi = _mm_and_si128(_mm_srli_epi32(c, 4), nibbles);
        const __m128i classes = _mm_and_si128(_mm_shuffle_epi8(loClasses, _mm_and_si128(c, nibbles)),
                                              _mm_shuffle_epi8(hiClasses, hi));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(classes, _mm_setzero_si128())) != 0xFFFF)
            break;
        const __m128i digits = _mm_add_epi8(c, _mm_shuffle_epi8(shifts, hi));
        // Pairs of digits into 12 bits, pairs of those into 24-bit groups.
        const __m128i pairs = _mm_maddubs_epi16(digits, _mm_set1_epi32(0x01400140));
        const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(groups, order));
    }
    out = o;
    return p;
}
#endif

// Decodes the Base64 text inside the query text, resolving escapes on the way,
// into out (base64Room bytes). The count of bytes, or -1 once it reaches
// kMaxPayloadBytes.
qint64 decodeBase64(const ushort* p, const ushort* const end, unsigned char* const out)
{
    unsigned char* o = out;
    quint32 iBits = 0; // the group's digits so far, 6 bits each
    int iDigits = 0;
    const auto& placed = kTables.placed;
#if defined(IMAGEUTIL_X86)
    const bool bSsse3 = __builtin_cpu_supports("ssse3");
#endif
    while (p < end) {
        const ushort* const sliceEnd = end - p > kSliceChars ? p + kSliceChars : end;
        while (p < sliceEnd) {
            // Most groups are four plain alphabet characters.
            if (iDigits == 0) {
#if defined(IMAGEUTIL_X86)
                if (bSsse3)
                    p = decodePlainBlocks(p, sliceEnd, o);
#endif
                while (sliceEnd - p >= 4) {
                    const unsigned c0 = p[0], c1 = p[1], c2 = p[2], c3 = p[3];
                    if ((c0 | c1 | c2 | c3) >= 128)
                        break;
                    const quint32 iGroup = placed[0][c0] | placed[1][c1] | placed[2][c2] | placed[3][c3];
                    if (iGroup & kNotPlain)
                        break;
                    qToBigEndian(iGroup << 8, o); // 3 bytes and one that the next group overwrites
                    o += 3;
                    p += 4;
                }
                if (p >= sliceEnd)
                    break;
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
                    if (v == kPad && iDigits >= 2) {
                        p = end;
                        break;
                    }
                    continue;
                }
            }
            iBits = (iBits << 6) | v;
            if (++iDigits == 4) {
                qToBigEndian(iBits << 8, o);
                o += 3;
                iBits = 0;
                iDigits = 0;
            }
        }
        if (o - out >= ImageUtil::kMaxPayloadBytes)
            return -1;
    }
    // A final group of two or three digits carries one or two bytes.
    if (iDigits == 2) {
        *o++ = static_cast<unsigned char>(iBits >> 4);
    } else if (iDigits == 3) {
        *o++ = static_cast<unsigned char>(iBits >> 10);
        *o++ = static_cast<unsigned char>(iBits >> 2);
    }
    return o - out < ImageUtil::kMaxPayloadBytes ? o - out : -1;
}

// ---- the decimal pieces ----
// The Base64-decoded text up to its NUL is a ',' separated list of pieces, one
// compressed byte each: the value C's atoi gives the piece (leading whitespace,
// an optional sign, digits, 0 without any, saturated like strtol when too
// large), low 8 bits. Both readers below take the text with a ',' put in place
// of its end, and write one byte per piece.

// Finds the commas among 64 bytes at a time, noting any byte that is neither
// a digit nor a comma.
class CommaScanner
{
public:
#if defined(__SSE2__)
    // Bit i for a ',' at p[i].
    quint64 scan(const unsigned char* p)
    {
        quint64 iCommas = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
            const __m128i comma = _mm_cmpeq_epi8(x, _mm_set1_epi8(','));
            const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
            const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
            m_known = _mm_and_si128(m_known, _mm_or_si128(comma, digit));
            iCommas |= quint64(quint16(_mm_movemask_epi8(comma))) << (16 * i);
        }
        return iCommas;
    }
    bool sawOther() const { return _mm_movemask_epi8(m_known) != 0xFFFF; }

private:
    __m128i m_known = _mm_set1_epi8(-1); // bytes that were digits or commas throughout
#else
    quint64 scan(const unsigned char* p)
    {
        constexpr quint64 kOnes = 0x0101010101010101u;
        constexpr quint64 kHigh = kOnes * 0x80;
        quint64 iCommas = 0;
        for (int i = 0; i < 8; ++i) {
            const quint64 x = qFromLittleEndian<quint64>(p + 8 * i);
            // Bit 7 of each byte that is a ',', and of each that is not a
            // digit, exactly: no carry crosses a byte.
            const quint64 y = x ^ (kOnes * ',');
            const quint64 iComma = ~(((y & ~kHigh) + ~kHigh) | y) & kHigh;
            const quint64 z = x ^ (kOnes * '0');
            m_iOther |= ((((z & ~kHigh) + kOnes * 0x76) | z) & kHigh) & ~iComma;
            // The flags of bytes 0..7 gathered into bits 0..7.
            iCommas |= (((iComma >> 7) * 0x0102040810204080u) >> 56) << (8 * i);
        }
        return iCommas;
    }
    bool sawOther() const { return m_iOther != 0; }

private:
    quint64 m_iOther = 0;
#endif
};

// The reader for the form the page sends, all pieces of at most three digits
// (or empty): false when the text has anything else. It goes from one ',' to
// the next through bit masks, with no branch on the length of a piece.
// text[-4..-1] must be readable and text[n + 1..n + 63] hold digits.
bool readPlainPieces(const unsigned char* text, size_t n, unsigned char* out, size_t& iCount)
{
    // Bytes 1..3 of a word ending with a piece of 0..3 digits that are its own.
    static constexpr quint32 kOwnDigits[4] = {0, 0xFF000000u, 0xFFFF0000u, 0xFFFFFF00u};
    CommaScanner scanner;
    quint64 iLong = 0;             // set by four bytes in a row that are no commas
    quint64 iPreviousRest = 0;     // the bytes of the previous block that are no commas
    size_t iPrevious = ~size_t(0); // where the last piece ended
    unsigned char* o = out;
    for (size_t iBase = 0; iBase <= n; iBase += 64) {
        quint64 iCommas = scanner.scan(text + iBase);
        quint64 iRest = ~iCommas;
        if (n - iBase < 63) {
            const quint64 iWithin = (quint64(2) << (n - iBase)) - 1; // up to the closing ','
            iCommas &= iWithin;
            iRest &= iWithin;
        }
        iLong |= iRest & (iRest << 1 | iPreviousRest >> 63) & (iRest << 2 | iPreviousRest >> 62)
            & (iRest << 3 | iPreviousRest >> 61);
        iPreviousRest = iRest;
        while (iCommas) {
            const size_t iEnd = iBase + size_t(qCountTrailingZeroBits(iCommas));
            iCommas &= iCommas - 1;
            // The word before the ',' with the piece's digits, the last one
            // highest, and what comes before the piece masked off: hundreds,
            // tens and units in bytes 1..3, which one multiplication sums into
            // byte 3.
            const quint32 x = (qFromLittleEndian<quint32>(text + iEnd - 4) ^ 0x30303030u)
                & kOwnDigits[(iEnd - iPrevious - 1) & 3];
            iPrevious = iEnd;
            *o++ = static_cast<unsigned char>((x * 0x640A01u) >> 24);
        }
    }
    iCount = size_t(o - out);
    return !iLong && !scanner.sawOther();
}

// The reader for any text, one byte at a time.
size_t readAnyPieces(const unsigned char* p, size_t n, unsigned char* out)
{
    // Any magnitude past that of LONG_MIN; stays put under more digits.
    constexpr quint64 kLongMinMagnitude = quint64(1) << 63;
    constexpr quint64 kSaturated = ~quint64(0);
    enum class Phase { Leading, Digits, Ignored };
    Phase phase = Phase::Leading;
    bool bNegative = false;
    quint64 iMagnitude = 0;
    unsigned char* o = out;
    for (const unsigned char* const end = p + n + 1; p < end; ++p) {
        const unsigned c = *p;
        const unsigned d = c - '0';
        if (d <= 9) {
            if (phase != Phase::Ignored) {
                phase = Phase::Digits;
                iMagnitude = iMagnitude > kLongMinMagnitude / 10 ? kSaturated : iMagnitude * 10 + d;
            }
        } else if (c == ',') {
            // Out of range, strtol gives LONG_MIN (low byte 0x00) or LONG_MAX (0xFF).
            if (bNegative)
                *o++ = iMagnitude > kLongMinMagnitude ? 0x00 : static_cast<unsigned char>(0 - iMagnitude);
            else
                *o++ = iMagnitude > kLongMinMagnitude - 1 ? 0xFF : static_cast<unsigned char>(iMagnitude);
            iMagnitude = 0;
            bNegative = false;
            phase = Phase::Leading;
        } else if (phase == Phase::Leading && (c == '-' || c == '+')) {
            bNegative = c == '-';
            phase = Phase::Digits;
        } else if (phase != Phase::Leading || !(c == ' ' || (c >= '\t' && c <= '\r'))) {
            phase = Phase::Ignored;
        }
    }
    return size_t(o - out);
}

// ---- inflate ----

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* pDecompressor) const { libdeflate_free_decompressor(pDecompressor); }
};

// Inflates a whole zlib stream, ignoring any bytes after its end, to the text
// up to its first NUL. Null when the stream is corrupt or unfinished, or its
// output reaches kMaxPayloadBytes.
QString inflateText(const unsigned char* pStream, size_t iStreamLength, size_t iSizeHint)
{
    const std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor)
        return {};
    // Whole-buffer inflating cannot resume: a buffer that proves too small is
    // replaced by one twice its size and the stream inflated again. Stopping one
    // byte short of the limit tells an output that reaches it.
    const size_t iMaxRoom = size_t(ImageUtil::kMaxPayloadBytes) - 1;
    for (size_t iRoom = std::min(iSizeHint, iMaxRoom);; iRoom = std::min(iRoom * 2, iMaxRoom)) {
        const std::unique_ptr<unsigned char[]> out(new unsigned char[iRoom]);
        size_t iProduced = 0;
        // It stops at the end of the stream: the bytes after it (a trailing ','
        // in the list gives one) are left alone.
        const libdeflate_result result = libdeflate_zlib_decompress_ex(
            decompressor.get(), pStream, iStreamLength, out.get(), iRoom, nullptr, &iProduced);
        if (result == LIBDEFLATE_SUCCESS) {
            const void* pNul = std::memchr(out.get(), 0, iProduced);
            const size_t iLength = pNul ? size_t(static_cast<const unsigned char*>(pNul) - out.get()) : iProduced;
            return QString::fromUtf8(reinterpret_cast<const char*>(out.get()), int(iLength));
        }
        if (result != LIBDEFLATE_INSUFFICIENT_SPACE || iRoom == iMaxRoom)
            return {};
    }
}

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
    // Three passes, each over a buffer the previous one filled: percent escapes
    // and Base64 together, the decimal pieces, then inflate. Beyond what the page
    // sends, the choices at the edges:
    // - escapes take hex digits of either case; a '%' without two hex digits
    //   after it is an ordinary character (and so skipped by Base64);
    // - characters outside the Base64 alphabet, including every non-ASCII one,
    //   are skipped;
    // - a Base64-decoded text or an inflated message that would reach
    //   kMaxPayloadBytes is refused as a whole rather than cut short; all the
    //   decoded bytes count, also those after the text's NUL;
    // - a corrupt or unfinished zlib stream is refused, so the request ends at
    //   once instead of carrying a fragment of a command.
    const ushort* const pText = reinterpret_cast<const ushort*>(text.constData());
    // The decimal text, with room for the piece readers: 4 bytes before it, and
    // after it the ',' that ends its last piece and 64 bytes of '0'.
    constexpr size_t kFront = 4;
    const size_t iRoom = base64Room(text.size());
    std::unique_ptr<unsigned char[]> decimal(new unsigned char[kFront + iRoom + 1 + 64]);
    unsigned char* const pDecimal = decimal.get() + kFront;
    const qint64 iDecoded = decodeBase64(pText, pText + text.size(), pDecimal);
    if (iDecoded < 0)
        return {};
    const void* pNul = std::memchr(pDecimal, 0, size_t(iDecoded));
    const size_t n = pNul ? size_t(static_cast<const unsigned char*>(pNul) - pDecimal) : size_t(iDecoded);
    std::memset(decimal.get(), '0', kFront);
    pDecimal[n] = ',';
    std::memset(pDecimal + n + 1, '0', 64);

    // At most one piece per byte of text, and the one its end closes.
    const std::unique_ptr<unsigned char[]> stream(new unsigned char[n + 1]);
    size_t iStreamLength = 0;
    if (!readPlainPieces(pDecimal, n, stream.get(), iStreamLength))
        iStreamLength = readAnyPieces(pDecimal, n, stream.get());
    decimal.reset();

    // A message inflates to roughly the length of its encoded text.
    return inflateText(stream.get(), iStreamLength, size_t(std::clamp(text.size(), 4 * 1024, 256 * 1024)));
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
