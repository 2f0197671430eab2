#pragma once

class MessageDispatch;

// How long the end of the process may take once the event loop has ended:
// the windows go first, so that their panes stop and recordings are
// finished, then the connections. Past it the process ends as it stands;
// recordings are written so that they stay playable even then.
constexpr int kShutdownBoundMs = 5000;

// Ends the process when it is still there kShutdownBoundMs after the bound
// was made and the bound has not gone meanwhile.
class ShutdownBound
{
public:
    explicit ShutdownBound(int iBoundMs = kShutdownBoundMs);
    ~ShutdownBound();
    ShutdownBound(const ShutdownBound&) = delete;
    ShutdownBound& operator=(const ShutdownBound&) = delete;

private:
    struct State;
    State* m_pState;
};

// Releases every window as its page leaving would.
void releaseAllWindows(MessageDispatch& dispatch);
