// The image channel: the payload decoder on raw query text and on well-formed
// messages around fuzzed content, and the BMP answer encoder.
#include "transport/imageutil.h"

#include <QByteArray>
#include <QString>

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The bytes as decimal numbers joined by ',', Base64 of that, percent-encoded:
// the form a page's request carries.
QString encodePayload(const QByteArray& baStream)
{
    QByteArray baDecimal;
    for (int i = 0; i < baStream.size(); ++i) {
        if (i)
            baDecimal += ',';
        baDecimal += QByteArray::number(static_cast<unsigned char>(baStream[i]));
    }
    return QString::fromLatin1(baDecimal.toBase64().toPercentEncoding());
}

QByteArray zlibCompress(const QByteArray& baText)
{
    uLongf iLength = compressBound(uLong(baText.size()));
    QByteArray baOut(int(iLength), '\0');
    if (compress(reinterpret_cast<Bytef*>(baOut.data()), &iLength, reinterpret_cast<const Bytef*>(baText.constData()),
                 uLong(baText.size())) != Z_OK)
        std::abort();
    baOut.resize(int(iLength));
    return baOut;
}

void checkBmp(const QByteArray& baText)
{
    // The text up to its first NUL, as the answer is built from a C string.
    const QByteArray baString(baText.constData());
    const QByteArray baBmp = ImageUtil::getBmpData(baString.constData());
    const int iRows = (baString.size() + 11) / 12;
    if (baBmp.size() != 54 + iRows * 12)
        std::abort();
    // Text bytes 3k, 3k+1, 3k+2 are the red, green and blue of pixel k (stored blue first).
    for (int i = 0; i < baString.size(); ++i) {
        if (baBmp[54 + i - i % 3 + 2 - i % 3] != baString[i])
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray baRest(reinterpret_cast<const char*>(data + 1), int(size - 1));
    switch (data[0] % 3) {
    case 0:
        // Query text as it arrives, any characters.
        (void)ImageUtil::getImgData(QString::fromUtf8(baRest));
        break;
    case 1: {
        // A well-formed message must come back as its text, up to its first NUL.
        const QString strDecoded = ImageUtil::getImgData(encodePayload(zlibCompress(baRest)));
        const int iNul = baRest.indexOf('\0');
        if (strDecoded != QString::fromUtf8(iNul < 0 ? baRest : baRest.left(iNul)))
            std::abort();
        break;
    }
    case 2:
        // Fuzzed bytes as the zlib stream: well-formed encoding, corrupt content.
        (void)ImageUtil::getImgData(encodePayload(baRest));
        break;
    }
    checkBmp(baRest);
    return 0;
}
