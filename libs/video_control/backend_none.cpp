// The backend of an engine built without FFmpeg (the Windows build here, where
// no Windows FFmpeg is at hand): every source fails at once with reason
// "unsupportedCodec", so panes paint, requests answer and events come as with
// the decoding engine, only without pictures or sound.
#include "backend.h"

#include <QJsonArray>

namespace vcengine {

namespace {

class NoDecoderBackend final : public Backend
{
public:
    Outcome playOnce() override
    {
        Outcome outcome;
        outcome.reason = QStringLiteral("unsupportedCodec");
        outcome.message = QStringLiteral("this engine was built without a video decoder");
        return outcome;
    }
    void abort() override {}
    QString startRecording(const QString&, const char*) override { return QStringLiteral("no stream to record yet"); }
    QString stopRecording(QString*) override { return QStringLiteral("not recording"); }
    bool isRecording() const override { return false; }
    std::function<QImage()> snapshotJob() const override { return {}; }
    SoundTrack soundTrack() const override { return SoundTrack::Unknown; }
    void setSound(bool, int) override {}
    bool soundPlaying() const override { return false; }
    void follow(const std::shared_ptr<PlayerCore>&) override {}
    int64_t playedMs() const override { return 0; }
};

} // namespace

void Backend::initialiseLibrary()
{
}

bool Backend::soundOutputAvailable()
{
    return false;
}

QJsonObject Backend::capabilities()
{
    return QJsonObject{{"decoder", false}, {"videoCodecs", QJsonArray()}, {"audioCodecs", QJsonArray()},
                       {"sound", false}, {"recording", false}, {"snapshot", false}};
}

std::unique_ptr<Backend> makeBackend(const std::shared_ptr<PlayerCore>&)
{
    return std::make_unique<NoDecoderBackend>();
}

} // namespace vcengine
