#pragma once

#include <QString>

// The image channel's first message decoder, kept only as the yardstick the
// service's decoder is measured and checked against: it percent-decodes into
// a string, Base64-decodes into a 2 MiB zero-filled buffer, reads the decimal
// pieces with atoi, then inflates one byte per call into a second 2 MiB buffer.
QString baselineGetImgData(const QString& text);

// Its inflate: one input byte and one output byte per call. 0 when the stream
// ended or the input or the output ran out, with *destLength set to the bytes
// produced; -1 on a corrupt stream.
int baselineZdecompress(const unsigned char* source, unsigned long sourceLength, unsigned char* dest,
                        unsigned long* destLength);
