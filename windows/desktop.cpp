#include "windows/desktop.h"

#include "windows/simulateddesktop.h"
#include "windows/x11desktop.h"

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
    if (!pDesktop && QGuiApplication::platformName() == QLatin1String("xcb"))
        pDesktop = X11Desktop::create();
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
