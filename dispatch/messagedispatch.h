#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

class WindowMessageDispatch;
class VideoMessageDispatch;
class COtherMessageDispatch;

// Routes every request text to the module named by its "cmd" and funnels
// every answer and event back through one signal.
class MessageDispatch : public QObject
{
    Q_OBJECT
public:
    explicit MessageDispatch(QObject* parent = nullptr);
    ~MessageDispatch() override;

    void dispatchMessage(const QString& strMessage);
    // The same for a request the caller has parsed already.
    void dispatchParsed(const QString& strMessage, const QJsonObject& request);
    void releaseWindows(const QString& strUUID);

    static QString makeSuccessReply(const QString& strUUID);
    static QString makeFailureReply(const QString& strUUID);

    WindowMessageDispatch* windowDispatch() const { return m_pWindow; }
    VideoMessageDispatch* videoDispatch() const { return m_pVideo; }
    COtherMessageDispatch* otherDispatch() const { return m_pOther; }

signals:
    void messageResponse(QString strUUID, QString message);

private:
    WindowMessageDispatch* m_pWindow;
    VideoMessageDispatch* m_pVideo;
    COtherMessageDispatch* m_pOther;
};
