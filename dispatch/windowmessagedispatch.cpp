/*
 * Routes a page's window-module request to the WindowControlManager member that its command names,
 * and sends the bytes that member returns as the reply. A fixed table pairs each command name with
 * a member pointer. dispatchRequest searches that table in order and calls the matching member on
 * the shared manager instance.
 */
#include "dispatch/windowmessagedispatch.h"

#include "windows/windowcontrolmanager.h"

#include <algorithm>
#include <iterator>

namespace {

struct WindowCommand {
    const char* szName;
    QByteArray (WindowControlManager::*operation)(const QJsonObject&);
};

// Names must match exactly and case included; if a name appeared twice, only its first row would
// ever be reached.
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

void WindowMessageDispatch::dispatchRequest(const QJsonObject& request, const Reply& reply)
{
    const QString strCommand = commandOf(request.value(QStringLiteral("cmd")).toString());
    const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                                 [&](const WindowCommand& row) { return strCommand == QLatin1String(row.szName); });
    // A command with no row sends no reply at all.
    if (it != std::end(kCommands))
        reply.send((WindowControlManager::instance()->*(it->operation))(request));
}
