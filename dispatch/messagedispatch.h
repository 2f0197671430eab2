#pragma once

#include "dispatch/reply.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class WindowMessageDispatch;
class VideoMessageDispatch;
class COtherMessageDispatch;

// Routes every request to the module named by its "cmd"; the module answers
// through the request's reply. Events raised outside any request leave through
// pageEvent.
class MessageDispatch : public QObject
{
    Q_OBJECT
public:
    explicit MessageDispatch(QObject* parent = nullptr);
    ~MessageDispatch() override;

    void dispatch(const QJsonObject& request, const Reply& reply);
    // The same for a request text; a text that does not parse goes unanswered.
    void dispatchText(const QByteArray& baText, const Reply& reply);
    void releaseWindows(const QString& strUUID);
    // Folders whose recordings "video.deleteDownloadFile" may remove (the
    // configuration's); empty: the user's download and video folders.
    void setDownloadFolders(const QStringList& folders);

signals:
    // A page event, already built: for the page strUUID, or for every page when it is empty.
    void pageEvent(QString strUUID, QByteArray text);

private:
    std::unique_ptr<WindowMessageDispatch> m_pWindow;
    std::unique_ptr<VideoMessageDispatch> m_pVideo;
    std::unique_ptr<COtherMessageDispatch> m_pOther;
};
