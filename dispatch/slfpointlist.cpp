#include "dispatch/slfpointlist.h"
#include "dispatch/logging.h"

#include "dispatch/pagepaths.h"
#include "messages/messages.h"
#include "slf.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_iTimeoutMs {30000};
// Library calls under way, also those whose request has been answered by the time-out.
std::atomic<int> g_iRunning {0};

// One request. It lives and is answered on the main thread only (the time-out
// holds it), so the first of result and time-out wins without a lock.
struct SlfJob {
    QJsonObject request;
    Reply reply;
    bool bDone = false;
    void finish(const std::optional<QJsonArray>& points)
    {
        if (bDone)
            return;
        bDone = true;
        reply.send(messages::pointListAnswer(request, points));
    }
};

QJsonArray pointsOf(const SlfRecord& record)
{
    QJsonArray points;
    // The record has room for 500 points whatever count the library claims.
    const std::uint32_t nCount = qMin<std::uint32_t>(record.count, SLF_MAX_POINTS);
    for (std::uint32_t i = 0; i < nCount; ++i) {
        const SlfPoint& point = record.points[i];
        points.append(QJsonObject{{QStringLiteral("x"), double(point.x)},
                                  {QStringLiteral("y"), double(point.y)},
                                  {QStringLiteral("p"), double(point.p)},
                                  {QStringLiteral("t"), double(point.t)},
                                  {QStringLiteral("z"), double(point.z)}});
    }
    return points;
}

} // namespace

int slfTimeoutMs()
{
    return g_iTimeoutMs.load();
}

void setSlfTimeoutMs(int iMs)
{
    g_iTimeoutMs.store(iMs);
}

void getSlfPointList(const QJsonObject& request, const Reply& reply)
{
    // Only a regular file of a point file's size: the page names the path,
    // and a device, a FIFO or a huge file would hold a library thread or
    // memory for good. Files of /proc and /sys claim sizes (often 0) that say
    // nothing of what reading them returns.
    const QString strFilePath = request.value(QStringLiteral("filePath")).toString();
    const QFileInfo file(strFilePath);
    if (!pagepaths::isFaithful(strFilePath) || !file.isFile() || file.size() > kMaxPointFileBytes
        || pagepaths::isOnKernelFileSystem(strFilePath)) {
        qCDebug(lcDispatch).noquote() << "point list refused for" << strFilePath;
        reply.send(messages::pointListAnswer(request, std::nullopt));
        return;
    }
    if (g_iRunning.load() >= kMaxPointListCalls) {
        qCDebug(lcDispatch) << "point list refused: the library is busy";
        reply.send(messages::pointListAnswer(request, std::nullopt));
        return;
    }
    auto pJob = std::make_shared<SlfJob>();
    pJob->request = request;
    pJob->reply = reply;
    const std::string strPath = strFilePath.toStdString();
    const std::string strKey = request.value(QStringLiteral("key")).toString().toStdString();

    // The thread holds only what it reads and a weak link to the job, so the
    // job and its reply are never touched, nor freed, off the main thread.
    QObject* pMain = QCoreApplication::instance();
    std::weak_ptr<SlfJob> pWeakJob = pJob;
    ++g_iRunning;
    std::thread([pMain, pWeakJob, strPath, strKey] {
        auto pRecord = std::make_unique<SlfRecord>();
        std::memset(pRecord.get(), 0, sizeof(SlfRecord));
        qCDebug(lcDispatch) << "ZEVSLF_WebProcess begin";
        const int iResult = ZEVSLF_WebProcess(strPath.c_str(), strKey.c_str(), pRecord.get());
        qCDebug(lcDispatch) << "ZEVSLF_WebProcess return" << iResult;
        --g_iRunning;
        std::optional<QJsonArray> points;
        if (iResult == SLF_SUCCESS)
            points = pointsOf(*pRecord);
        QMetaObject::invokeMethod(
            pMain,
            [pWeakJob, points] {
                if (const auto pLiveJob = pWeakJob.lock())
                    pLiveJob->finish(points);
            },
            Qt::QueuedConnection);
    }).detach();

    QTimer::singleShot(slfTimeoutMs(), pMain, [pJob] {
        if (pJob->bDone)
            return;
        qCDebug(lcDispatch) << "ZEVSLF_WebProcess did not return in time";
        pJob->finish(std::nullopt);
    });
}
