// What the FFmpeg backend's parts share: FFmpeg's set-up for the process,
// its errors in the page's words, and pictures turned into images.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include <QImage>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <memory>

struct SwsContext;

namespace vcengine {

// Once per process: FFmpeg's log to the engine's, the bound on its
// allocations, the network.
void initialiseFfmpeg();

QString errorText(int error);
// Page-facing reason of a failure FFmpeg reported.
QString reasonOf(int error, bool timedOut);
// Whether a read error of an open network source means it went away: the
// connection closed or reset, or a live stream's end that it did not announce.
bool connectionLost(int error, bool endUnannounced);

// Converts (and scales) a picture into a new image; null on failure.
QImage toImage(const AVFrame* frame, const QSize& size, SwsContext** context);
// The picture's display size: its pixels stretched by the sample aspect ratio.
QSizeF displaySize(const AVFrame* frame);

struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Microseconds of a timestamp in a time base; kNoTime for none.
int64_t toUs(int64_t timestamp, AVRational timeBase);

} // namespace vcengine
