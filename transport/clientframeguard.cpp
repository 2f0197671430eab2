#include "clientframeguard.h"

#include <algorithm>

namespace {

// Bytes of a header once its first two are known: the extended length (2 or
// 8 bytes when the 7-bit length says 126 or 127) and the 4-byte masking key.
size_t headerSize(unsigned char second)
{
    const unsigned char length = second & 0x7f;
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((second & 0x80) ? 4 : 0);
}

uint64_t payloadLength(const unsigned char* header)
{
    const unsigned char length = header[1] & 0x7f;
    if (length < 126)
        return length;
    const int extended = length == 126 ? 2 : 8;
    uint64_t value = 0;
    for (int i = 0; i < extended; ++i)
        value = (value << 8) | header[2 + i];
    return value;
}

} // namespace

uint64_t ClientFrameGuard::skipPayload(uint64_t iSize)
{
    const uint64_t skip = m_bRefused ? 0 : std::min(m_iPayloadLeft, iSize);
    m_iPayloadLeft -= skip;
    return skip;
}

bool ClientFrameGuard::feed(const char* pData, size_t iSize)
{
    const auto* p = reinterpret_cast<const unsigned char*>(pData);
    while (iSize > 0 && !m_bRefused) {
        if (m_iPayloadLeft > 0) {
            const size_t skip = size_t(skipPayload(iSize));
            p += skip;
            iSize -= skip;
            continue;
        }
        m_header[m_iHeaderBytes++] = *p++;
        --iSize;
        if (m_iHeaderBytes < 2)
            continue;
        if (!(m_header[1] & 0x80)) {
            m_bRefused = true;
            break;
        }
        if (m_iHeaderBytes < headerSize(m_header[1]))
            continue;
        // A length too large for any frame the service takes is QtWebSockets'
        // to refuse; here it is only skipped.
        m_iPayloadLeft = payloadLength(m_header);
        m_iHeaderBytes = 0;
    }
    return !m_bRefused;
}
