/*
 * Serves the "video" module from a table that gives each command whether it needs a window, the
 * engine function it calls by name, and an Action that picks how it runs. The table is turned once
 * into a hash from command name to row and resolved engine function. dispatchRequest first refuses
 * any request with a member that names a file unfaithfully. It then handles deleteDownloadFile and
 * getSlfPointList itself. Every other command goes either through the window manager to
 * runOnWindow or to runWindowless, and each path builds the answer text sent through the request's
 * Reply.
 */
#include "dispatch/videomessagedispatch.h"
#include "dispatch/logging.h"

#include "dispatch/pagepaths.h"
#include "dispatch/slfpointlist.h"
#include "engine/enginecall.h"
#include "messages/messages.h"
#include "vc_function_table.h"
#include "windows/renderwidget.h"
#include "windows/windowcontrol.h"
#include "windows/windowcontrolmanager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

using Action = VideoMessageDispatch::Action;
// Values of a row's window column: true runs the command on the window the manager relays it to,
// false runs it with no render widget.
constexpr bool kWindow = true;
constexpr bool kNoWindow = false;

// One row per command, in the order commands are looked up.
const QList<VideoMessageDispatch::Command> kCommands = {
    {"startPlay", kWindow, "VC_Play", Action::StartPlay},
    {"stop", kWindow, "VC_Stop", Action::Engine},
    {"reversePlay", kWindow, "VC_ReversePlay", Action::Engine},
    {"setTrsPlayBackParam", kWindow, "VC_SetTrsPlayBackParam", Action::Engine},
    {"startSave", kWindow, "VC_StartSave", Action::Engine},
    {"stopSave", kWindow, "VC_StopSave", Action::Engine},
    {"openSound", kWindow, "VC_OpenSound", Action::Engine},
    {"closeSound", kWindow, "VC_CloseSound", Action::Engine},
    {"pause", kWindow, "VC_Pause", Action::Engine},
    {"resume", kWindow, "VC_Resume", Action::Engine},
    {"slow", kWindow, "VC_Slow", Action::Engine},
    {"fast", kWindow, "VC_Fast", Action::Engine},
    {"frame", kWindow, "VC_FrameForward", Action::Engine},
    {"capture", kWindow, "VC_Snapshot", Action::Engine},
    {"stopAll", kWindow, "VC_StopRealPlayAll", Action::StopAll},
    {"arrangeWindow", kWindow, "VC_ArrangeWindow", Action::Engine},
    {"startTalk", kWindow, "VC_StartVoiceTalk", Action::Engine},
    {"stopTalk", kWindow, "VC_StopVoiceTalk", Action::Engine},
    {"setVolume", kWindow, "VC_SetVolume", Action::Engine},
    {"enableZoom", kWindow, "VC_EnableEZoom", Action::Engine},
    {"disableZoom", kWindow, "VC_DisableEZoom", Action::Engine},
    {"setFullScreenCapability", kWindow, nullptr, Action::FullScreenCapability},
    {"fullScreen", kWindow, nullptr, Action::FullScreen},
    {"setPlaybackDrawType", kWindow, nullptr, Action::EmptyAnswer},
    {"setPlayBackType", kWindow, nullptr, Action::SetPlayBackType},
    {"setSecretKey", kNoWindow, "VC_SetSecretKey", Action::Engine},
    {"getEncryptString", kNoWindow, "VC_GetEncryptString", Action::Engine},
    {"getDecryptString", kNoWindow, "VC_GetDecryptString", Action::Engine},
    {"setOriginalString", kNoWindow, "VC_SetOriginalString", Action::Engine},
    {"setPlayMode", kWindow, nullptr, Action::EmptyAnswer},
    {"browseFilePath", kNoWindow, "VC_OpenFileBrowser", Action::FileDialog},
    {"openDirectory", kNoWindow, "VC_OpenDirectory", Action::Engine},
    {"startAsynUpload", kNoWindow, "VC_StartAsynUpload", Action::Engine},
    {"stopAsynUpload", kNoWindow, "VC_StopAsynUpload", Action::Engine},
    {"uploadFile", kNoWindow, "VC_UploadFile", Action::Engine},
    {"getUploadErrorInfo", kNoWindow, "VC_GetUploadErrorInfo", Action::Engine},
    {"getIpcImportErrorInfo", kNoWindow, "VC_GetIpcImportErrorInfo", Action::Engine},
    {"downloadFile", kNoWindow, "VC_Download", Action::Engine},
    {"startUpgrade", kNoWindow, "VC_StartUpgrade", Action::Engine},
    {"stopUpgrade", kNoWindow, "VC_StopUpgrade", Action::Engine},
    {"getUpgradeStatus", kNoWindow, "VC_UpgradeStatus", Action::Engine},
    {"getUpgradeProgress", kNoWindow, "VC_UpgradeProgress", Action::Engine},
    {"exportDeviceLog", kNoWindow, "VC_ExportDeviceLog", Action::Engine},
    {"exportReport", kNoWindow, "VC_ExportDeviceConfig", Action::Engine},
    {"setPTZCtrlEnable", kWindow, nullptr, Action::EmptyAnswer},
    {"startAsyncDownload", kNoWindow, "VC_StartDownload", Action::Engine},
    {"stopAsyncDownload", kNoWindow, "VC_StopDownload", Action::Engine},
    {"getDownloadStatus", kNoWindow, "VC_GetDownloadStatus", Action::Engine},
    {"getDownloadProgress", kNoWindow, "VC_GetDownloadProgress", Action::Engine},
    {"SRInit", kWindow, "VC_SRInit", Action::Engine},
    {"SRPTZ", kWindow, "VC_SRPTZ", Action::Engine},
    {"getOSDTime", kWindow, "VC_GetOSDTime", Action::Engine},
    {"getLastError", kNoWindow, nullptr, Action::EmptyAnswer},
    {"setCorrectionType", kWindow, "VC_SetCorrectionType", Action::Engine},
    {"setPlaceType", kWindow, "VC_SetPlaceType", Action::Engine},
    {"startFishListener", kWindow, "VC_StartFishListener", Action::Engine},
    {"stopFishListener", kWindow, "VC_StopFishListener", Action::Engine},
    {"setFishBoxListInfo", kWindow, "VC_SetFishBoxListInfo", Action::Engine},
    {"getFishBoxListInfo", kWindow, "VC_GetFishBoxListInfo", Action::Engine},
    {"clearAllWndFishBoxInfo", kWindow, "VC_ClearAllWndFishBoxInfo", Action::Engine},
    {"setFishWndProperty", kWindow, "VC_SetFishWndProperty", Action::Engine},
    {"arrangeFECWindow", kWindow, "VC_ArrangeFECWindow", Action::Engine},
    {"startFECScan", kWindow, "VC_StartFECScan", Action::Engine},
    {"stopFECScan", kWindow, "VC_StopFECScan", Action::Engine},
    {"fishEyePTZ", kWindow, "VC_FishEyePTZ", Action::Engine},
    {"fishEyeZoomIn", kWindow, "VC_FishEyeZoomIn", Action::Engine},
    {"fishEyeZoomOut", kWindow, "VC_FishEyeZoomOut", Action::Engine},
    {"fishEyeGetPreset", kWindow, "VC_FishEyeGetPreset", Action::Engine},
    {"fishEyeSetPreset", kWindow, "VC_FishEyeSetPreset", Action::Engine},
    {"startFECCruise", kWindow, "VC_StartFECCruise", Action::Engine},
    {"stopFECCruise", kWindow, "VC_StopFECCruise", Action::Engine},
    {"getLocalConfig", kNoWindow, "VC_GetLocalConfig", Action::Engine},
    {"setLocalConfig", kNoWindow, "VC_SetLocalConfig", Action::Engine},
    {"enablePDC", kWindow, nullptr, Action::EmptyAnswer},
    {"setDrawStatus", kWindow, "VC_SetDrawStatus", Action::Engine},
    {"clearRegion", kWindow, "VC_ClearGraphics", Action::Engine},
    {"setDrawShapeInfo", kWindow, "VC_SetDrawShapeInfo", Action::Engine},
    {"setGridInfo", kWindow, "VC_SetGridInfo", Action::Engine},
    {"getGridInfo", kWindow, "VC_GetGridInfo", Action::Engine},
    {"setRectInfo", kWindow, "VC_SetRectInfo", Action::Engine},
    {"getRectInfo", kWindow, "VC_GetRectInfo", Action::Engine},
    {"setPolygonInfo", kWindow, "VC_SetPolygonInfo", Action::Engine},
    {"getPolygonInfo", kWindow, "VC_GetPolygonInfo", Action::Engine},
    {"setTextOverlay", kWindow, "VC_SetTextOverlay", Action::Engine},
    {"getTextOverlay", kWindow, "VC_GetTextOverlay", Action::Engine},
    {"setLineInfo", kWindow, "VC_SetLineInfo", Action::Engine},
    {"getLineInfo", kWindow, "VC_GetLineInfo", Action::Engine},
    {"clearShapeByType", kWindow, "VC_ClearShapeByType", Action::Engine},
    {"setDrawCallback", kWindow, "VC_SetDrawCallback", Action::Engine},
    {"setPointInfo", kWindow, "VC_SetPointInfo", Action::Engine},
    {"getPointInfo", kWindow, "VC_GetPointInfo", Action::Engine},
    {"chooseShape", kWindow, "VC_SelectShape", Action::Engine},
    {"getPlayInfo", kWindow, "VC_QueryPlayStatus", Action::Engine},
    {"setIsHttps", kWindow, "VC_SetHttps", Action::Engine},
    {"setReconnectInfo", kWindow, "VC_SetReconnectInfo", Action::Engine},
    {"setWndResolution", kWindow, "VC_SetWndResolution", Action::Engine},
    {"setWndRatioMode", kWindow, "VC_SetWndRatioMode", Action::Engine},
    {"getEngineSupport", kNoWindow, "VC_GetEngineSupport", Action::Engine},
    {"audioPlay", kWindow, "VC_AudioPlay", Action::Engine},
    {"stopAudioPlay", kWindow, "VC_StopAudioPlay", Action::Engine},
    {"startAudioRecord", kNoWindow, "VC_StartAudioRecord", Action::Engine},
    {"stopAudioSave", kNoWindow, "VC_StopAudioSave", Action::Engine},
    {"getAudioPlayedTime", kNoWindow, "VC_GetAudioPlayedTime", Action::Engine},
    {"audioPlayPasue", kNoWindow, "VC_AudioPlayPasue", Action::Engine},
    {"audioPlayResume", kNoWindow, "VC_AudioPlayResume", Action::Engine},
    {"setAudioVolume", kNoWindow, "VC_SetAudioVolume", Action::Engine},
    {"enableIVS", kWindow, "VC_EnableIVS", Action::Engine},
    {"getSlfPointList", kNoWindow, nullptr, Action::SlfPointList},
    {"setAudioPlayStatus", kNoWindow, "VC_SetAudioPlayStatus", Action::Engine},
    {"setPicInfoToPlayer", kWindow, "VC_SetPicInfoToPlayer", Action::Engine},
    {"setAudioPlayWin", kWindow, "VC_SetAudioPlayWin", Action::Engine},
    {"setLPHPInfo", kWindow, "VC_SetLPHPInfo", Action::Engine},
    {"setFrequencyInfo", kWindow, "VC_SetFrequencyInfo", Action::Engine},
    {"startPlayV2", kWindow, "VC_Play2", Action::Engine},
    {"startFormAsynUpload", kNoWindow, "VC_StartFormAsynUpload", Action::Engine},
    {"stopFormAsynUpload", kNoWindow, "VC_StopFormAsynUpload", Action::Engine},
    {"getFormUploadErrorInfo", kNoWindow, "VC_GetFormUploadErrorInfo", Action::Engine},
    {"startAlarmChan", kWindow, "VC_StartAlarmChan", Action::Engine},
    {"stopAlarmChan", kWindow, "VC_StopAlarmChan", Action::Engine},
    {"getPictureSize", kWindow, "VC_GetPictureSize", Action::Engine},
    {"browseFilePathV2", kNoWindow, "VC_ChangeSaveFilePath2", Action::FileDialog},
    {"startSycVA", kNoWindow, "VC_SycVideoAndAudio", Action::Engine},
    {"stopSycVA", kNoWindow, "VC_StopSycVideoAndAudio", Action::Engine},
    {"getSycVAStatus", kNoWindow, "VC_GetSycVideoAndAudioStatus", Action::Engine},
    {"getDownFilePath", kNoWindow, "VC_GetDownFilePath", Action::Engine},
    {"startSycAudioPlay", kWindow, "VC_StartSycAudioPlay", Action::Engine},
    {"stopSycAudioPlay", kWindow, "VC_StopSycAudioPlay", Action::Engine},
    {"deleteDownloadFile", kNoWindow, nullptr, Action::DeleteDownloadFile},
};

// A command's row and its engine function, which is null for rows without a function name;
// kCommands is const, so the row pointers stay valid.
struct ResolvedCommand {
    const VideoMessageDispatch::Command* pCommand;
    const vc::Function* pFunction;
};

// Command name to its row and engine function, resolved once.
const QHash<QString, ResolvedCommand>& lookup()
{
    // Built on the first call only; C++ initialises this static once, even when several threads
    // reach it.
    static const QHash<QString, ResolvedCommand> table = [] {
        QHash<QString, ResolvedCommand> hash;
        for (const VideoMessageDispatch::Command& command : kCommands) {
            // The rows without a function name are the actions that never call the engine (full
            // screen, play back type, empty answers, point list, delete), so their null function
            // is never used.
            const vc::Function* pFunction = command.szFunction ? vc::findFunction(command.szFunction) : nullptr;
            // In debug builds, stops at the first row whose function name vc::findFunction does
            // not know.
            Q_ASSERT(!command.szFunction || pFunction);
            // QHash::insert replaces an existing key, so if two rows shared a name, the later row
            // would be found.
            hash.insert(QLatin1String(command.szName), {&command, pFunction});
        }
        return hash;
    }();
    return table;
}

// Runs a window-bound command on the window the manager chose; a window without a render widget
// gets an empty answer text and no engine call.
QByteArray runOnWindow(const ResolvedCommand& row, WindowControl* pWindow, const QJsonObject& request)
{
    RenderWidget* pRender = pWindow->renderWidget();
    if (!pRender)
        return QByteArray();
    switch (row.pCommand->action) {
    case Action::StartPlay: {
        // The engine gets a copy of the request with the render widget's play group added, for
        // example the group set by an earlier setPlayBackType. The answer is built from the
        // request as the page sent it.
        QJsonObject play = request;
        play.insert(QStringLiteral("playGroup"), pRender->playGroup());
        return messages::videoAnswer(request, callEngine(*row.pFunction, pRender, play));
    }
    case Action::StopAll:
        // A render widget in full screen is switched back before the engine call.
        if (pRender->isFullScreen())
            pRender->switchFullScreen(false, false);
        return messages::videoAnswer(request, callEngine(*row.pFunction, pRender, request));
    case Action::SetPlayBackType:
        // Only stores the group for later plays: {"type":2} sets group 2, and the next startPlay
        // sends "playGroup":2 to the engine. A missing type stores 0, and there is no engine call.
        pRender->setPlayGroup(request.value(QStringLiteral("type")).toInt());
        return messages::videoAnswer(request);
    // The window builds its own answer for these two commands.
    case Action::FullScreen:
        return pWindow->fullScreen(request);
    case Action::FullScreenCapability:
        return pWindow->setFullScreenCapability(request);
    // setPlaybackDrawType, setPlayMode, setPTZCtrlEnable and enablePDC answer with an empty text
    // and do nothing else.
    case Action::EmptyAnswer:
        return QByteArray();
    // Engine and any other action: the row's function is called on the render widget with the
    // request as sent.
    default:
        return messages::videoAnswer(request, callEngine(*row.pFunction, pRender, request));
    }
}

// Runs a command that needs no window: the engine is called with no render widget.
QByteArray runWindowless(const ResolvedCommand& row, const QJsonObject& request)
{
    switch (row.pCommand->action) {
    // getLastError, the only window-less EmptyAnswer row, answers with an empty text.
    case Action::EmptyAnswer:
        return QByteArray();
    case Action::FileDialog: {
        // The engine's dialog needs an owner placed in the z-order like a plug-in window.
        WindowControl owner;
        owner.applyZOrder(true);
        return messages::videoAnswer(request, callEngine(*row.pFunction, nullptr, request));
    }
    default:
        return messages::videoAnswer(request, callEngine(*row.pFunction, nullptr, request));
    }
}

// Whether strInner lies inside strOuter (both canonical).
bool isInside(const QString& strInner, const QString& strOuter)
{
    // A '/' is added unless strOuter already ends in one, so /home/a/Downloads2 is not inside
    // /home/a/Downloads while /home/a/Downloads/x.mp4 is. The root / is used as it is, and a path
    // equal to strOuter does not count as inside.
    return strInner.startsWith(strOuter.endsWith(QLatin1Char('/')) ? strOuter : strOuter + QLatin1Char('/'));
}

// Whether a canonical path lies inside one of the download folders (by
// default the user's download and video folders). A folder that is the home
// folder, holds it, or is a root is none: xdg-user-dirs-update sets a
// missing download or video folder to home at every log-in, and every
// recording the user has would then be the page's to delete.
bool isInDownloadFolder(const QString& strCanonical, QStringList folders)
{
    // folders is taken by value, so filling in the defaults here leaves the caller's list as it
    // was.
    if (folders.isEmpty())
        folders = QStandardPaths::standardLocations(QStandardPaths::DownloadLocation)
                  + QStandardPaths::standardLocations(QStandardPaths::MoviesLocation);
    // Empty when the home folder cannot be resolved; the home checks below are then skipped, and
    // only empty and root folders are dropped.
    const QString strHome = QFileInfo(QDir::homePath()).canonicalFilePath();
    for (const QString& strFolder : qAsConst(folders)) {
        const QString strRoot = QFileInfo(strFolder).canonicalFilePath();
        // Example with home /home/a: a folder /home is skipped because home lies inside it,
        // /home/a is skipped as equal, and / is skipped as a root. A folder that does not exist
        // resolves to an empty text and is skipped too.
        if (strRoot.isEmpty() || QDir(strRoot).isRoot() || (!strHome.isEmpty() && (strHome == strRoot || isInside(strHome, strRoot))))
            continue;
        // strCanonical must already be resolved (deleteDownloadFile passes canonicalFilePath),
        // since the folder roots are compared as canonical text.
        if (isInside(strCanonical, strRoot))
            return true;
    }
    return false;
}

// The extension as the file name's text after its last '.', lower-cased.
QByteArray extensionOf(const QString& strPath)
{
    // Both separators are cut, so C:\rec\a.MP4 and /rec/a.MP4 both give mp4. /x.d/file gives an
    // empty text because only the name after the last separator is searched, and a name with no
    // dot also gives an empty text.
    QByteArray baName = strPath.toUtf8();
    baName = baName.mid(baName.lastIndexOf('\\') + 1);
    baName = baName.mid(baName.lastIndexOf('/') + 1);
    const int iDot = baName.lastIndexOf('.');
    return iDot < 0 ? QByteArray() : baName.mid(iDot + 1).toLower();
}

} // namespace

void VideoMessageDispatch::dispatchRequest(const QJsonObject& request, const Reply& reply)
{
    // An unknown command is not answered here; when the last copy of reply goes, Reply completes
    // its slot with no text.
    const auto it = lookup().constFind(commandOf(request.value(QStringLiteral("cmd")).toString()));
    if (it == lookup().constEnd())
        return;
    const ResolvedCommand row = *it;
    // Before any other check: what names a file must name the same one for
    // every check and for the system call that follows.
    const QString strUnfaithful = pagepaths::unfaithfulMember(request);
    if (!strUnfaithful.isEmpty()) {
        qCDebug(lcDispatch).noquote() << "refused" << row.pCommand->szName << ": member" << strUnfaithful
                                      << "names no file faithfully";
        // Each refusal takes the shape of the command's usual failure: deleteDownloadFile answers
        // false, getSlfPointList answers with no points, and every other command gets an answer
        // naming the bad member.
        switch (row.pCommand->action) {
        case Action::DeleteDownloadFile:
            reply.send(messages::deleteAnswer(request, false));
            break;
        case Action::SlfPointList:
            reply.send(messages::pointListAnswer(request, std::nullopt));
            break;
        default:
            reply.send(messages::videoBadPathAnswer(request, strUnfaithful));
            break;
        }
        return;
    }
    switch (row.pCommand->action) {
    // These two never touch a window: the delete answers at once, while the point list keeps a
    // copy of reply and answers later on the main thread.
    case Action::DeleteDownloadFile:
        reply.send(deleteDownloadFile(request));
        return;
    case Action::SlfPointList:
        getSlfPointList(request, reply);
        return;
    default:
        break;
    }
    // Window-bound rows go through the manager, which calls the lambda with the window it picks
    // and returns its answer text; the rest run window-less. Either way, exactly one send follows.
    WindowControlManager* pManager = WindowControlManager::instance();
    reply.send(row.pCommand->bWindowBound
                   ? pManager->relayToWindow(request, [&row](WindowControl* pWindow, const QJsonObject& obj) {
                         return runOnWindow(row, pWindow, obj);
                     })
                   : runWindowless(row, request));
}

// A filePath that is missing or not an array gives an empty list and a true answer; entries
// without a "path" text are skipped.
QByteArray VideoMessageDispatch::deleteDownloadFile(const QJsonObject& request) const
{
    bool bOk = true;
    const QJsonArray files = request.value(QStringLiteral("filePath")).toArray();
    for (const QJsonValue& entry : files) {
        const QString strPath = entry.toObject().value(QStringLiteral("path")).toString();
        if (strPath.isEmpty())
            continue;
        const QByteArray baExtension = extensionOf(strPath);
        // Only these four extensions count as recordings; any other entry fails the request.
        const bool bRecording = baExtension == "wav" || baExtension == "aac" || baExtension == "mp4" || baExtension == "avi";
        const QFileInfo file(strPath);
        // A recording that is already gone is skipped as success. A dangling link is not skipped,
        // and since its canonical path is empty, the check below fails it.
        if (bRecording && !file.exists() && !file.isSymLink())
            continue;  // nothing to remove
        // Through links to what is really there: only a regular file inside a
        // download folder may go, whatever page asks.
        const QString strReal = file.canonicalFilePath();
        // Example, when ~/Downloads is a download folder: ~/Downloads/link.mp4 pointing to
        // ~/Documents/x.mp4 resolves outside every download folder and fails, while a regular file
        // ~/Downloads/clip.mp4 is removed.
        if (bRecording && QFileInfo(strReal).isFile() && isInDownloadFolder(strReal, m_downloadFolders)) {
            QFile::remove(strReal);
        } else {
            // Only recordings may be deleted; the rest of the list is left alone.
            qCDebug(lcDispatch) << "[deleteDownloadFile] error:" << strPath << "is invalid";
            // The first bad entry stops the loop. For [a.mp4 in a download folder, b.txt], a.mp4
            // has already been removed when b.txt fails, and the answer is false.
            bOk = false;
            break;
        }
    }
    // bOk stays true only when every entry was removed or skipped.
    return messages::deleteAnswer(request, bOk);
}
