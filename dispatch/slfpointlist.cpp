#include "dispatch/slfpointlist.h"
#include "dispatch/logging.h"

#include "messages/messages.h"
#include "slf.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_iTimeoutMs {30000};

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
    auto pJob = std::make_shared<SlfJob>();
    pJob->request = request;
    pJob->reply = reply;
    const std::string strPath = request.value(QStringLiteral("filePath")).toString().toStdString();
    const std::string strKey = request.value(QStringLiteral("key")).toString().toStdString();

    // The thread holds only what it reads and a weak link to the job, so the
    // job and its reply are never touched, nor freed, off the main thread.
    QObject* pMain = QCoreApplication::instance();
    std::weak_ptr<SlfJob> pWeakJob = pJob;
    std::thread([pMain, pWeakJob, strPath, strKey] {
        auto pRecord = std::make_unique<SlfRecord>();
        std::memset(pRecord.get(), 0, sizeof(SlfRecord));
        qCDebug(lcDispatch) << "ZEVSLF_WebProcess begin";
        const int iResult = ZEVSLF_WebProcess(strPath.c_str(), strKey.c_str(), pRecord.get());
        qCDebug(lcDispatch) << "ZEVSLF_WebProcess return" << iResult;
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
