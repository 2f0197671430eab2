/*
 * Turns an image-channel message back into text in four stages: percent-decoding, Base64 into a
 * zero-filled 2 MiB buffer, splitting the decoded text on commas with each piece read by atoi as
 * one byte, and inflating those bytes into a second buffer. baselineGetImgData owns and frees both
 * buffers and feeds each stage's output to the next. Because both buffers come from calloc, the
 * zero after the bytes written ends each C string read from them.
 */
#include "imgdecode_baseline.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Kept as it was written, down to its two fixed buffers. Where it read or wrote
// past its buffers on input it was never meant for (a '%' near the end, output
// that fills a buffer), it is bounded here; that changes no result for the
// input it supports.

namespace {

const unsigned long kBufferSize = 2 * 1024 * 1024;

unsigned char fromHex(unsigned char x)
{
    // Only upper-case digits were expected.
    if (x >= '0' && x <= '9')
        return static_cast<unsigned char>(x - '0');
    return static_cast<unsigned char>(x - 'A' + 10);
}

std::string urlDecode(const std::string& str)
{
    std::string strTemp;
    const size_t length = str.length();
    const auto at = [&](size_t i) -> unsigned char { return i < length ? static_cast<unsigned char>(str[i]) : 0; };
    for (size_t i = 0; i < length; i++) {
        if (str[i] == '+') {
            strTemp += ' ';
        } else if (str[i] == '%') {
            // Each ++i steps onto a hex digit, so "%41" gives 4*16+1 = 65 and leaves i on the '1'
            // for the loop's i++ to pass.
            const unsigned char high = fromHex(at(++i));
            const unsigned char low = fromHex(at(++i));
            strTemp += static_cast<char>(high * 16 + low);
        } else {
            strTemp += str[i];
        }
    }
    return strTemp;
}

int base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

unsigned long base64Decode(const std::string& in, unsigned char* out, unsigned long capacity)
{
    unsigned char quad[4];
    int n = 0;
    unsigned long outLen = 0;
    // Writes stop at capacity but outLen keeps counting, so the return value is the full decoded
    // length.
    const auto put = [&](int value) {
        if (outLen < capacity)
            out[outLen] = static_cast<unsigned char>(value);
        ++outLen;
    };
    for (const char ch : in) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // A '=' after two or more pending symbols ends decoding; before that it is skipped.
        if (c == '=') {
            if (n >= 2)
                break;
            continue;
        }
        const int v = base64Value(c);
        if (v < 0)
            continue;
        quad[n++] = static_cast<unsigned char>(v);
        // Four 6-bit values make three bytes; the cast keeps the low 8 bits. "TWFu" gives
        // 19,22,5,46, so (19<<2|22>>4)=77 'M', (22<<4|5>>2)=353 → 97 'a', (5<<6|46)=366 → 110 'n'.
        if (n == 4) {
            put(quad[0] << 2 | quad[1] >> 4);
            put(quad[1] << 4 | quad[2] >> 2);
            put(quad[2] << 6 | quad[3]);
            n = 0;
        }
    }
    // A tail of two symbols yields one byte and a tail of three yields two.
    if (n >= 2)
        put(quad[0] << 2 | quad[1] >> 4);
    if (n == 3)
        put(quad[1] << 4 | quad[2] >> 2);
    return outLen;
}

} // namespace

int baselineZdecompress(const unsigned char* source, unsigned long sourceLength, unsigned char* dest,
                        unsigned long* destLength)
{
    int err = 0;
    z_stream d_stream;
    d_stream.zalloc = nullptr;
    d_stream.zfree = nullptr;
    d_stream.opaque = nullptr;
    d_stream.next_in = const_cast<Bytef*>(source);
    d_stream.avail_in = 0;
    d_stream.next_out = dest;
    if (inflateInit(&d_stream) != Z_OK)
        return -1;
    // Loops until the requested output is reached or every input byte has been consumed.
    while (d_stream.total_out < *destLength && d_stream.total_in < sourceLength) {
        d_stream.avail_in = d_stream.avail_out = 1; // force small buffers
        if ((err = inflate(&d_stream, Z_NO_FLUSH)) == Z_STREAM_END)
            break;
        if (err != Z_OK) {
            inflateEnd(&d_stream);
            return -1;
        }
    }
    if (inflateEnd(&d_stream) != Z_OK)
        return -1;
    *destLength = d_stream.total_out;
    return 0;
}

QString baselineGetImgData(const QString& text)
{
    unsigned char* buffer = static_cast<unsigned char*>(std::calloc(kBufferSize, 1));
    if (!buffer)
        return QString();
    const QByteArray baText = text.toUtf8();
    const std::string strDecoded = urlDecode(std::string(baText.constData(), size_t(baText.size())));
    // Passing one less than the buffer size keeps the last byte zero, so the string built next
    // always ends inside the buffer.
    base64Decode(strDecoded, buffer, kBufferSize - 1);

    std::string strNumbers(reinterpret_cast<const char*>(buffer));
    // The trailing comma lets the loop find the last piece; "120,156" becomes the bytes 120 and
    // 156.
    strNumbers += ',';
    std::string strCompressed;
    for (size_t start = 0, pos; (pos = strNumbers.find(',', start)) != std::string::npos; start = pos + 1)
        strCompressed += static_cast<char>(std::atoi(strNumbers.substr(start, pos - start).c_str()));
    std::free(buffer);

    unsigned char* out = static_cast<unsigned char*>(std::calloc(kBufferSize, 1));
    if (!out)
        return QString();
    // Caps inflate at the buffer size; the return code is not checked.
    unsigned long outLen = kBufferSize;
    // On failure the original logged and kept what was produced.
    baselineZdecompress(reinterpret_cast<const unsigned char*>(strCompressed.data()), strCompressed.size(), out,
                        &outLen);
    const QString strResult =
        QString::fromUtf8(reinterpret_cast<const char*>(out), int(strnlen(reinterpret_cast<const char*>(out), kBufferSize)));
    std::free(out);
    return strResult;
}
