#include "sound_output.h"

#include "engine_log.h"

#include <QAudioDeviceInfo>
#include <QAudioFormat>
#include <QAudioOutput>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace vcengine {

// ---- SoundFeed ---------------------------------------------------------------

SoundFeed::SoundFeed(std::shared_ptr<PlayerCore> playerCore)
    : core(std::move(playerCore))
{
}

bool SoundFeed::wanted() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wanted && !m_aborted;
}

void SoundFeed::setWanted(bool wanted)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wanted = wanted;
    if (!wanted) {
        m_chunks.clear();
        m_bytes = 0;
    }
    m_changed.notify_all();
}

bool SoundFeed::push(QByteArray samples, int64_t ptsUs, const std::atomic<bool>& stop)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!core->live) {
        m_changed.wait(lock, [&] { return m_aborted || stop || !m_wanted || durationUs(m_bytes) < kFileBufferUs; });
    }
    if (m_aborted || stop || !m_wanted || samples.isEmpty())
        return false;
    m_bytes += samples.size();
    m_packetUs = durationUs(samples.size());
    m_chunks.push_back(Chunk{std::move(samples), 0, ptsUs});
    if (core->live) {
        const int64_t start = qMax(kLiveStartUs, m_packetUs * 3 / 2);
        if (durationUs(m_bytes) > start + m_packetUs + kLiveSlackUs) {
            lock.unlock();
            trim(bytesOf(start));
        }
    }
    return true;
}

void SoundFeed::wake()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changed.notify_all();
}

void SoundFeed::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_chunks.clear();
    m_bytes = 0;
    m_changed.notify_all();
}

void SoundFeed::abort()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_aborted = true;
    m_chunks.clear();
    m_bytes = 0;
    m_changed.notify_all();
}

int SoundFeed::read(char* out, int maxBytes, int64_t* ptsUs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    *ptsUs = kNoTime;
    int taken = 0;
    while (taken < maxBytes && !m_chunks.empty()) {
        Chunk& chunk = m_chunks.front();
        if (taken == 0 && chunk.ptsUs != kNoTime)
            *ptsUs = chunk.ptsUs + durationUs(chunk.offset);
        const int n = qMin(maxBytes - taken, chunk.samples.size() - chunk.offset);
        if (out)
            std::memcpy(out + taken, chunk.samples.constData() + chunk.offset, static_cast<size_t>(n));
        chunk.offset += n;
        taken += n;
        if (chunk.offset >= chunk.samples.size())
            m_chunks.pop_front();
    }
    m_bytes -= taken;
    m_changed.notify_all();
    return taken;
}

void SoundFeed::trim(int64_t bytes)
{
    int64_t excess;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        excess = m_bytes - bytes;
    }
    excess -= excess % kBytesPerFrame;
    int64_t ignored;
    while (excess > 0) {
        const int n = read(nullptr, static_cast<int>(qMin<int64_t>(excess, 1 << 20)), &ignored);
        if (n <= 0)
            break;
        excess -= n;
    }
}

int64_t SoundFeed::liveStartUs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return qMax(kLiveStartUs, m_packetUs * 3 / 2);
}

int64_t SoundFeed::frontPts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_chunks.empty() || m_chunks.front().ptsUs == kNoTime)
        return kNoTime;
    return m_chunks.front().ptsUs + durationUs(m_chunks.front().offset);
}

int64_t SoundFeed::bufferedBytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

// ---- The output thread -------------------------------------------------------

namespace {

constexpr int kTickMs = 10;
// What the device is given to hold: little for live sound; for a file's,
// whose clock counts what the device holds, enough to ride out a busy
// machine.
constexpr int64_t kLiveDeviceUs = 50000;
constexpr int64_t kFileDeviceUs = 200000;
// Sound further than this from where the pictures are is brought in step.
constexpr int64_t kSyncToleranceUs = 20000;
// Sound that follows another pane's pictures is brought in step again only
// when it strays this far: not at every tick's jitter.
constexpr int64_t kFollowToleranceUs = 80000;
// An output without feeds is closed after this.
constexpr int64_t kIdleCloseUs = 3000000;
// A file's sound that stops for this long no longer leads the pictures.
constexpr int64_t kSilentLeadUs = 200000;

QAudioFormat outputFormat()
{
    QAudioFormat format;
    format.setSampleRate(SoundFeed::kRate);
    format.setChannelCount(SoundFeed::kChannels);
    format.setSampleSize(16);
    format.setCodec(QStringLiteral("audio/pcm"));
    format.setByteOrder(QAudioFormat::LittleEndian);
    format.setSampleType(QAudioFormat::SignedInt);
    return format;
}

// Adds samples, scaled by volume (0-100), into a mix of 32-bit sums.
void mixIn(std::vector<int32_t>& mix, int at, const char* samples, int bytes, int volume)
{
    for (int i = 0; i + 1 < bytes; i += 2) {
        int16_t sample;
        std::memcpy(&sample, samples + i, 2);
        mix[static_cast<std::size_t>((at + i) / 2)] += sample * volume / 100;
    }
}

// What callers and the sound thread share.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    // The feeds heard: the heard pane's and an audio clip's.
    std::shared_ptr<SoundFeed> heardFeeds[2];
    bool outputFailed = false; // the device would not open
    int probes = 0;            // device checks done
    bool deviceFound = false;
    QObject* worker = nullptr; // on the sound thread, while it runs
};

Shared& shared()
{
    static auto* state = new Shared;
    return *state;
}

class SoundWorker : public QObject
{
public:
    SoundWorker()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kTickMs);
        connect(&m_timer, &QTimer::timeout, this, &SoundWorker::tick);
    }
    ~SoundWorker() override { close(); }

    void probe()
    {
        const QAudioDeviceInfo device = QAudioDeviceInfo::defaultOutputDevice();
        const bool found = !device.isNull() && device.isFormatSupported(outputFormat());
        std::lock_guard<std::mutex> lock(shared().mutex);
        shared().deviceFound = found;
        ++shared().probes;
        shared().changed.notify_all();
    }

    void tick()
    {
        if (m_ticking)
            return;
        m_ticking = true;
        step();
        m_ticking = false;
    }

private:
    // A feed being heard, and where it is.
    struct Heard {
        std::shared_ptr<SoundFeed> feed;
        bool syncing = true;      // to be brought in step with the pictures it follows
        bool liveFlowing = false; // a live feed held enough to start
        int64_t ptsEnd = kNoTime; // media time just after its last sample given
        int64_t lastSoundUs = 0;  // steady time its samples were last given
        int endInChunk = 0;       // where its samples ended in this tick's chunk
    };

    void step()
    {
        std::vector<std::shared_ptr<SoundFeed>> feeds;
        {
            std::lock_guard<std::mutex> lock(shared().mutex);
            for (const auto& feed : shared().heardFeeds) {
                if (feed)
                    feeds.push_back(feed);
            }
        }
        reconcile(feeds);
        if (m_heard.empty()) {
            // Kept open a while, silent: a pane's next stream, or the sound
            // moving to another pane, finds it playing. A sound server can
            // take a second to start a new stream.
            const int64_t now = steadyUs();
            if (m_idleSinceUs == kNoTime)
                m_idleSinceUs = now;
            if (!m_output || now - m_idleSinceUs > kIdleCloseUs) {
                close();
                m_timer.stop();
            }
            return;
        }
        m_idleSinceUs = kNoTime;
        // Live sound wants the device's buffer small; a file's, larger.
        bool live = false;
        for (const Heard& heard : m_heard)
            live = live || heard.feed->core->live;
        if (m_output && live != m_liveDevice)
            close();
        if (!m_output && !m_openFailed)
            open(live);
        if (m_output)
            feedDevice();
    }

    // Keeps the state of feeds still heard, starts that of new ones, and lets
    // go of the others' clocks.
    void reconcile(const std::vector<std::shared_ptr<SoundFeed>>& feeds)
    {
        std::vector<Heard> kept;
        for (const auto& feed : feeds) {
            Heard heard;
            heard.feed = feed;
            heard.lastSoundUs = steadyUs();
            for (const Heard& old : m_heard) {
                if (old.feed == feed)
                    heard = old;
            }
            kept.push_back(heard);
        }
        for (const Heard& old : m_heard) {
            if (std::none_of(kept.begin(), kept.end(), [&](const Heard& h) { return h.feed == old.feed; }))
                releaseClock(*old.feed->core);
        }
        if (feeds.empty() || kept.size() != m_heard.size())
            m_openFailed = false;
        m_heard = std::move(kept);
    }

    void open(bool live)
    {
        const QAudioDeviceInfo device = QAudioDeviceInfo::defaultOutputDevice();
        m_output = new QAudioOutput(device, outputFormat(), this);
        m_output->setBufferSize(static_cast<int>(SoundFeed::bytesOf(live ? kLiveDeviceUs : kFileDeviceUs)));
        m_io = device.isNull() ? nullptr : m_output->start();
        m_openFailed = !m_io || m_output->error() == QAudio::OpenError;
        if (m_openFailed) {
            qCWarning(lcEngine) << "no sound output:" << device.deviceName();
            QAudioOutput* output = m_output;
            m_output = nullptr;
            m_io = nullptr;
            delete output;
        }
        {
            std::lock_guard<std::mutex> lock(shared().mutex);
            shared().outputFailed = m_openFailed;
        }
        m_liveDevice = live;
        // What the device held is gone: every feed starts afresh.
        for (Heard& heard : m_heard) {
            heard.syncing = true;
            heard.liveFlowing = false;
            heard.ptsEnd = kNoTime;
        }
        m_timer.start();
    }

    void close()
    {
        // The output's destructor runs the thread's events, this tick among
        // them: it must find the output gone already.
        QAudioOutput* output = m_output;
        m_output = nullptr;
        m_io = nullptr;
        if (output) {
            output->stop();
            delete output;
        }
    }

    static void releaseClock(PlayerCore& core)
    {
        std::lock_guard<std::mutex> lock(core.controlMutex);
        core.audioClock.invalidate();
    }

    int64_t queuedUs() const
    {
        return SoundFeed::durationUs(qMax(0, m_output->bufferSize() - m_output->bytesFree()));
    }

    // Each tick: every feed's samples mixed into what the device has room for.
    void feedDevice()
    {
        int room = m_output->bytesFree();
        room -= room % SoundFeed::kBytesPerFrame;
        const int64_t now = steadyUs();
        const int64_t queuedBefore = queuedUs();
        m_mix.assign(static_cast<std::size_t>(room / 2), 0);
        m_samples.resize(room);
        int written = 0;
        for (Heard& heard : m_heard) {
            heard.endInChunk = -1;
            mixFeed(heard, room, now, queuedBefore);
            written = qMax(written, heard.endInChunk);
        }
        if (written > 0) {
            QByteArray chunk(written, Qt::Uninitialized);
            for (int i = 0; i < written / 2; ++i) {
                const int16_t sample = static_cast<int16_t>(qBound(-32768, m_mix[static_cast<std::size_t>(i)], 32767));
                std::memcpy(chunk.data() + 2 * i, &sample, 2);
            }
            m_io->write(chunk.constData(), written);
        }
        const int64_t queuedAfter = queuedUs();
        for (Heard& heard : m_heard) {
            SoundFeed& feed = *heard.feed;
            feed.setQueuedUs(queuedAfter);
            if (heard.endInChunk > 0)
                feed.addHandedUs(SoundFeed::durationUs(heard.endInChunk));
            PlayerCore& core = *feed.core;
            if (core.live)
                continue;
            std::lock_guard<std::mutex> lock(core.controlMutex);
            if (heard.ptsEnd == kNoTime || heard.syncing || now - heard.lastSoundUs > kSilentLeadUs || core.paused
                || feed.followed())
                core.audioClock.invalidate();
            else
                core.audioClock.set(heard.ptsEnd - queuedAfter
                                        + SoundFeed::durationUs(written - qMax(0, heard.endInChunk)),
                                    now);
        }
    }

    void mixFeed(Heard& heard, int room, int64_t now, int64_t queuedUs)
    {
        SoundFeed& feed = *heard.feed;
        PlayerCore& core = *feed.core;
        if (!core.live) {
            std::lock_guard<std::mutex> lock(core.controlMutex);
            if (core.paused || core.speed != 1.0) {
                // Held with what it has, and brought in step again when it plays on.
                heard.syncing = true;
                heard.ptsEnd = kNoTime;
                return;
            }
        }
        if (core.live && !heard.liveFlowing) {
            // Enough to bridge the gaps between packets first.
            if (SoundFeed::durationUs(feed.bufferedBytes()) < feed.liveStartUs())
                return;
            heard.liveFlowing = true;
        }
        int at = 0;
        if (!core.live && (heard.syncing || feed.followed()) && !bringInStep(heard, room, now, queuedUs, &at))
            return;
        int64_t ptsUs = kNoTime;
        const int n = feed.read(m_samples.data(), room - at, &ptsUs);
        if (n > 0) {
            mixIn(m_mix, at, m_samples.constData(), n, feed.volume());
            if (ptsUs != kNoTime)
                heard.ptsEnd = ptsUs + SoundFeed::durationUs(n);
            else if (heard.ptsEnd != kNoTime)
                heard.ptsEnd += SoundFeed::durationUs(n);
            heard.lastSoundUs = now;
        }
        heard.endInChunk = at + qMax(0, n);
        // Run dry: a live feed gathers enough again rather than stutter.
        if (core.live && feed.bufferedBytes() == 0 && queuedUs < kTickMs * 1000)
            heard.liveFlowing = false;
    }

    // A file's sound starting (again), or one that follows another pane's
    // pictures: silence (*at, where its samples start in this tick's chunk)
    // while it is ahead of the pictures, its samples dropped while it is
    // behind them. False while there is nothing in step to play yet.
    bool bringInStep(Heard& heard, int room, int64_t now, int64_t queuedUs, int* at)
    {
        SoundFeed& feed = *heard.feed;
        const std::shared_ptr<PlayerCore> followed = feed.followed();
        PlayerCore& pictures = followed ? *followed : *feed.core;
        // A sound that follows is brought in step only when it strays this far.
        const int64_t tolerance = heard.syncing ? kSyncToleranceUs : kFollowToleranceUs;
        for (;;) {
            if (feed.bufferedBytes() == 0)
                return false;
            const int64_t ptsUs = feed.frontPts();
            // Where the pictures will be when these samples are heard: after
            // what the device holds, or where they stand while paused.
            int64_t picturesUs = kNoTime;
            {
                std::lock_guard<std::mutex> lock(pictures.controlMutex);
                if (pictures.streamClock.valid())
                    picturesUs = pictures.streamClock.at(now + queuedUs);
            }
            // No times to go by, or no pictures yet: the sound leads from the start.
            if (ptsUs == kNoTime || picturesUs == kNoTime) {
                heard.syncing = false;
                return true;
            }
            const int64_t diff = ptsUs - picturesUs;
            if (diff < -tolerance) {
                int64_t ignored;
                const int64_t bytes = SoundFeed::bytesOf(-diff);
                feed.read(nullptr, static_cast<int>(qMin<int64_t>(bytes - bytes % SoundFeed::kBytesPerFrame, 1 << 24)),
                          &ignored);
                heard.syncing = true;
                continue;
            }
            if (diff > tolerance) {
                int64_t bytes = qMin<int64_t>(SoundFeed::bytesOf(diff), room);
                bytes -= bytes % SoundFeed::kBytesPerFrame;
                heard.endInChunk = static_cast<int>(bytes);
                heard.syncing = true;
                return false;
            }
            heard.syncing = false;
            *at = 0;
            return true;
        }
    }

    QTimer m_timer;
    bool m_ticking = false;
    QAudioOutput* m_output = nullptr;
    QIODevice* m_io = nullptr;
    bool m_liveDevice = false;
    int64_t m_idleSinceUs = kNoTime; // no feed since
    bool m_openFailed = false;
    std::vector<Heard> m_heard;
    std::vector<int32_t> m_mix;
    QByteArray m_samples;
};

class SoundThread : public QThread
{
protected:
    void run() override
    {
        SoundWorker worker;
        {
            std::lock_guard<std::mutex> lock(shared().mutex);
            shared().worker = &worker;
        }
        worker.probe();
        // Feeds made current while the thread started.
        worker.tick();
        exec();
        std::lock_guard<std::mutex> lock(shared().mutex);
        shared().worker = nullptr;
    }
};

SoundThread* soundThread = nullptr;

// The application's end, while Qt Multimedia is still there.
void endSoundThread()
{
    if (!soundThread)
        return;
    soundThread->quit();
    soundThread->wait(kStopWaitMs);
}

// Starts the thread once; false when there is no application to host it.
bool ensureThread()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (!QCoreApplication::instance())
            return;
        soundThread = new SoundThread;
        soundThread->setObjectName(QStringLiteral("engine sound"));
        soundThread->start(QThread::TimeCriticalPriority);
        qAddPostRoutine(endSoundThread);
    });
    return soundThread != nullptr;
}

SoundWorker* workerOf(QObject* object)
{
    return static_cast<SoundWorker*>(object);
}

// Has the sound thread look at the current feed now.
void poke()
{
    std::lock_guard<std::mutex> lock(shared().mutex);
    if (QObject* worker = shared().worker)
        QMetaObject::invokeMethod(worker, [worker] { workerOf(worker)->tick(); }, Qt::QueuedConnection);
}

} // namespace

namespace sound {

bool available()
{
    if (!ensureThread())
        return false;
    std::unique_lock<std::mutex> lock(shared().mutex);
    const int before = shared().probes;
    if (shared().worker) {
        QObject* worker = shared().worker;
        QMetaObject::invokeMethod(worker, [worker] { workerOf(worker)->probe(); }, Qt::QueuedConnection);
    }
    // The first check waits for the thread; later ones for a fresh look, but
    // never long: a sound server that hangs counts as none.
    shared().changed.wait_for(lock, std::chrono::milliseconds(1000),
                              [before] { return shared().probes > before; });
    return shared().deviceFound;
}

void play(const std::shared_ptr<SoundFeed>& feed, Slot slot)
{
    if (!ensureThread())
        return;
    {
        std::lock_guard<std::mutex> lock(shared().mutex);
        shared().heardFeeds[static_cast<int>(slot)] = feed;
        shared().outputFailed = false;
    }
    poke();
}

void stop(const SoundFeed* feed)
{
    {
        std::lock_guard<std::mutex> lock(shared().mutex);
        bool found = false;
        for (auto& held : shared().heardFeeds) {
            if (held.get() == feed) {
                held.reset();
                found = true;
            }
        }
        if (!found)
            return;
    }
    poke();
}

bool playing(const SoundFeed* feed)
{
    std::lock_guard<std::mutex> lock(shared().mutex);
    if (!feed || shared().outputFailed)
        return false;
    for (const auto& held : shared().heardFeeds) {
        if (held.get() == feed)
            return true;
    }
    return false;
}

} // namespace sound

} // namespace vcengine

