/*
 * Paces a connection's decoded pictures onto the pane. run takes each picture from the
 * connection's queue, and waitUntilDue decides under the core's control mutex whether it is shown
 * now, dropped, held, or first answered by a repaint of the last picture. show cuts out the zoom,
 * scales to the view and hands the image to the core. It also records each fresh picture in the
 * shared LastPicture for repaints and keeps the pictures' clock on what is shown. The first fresh
 * picture of a connection reports Playing.
 */
#include "presenter.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>

namespace vcengine {

Presenter::Presenter(Connection& connection, LastPicture& last, AVRational timeBase)
    : m_connection(connection)
    , m_core(connection.core)
    , m_last(last)
    , m_timeBase(timeBase)
{
}

Presenter::~Presenter()
{
    sws_freeContext(m_scaler);
}

void Presenter::run()
{
    for (;;) {
        int skipped = 0;
        // A live stream shows its newest picture: those the presenter had no time for are dropped.
        FramePtr frame(m_connection.pictures.pop(m_core.live, &skipped));
        if (skipped)
            m_core.countDropped(skipped);
        // A null picture ends the presenter's loop.
        if (!frame)
            return;
        // Converted once: the same time is reused while repaints interleave before this picture is
        // shown.
        const int64_t ptsUs = toUs(frame->best_effort_timestamp, m_timeBase);
        for (;;) {
            const Due due = waitUntilDue(ptsUs);
            if (due == Due::Stop)
                return;
            if (due == Due::Drop) {
                m_core.countDropped(1);
                break;
            }
            // A view change re-shows the last picture as not fresh, so clocks and state stay
            // untouched, then waits again for the same pending picture.
            if (due == Due::Repaint) {
                int64_t lastUs = kNoTime;
                const FramePtr last = m_last.take(&lastUs);
                if (last)
                    show(last.get(), lastUs, false);
                continue;
            }
            show(frame.get(), ptsUs, true);
            break;
        }
    }
}

Presenter::Due Presenter::waitUntilDue(int64_t ptsUs)
{
    // Held across every check; the waits release it so any notify of changed ends them early.
    std::unique_lock<std::mutex> lock(m_core.controlMutex);
    for (;;) {
        if (m_core.aborted || m_connection.stopping)
            return Due::Stop;
        // Needs m_shown so nothing is repainted before a first picture.
        if (m_core.viewChanged && m_shown) {
            m_core.viewChanged = false;
            return Due::Repaint;
        }
        if (m_core.live || ptsUs == kNoTime)
            return Due::Now;
        const int64_t now = steadyUs();
        if (m_core.paused) {
            // A paused player still shows its first picture, so the pane is not empty.
            if (m_core.steps > 0 || !m_shown) {
                if (m_core.steps > 0)
                    --m_core.steps;
                // Stepping puts the pictures' clock at the stepped picture.
                m_core.streamClock.set(ptsUs, now);
                return Due::Now;
            }
            m_core.changed.wait(lock);
            continue;
        }
        const MediaClock& master = m_core.masterClock();
        if (!master.valid()) {
            m_core.streamClock.set(ptsUs, now);
            return Due::Now;
        }
        // Scaled by speed: a picture at 1,400,000 µs with the master clock at 1,000,000 µs and
        // speed 2.0 waits 200,000 µs.
        const int64_t delayUs = static_cast<int64_t>((ptsUs - master.at(now)) / m_core.speed);
        // Beyond kJumpUs (5 s) either way the pictures' clock restarts at this picture and the
        // audio clock is invalidated.
        if (delayUs > kJumpUs || delayUs < -kJumpUs) {
            m_core.streamClock.set(ptsUs, now);
            m_core.audioClock.invalidate();
            return Due::Now;
        }
        // Waits at most the delay, then re-evaluates everything, since a notify may have changed
        // pause, speed or view.
        if (delayUs > 1000) {
            m_core.changed.wait_for(lock, std::chrono::microseconds(delayUs));
            continue;
        }
        // Dropped only when more than kLateUs (100 ms) late and another picture waits; otherwise
        // shown late.
        if (delayUs < -kLateUs && m_connection.pictures.hasNext())
            return Due::Drop;
        return Due::Now;
    }
}

void Presenter::show(const AVFrame* frame, int64_t ptsUs, bool fresh)
{
    // Taken once so the crop and the target size come from the same view.
    const PlayerCore::View view = m_core.view();
    // Only fresh, uncropped pictures are kept, so a repaint can apply a new zoom.
    if (fresh)
        m_last.set(frame, ptsUs);

    // The zoomed part is cut out of the decoded picture before scaling, so only it is scaled.
    const AVFrame* shown = frame;
    FramePtr cropped;
    if (!view.zoom.isEmpty()) {
        cropped.reset(av_frame_clone(frame));
        if (cropped) {
            // The zoom is in 0..1 of the picture and is clamped to it: (0.25, 0.25, 0.5, 0.5) on
            // 1920×1080 crops 480 left and right and 270 top and bottom, leaving 960×540.
            const QRectF r = view.zoom.intersected(QRectF(0, 0, 1, 1));
            cropped->crop_left = static_cast<size_t>(r.left() * frame->width);
            cropped->crop_top = static_cast<size_t>(r.top() * frame->height);
            cropped->crop_right = static_cast<size_t>((1 - r.right()) * frame->width);
            cropped->crop_bottom = static_cast<size_t>((1 - r.bottom()) * frame->height);
            // Applied only when at least two pixels remain each way and FFmpeg accepts it;
            // otherwise the whole picture is shown.
            if (cropped->crop_left + cropped->crop_right < static_cast<size_t>(frame->width) - 1
                && cropped->crop_top + cropped->crop_bottom < static_cast<size_t>(frame->height) - 1
                && av_frame_apply_cropping(cropped.get(), AV_FRAME_CROP_UNALIGNED) >= 0)
                shown = cropped.get();
        }
    }
    QSize size = view.target;
    if (view.keepAspect && !size.isEmpty()) {
        const QSizeF display = displaySize(shown);
        // Fits the picture's display shape into the target, at least 1×1.
        size = display.scaled(QSizeF(size), Qt::KeepAspectRatio).toSize().expandedTo(QSize(1, 1));
    }
    QImage image = toImage(shown, size, &m_scaler);
    // The full decoded size is reported, not the cropped one.
    m_core.present(std::move(image), QSize(frame->width, frame->height), ptsUs, fresh);
    if (!fresh)
        return;
    m_shown = true;
    if (!m_core.live && ptsUs != kNoTime) {
        // While the sound leads, the pictures' clock follows what is shown, so
        // it takes over where the sound stops.
        std::lock_guard<std::mutex> lock(m_core.controlMutex);
        if (m_core.audioClock.valid())
            m_core.streamClock.set(ptsUs, steadyUs());
    }
    // exchange makes Playing go out once per connection.
    if (!m_connection.played.exchange(true))
        m_core.emitState(PlayerState::Playing);
}

} // namespace vcengine
