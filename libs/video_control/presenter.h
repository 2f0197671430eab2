// Shows a connection's pictures in the pane, each at its time by the pane's
// clock (presenter.cpp), on a thread of its own.
#pragma once

#include "connection.h"

struct SwsContext;

namespace vcengine {

class Presenter
{
public:
    // Pictures further than this behind the clock are dropped while the next waits.
    static constexpr int64_t kLateUs = 100000;
    // A clock further than this from a picture starts again from it (a jump
    // in the stream's times), instead of stalling or racing.
    static constexpr int64_t kJumpUs = 5000000;

    Presenter(Connection& connection, LastPicture& last, AVRational timeBase);
    ~Presenter();
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    // Until the last picture is shown, or the connection stops.
    void run();

private:
    enum class Due { Now, Drop, Repaint, Stop };
    Due waitUntilDue(int64_t ptsUs);
    void show(const AVFrame* frame, int64_t ptsUs, bool fresh);

    Connection& m_connection;
    PlayerCore& m_core;
    LastPicture& m_last;
    const AVRational m_timeBase;
    SwsContext* m_scaler = nullptr;
    bool m_shown = false;
};

} // namespace vcengine
