#pragma once

#include "dispatch/moduledispatch.h"

#include <QList>
#include <QStringList>

// The "video" module: engine commands in the page's window and window-less engine jobs.
class VideoMessageDispatch : public ModuleDispatch
{
public:
    // What a command does besides (or instead of) relaying to its engine function.
    enum class Action {
        Engine,               // the engine function with the request
        StartPlay,            // the engine function with the window's play group added
        StopAll,              // leaves full screen, then the engine function
        SetPlayBackType,      // keeps the play group
        FullScreen,
        FullScreenCapability,
        EmptyAnswer,          // accepted, answered with the empty text
        FileDialog,           // the engine function, with a dialog owner window around it
        DeleteDownloadFile,
        SlfPointList,
    };
    struct Command {
        const char* szName;
        bool bWindowBound;        // needs the page's registered window
        const char* szFunction;   // engine function, or null
        Action action;
    };

    void dispatchRequest(const QJsonObject& request, const Reply& reply) override;

    // Folders whose recordings "deleteDownloadFile" may remove; empty: the
    // user's download and video folders.
    void setDownloadFolders(const QStringList& folders) { m_downloadFolders = folders; }

private:
    QByteArray deleteDownloadFile(const QJsonObject& request) const;

    QStringList m_downloadFolders;
};
