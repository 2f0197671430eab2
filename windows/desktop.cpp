/*
 * Keeps the process's one desktop in a function-local static and creates it on first use: the
 * native desktop when the Qt platform plugin matches the window system compiled for, otherwise a
 * simulated one. setDesktop swaps it and returns the previous one, which is null if desktop()
 * never ran.
 */
#include "windows/desktop.h"

#include "windows/simulateddesktop.h"
#ifdef Q_OS_WIN
#include "windows/win32/win32desktop.h"
#else
#include "windows/x11desktop.h"
#endif

#include <QGuiApplication>

namespace {
std::unique_ptr<Desktop>& current()
{
    static std::unique_ptr<Desktop> pDesktop;
    return pDesktop;
}
} // namespace

Desktop::~Desktop() = default;

Desktop& desktop()
{
    std::unique_ptr<Desktop>& pDesktop = current();
#ifdef Q_OS_WIN
    if (!pDesktop && QGuiApplication::platformName() == QLatin1String("windows"))
        pDesktop = Win32Desktop::create();
#else
    if (!pDesktop && QGuiApplication::platformName() == QLatin1String("xcb"))
        pDesktop = X11Desktop::create();
#endif
    // Also reached when create() yields nothing, or after setDesktop(nullptr), so a desktop is
    // recreated.
    if (!pDesktop)
        pDesktop = std::make_unique<SimulatedDesktop>();
    return *pDesktop;
}

std::unique_ptr<Desktop> setDesktop(std::unique_ptr<Desktop> pDesktop)
{
    std::unique_ptr<Desktop> pOld = std::move(current());
    current() = std::move(pDesktop);
    return pOld;
}
