/*
 * Holds partial image-channel messages in a map under one mutex. Each entry is charged its text
 * plus, when created, its key and a fixed overhead. Running totals per origin and overall change
 * in step on every append and removal. Every public call first drops entries idle longer than
 * kTimeoutMs, measured on a clock started at construction.
 */
#include "transport/imagepieces.h"

#include <QList>

ImagePieceStore::ImagePieceStore()
{
    m_clock.start();
}

bool ImagePieceStore::append(const QByteArray& baOrigin, const QString& strSequence, const QString& strPiece)
{
    QMutexLocker locker(&m_mutex);
    expireLocked();
    const Key key {baOrigin, strSequence};
    auto it = m_map.find(key);
    // A first piece of 100 characters under a 20-byte origin and a 10-character sequence costs 100
    // + 30 + 128 = 258; later pieces cost only their length.
    const qint64 iAdded = qint64(strPiece.size())
        + (it == m_map.end() ? qint64(baOrigin.size() + strSequence.size()) + kEntryOverhead : 0);
    const qint64 iOriginTotal = m_mapOriginChars.value(baOrigin);
    const qint64 iEntryCost = it == m_map.end() ? 0 : it->iCost;
    if (strSequence.size() > kMaxSequenceChars || iEntryCost + iAdded > kMaxMessageChars
        || iOriginTotal + iAdded > kMaxOriginChars || m_iTotal + iAdded > kMaxTotalChars) {
        // A passed bound drops the whole message with the pieces already held.
        removeLocked(key);
        return false;
    }
    if (it == m_map.end())
        it = m_map.insert(key, Entry());
    it->strText += strPiece;
    it->iCost += iAdded;
    it->iLastMs = m_clock.elapsed();
    m_mapOriginChars[baOrigin] += iAdded;
    m_iTotal += iAdded;
    return true;
}

QString ImagePieceStore::take(const QByteArray& baOrigin, const QString& strSequence)
{
    QMutexLocker locker(&m_mutex);
    expireLocked();
    return removeLocked(Key {baOrigin, strSequence});
}

void ImagePieceStore::expire()
{
    QMutexLocker locker(&m_mutex);
    expireLocked();
}

QString ImagePieceStore::removeLocked(const Key& key)
{
    const auto it = m_map.find(key);
    if (it == m_map.end())
        return QString();
    const QString strText = it->strText;
    m_iTotal -= it->iCost;
    auto itOrigin = m_mapOriginChars.find(key.first);
    // An origin whose total reaches zero leaves the hash.
    if (itOrigin != m_mapOriginChars.end() && (*itOrigin -= it->iCost) <= 0)
        m_mapOriginChars.erase(itOrigin);
    m_map.erase(it);
    return strText;
}

void ImagePieceStore::expireLocked()
{
    const qint64 iNow = m_clock.elapsed();
    // Keys are gathered first because removeLocked erases from m_map while it would be iterated.
    QList<Key> expired;
    for (auto it = m_map.cbegin(); it != m_map.cend(); ++it) {
        if (iNow - it->iLastMs > kTimeoutMs)
            expired.append(it.key());
    }
    for (const Key& key : qAsConst(expired))
        removeLocked(key);
}
