// The decoders of a connection, each on a thread of its own: packets from
// the connection's queues in, pictures to its presenter or samples to the
// pane's sound feed out (decoders.cpp).
#pragma once

#include "connection.h"
#include "sound_output.h"

struct SwrContext;

namespace vcengine {

// Opens a decoder for a stream; null with *error set when it cannot.
AVCodecContext* openDecoder(const AVStream* stream, bool live, int* error);

class VideoDecoder
{
public:
    VideoDecoder(Connection& connection, AVCodecContext* decoder);
    // Until the end of the stream (the presenter then gets its end too), or the connection stops.
    void run();

private:
    Connection& m_connection;
    AVCodecContext* m_decoder;
};

class AudioDecoder
{
public:
    AudioDecoder(Connection& connection, AVCodecContext* decoder, SoundFeed& feed);
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;
    void run();

private:
    bool wanted() const;
    // Until the pictures reach ptsUs, or the sound is wanted.
    void waitUntilDue(int64_t ptsUs);
    // The frame as the feed takes it; empty when it cannot be converted.
    QByteArray convert(const AVFrame* frame);

    Connection& m_connection;
    AVCodecContext* m_decoder;
    SoundFeed& m_feed;
    SwrContext* m_resampler = nullptr;
    AVChannelLayout m_inLayout{};
    int m_inRate = 0;
    int m_inFormat = -1;
};

} // namespace vcengine
