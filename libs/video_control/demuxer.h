// Opens a source with FFmpeg and reads its packets, within the engine's
// bounds: whitelisted protocols, only formats of one stream over HTTP, a
// deadline for connecting and for each read of a network source, and an end
// as soon as the player or the connection stops (demuxer.cpp).
#pragma once

#include "backend.h"
#include "connection.h"

#include <atomic>

namespace vcengine {

class Demuxer
{
public:
    explicit Demuxer(Connection& connection);
    ~Demuxer();
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;

    // False with outcome->reason and ->message set when the source does not open.
    bool open(Outcome* outcome);
    AVFormatContext* input() const { return m_input; }

    // One packet, as av_read_frame; a network source's read is bounded by kReadTimeoutMs.
    int read(AVPacket* packet);
    // Whether the source's read error means it went away (see connectionLost).
    bool lost(int error) const;
    bool timedOut() const { return m_timedOut; }

private:
    static int interrupted(void* opaque);

    Connection& m_connection;
    PlayerCore& m_core;
    AVFormatContext* m_input = nullptr;
    AVIOContext* m_body = nullptr; // an HTTP body, probed before the demuxer sees it
    std::atomic<int64_t> m_deadlineUs{0}; // steady clock; 0: none
    std::atomic<bool> m_timedOut{false};
    // Set (through the input's opaque pointer) when every stream of an RTSP
    // source said goodbye: its end, where a closed connection is a lost camera.
    std::atomic<bool> m_endSignalled{false};
};

} // namespace vcengine
