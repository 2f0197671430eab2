// The packets the demuxer has read and the decoders have not taken yet: one
// queue per decoded stream under one lock, so the demuxer can wait for room
// in all of them at once.
//
// A file or HTTP source is read ahead by about a second (as ffplay does): the
// demuxer waits while every queue holds that much, or all of them together
// hold kFileBytes. A live source is never waited for: its queues are small,
// and what does not fit is dropped — the pictures up to the next key frame
// (the decoder cannot take them without those before), the oldest sound.
#pragma once

#include "ffmpeg_common.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace vcengine {

class PacketQueues
{
public:
    enum Stream { Video = 0, Audio = 1 };
    static constexpr int kStreams = 2;

    // Files and HTTP: all queues together.
    static constexpr int64_t kFileBytes = 16 * 1024 * 1024;
    // Read-ahead per queue that is enough.
    static constexpr int64_t kFileAheadUs = 1000000;
    static constexpr std::size_t kFileAheadPackets = 25;
    // Live: per queue, past which packets drop.
    static constexpr int64_t kLiveBytes[kStreams] = {8 * 1024 * 1024, 256 * 1024};
    static constexpr int64_t kLiveSpanUs = 500000;
    static constexpr std::size_t kLivePackets = 256;

    explicit PacketQueues(bool live);
    ~PacketQueues();
    PacketQueues(const PacketQueues&) = delete;
    PacketQueues& operator=(const PacketQueues&) = delete;

    // A queue a decoder takes from; packets of other streams are not kept.
    void open(Stream stream, AVRational timeBase);
    bool isOpen(Stream stream) const;

    // Files: waits until a queue wants more; false when aborted.
    bool waitForRoom();
    // Takes the packet's data (the packet is left empty).
    void put(Stream stream, AVPacket* packet);
    // No more packets: the decoder drains and ends.
    void putEnd(Stream stream);
    // Waits for a packet: 1 with *packet filled, 0 at the end, -1 when aborted.
    int get(Stream stream, AVPacket* packet);
    void abort();

    // Packets dropped because a live queue was full.
    int dropped(Stream stream) const;
    int64_t bytes() const;

private:
    struct Queue {
        std::deque<AVPacket*> packets;
        int64_t bytes = 0;
        AVRational timeBase{1, 1000000};
        bool open = false;
        bool ended = false;
        bool awaitKey = false;
        int dropped = 0;
    };
    int64_t spanUs(const Queue& queue) const;
    bool enough(const Queue& queue) const;
    void clear(Queue& queue);
    void dropFront(Queue& queue);

    const bool m_live;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Queue m_queues[kStreams];
    int64_t m_bytes = 0;
    bool m_aborted = false;
};

} // namespace vcengine
