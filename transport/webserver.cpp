#include "transport/webserver.h"

#include "dispatch/messagedispatch.h"
#include "transport/sessioncheck.h"
#include "transport/worker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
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
    // End the connection threads before their QThread objects go with us.
    const QList<QThread*> threads = findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly);
    for (QThread* pThread : threads)
        pThread->quit();
    for (QThread* pThread : threads)
        pThread->wait();
    mapWorker.clear();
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
    QThread* pThread = new QThread(this);
    pWorker->moveToThread(pThread);
    pThread->start(QThread::InheritPriority);
    emit pWorker->newConnection(socketDescriptor);
    mapWorker.insert(strId, pWorker);
    m_mapConnections.insert(strId, pWorker);

    connect(pWorker, &Worker::receiveWebsocketMessage, this, &WebServer::onWebsocketMessage);
    connect(pWorker, &Worker::websocketConnect, this, &WebServer::replyWebConnect);
    connect(pWorker, &Worker::connectionClose, this, &WebServer::onConnectClose);
    connect(pWorker, &Worker::connectionClose, pThread, &QThread::quit);
    connect(pThread, &QThread::finished, pWorker, &QObject::deleteLater);
    connect(pThread, &QThread::finished, pThread, &QObject::deleteLater);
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
        pDispatch->dispatchMessage(QString::fromUtf8(strMessage));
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
    if (iType == 0)
        pDispatch->releaseWindows(strUUID);
    // The Worker is deleted once its thread has finished; no registry may
    // lead to it after this point.
    if (pWorker)
        forgetWorker(pWorker);
}

void WebServer::onMessageResponse(QString strUUID, QString message)
{
    // An answer or event for a page that is not (or no longer) connected is dropped.
    if (Worker* pWorker = mapWorker.value(strUUID))
        sendText(pWorker, message);
}

void WebServer::sendText(Worker* pWorker, const QString& strText)
{
    const QByteArray baText = strText.toUtf8();
    emit pWorker->sendMessage(baText);
}

void WebServer::forgetWorker(Worker* pWorker)
{
    for (auto it = mapWorker.begin(); it != mapWorker.end();) {
        if (it.value() == pWorker)
            it = mapWorker.erase(it);
        else
            ++it;
    }
}
