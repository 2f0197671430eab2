// The sound of the pane that is heard, played through Qt Multimedia
// (QAudioOutput; PulseAudio on Linux) on a thread of its own, so a busy GUI
// thread never starves it.
//
// A pane's audio decoder fills its SoundFeed with 48 kHz stereo 16-bit
// samples; the output takes them every 10 ms. The heard pane's feed and an
// audio clip's are mixed.
// While a file's sound is heard, the output sets the pane's audio clock from
// what it has handed to the device, and the pictures follow that clock; when
// it starts, the sound is first brought in step with the pictures (silence
// where it is ahead, samples dropped where it is behind). A live stream's
// sound plays as it comes, after just enough to bridge the gaps between its
// packets (liveStartUs); what piles up beyond that is dropped.
#pragma once

#include "player_core.h"

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace vcengine {

class SoundFeed
{
public:
    static constexpr int kRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kBytesPerFrame = 4; // stereo, 16-bit
    // What a file's feed holds before its decoder waits.
    static constexpr int64_t kFileBufferUs = 300000;
    // A live feed starts playing once it holds this, or one and a half of
    // its packets if they are longer (AAC at 16 kHz comes in 64 ms pieces),
    // and again so after running dry.
    static constexpr int64_t kLiveStartUs = 70000;
    // Past its start by a packet and this, a live feed drops its oldest sound.
    static constexpr int64_t kLiveSlackUs = 40000;

    explicit SoundFeed(std::shared_ptr<PlayerCore> core);

    const std::shared_ptr<PlayerCore> core;

    static int64_t durationUs(int64_t bytes) { return bytes * 1000000 / (kRate * kBytesPerFrame); }
    static int64_t bytesOf(int64_t us) { return us * kRate / 1000000 * kBytesPerFrame; }

    // The decoder's side. Whether samples are wanted: the pane is heard, at
    // normal speed; otherwise the decoder passes its packets by.
    bool wanted() const;
    void setWanted(bool wanted);
    // Takes samples starting at ptsUs; a file's feed waits while it is full.
    // False when the samples were not taken (unwanted, or *stop set).
    bool push(QByteArray samples, int64_t ptsUs, const std::atomic<bool>& stop);
    // Wakes a push waiting, to look at its stop flag.
    void wake();
    // Nothing more: the decoder is done, or the connection went.
    void clear();
    void abort();

    // The output's side: up to maxBytes of the oldest samples; *ptsUs is the
    // time of the first (kNoTime when not known).
    int read(char* out, int maxBytes, int64_t* ptsUs);
    // Drops the oldest samples down to bytes.
    void trim(int64_t bytes);
    int64_t bufferedBytes() const;
    // Time of the oldest sample; kNoTime when none or not known.
    int64_t frontPts() const;
    // What a live feed holds before it plays.
    int64_t liveStartUs() const;

    // 0-100: a linear gain, 50 halving the amplitude (-6 dB).
    void setVolume(int volume) { m_volume = volume; }
    int volume() const { return m_volume; }

    // A feed that follows another pane's pictures instead of its own player's
    // (an audio clip played in step with a pane); null: its own.
    void setFollowed(std::shared_ptr<PlayerCore> pictures)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_followed = std::move(pictures);
    }
    std::shared_ptr<PlayerCore> followed() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_followed;
    }

    // How much of it has been heard since it was last cleared: what was
    // handed to the device less what the device still holds.
    int64_t playedUs() const { return qMax<int64_t>(0, m_handedUs.load() - m_queuedUs.load()); }
    void addHandedUs(int64_t us) { m_handedUs += us; }
    void setQueuedUs(int64_t us) { m_queuedUs = us; }
    // What the device held of it at the last look.
    int64_t queuedUs() const { return m_queuedUs.load(); }
    void resetPlayed() { m_handedUs = 0; }

private:
    struct Chunk {
        QByteArray samples;
        int offset = 0;
        int64_t ptsUs = kNoTime;
    };

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Chunk> m_chunks;
    int64_t m_bytes = 0;
    int64_t m_packetUs = 0; // the last samples pushed
    bool m_wanted = false;
    bool m_aborted = false;
    std::atomic<int> m_volume{100};
    std::shared_ptr<PlayerCore> m_followed;
    std::atomic<int64_t> m_handedUs{0};
    std::atomic<int64_t> m_queuedUs{0};
};

namespace sound {

// Whether a device plays sound; the first call waits up to about a second
// for the sound thread to find out.
bool available();
// What is heard at once, mixed: the heard pane's sound and an audio clip.
enum class Slot { Pane = 0, Clip = 1 };
// Makes the feed the one heard in its slot, in place of any other there.
void play(const std::shared_ptr<SoundFeed>& feed, Slot slot = Slot::Pane);
// Stops the feed, when it is heard.
void stop(const SoundFeed* feed);
bool playing(const SoundFeed* feed);

} // namespace sound

} // namespace vcengine
