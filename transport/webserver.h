#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QTcpServer>

class MessageDispatch;
class Worker;

// The service's only listener: picks the first free port of its range on the
// loopback interface, gives every connection a Worker on a thread of its own,
// and routes answers and events back to the connection of their page.
class WebServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit WebServer(QObject* parent = nullptr);
    ~WebServer() override;

    void start(int startPort, int endPort);
    void replyWebConnect(QString szUUID);

    MessageDispatch* dispatcher() const { return pDispatch; }

public slots:
    void onWebsocketMessage(QByteArray strMessage, QString szUUID);
    void onConnectClose(int iType, QString strUUID);
    void onMessageResponse(QString strUUID, QString message);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void sendText(Worker* pWorker, const QString& strText);
    void forgetWorker(Worker* pWorker);

    QMap<QString, Worker*> mapWorker;
    MessageDispatch* pDispatch;
    // Every live connection by its id, so whatever registry entry a closing
    // Worker left behind can be found and removed.
    QMap<QString, Worker*> m_mapConnections;
};
