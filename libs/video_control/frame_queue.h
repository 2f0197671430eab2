// Decoded pictures on their way from the decoder to the presenter: a few, so
// a file's pictures are ready when due; the decoder waits while it is full.
#pragma once

#include "ffmpeg_common.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace vcengine {

class FrameQueue
{
public:
    explicit FrameQueue(std::size_t capacity)
        : m_capacity(capacity)
    {
    }
    ~FrameQueue()
    {
        for (AVFrame* frame : m_frames)
            av_frame_free(&frame);
    }
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // Takes the frame; waits for room, or with dropOldest makes room by
    // freeing the oldest pictures, counted in *dropped. False (the frame
    // freed) when aborted.
    bool push(AVFrame* frame, bool dropOldest = false, int* dropped = nullptr)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (dropOldest && m_frames.size() >= m_capacity) {
            AVFrame* old = m_frames.front();
            m_frames.pop_front();
            av_frame_free(&old);
            if (dropped)
                ++*dropped;
        }
        m_changed.wait(lock, [this] { return m_aborted || m_frames.size() < m_capacity; });
        if (m_aborted) {
            av_frame_free(&frame);
            return false;
        }
        m_frames.push_back(frame);
        m_changed.notify_all();
        return true;
    }

    void pushEnd()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }

    // Waits for the oldest picture; null at the end or when aborted. With
    // newest, the pictures before the newest are freed and counted in *skipped.
    AVFrame* pop(bool newest = false, int* skipped = nullptr)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_aborted || !m_frames.empty() || m_ended; });
        if (m_aborted || m_frames.empty())
            return nullptr;
        while (newest && m_frames.size() > 1) {
            AVFrame* old = m_frames.front();
            m_frames.pop_front();
            av_frame_free(&old);
            if (skipped)
                ++*skipped;
        }
        AVFrame* frame = m_frames.front();
        m_frames.pop_front();
        m_changed.notify_all();
        return frame;
    }

    // Whether another picture waits behind the one being shown.
    bool hasNext() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_frames.empty();
    }

    void abort()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_aborted = true;
        m_changed.notify_all();
    }

private:
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<AVFrame*> m_frames;
    bool m_ended = false;
    bool m_aborted = false;
};

} // namespace vcengine
