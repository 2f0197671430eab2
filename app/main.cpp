#include "app/config.h"
#include "app/limits.h"
#include "app/logging.h"
#include "app/options.h"
#include "app/privileges.h"
#include "app/shutdown.h"
#include "app/singleinstance.h"
#include "app/terminationwatcher.h"
#include "dispatch/messagedispatch.h"
#include "transport/originpolicy.h"
#include "transport/webserver.h"

#include "video_control.h"

#include <QApplication>

#include <memory>

int main(int argc, char* argv[])
{
    setUpLogging();
    if (const int iExit = handleCommandLine(argc, argv); iExit >= 0)
        return iExit;
    raiseDescriptorLimit();
    QApplication app(argc, argv);
    enablePrivileges();
    if (QJsonDocument* pAnswer = VC_Initialize(nullptr))
        VC_Release(pAnswer);

    const ServiceConfig config = ServiceConfig::load(serviceConfigPath());
    if (!checkSingleInstance(config.strSingleInstance.toUtf8().constData())) {
        // Said, so that a service that ends at once is explained in the journal.
        qCDebug(lcApp) << "another instance is running (single-instance key" << config.strSingleInstance << ")";
        return -1;
    }

    TerminationWatcher watcher;
    qCDebug(lcApp) << config.iStartPort;
    MessageDispatch dispatch;
    dispatch.setDownloadFolders(config.listDownloadFolders);
    auto pServer = std::make_unique<WebServer>(dispatch);
    pServer->setOriginPolicy(OriginPolicy(config.listAllowedOrigins));
    qCDebug(lcApp) << "server start begin";
    pServer->start(config.iStartPort, config.effectiveEndPort());
    qCDebug(lcApp) << "server start end";
    QGuiApplication::setQuitOnLastWindowClosed(false);
    watcher.onSessionEnd([&dispatch] {
        ShutdownBound bound;
        releaseAllWindows(dispatch);
    });
    const int iResult = app.exec();
    // Ended by a signal, log-off or the console: windows go as if their
    // pages had left, so panes stop and recordings are finished, in bounded time.
    {
        ShutdownBound bound;
        releaseAllWindows(dispatch);
        pServer.reset();
    }
    return iResult;
}
