/*
 * On Windows, a process without administrator rights relaunches its own executable through the
 * shell's 'runas' verb and exits with code 1 once that launch succeeds. A refusal or a failed
 * launch is logged, and this process carries on unelevated. On other platforms the function does
 * nothing.
 */
#include "app/privileges.h"
#include "app/logging.h"


#ifdef Q_OS_WIN
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>

void enablePrivileges()
{
    if (IsUserAnAdmin()) {
        qCDebug(lcApp) << "enablePrivileges::RunAsAdmin";
        return;
    }
    qCDebug(lcApp) << "enablePrivileges::enablePrivileges";

    wchar_t szPath[MAX_PATH] = {};
    const DWORD dwLength = GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    // A return of 0 means failure, and MAX_PATH means the path may be cut short; in either case
    // nothing is relaunched.
    if (dwLength == 0 || dwLength >= MAX_PATH)
        return;

    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.lpVerb = L"runas";
    info.lpFile = szPath;
    info.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&info)) {
        qCDebug(lcApp) << "enablePrivileges::success";
        std::exit(1);
    }
    const DWORD dwError = GetLastError();
    if (dwError == ERROR_CANCELLED)
        qCDebug(lcApp) << "enablePrivileges::ERROR_CANCELLED";
    else if (dwError == ERROR_FILE_NOT_FOUND)
        qCDebug(lcApp) << "enablePrivileges::ERROR_FILE_NOT_FOUND";
}
#else
void enablePrivileges()
{
    // No elevation prompt here; the service runs with the rights it was given.
}
#endif
