#include "dispatch/windowmessagedispatch.h"

#include "windows/windowcontrolmanager.h"

#include <algorithm>
#include <iterator>

namespace {

struct WindowCommand {
    const char* szName;
    QString (WindowControlManager::*operation)(const QString&);
};

const WindowCommand kCommands[] = {
    {"createWnd", &WindowControlManager::createWnd},
    {"showWnd", &WindowControlManager::showWnd},
    {"hideWnd", &WindowControlManager::hideWnd},
    {"destroyWnd", &WindowControlManager::destroyWnd},
    {"setWndGeometry", &WindowControlManager::setWndGeometry},
    {"setWndZOrder", &WindowControlManager::setWndZOrder},
    {"setWndCover", &WindowControlManager::setWndCover},
    {"updateParentWnd", &WindowControlManager::updateParentWnd},
    {"getLocalServiceVersion", &WindowControlManager::getLocalServiceVersion},
    {"cuttingPartWindow", &WindowControlManager::cuttingPartWindow},
    {"repairPartWindow", &WindowControlManager::repairPartWindow},
    {"setWindowSelected", &WindowControlManager::setWindowSelected},
};

} // namespace

WindowMessageDispatch::WindowMessageDispatch(QObject* parent)
    : ModuleDispatch(parent)
{
    connect(WindowControlManager::instance(), &WindowControlManager::sigWindowSelected, this,
            &ModuleDispatch::onMessageProcess);
}

void WindowMessageDispatch::dispatchRequest(const QString& strMessage, const QJsonObject& request)
{
    const QString strCommand = commandOf(request.value(QStringLiteral("cmd")).toString());
    const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                                 [&](const WindowCommand& row) { return strCommand == QLatin1String(row.szName); });
    if (it == std::end(kCommands))
        return;
    const QString strAnswer = (WindowControlManager::instance()->*(it->operation))(strMessage);
    emit messageResponse(request.value(QStringLiteral("uuid")).toString(), strAnswer);
}

void WindowMessageDispatch::releaseWindows(const QString& strUUID)
{
    WindowControlManager::instance()->releaseWindow(strUUID);
}
