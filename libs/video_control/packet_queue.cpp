/*
 * Keeps one packet queue per stream between the demuxer and the decoders, all under one mutex with
 * a running byte total across queues. For a file, put takes every packet and the demuxer calls
 * waitForRoom before reading, so it reads ahead until each open queue holds enough or the total
 * reaches kFileBytes. For a live source, put drops packets instead, so the queues never grow past
 * their limits. get blocks each decoder until a packet, its stream's end or an abort arrives.
 */
#include "packet_queue.h"

#include "player_core.h"

namespace vcengine {

PacketQueues::PacketQueues(bool live)
    : m_live(live)
{
}

PacketQueues::~PacketQueues()
{
    // clear also takes each packet's size off m_bytes, so the byte total stays in step with what
    // is still queued.
    for (Queue& queue : m_queues)
        clear(queue);
}

// Only an opened queue accepts packets in put and holds back the demuxer in waitForRoom.
void PacketQueues::open(Stream stream, AVRational timeBase)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queues[stream].open = true;
    m_queues[stream].timeBase = timeBase;
}

bool PacketQueues::isOpen(Stream stream) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queues[stream].open;
}

// Spans from the first packet's stamp to the last one's, plus the last one's duration. For
// example, in a 1/90000 time base, stamps 0 and 90000 with a duration of 3000 give 93000 ticks,
// which is 1033333 µs.
int64_t PacketQueues::spanUs(const Queue& queue) const
{
    if (queue.packets.size() < 2)
        return 0;
    auto stamp = [](const AVPacket* p) { return p->dts != AV_NOPTS_VALUE ? p->dts : p->pts; };
    const int64_t first = stamp(queue.packets.front());
    const int64_t last = stamp(queue.packets.back());
    if (first == AV_NOPTS_VALUE || last == AV_NOPTS_VALUE || last < first)
        return 0;
    return av_rescale_q(last - first + queue.packets.back()->duration, queue.timeBase, AVRational{1, 1000000});
}

// A closed or ended queue never asks for more, so the demuxer is not held back waiting on a stream
// that will get no packets.
bool PacketQueues::enough(const Queue& queue) const
{
    return !queue.open || queue.ended
        || (queue.packets.size() >= kFileAheadPackets && spanUs(queue) >= kFileAheadUs);
}

void PacketQueues::dropFront(Queue& queue)
{
    AVPacket* packet = queue.packets.front();
    queue.packets.pop_front();
    queue.bytes -= packet->size;
    m_bytes -= packet->size;
    ++queue.dropped;
    av_packet_free(&packet);
}

void PacketQueues::clear(Queue& queue)
{
    for (AVPacket* packet : queue.packets) {
        m_bytes -= packet->size;
        av_packet_free(&packet);
    }
    queue.packets.clear();
    queue.bytes = 0;
}

// Returns once any open queue lacks packets, but only while the total stays below kFileBytes.
// Returns false when aborted.
bool PacketQueues::waitForRoom()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] {
        if (m_aborted)
            return true;
        if (m_bytes >= kFileBytes)
            return false;
        for (const Queue& queue : m_queues) {
            if (!enough(queue))
                return true;
        }
        return false;
    });
    return !m_aborted;
}

void PacketQueues::put(Stream stream, AVPacket* packet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Queue& queue = m_queues[stream];
    // Unwanted packets are unreferenced, not freed: the caller's packet is reused for the next
    // read.
    if (!queue.open || m_aborted) {
        av_packet_unref(packet);
        return;
    }
    if (m_live) {
        const bool key = packet->flags & AV_PKT_FLAG_KEY;
        if (stream == Video) {
            // Pictures depend on those before them up to a key frame: a full
            // queue is dropped whole and the next key frame starts again.
            if (queue.awaitKey && !key) {
                ++queue.dropped;
                av_packet_unref(packet);
                return;
            }
            queue.awaitKey = false;
            // Over any live limit, the whole video queue goes, because later pictures decode only
            // after an earlier key frame.
            if (queue.bytes + packet->size > kLiveBytes[stream] || queue.packets.size() >= kLivePackets
                || spanUs(queue) > kLiveSpanUs) {
                queue.dropped += static_cast<int>(queue.packets.size());
                clear(queue);
                if (!key) {
                    queue.awaitKey = true;
                    ++queue.dropped;
                    av_packet_unref(packet);
                    return;
                }
            }
        } else {
            // Sound drops its oldest packets one at a time, so the newest are kept. An empty queue
            // still takes a packet larger than the limit.
            while (!queue.packets.empty()
                   && (queue.bytes + packet->size > kLiveBytes[stream] || queue.packets.size() >= kLivePackets
                       || spanUs(queue) > kLiveSpanUs))
                dropFront(queue);
        }
    }
    AVPacket* kept = av_packet_alloc();
    if (!kept) {
        av_packet_unref(packet);
        return;
    }
    av_packet_move_ref(kept, packet);
    queue.packets.push_back(kept);
    queue.bytes += kept->size;
    m_bytes += kept->size;
    m_changed.notify_all();
}

void PacketQueues::putEnd(Stream stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queues[stream].ended = true;
    m_changed.notify_all();
}

// Returns -1 when aborted, 0 when the stream has ended and its queue is empty, and 1 with the
// packet moved into packet.
int PacketQueues::get(Stream stream, AVPacket* packet)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Queue& queue = m_queues[stream];
    m_changed.wait(lock, [&] { return m_aborted || !queue.packets.empty() || queue.ended; });
    if (m_aborted)
        return -1;
    if (queue.packets.empty())
        return 0;
    AVPacket* front = queue.packets.front();
    queue.packets.pop_front();
    queue.bytes -= front->size;
    m_bytes -= front->size;
    av_packet_move_ref(packet, front);
    av_packet_free(&front);
    m_changed.notify_all();
    return 1;
}

void PacketQueues::abort()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_aborted = true;
    m_changed.notify_all();
}

int PacketQueues::dropped(Stream stream) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queues[stream].dropped;
}

int64_t PacketQueues::bytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

} // namespace vcengine
