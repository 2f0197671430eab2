// Scripted, recording stand-in for the point-list library. Behaviour: fake_slf.h.

#include "fake_slf.h"
#include "slf.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace {

// All scripted results, blocking state and the call record, shared by every thread under the
// mutex.
struct State {
    int ret = SLF_SUCCESS;
    QVector<FakeSlf::Point> points;
    // A negative value means the count written is the number of points.
    qint64 countOverride = -1;
    bool block = false;
    // How many calls are waiting right now. Each call raises it on arrival and lowers it when it
    // leaves.
    int blocked = 0;
    // Bumped by release(); a waiting call goes on once it differs from the
    // value it saw on arrival.
    quint64 releases = 0;
    QList<FakeSlf::Call> calls;
};

// The condition variable is notified both when a call starts waiting and when calls are let go, so
// waitForBlockedCalls and waiting calls both wake on it.
std::mutex mutex;
std::condition_variable changed;
State state;

// Checks every byte of the record, count and points alike.
bool isCleared(const unsigned char* record)
{
    return std::all_of(record, record + SLF_RECORD_SIZE, [](unsigned char b) { return b == 0; });
}

// Null becomes a null QString, and the Call flags tell null apart from empty.
QString text(const char* s)
{
    return s ? QString::fromUtf8(s) : QString();
}

} // namespace

// Records the call, waits if blocking is on, then fills the record, all while holding the lock.
extern "C" int ZEVSLF_WebProcess(const char* filePath, const char* key, void* result)
{
    auto* record = static_cast<unsigned char*>(result);
    std::unique_lock<std::mutex> lock(mutex);

    FakeSlf::Call call;
    call.filePath = text(filePath);
    call.key = text(key);
    call.filePathNull = !filePath;
    call.keyNull = !key;
    // A null record counts as not cleared.
    call.recordCleared = record && isCleared(record);
    state.calls.append(call);

    if (state.block) {
        // Only a release after arrival lets this call go on. A call arriving after a release
        // captures the new value and waits for the next one.
        const quint64 arrival = state.releases;
        ++state.blocked;
        changed.notify_all();
        // The wait gives up the lock, so the test can call release and blockedCalls meanwhile.
        changed.wait(lock, [arrival] { return state.releases != arrival; });
        --state.blocked;
    }

    if (record) {
        // The written points are capped at SLF_MAX_POINTS while the count is not. With
        // countOverride 1000 and 3 points, the count is 1000 and 3 points are written.
        const auto written = std::min<std::size_t>(static_cast<std::size_t>(state.points.size()), SLF_MAX_POINTS);
        const auto count = static_cast<std::uint32_t>(state.countOverride >= 0 ? state.countOverride
                                                                                : state.points.size());
        std::memcpy(record + SLF_COUNT_OFFSET, &count, sizeof count);
        for (std::size_t i = 0; i < written; ++i) {
            const FakeSlf::Point& p = state.points.at(static_cast<int>(i));
            std::memcpy(record + SLF_POINTS_OFFSET + i * SLF_POINT_SIZE, p.data(), SLF_POINT_SIZE);
        }
    }
    return state.ret;
}

namespace FakeSlf {

// Replacing state also turns blocking off and clears the calls and script.
void reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    const quint64 releases = state.releases;
    const int blocked = state.blocked;
    state = State();
    // Keep the bookkeeping of calls still on their way out.
    state.releases = releases + 1;
    state.blocked = blocked;
    changed.notify_all();
}

void setResult(int ret, const QVector<Point>& points, qint64 countOverride)
{
    std::lock_guard<std::mutex> lock(mutex);
    state.ret = ret;
    state.points = points;
    state.countOverride = countOverride;
}

void setBlockUntilReleased(bool block)
{
    std::lock_guard<std::mutex> lock(mutex);
    state.block = block;
}

void release()
{
    std::lock_guard<std::mutex> lock(mutex);
    ++state.releases;
    changed.notify_all();
}

int blockedCalls()
{
    std::lock_guard<std::mutex> lock(mutex);
    return state.blocked;
}

// The condition is checked under the lock each time the condition variable is notified, including
// when a new call starts waiting.
bool waitForBlockedCalls(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [count] { return state.blocked >= count; });
}

QList<Call> calls()
{
    std::lock_guard<std::mutex> lock(mutex);
    return state.calls;
}

} // namespace FakeSlf
