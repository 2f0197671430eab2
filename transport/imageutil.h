#pragma once

#include <QByteArray>
#include <QString>

// The image channel: requests arrive inside image URLs, answers leave as small
// BMP pictures whose pixels carry the answer's bytes. All functions are pure
// (no shared state, no files but the one saveBmp is asked to write) and may be
// called from any thread.
namespace ImageUtil {

// The BMP file bytes of a 4-pixel-wide 24-bit picture carrying text up to its
// first NUL, 12 text bytes per row; empty for null. Built in memory: exactly the
// bytes saveBmp would write for it (no file is touched).
QByteArray getBmpData(const char* text);

// The general writer: 14-byte file header, 40-byte info header, a 1024-byte
// palette for 8 bits per pixel (zeros when palette is null), then rowSize x height
// bytes of pixels, rowSize = (width*bits/8 + 3) & ~3. False when pixels is null,
// a size is negative, or the file cannot be written.
bool saveBmp(const char* path, const unsigned char* pixels, int width, int height, int bitsPerPixel,
             const unsigned char* palette);

// The same bytes in memory (shared by both of the above); empty where saveBmp fails.
QByteArray bmpBytes(const unsigned char* pixels, int width, int height, int bitsPerPixel,
                    const unsigned char* palette);

// Decodes an encoded message (the concatenated "&data=" pieces: percent-encoded
// Base64 of the decimal bytes, joined by ',', of a zlib stream) to its JSON text.
// Empty when the payload cannot be decoded or exceeds the limit.
QString getImgData(const QString& text);

// Neither the Base64-decoded text nor the inflated message may reach this size.
constexpr int kMaxPayloadBytes = 2 * 1024 * 1024;

} // namespace ImageUtil

namespace ZIPUtil {

// Inflates a zlib stream into dest, of capacity *destLength. 0 when the stream
// ended or the input or the output ran out first, with *destLength set to the
// bytes produced; -1 on a corrupt stream or null arguments.
int zdecompress(const unsigned char* source, unsigned long sourceLength, unsigned char* dest,
                unsigned long* destLength);

} // namespace ZIPUtil
