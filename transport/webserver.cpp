#include "transport/webserver.h"

#include "dispatch/messagedispatch.h"
#include "transport/sessioncheck.h"
#include "transport/worker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTimerEvent>
#include <QDebug>
#include <QTcpSocket>
#include <QThread>
#include <QUuid>

WebServer::WebServer(QObject* parent)
    : QTcpServer(parent)
    , pDispatch(new MessageDispatch)
{
    setMaxPendingConnections(1024);
    connect(pDispatch, &MessageDispatch::messageResponse, this, &WebServer::onMessageResponse);
}

WebServer::~WebServer()
{
    close();
    for (Worker* pWorker : qAsConst(m_mapConnections)) {
        pWorker->abortWait();
        // Deleted on its own thread as that thread ends.
        pWorker->deleteLater();
    }
    // End the connection threads before their QThread objects go with us.
    const QList<QThread*> threads = findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly);
    for (QThread* pThread : threads)
        pThread->quit();
    for (QThread* pThread : threads)
        pThread->wait();
    mapWorker.clear();
    mapWaitingGet.clear();
    m_mapConnections.clear();
    pDispatch->deleteLater();
}

void WebServer::start(int startPort, int endPort)
{
    // Only real TCP ports are candidates, whatever the configuration says.
    for (int iPort = qMax(startPort, 1); iPort < qMin(endPort, 65536); ++iPort) {
        QTcpSocket* pProbe = new QTcpSocket(this);
        pProbe->connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(iPort), QIODevice::ReadWrite);
        if (pProbe->waitForConnected(100)) {
            pProbe->close();
            pProbe->deleteLater();
            continue;
        }
        if (listen(QHostAddress::LocalHost, quint16(iPort)))
            qDebug().noquote() << QStringLiteral("listening on 127.0.0.1:%1").arg(iPort);
        pProbe->deleteLater();
        return;
    }
}

void WebServer::incomingConnection(qintptr socketDescriptor)
{
    const QString strId = QUuid::createUuid().toString();
    Worker* pWorker = new Worker(strId);
    // A thread of its own for every connection; threads of ended connections
    // are kept for the next ones, since starting a thread costs more than
    // serving a request.
    QThread* pThread = m_listIdleThreads.isEmpty() ? nullptr : m_listIdleThreads.takeLast();
    if (!pThread) {
        pThread = new QThread(this);
        pThread->start(QThread::InheritPriority);
    }
    pWorker->moveToThread(pThread);
    mapWorker.insert(strId, pWorker);
    m_mapConnections.insert(strId, pWorker);

    // Everything is connected before the worker sees its socket: a quick
    // client's request would otherwise be signalled to nobody.
    connect(pWorker, &Worker::receiveWebsocketMessage, this, &WebServer::onWebsocketMessage);
    connect(pWorker, &Worker::websocketConnect, this, &WebServer::replyWebConnect);
    connect(pWorker, &Worker::receiveHttpMessage, this, &WebServer::onHTTPMessage);
    connect(pWorker, &Worker::receiveHttpImgTmpMessage, this, &WebServer::onHTTPImgMutiPackageMessage);
    connect(pWorker, &Worker::receiveHttpImgDetectMessage, this, &WebServer::onHTTPImgMessageDetect);
    connect(pWorker, &Worker::httpConnect, this, &WebServer::onHttpConnect);
    connect(pWorker, &Worker::httpDisconnect, this, &WebServer::onHttpDisconnect);
    connect(pWorker, &Worker::httpGet, this, &WebServer::onHttpGet);
    connect(pWorker, &Worker::connectionClose, this, &WebServer::onConnectClose);

    emit pWorker->newConnection(socketDescriptor);
}

void WebServer::onWebsocketMessage(QByteArray strMessage, QString szUUID)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(strMessage, &err);
    if (err.error != QJsonParseError::NoError)
        return;
    const QJsonObject request = doc.object();
    const QString strCmd = request.value(QStringLiteral("cmd")).toString();
    if (strCmd == QLatin1String("detectport")) {
        Worker* pWorker = mapWorker.value(szUUID);
        if (!pWorker)
            return;
        const bool bAccepted = checkSessionRequest(request) == 0;
        sendText(pWorker, bAccepted ? MessageDispatch::makeSuccessReply(szUUID)
                                    : MessageDispatch::makeFailureReply(szUUID));
    } else if (strCmd == QLatin1String("system.webconnect")) {
        replyWebConnect(szUUID);
    } else {
        pDispatch->dispatchParsed(QString::fromUtf8(strMessage), request);
    }
}

void WebServer::replyWebConnect(QString szUUID)
{
    if (Worker* pWorker = mapWorker.value(szUUID))
        sendText(pWorker, MessageDispatch::makeSuccessReply(szUUID));
}

void WebServer::onConnectClose(int iType, QString strUUID)
{
    Worker* pWorker = m_mapConnections.take(strUUID);
    if (iType == 0) {
        pDispatch->releaseWindows(strUUID);
        listEvent.remove(strUUID);
    }
    if (!pWorker)
        return;
    // No registry may lead to the Worker from here on; it is deleted on its
    // own thread, which then waits for the next connection or ends.
    forgetWorker(pWorker);
    QThread* pThread = pWorker->thread();
    pWorker->deleteLater();
    if (m_listIdleThreads.size() < kMaxIdleThreads) {
        m_listIdleThreads.append(pThread);
    } else {
        connect(pThread, &QThread::finished, pThread, &QObject::deleteLater);
        pThread->quit();
    }
}

void WebServer::onMessageResponse(QString strUUID, QString message)
{
    // Texts here are serialised by this service, so a "cmd" member shows as
    // that literal text: most answers are told apart without parsing them.
    bool bEvent = false;
    if (message.contains(QLatin1String("\"cmd\""))) {
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(message.toUtf8(), &err);
        bEvent = err.error == QJsonParseError::NoError && doc.isObject() && doc.object().contains(QStringLiteral("cmd"));
    }
    Worker* pWorker = mapWorker.value(strUUID);
    if (bEvent) {
        if (pWorker && pWorker->iType == 0)
            sendText(pWorker, message);
        // HTTP pages fetch events with their next poll; a waiting one is woken.
        queueEvent(strUUID, message);
        finishWaitingGet(strUUID, false);
        return;
    }
    // An answer for a page that is not (or no longer) connected is dropped.
    if (!pWorker)
        return;
    if (pWorker->iType == 1) {
        pWorker->deliverResponse(message.toUtf8());
        mapWorker.remove(strUUID);
    } else {
        sendText(pWorker, message);
        listEvent.remove(strUUID);
    }
}

void WebServer::queueEvent(const QString& strUUID, const QString& strEvent)
{
    QList<QString>& events = listEvent[strUUID];
    events.append(strEvent);
    while (events.size() > kMaxQueuedEvents)
        events.removeFirst();
}

void WebServer::answerWaitingGet(Worker* pWorker, const QByteArray& baAnswer)
{
    pWorker->deliverResponse(baAnswer);
    if (pWorker->iTimerId > 0) {
        killTimer(pWorker->iTimerId);
        pWorker->iTimerId = 0;
    }
}

void WebServer::setHttpIntervals(int iPollMs, int iLivenessMs)
{
    m_iPollMs = iPollMs;
    m_iLivenessMs = iLivenessMs;
}

void WebServer::onHttpConnect(QString szUUID)
{
    if (Worker* pWorker = mapWorker.take(szUUID))
        pWorker->deliverResponse(MessageDispatch::makeSuccessReply(szUUID).toUtf8());
}

void WebServer::onHTTPMessage(QString szUUID, QByteArray strMessage)
{
    if (strMessage.isEmpty())
        return;
    if (Worker* pWorker = mapWorker.value(szUUID)) {
        // The answer comes back under the page uuid of the request.
        const QString strPage = QJsonDocument::fromJson(strMessage).object().value(QStringLiteral("uuid")).toString();
        mapWorker.remove(szUUID);
        mapWorker.insert(strPage, pWorker);
    }
    pDispatch->dispatchMessage(QString::fromUtf8(strMessage));
}

void WebServer::onHttpGet(QString szUUID, QByteArray strMessage)
{
    Worker* pWorker = mapWorker.value(szUUID);
    if (!pWorker)
        return;
    const QString strPage = QJsonDocument::fromJson(strMessage).object().value(QStringLiteral("uuid")).toString();
    pWorker->iTimerId = startTimer(m_iPollMs, Qt::CoarseTimer);

    bool bInvalid = false;
    const auto itTimer = mapPageTimer.find(strPage);
    if (itTimer != mapPageTimer.end()) {
        if (*itTimer == -5) {
            bInvalid = true;
            answerWaitingGet(pWorker, "invalid");
        } else if (*itTimer > 0) {
            killTimer(*itTimer);  // the page is alive
        }
        mapPageTimer.erase(itTimer);
    }
    // Markers of dropped pages fade with every poll of any page.
    for (auto it = mapPageTimer.begin(); it != mapPageTimer.end(); ++it) {
        if (*it == -1) {
            mapPageTimer.erase(it);
            break;
        }
        if (*it < 0)
            ++*it;
    }
    mapWorker.remove(szUUID);
    if (bInvalid)
        return;

    // One poll per page: an earlier one still waiting is answered now rather than never.
    if (Worker* pEarlier = mapWaitingGet.value(strPage); pEarlier && pEarlier != pWorker)
        answerWaitingGet(pEarlier, "timeout");
    mapWaitingGet.insert(strPage, pWorker);

    const auto itEvents = listEvent.find(strPage);
    if (itEvents != listEvent.end() && !itEvents->isEmpty()) {
        answerWaitingGet(pWorker, itEvents->takeFirst().toUtf8());
        mapWaitingGet.remove(strPage);
        if (itEvents->isEmpty())
            listEvent.erase(itEvents);
    }
}

void WebServer::finishWaitingGet(const QString& strUUID, bool startLiveness)
{
    const auto it = mapWaitingGet.find(strUUID);
    if (it == mapWaitingGet.end())
        return;
    if (Worker* pWorker = *it) {
        // The liveness timer is started while the poll timer still holds its
        // id: a freed id is handed out again at once, and the new timer must
        // not be taken for the one being handled.
        if (startLiveness)
            mapPageTimer.insert(strUUID, startTimer(m_iLivenessMs, Qt::CoarseTimer));
        answerWaitingGet(pWorker, "timeout");
    }
    mapWaitingGet.erase(it);
}

void WebServer::timerEvent(QTimerEvent* event)
{
    const int iTimerId = event->timerId();
    for (auto it = mapWaitingGet.begin(); it != mapWaitingGet.end(); ++it) {
        if (*it && (*it)->iTimerId == iTimerId) {
            finishWaitingGet(it.key(), true);
            return;
        }
    }
    for (auto it = mapPageTimer.begin(); it != mapPageTimer.end(); ++it) {
        if (*it != iTimerId)
            continue;
        qDebug() << "timerEvent get timeout";
        const QString strPage = it.key();
        killTimer(iTimerId);
        *it = -5;
        pDispatch->releaseWindows(strPage);
        listEvent.remove(strPage);
        return;
    }
}

void WebServer::onHttpDisconnect(QString szUUID, QByteArray strMessage)
{
    Worker* pWorker = mapWorker.take(szUUID);
    if (!pWorker)
        return;
    pWorker->deliverResponse("disconnect");
    const QString strPage = QJsonDocument::fromJson(strMessage).object().value(QStringLiteral("uuid")).toString();
    pDispatch->releaseWindows(strPage);
    if (Worker* pWaiting = mapWaitingGet.take(strPage))
        answerWaitingGet(pWaiting, "timeout");
    listEvent.remove(strPage);
}

void WebServer::onHTTPImgMutiPackageMessage(QString strUUID)
{
    mapWorker.remove(strUUID);
}

void WebServer::onHTTPImgMessageDetect(QString strUUID)
{
    mapWorker.remove(strUUID);
}

void WebServer::sendText(Worker* pWorker, const QString& strText)
{
    const QByteArray baText = strText.toUtf8();
    emit pWorker->sendMessage(baText);
}

void WebServer::forgetWorker(Worker* pWorker)
{
    for (QMap<QString, Worker*>* pMap : {&mapWorker, &mapWaitingGet}) {
        for (auto it = pMap->begin(); it != pMap->end();) {
            if (it.value() == pWorker)
                it = pMap->erase(it);
            else
                ++it;
        }
    }
    if (pWorker->iTimerId > 0) {
        killTimer(pWorker->iTimerId);
        pWorker->iTimerId = 0;
    }
}
