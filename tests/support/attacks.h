#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

// What a hostile page or local program sends to make the service hold
// memory, shared by the hostile tests (which hold the service's peak to a
// bound) and the abuse benchmark (which reports it). Each attack runs while
// the caller's event loop runs.
class MemoryAttack
{
public:
    enum class Kind {
        UnreadAnswers,     // a WebSocket sending 150 requests with 1.9 MB sequences, never reading
        ImagePieceKeys,    // 2500 one-character image pieces under 60 KB sequences
        LongPollIds,       // 100 long polls naming 1.9 MB page ids
        PointListPageMap,  // point lists of /proc/self/pagemap, which says it is empty
        HugeDescription,   // a camera whose RTSP description declares 1.5 GB, played in a pane
    };
    static QList<Kind> all();
    static const char* name(Kind kind);
    // Whether the attack needs the engine to decode (a window playing a stream).
    static bool needsDecoder(Kind kind) { return kind == Kind::HugeDescription; }

    MemoryAttack(Kind kind, int port);
    ~MemoryAttack();
    MemoryAttack(const MemoryAttack&) = delete;
    MemoryAttack& operator=(const MemoryAttack&) = delete;

    // Sends the attack; false when it could not be sent (why: failure()).
    bool start();
    // Waits until what the attack sent has been taken, answered or refused,
    // or timeoutMs passed.
    bool finish(int timeoutMs);
    QString failure() const { return m_strFailure; }

private:
    struct Private;
    Kind m_kind;
    int m_iPort;
    QString m_strFailure;
    std::unique_ptr<Private> d;
};

// A WebSocket upgrade request as a browser sends it, with extra header lines.
QByteArray upgradeRequest(const QByteArray& extraHeaders = QByteArray());
// A client's frame: final, of the given opcode, masked or not (no browser
// sends one unmasked), with the shortest length encoding for its payload.
QByteArray clientFrame(int opcode, const QByteArray& payload, bool masked = true);

// The largest resident size the process has had so far, in KiB (Linux); -1 when unknown.
qint64 peakResidentKiB(qint64 pid);
// Its resident size now, in KiB (Linux); -1 when unknown.
qint64 residentKiB(qint64 pid);
