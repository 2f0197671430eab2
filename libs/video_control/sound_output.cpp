#include "sound_output.h"

#include "engine_log.h"

#include <QAudioDeviceInfo>
#include <QAudioFormat>
#include <QAudioOutput>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstring>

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
constexpr int64_t kLiveDeviceUs = 40000;
constexpr int64_t kFileDeviceUs = 200000;
// Sound further than this from where the pictures are is brought in step.
constexpr int64_t kSyncToleranceUs = 20000;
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

void applyGain(char* samples, int bytes, int volume)
{
    if (volume >= 100)
        return;
    for (int i = 0; i + 1 < bytes; i += 2) {
        int16_t sample;
        std::memcpy(&sample, samples + i, 2);
        sample = static_cast<int16_t>(sample * volume / 100);
        std::memcpy(samples + i, &sample, 2);
    }
}

// What callers and the sound thread share.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<SoundFeed> current;
    bool outputFailed = false; // the current feed's device would not open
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
    void step()
    {
        std::shared_ptr<SoundFeed> feed;
        {
            std::lock_guard<std::mutex> lock(shared().mutex);
            feed = shared().current;
        }
        if (feed != m_feed) {
            close();
            m_feed = feed;
            if (m_feed)
                open();
        }
        if (!m_feed) {
            m_timer.stop();
            return;
        }
        if (m_output)
            feedDevice();
    }

    void open()
    {
        const QAudioDeviceInfo device = QAudioDeviceInfo::defaultOutputDevice();
        m_output = new QAudioOutput(device, outputFormat(), this);
        const int64_t deviceUs = m_feed->core->live ? kLiveDeviceUs : kFileDeviceUs;
        m_output->setBufferSize(static_cast<int>(SoundFeed::bytesOf(deviceUs)));
        m_io = device.isNull() ? nullptr : m_output->start();
        const bool failed = !m_io || m_output->error() == QAudio::OpenError;
        if (failed) {
            qCWarning(lcEngine) << "no sound output:" << device.deviceName();
            QAudioOutput* output = m_output;
            m_output = nullptr;
            m_io = nullptr;
            delete output;
        }
        {
            std::lock_guard<std::mutex> lock(shared().mutex);
            shared().outputFailed = failed;
        }
        m_syncing = true;
        m_liveFlowing = false;
        m_ptsEnd = kNoTime;
        m_lastSoundUs = steadyUs();
        m_timer.start();
    }

    void close()
    {
        // The output's destructor runs the thread's events, this tick among
        // them: it must find the output gone already.
        QAudioOutput* output = m_output;
        m_output = nullptr;
        m_io = nullptr;
        const std::shared_ptr<SoundFeed> feed = std::move(m_feed);
        m_feed.reset();
        if (output) {
            output->stop();
            delete output;
        }
        if (feed)
            releaseClock(*feed->core);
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

    void feedDevice()
    {
        PlayerCore& core = *m_feed->core;
        const bool live = core.live;
        bool hold = false;
        if (!live) {
            std::lock_guard<std::mutex> lock(core.controlMutex);
            hold = core.paused || core.speed != 1.0;
        }
        if (hold) {
            // Held with what it was given, and brought in step again when it plays on.
            if (m_output->state() != QAudio::SuspendedState)
                m_output->suspend();
            m_syncing = true;
            m_ptsEnd = kNoTime;
            return;
        }
        if (m_output->state() == QAudio::SuspendedState)
            m_output->resume();

        if (live && !m_liveFlowing) {
            // Enough to bridge the gaps between packets first.
            if (SoundFeed::durationUs(m_feed->bufferedBytes()) < m_feed->liveStartUs())
                return;
            m_liveFlowing = true;
        }
        int room = m_output->bytesFree();
        room -= room % SoundFeed::kBytesPerFrame;
        const int64_t now = steadyUs();
        if (!live && m_syncing && !bringInStep(core, &room, now))
            return;
        if (room > 0) {
            m_buffer.resize(room);
            int64_t ptsUs = kNoTime;
            const int n = m_feed->read(m_buffer.data(), room, &ptsUs);
            if (n > 0) {
                applyGain(m_buffer.data(), n, m_feed->volume());
                m_io->write(m_buffer.constData(), n);
                if (ptsUs != kNoTime)
                    m_ptsEnd = ptsUs + SoundFeed::durationUs(n);
                else if (m_ptsEnd != kNoTime)
                    m_ptsEnd += SoundFeed::durationUs(n);
                m_lastSoundUs = now;
            }
        }
        if (live) {
            // Run dry: gather enough again rather than stutter.
            if (m_feed->bufferedBytes() == 0 && queuedUs() < kTickMs * 1000)
                m_liveFlowing = false;
            return;
        }
        std::lock_guard<std::mutex> lock(core.controlMutex);
        if (m_ptsEnd == kNoTime || m_syncing || now - m_lastSoundUs > kSilentLeadUs || core.paused)
            core.audioClock.invalidate();
        else
            core.audioClock.set(m_ptsEnd - queuedUs(), now);
    }

    // A file's sound starting (again): silence while it is ahead of the
    // pictures, its samples dropped while it is behind them. False while
    // there is nothing in step to play yet.
    bool bringInStep(PlayerCore& core, int* room, int64_t now)
    {
        for (;;) {
            if (m_feed->bufferedBytes() == 0)
                return false;
            const int64_t ptsUs = m_feed->frontPts();
            int64_t picturesUs = kNoTime;
            {
                std::lock_guard<std::mutex> lock(core.controlMutex);
                if (core.streamClock.valid())
                    picturesUs = core.streamClock.at(now);
            }
            // No times to go by, or no pictures yet: the sound leads from the start.
            if (ptsUs == kNoTime || picturesUs == kNoTime) {
                m_syncing = false;
                return true;
            }
            const int64_t diff = ptsUs - (picturesUs + queuedUs());
            if (diff < -kSyncToleranceUs) {
                int64_t ignored;
                const int64_t bytes = SoundFeed::bytesOf(-diff);
                m_feed->read(nullptr, static_cast<int>(qMin<int64_t>(bytes - bytes % SoundFeed::kBytesPerFrame, 1 << 24)),
                             &ignored);
                continue;
            }
            if (diff > kSyncToleranceUs) {
                int64_t bytes = qMin<int64_t>(SoundFeed::bytesOf(diff), *room);
                bytes -= bytes % SoundFeed::kBytesPerFrame;
                if (bytes > 0) {
                    m_buffer.fill(0, static_cast<int>(bytes));
                    m_io->write(m_buffer.constData(), bytes);
                    *room -= static_cast<int>(bytes);
                }
                return false;
            }
            m_syncing = false;
            return true;
        }
    }

    QTimer m_timer;
    bool m_ticking = false;
    QAudioOutput* m_output = nullptr;
    QIODevice* m_io = nullptr;
    std::shared_ptr<SoundFeed> m_feed;
    QByteArray m_buffer;
    bool m_syncing = true;
    bool m_liveFlowing = false; // a live feed held enough to start
    int64_t m_ptsEnd = kNoTime;     // media time just after the last sample given
    int64_t m_lastSoundUs = 0;      // steady time samples were last given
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
        // A feed made current while the thread started.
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

void play(const std::shared_ptr<SoundFeed>& feed)
{
    if (!ensureThread())
        return;
    {
        std::lock_guard<std::mutex> lock(shared().mutex);
        shared().current = feed;
        shared().outputFailed = false;
    }
    poke();
}

void stop(const SoundFeed* feed)
{
    {
        std::lock_guard<std::mutex> lock(shared().mutex);
        if (shared().current.get() != feed)
            return;
        shared().current.reset();
    }
    poke();
}

bool playing(const SoundFeed* feed)
{
    std::lock_guard<std::mutex> lock(shared().mutex);
    return feed && shared().current.get() == feed && !shared().outputFailed;
}

} // namespace sound

} // namespace vcengine

