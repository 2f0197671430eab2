#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QString>

// Pieces of image-channel messages whose last piece has not come yet, shared
// by all connections (any thread), by page origin and sequence, so one page
// cannot add to or take another's. Bounded per message, per origin and in
// all, each message counted with its key; an entry that stops growing
// expires.
class ImagePieceStore
{
public:
    // Kept this long without a new piece, and at most this many characters
    // per message, per page origin and in all.
    static constexpr int kTimeoutMs = 60000;
    static constexpr qint64 kMaxMessageChars = 2 * 2 * 1024 * 1024;
    static constexpr qint64 kMaxOriginChars = 8 * 1024 * 1024;
    static constexpr qint64 kMaxTotalChars = 32 * 1024 * 1024;
    static constexpr int kMaxSequenceChars = 256;

    ImagePieceStore();

    // Appends a piece; false (and the message dropped) when a bound is passed.
    // A message costs its pieces and its key: many tiny pieces under long
    // sequences must not hold more than the bounds say.
    bool append(const QByteArray& baOrigin, const QString& strSequence, const QString& strPiece);
    // The pieces so far, which leave the store.
    QString take(const QByteArray& baOrigin, const QString& strSequence);
    // Drops the messages that waited too long; a timer calls it, so pieces
    // do not wait for the next image request to go.
    void expire();

private:
    using Key = QPair<QByteArray, QString>;
    // What the map and its nodes take besides the texts, counted as characters.
    static constexpr qint64 kEntryOverhead = 128;
    struct Entry {
        QString strText;
        qint64 iCost = 0;  // the text, the key and the overhead
        qint64 iLastMs = 0;
    };
    QString removeLocked(const Key& key);
    void expireLocked();

    QMutex m_mutex;
    QMap<Key, Entry> m_map;
    QHash<QByteArray, qint64> m_mapOriginChars;
    qint64 m_iTotal = 0;
    QElapsedTimer m_clock;
};
