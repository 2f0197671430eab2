#pragma once

#include <cstddef>
#include <cstdint>

// Follows the frame headers of a client's WebSocket byte stream and tells
// when a frame arrives unmasked. A client must mask every frame it sends (a
// browser always does); the mask is what keeps a page from steering the bytes
// an intermediary sees, so a stream with an unmasked frame is not a browser's
// and its connection is closed. QtWebSockets reads such frames as if masked,
// hence this check in front of it. Payloads are skipped by their declared
// length, never kept: the cost is a few bytes of state per connection.
class ClientFrameGuard
{
public:
    // The next bytes of the stream, in order. False once an unmasked frame
    // has been seen (and from then on).
    bool feed(const char* pData, size_t iSize);

    // Passes over up to iSize bytes of the current frame's payload without
    // looking at them; returns how many. Lets the caller look only at the
    // bytes that hold headers.
    uint64_t skipPayload(uint64_t iSize);

    bool refused() const { return m_bRefused; }

private:
    unsigned char m_header[14] = {};  // the frame header being read
    size_t m_iHeaderBytes = 0;
    uint64_t m_iPayloadLeft = 0;      // of the current frame, still to skip
    bool m_bRefused = false;
};
