#include "dispatch/slfpointlist.h"

#include "dispatch/moduledispatch.h"
#include "slf.h"

#include <QDebug>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_iTimeoutMs {30000};

// Shared by the GUI thread and the library thread; the thread holds its own
// reference, so a call that outlives its request touches nothing freed.
struct SlfJob {
    QMutex mutex;
    bool bFinished = false;   // the GUI thread has answered or given up
    QPointer<QObject> pReceiver;
    QEventLoop* pLoop = nullptr;  // GUI thread only
};

QString buildAnswer(const QString& strUUID, const QString& strSequence, int iResult, const SlfRecord& record)
{
    QJsonObject answer;
    answer.insert(QStringLiteral("uuid"), strUUID);
    answer.insert(QStringLiteral("sequence"), strSequence);
    answer.insert(QStringLiteral("errorModule"), 0);
    answer.insert(QStringLiteral("errorCode"), iResult == SLF_SUCCESS ? 0 : -1);
    if (iResult == SLF_SUCCESS) {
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
        answer.insert(QStringLiteral("points"), points);
    }
    return QString::fromUtf8(QJsonDocument(answer).toJson());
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

void getSlfPointList(ModuleDispatch* pDispatch, const QJsonObject& request)
{
    const QString strUUID = request.value(QStringLiteral("uuid")).toString();
    const QString strSequence = request.value(QStringLiteral("sequence")).toString();
    const std::string strPath = request.value(QStringLiteral("filePath")).toString().toStdString();
    const std::string strKey = request.value(QStringLiteral("key")).toString().toStdString();

    auto pJob = std::make_shared<SlfJob>();
    QEventLoop loop;
    pJob->pReceiver = pDispatch;
    pJob->pLoop = &loop;

    // Answers on the GUI thread once; whichever of result and time-out comes first wins.
    const auto finish = [pJob, pDispatch, strUUID](const QString& strAnswer) {
        {
            QMutexLocker locker(&pJob->mutex);
            if (pJob->bFinished)
                return;
            pJob->bFinished = true;
        }
        emit pDispatch->messageResponse(strUUID, strAnswer);
        if (pJob->pLoop)
            pJob->pLoop->quit();
    };

    std::thread([pJob, finish, strPath, strKey, strUUID, strSequence] {
        auto pRecord = std::make_unique<SlfRecord>();
        std::memset(pRecord.get(), 0, sizeof(SlfRecord));
        qDebug() << "ZEVSLF_WebProcess begin";
        const int iResult = ZEVSLF_WebProcess(strPath.c_str(), strKey.c_str(), pRecord.get());
        qDebug() << "ZEVSLF_WebProcess return" << iResult;
        const QString strAnswer = buildAnswer(strUUID, strSequence, iResult, *pRecord);
        QMutexLocker locker(&pJob->mutex);
        if (!pJob->bFinished && pJob->pReceiver)
            QMetaObject::invokeMethod(pJob->pReceiver, [finish, strAnswer] { finish(strAnswer); },
                                      Qt::QueuedConnection);
    }).detach();

    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, [finish, strUUID, strSequence] {
        qDebug() << "ZEVSLF_WebProcess did not return in time";
        QJsonObject answer{{QStringLiteral("uuid"), strUUID},
                           {QStringLiteral("sequence"), strSequence},
                           {QStringLiteral("errorModule"), 0},
                           {QStringLiteral("errorCode"), -1}};
        finish(QString::fromUtf8(QJsonDocument(answer).toJson()));
    });
    timeout.start(slfTimeoutMs());

    // A result that arrived before the loop starts waits in the queue and ends it at once.
    loop.exec();
    pJob->pLoop = nullptr;
}
