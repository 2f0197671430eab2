// The Win32 core against real Win32 windows (under Wine in CI): a browser
// window with a page uuid in its title and a render child, another
// application's window and a taskbar, each owned by a thread of its own as
// another process's would be; the plug-in window is this thread's.
//
// Built with mingw-w64 without Qt; exits 0 when every case passes.

#include "windows/win32/win32core.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace win32core;

namespace {

int g_failures = 0;
const char* g_case = "";

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::printf("FAIL %s: %s (line %d)\n", g_case, #cond, __LINE__);              \
            ++g_failures;                                                                 \
        }                                                                                 \
    } while (0)

#define CHECK_EQ(a, b)                                                                    \
    do {                                                                                  \
        const auto va = (a);                                                              \
        const auto vb = (b);                                                              \
        if (!(va == vb)) {                                                                \
            std::printf("FAIL %s: %s == %s: %lld != %lld (line %d)\n", g_case, #a, #b,    \
                        (long long)(va), (long long)(vb), __LINE__);                      \
            ++g_failures;                                                                 \
        }                                                                                 \
    } while (0)

#define CHECK_POINT(a, b)                                                                 \
    do {                                                                                  \
        const Point pa = (a);                                                             \
        const Point pb = (b);                                                             \
        if (pa != pb) {                                                                   \
            std::printf("FAIL %s: %s == %s: (%d,%d) != (%d,%d) (line %d)\n", g_case, #a,  \
                        #b, pa.x, pa.y, pb.x, pb.y, __LINE__);                            \
            ++g_failures;                                                                 \
        }                                                                                 \
    } while (0)

const wchar_t kUuid[] = L"3f1c2a9e-5d47-4b8e-9c61-0a2b7d4e8f13";
const wchar_t kBrowserClass[] = L"Chrome_WidgetWin_1";
const wchar_t kRenderClass[] = L"Chrome_RenderWidgetHostHWND";
const wchar_t kOtherClass[] = L"OtherApplicationWindow";
const wchar_t kPluginClass[] = L"Qt5QWindowToolSaveBits";

// The browser's render child sits below a 60-pixel tab strip in the client area.
constexpr int kRenderTop = 60;

// Asks a foreign thread to act on its own window (a window can be destroyed only by its thread).
constexpr UINT kDestroySelf = WM_APP + 1;

bool g_pluginDestroyed = false;
bool g_destroyedWithBrowser = false;

LRESULT CALLBACK foreignProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == kDestroySelf) {
        DestroyWindow(w);
        return 0;
    }
    return DefWindowProcW(w, msg, wParam, lParam);
}

LRESULT CALLBACK pluginProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_DESTROY) {
        g_pluginDestroyed = true;
        g_destroyedWithBrowser = isDestroyedWithForeignAncestor(Handle(w));
    }
    return DefWindowProcW(w, msg, wParam, lParam);
}

void registerClass(const wchar_t* name, WNDPROC proc)
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = name;
    RegisterClassW(&wc);
}

// The windows of one foreign thread, made on it and pumped there until it is told to quit.
struct ForeignThread {
    HANDLE thread = nullptr;
    DWORD id = 0;
    HANDLE ready = nullptr;
    HWND browser = nullptr;
    HWND render = nullptr;
    HWND other = nullptr;
    HWND taskbar = nullptr;
    HWND start = nullptr;
    enum Kind { Browser, Other, Taskbar } kind = Browser;
};

DWORD WINAPI foreignMain(void* p)
{
    auto* t = static_cast<ForeignThread*>(p);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    if (t->kind == ForeignThread::Browser) {
        const std::wstring title = std::wstring(L"Camera - ") + kUuid + L" - Chromium";
        t->browser = CreateWindowExW(0, kBrowserClass, title.c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                                     100, 80, 800, 600, nullptr, nullptr, instance, nullptr);
        RECT client = {};
        GetClientRect(t->browser, &client);
        t->render = CreateWindowExW(0, kRenderClass, L"", WS_CHILD | WS_VISIBLE, 0, kRenderTop, client.right,
                                    client.bottom - kRenderTop, t->browser, nullptr, instance, nullptr);
        ShowWindow(t->browser, SW_SHOWNORMAL);
    } else if (t->kind == ForeignThread::Other) {
        t->other = CreateWindowExW(0, kOtherClass, L"Another application", WS_OVERLAPPEDWINDOW, 300, 200, 400, 300,
                                   nullptr, nullptr, instance, nullptr);
        ShowWindow(t->other, SW_SHOWNORMAL);
    } else {
        RECT screen = {};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &screen, 0);
        t->taskbar = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"Shell_TrayWnd", L"", WS_POPUP,
                                     0, screen.bottom - 40, screen.right, 40, nullptr, nullptr, instance, nullptr);
        t->start = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"Button", L"Start", WS_POPUP, 0,
                                   screen.bottom - 40, 48, 40, nullptr, nullptr, instance, nullptr);
        ShowWindow(t->taskbar, SW_SHOWNA);
        ShowWindow(t->start, SW_SHOWNA);
    }
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE); // the thread's queue exists before anyone posts to it
    SetEvent(t->ready);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

bool startForeign(ForeignThread& t, ForeignThread::Kind kind)
{
    t.kind = kind;
    t.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    t.thread = CreateThread(nullptr, 0, foreignMain, &t, 0, &t.id);
    return t.thread && WaitForSingleObject(t.ready, 60000) == WAIT_OBJECT_0;
}

void stopForeign(ForeignThread& t)
{
    if (!t.thread)
        return;
    PostThreadMessageW(t.id, WM_QUIT, 0, 0);
    WaitForSingleObject(t.thread, 60000);
    CloseHandle(t.thread);
    CloseHandle(t.ready);
    t.thread = nullptr;
}

void pump()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

HWND createPlugin()
{
    // As Qt makes a frameless tool window: a popup, later embedded as a child.
    HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, kPluginClass, L"WindowControl", WS_POPUP | WS_CLIPCHILDREN, 0, 0,
                             320, 240, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ShowWindow(w, SW_SHOWNA);
    pump();
    return w;
}

// Activating another thread's window completes on that thread: wait (bounded,
// generously) until the foreground is the expected window, then answer it.
Handle settledForeground(Handle expected)
{
    for (int i = 0; i < 2000 && foregroundWindow() != expected; ++i) {
        pump();
        Sleep(10);
    }
    return foregroundWindow();
}

// Moves without touching the z-order, as Qt's setGeometry does.
void moveTo(Handle w, int x, int y, int width, int height)
{
    SetWindowPos(HWND(w), nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    pump();
}

Point topLeft(const Rect& r)
{
    return Point{r.left, r.top};
}

Point plus(Point a, Point b)
{
    return Point{a.x + b.x, a.y + b.y};
}

Point minus(Point a, Point b)
{
    return Point{a.x - b.x, a.y - b.y};
}

int indexOf(const std::vector<Handle>& list, Handle w)
{
    const auto it = std::find(list.begin(), list.end(), w);
    return it == list.end() ? -1 : int(it - list.begin());
}

// How WindowControl finds the browser: the first top-level window whose title holds the uuid.
Handle findBrowser(const std::wstring& uuid)
{
    for (Handle w : topLevelWindows()) {
        if (windowTitle(w).find(uuid) != std::wstring::npos)
            return w;
    }
    return 0;
}

// The first child that is not a plug-in window.
Handle findRender(Handle browser)
{
    for (Handle child : childWindows(browser)) {
        const std::wstring cls = className(child);
        if (cls.find(L"Qt5QWindow") == std::wstring::npos && cls.find(L"D3D Window") == std::wstring::npos)
            return child;
    }
    return 0;
}

// The page's rectangle counted from the render window's top-left.
constexpr int kPageX = 40;
constexpr int kPageY = 30;

struct World {
    ForeignThread browserThread;
    ForeignThread otherThread;
    ForeignThread taskbarThread;
    Handle browser = 0;
    Handle render = 0;
    Handle other = 0;
};

void caseFind(World& world)
{
    g_case = "find";
    const Handle browser = findBrowser(kUuid);
    CHECK_EQ(browser, Handle(world.browserThread.browser));
    CHECK(windowTitle(browser).find(kUuid) != std::wstring::npos);
    CHECK(className(browser) == kBrowserClass);
    CHECK_EQ(findBrowser(L"00000000-no-such-page"), Handle(0));
    const Handle render = findRender(browser);
    CHECK_EQ(render, Handle(world.browserThread.render));
    CHECK(className(render) == kRenderClass);
    CHECK_EQ(parentWindow(render), browser);
    CHECK_EQ(parentWindow(browser), Handle(0));
    CHECK(isWindowVisible(render));
    // The client area starts inside the frame; the render child sits below the tab strip.
    const Rect outer = windowRect(browser);
    const Point client = clientOrigin(browser);
    CHECK(client.x >= outer.left && client.y >= outer.top);
    CHECK_POINT(topLeft(windowRect(render)), plus(client, Point{0, kRenderTop}));
    const Rect clientArea = clientRect(browser);
    CHECK_POINT(topLeft(clientArea), client);
    CHECK(clientArea.right <= outer.right && clientArea.bottom <= outer.bottom);
    world.browser = browser;
    world.render = render;
}

void caseEmbedded(World& world)
{
    g_case = "embedded";
    const Handle plugin = Handle(createPlugin());
    CHECK(setParentWindow(plugin, world.browser));
    CHECK_EQ(parentWindow(plugin), world.browser);
    CHECK(indexOf(childWindows(world.browser), plugin) >= 0);
    CHECK_EQ(indexOf(topLevelWindows(), plugin), -1);
    // SetParent puts the new child at the front of its siblings; the page is behind it.
    CHECK_EQ(childWindows(world.browser).front(), plugin);
    CHECK_EQ(findRender(world.browser), world.render);

    // Embedded: the position is relative to the browser's client area, offset by the render child.
    const Point renderOffset = minus(topLeft(windowRect(world.render)), clientOrigin(world.browser));
    CHECK_POINT(renderOffset, (Point{0, kRenderTop}));
    moveTo(plugin, kPageX + renderOffset.x, kPageY + renderOffset.y, 320, 240);
    const Point expected = plus(topLeft(windowRect(world.render)), Point{kPageX, kPageY});
    CHECK_POINT(topLeft(windowRect(plugin)), expected);

    // The browser moves: a child goes along without being told.
    const Rect before = windowRect(world.browser);
    SetWindowPos(HWND(world.browser), nullptr, before.left + 70, before.top + 25, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    pump();
    CHECK_POINT(topLeft(windowRect(plugin)), plus(expected, Point{70, 25}));
    SetWindowPos(HWND(world.browser), nullptr, before.left, before.top, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    pump();

    // Clip siblings on a foreign child, as done on the browser's compositor window.
    CHECK(!hasClipSiblings(world.render));
    addClipSiblings(world.render);
    CHECK(hasClipSiblings(world.render));

    // Out of the browser again: a top-level window.
    CHECK(setParentWindow(plugin, 0));
    CHECK_EQ(parentWindow(plugin), Handle(0));
    CHECK(indexOf(topLevelWindows(), plugin) >= 0);
    CHECK_EQ(indexOf(childWindows(world.browser), plugin), -1);
    DestroyWindow(HWND(plugin));
    pump();
}

void caseFollowing(World& world)
{
    g_case = "following";
    const Handle plugin = Handle(createPlugin());
    const auto place = [&] {
        // Not embedded: screen coordinates from the client origin plus the render offset.
        const Point client = clientOrigin(world.browser);
        const Point renderOffset = minus(topLeft(windowRect(world.render)), client);
        const Point pos = plus(plus(client, renderOffset), Point{kPageX, kPageY});
        moveTo(plugin, pos.x, pos.y, 320, 240);
        return pos;
    };
    Point pos = place();
    CHECK_POINT(topLeft(windowRect(plugin)), plus(topLeft(windowRect(world.render)), Point{kPageX, kPageY}));

    const Rect before = windowRect(world.browser);
    SetWindowPos(HWND(world.browser), nullptr, before.left + 50, before.top + 40, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    pump();
    CHECK_POINT(topLeft(windowRect(world.browser)), (Point{before.left + 50, before.top + 40}));
    // A top-level window stays where it was until it is placed again.
    CHECK_POINT(topLeft(windowRect(plugin)), pos);
    pos = place();
    CHECK_POINT(pos, plus(topLeft(windowRect(world.render)), Point{kPageX, kPageY}));
    CHECK_POINT(topLeft(windowRect(plugin)), pos);
    SetWindowPos(HWND(world.browser), nullptr, before.left, before.top, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    pump();
    DestroyWindow(HWND(plugin));
    pump();
}

void caseZOrder(World& world)
{
    g_case = "z-order";
    const Handle taskbar = primaryTaskbar();
    CHECK_EQ(taskbar, Handle(world.taskbarThread.taskbar));
    CHECK_EQ(startButton(), Handle(world.taskbarThread.start));
    CHECK_EQ(secondaryTaskbar(), Handle(0));
    CHECK(isTopmost(taskbar));

    const Handle plugin = Handle(createPlugin());
    // Another application in front of the browser.
    placeBehind(world.other, world.browser, false);
    placeBehind(world.browser, world.other, false);
    CHECK_EQ(windowAbove(world.browser), world.other);

    // Directly above the browser: behind the window that was in front of it.
    const Handle prev = windowAbove(world.browser);
    setTopmost(plugin, false);
    placeBehind(plugin, prev, false);
    CHECK_EQ(windowAbove(world.browser), plugin);
    CHECK_EQ(windowAbove(plugin), world.other);
    CHECK(!isTopmost(plugin));

    // Into the topmost band: in front of every normal window.
    setTopmost(plugin, true);
    CHECK(isTopmost(plugin));
    std::vector<Handle> order = topLevelWindows();
    CHECK(indexOf(order, plugin) < indexOf(order, world.other));
    CHECK(indexOf(order, plugin) < indexOf(order, taskbar));
    // Out of it: the front of the normal band, behind every topmost window.
    setTopmost(plugin, false);
    CHECK(!isTopmost(plugin));
    order = topLevelWindows();
    CHECK(indexOf(order, plugin) > indexOf(order, taskbar));
    CHECK(indexOf(order, plugin) < indexOf(order, world.other));
    CHECK(indexOf(order, plugin) < indexOf(order, world.browser));

    // Leaving the band again changes nothing.
    placeBehind(plugin, world.browser, false);
    CHECK_EQ(windowAbove(plugin), world.browser);
    setTopmost(plugin, false);
    CHECK_EQ(windowAbove(plugin), world.browser);

    // Behind the taskbar: the front of the normal band is directly behind the topmost ones.
    placeBehind(plugin, taskbar, false);
    order = topLevelWindows();
    CHECK(indexOf(order, plugin) > indexOf(order, taskbar));
    CHECK(indexOf(order, plugin) < indexOf(order, world.other));
    // Behind the last topmost window: the front of the normal band, not topmost.
    CHECK(!isTopmost(plugin));
    CHECK_EQ(windowAbove(plugin), taskbar);
    setTopmost(plugin, false);
    // Behind the first of two topmost windows (the start button is in front of the taskbar).
    const Handle start = startButton();
    CHECK_EQ(indexOf(topLevelWindows(), start) + 1, indexOf(topLevelWindows(), taskbar));
    placeBehind(plugin, start, false);
    order = topLevelWindows();
    // Between two topmost windows it joins their band.
    CHECK(isTopmost(plugin));
    CHECK_EQ(indexOf(order, plugin), indexOf(order, start) + 1);
    CHECK_EQ(indexOf(order, taskbar), indexOf(order, plugin) + 1);
    setTopmost(plugin, false);
    // Where the bands meet, a window keeps its own: a topmost one stays topmost.
    setTopmost(plugin, true);
    placeBehind(plugin, taskbar, false);
    CHECK(isTopmost(plugin));
    CHECK_EQ(windowAbove(plugin), taskbar);
    // A topmost window placed behind a normal one leaves its band.
    setTopmost(plugin, true);
    placeBehind(plugin, world.browser, false);
    CHECK(!isTopmost(plugin));
    CHECK_EQ(windowAbove(plugin), world.browser);

    // Hidden and shown at the front of its band.
    placeBehind(plugin, world.browser, false);
    raiseInBand(plugin, false);
    CHECK(!isWindowVisible(plugin));
    order = topLevelWindows();
    CHECK(indexOf(order, plugin) < indexOf(order, world.other));
    CHECK(indexOf(order, plugin) > indexOf(order, taskbar));
    raiseInBand(plugin, true);
    CHECK(isWindowVisible(plugin));

    // Among children: HWND_TOPMOST brings a child to the front of its siblings.
    CHECK(setParentWindow(plugin, world.browser));
    placeBehind(plugin, world.render, false);
    CHECK_EQ(windowAbove(plugin), world.render);
    setTopmost(plugin, true);
    CHECK_EQ(childWindows(world.browser).front(), plugin);
    CHECK(!isTopmost(world.browser));

    // Taskbars hidden and shown, as a full-screen page makes them.
    showWindow(taskbar, false);
    CHECK(!isWindowVisible(taskbar));
    showWindow(taskbar, true);
    CHECK(isWindowVisible(taskbar));

    const Monitor monitor = monitorOf(world.browser);
    CHECK(monitor.primary);
    CHECK_EQ(monitor.rect.left, 0);
    CHECK_EQ(monitor.rect.width(), GetSystemMetrics(SM_CXSCREEN));
    CHECK_EQ(monitor.rect.height(), GetSystemMetrics(SM_CYSCREEN));
    DestroyWindow(HWND(plugin));
    pump();
}

std::vector<Rect> rectsOf(const std::optional<Region>& region)
{
    return region ? region->rects() : std::vector<Rect>();
}

void caseRegions(World& world)
{
    g_case = "regions";
    const Handle plugin = Handle(createPlugin());
    CHECK(!windowRegion(plugin).has_value());

    // A hole cut into the whole window, read back through GetWindowRgn.
    Region region(Rect{0, 0, 320, 240});
    region.subtract(Rect{100, 50, 200, 150});
    CHECK(setWindowRegion(plugin, region));
    std::optional<Region> back = windowRegion(plugin);
    CHECK(back.has_value());
    CHECK(back && back->equals(region));
    CHECK(back && back->contains(10, 10));
    CHECK(back && !back->contains(150, 100));
    CHECK(back && back->contains(250, 100));
    CHECK_EQ(rectsOf(back).size(), size_t(4)); // above, left of, right of and below the hole

    // The same shape as the rectangles a QRegion would hand over.
    std::vector<Rect> rects = region.rects();
    CHECK(setWindowRegion(plugin, std::optional<std::vector<Rect>>(rects)));
    back = windowRegion(plugin);
    CHECK(back && back->equals(region));

    // A second hole, then the first repaired.
    region.subtract(Rect{10, 200, 60, 230});
    CHECK(setWindowRegion(plugin, region));
    back = windowRegion(plugin);
    CHECK(back && !back->contains(20, 210));
    CHECK(back && !back->contains(150, 100));
    region.unite(Rect{100, 50, 200, 150});
    CHECK(setWindowRegion(plugin, region));
    back = windowRegion(plugin);
    CHECK(back && back->contains(150, 100));
    CHECK(back && !back->contains(20, 210));

    // A rounded hole keeps its corners.
    Region rounded(Rect{0, 0, 320, 240});
    rounded.subtract(Rect{100, 50, 200, 150}, 40);
    CHECK(setWindowRegion(plugin, rounded));
    back = windowRegion(plugin);
    CHECK(back && back->contains(101, 51));
    CHECK(back && !back->contains(150, 100));
    CHECK(back && !back->contains(101, 100));

    // No region: all of it shows again.
    CHECK(setWindowRegion(plugin, std::nullopt));
    CHECK(!windowRegion(plugin).has_value());

    // The region goes along into the browser.
    CHECK(setWindowRegion(plugin, region));
    CHECK(setParentWindow(plugin, world.browser));
    back = windowRegion(plugin);
    CHECK(back && back->equals(region));
    DestroyWindow(HWND(plugin));
    pump();
}

void caseActivation(World& world)
{
    g_case = "activation";
    const Handle plugin = Handle(createPlugin());
    CHECK(setForegroundWindow(world.other));
    CHECK_EQ(settledForeground(world.other), world.other);
    // Sharing input with the other application's thread lets this one take the focus.
    CHECK(attachInput(world.other, true));
    CHECK(setForegroundWindow(plugin));
    CHECK_EQ(settledForeground(plugin), plugin);
    CHECK(attachInput(world.other, false));
    CHECK(!attachInput(plugin, true)); // this thread's own window: nothing to attach to

    // Placing without activation leaves the foreground alone. With it, w
    // becomes its thread's active window: the foreground window only when
    // this thread has the foreground already.
    CHECK(setForegroundWindow(world.browser));
    CHECK_EQ(settledForeground(world.browser), world.browser);
    placeBehind(plugin, world.browser, false);
    CHECK_EQ(settledForeground(world.browser), world.browser);
    placeBehind(plugin, world.browser, true);
    pump();
    std::printf("note activation: placed with activation while another thread has the foreground, "
                "the foreground is %s\n", foregroundWindow() == plugin ? "the placed window" : "unchanged");
    const Handle second = Handle(createPlugin());
    CHECK(setForegroundWindow(second));
    CHECK_EQ(settledForeground(second), second);
    placeBehind(plugin, world.browser, true);
    CHECK_EQ(settledForeground(plugin), plugin);
    placeBehind(second, world.browser, false);
    CHECK_EQ(settledForeground(plugin), plugin);
    DestroyWindow(HWND(second));
    pump();
    setTopmost(plugin, true);
    CHECK_EQ(settledForeground(plugin), plugin);
    DestroyWindow(HWND(plugin));
    pump();
}

void caseBrowserDestroyed(World& world)
{
    g_case = "browser destroyed";
    const Handle plugin = Handle(createPlugin());
    // Destroyed on purpose while embedded: nothing to tell.
    const Handle own = Handle(createPlugin());
    CHECK(setParentWindow(own, world.browser));
    g_pluginDestroyed = false;
    g_destroyedWithBrowser = true;
    DestroyWindow(HWND(own));
    pump();
    CHECK(g_pluginDestroyed);
    CHECK(!g_destroyedWithBrowser);
    CHECK(isWindow(world.browser));

    CHECK(setParentWindow(plugin, world.browser));
    g_pluginDestroyed = false;
    g_destroyedWithBrowser = false;
    // The browser's thread destroys its window; our child is told while it goes down.
    SendMessageW(HWND(world.browser), kDestroySelf, 0, 0);
    pump();
    CHECK(!isWindow(world.browser));
    CHECK(!isWindow(world.render));
    CHECK(g_pluginDestroyed);
    CHECK(g_destroyedWithBrowser);
    CHECK(!isWindow(plugin));
    CHECK_EQ(findBrowser(kUuid), Handle(0));
    CHECK(!isWindowVisible(plugin));
    CHECK(windowRect(plugin).isEmpty());
}

} // namespace

int main()
{
    registerClass(kBrowserClass, foreignProc);
    registerClass(kRenderClass, foreignProc);
    registerClass(kOtherClass, foreignProc);
    registerClass(L"Shell_TrayWnd", foreignProc);
    registerClass(kPluginClass, pluginProc);

    World world;
    if (!startForeign(world.taskbarThread, ForeignThread::Taskbar) || !startForeign(world.otherThread, ForeignThread::Other)
        || !startForeign(world.browserThread, ForeignThread::Browser)) {
        std::printf("FAIL: the foreign windows were not made\n");
        return 1;
    }
    world.other = Handle(world.otherThread.other);
    pump();

    caseFind(world);
    if (world.browser && world.render) {
        caseEmbedded(world);
        caseFollowing(world);
        caseZOrder(world);
        caseRegions(world);
        caseActivation(world);
        caseBrowserDestroyed(world);
    }

    stopForeign(world.browserThread);
    stopForeign(world.otherThread);
    stopForeign(world.taskbarThread);
    std::printf("%s: %d failure(s)\n", g_failures ? "FAILED" : "PASSED", g_failures);
    std::fflush(stdout);
    return g_failures ? 1 : 0;
}
