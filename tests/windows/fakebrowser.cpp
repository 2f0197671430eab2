// A browser as the Windows service sees one, for the tests that run the
// Windows build under Wine: a top-level window whose title holds the page
// uuid, with a render child painted in one colour where the page would be.
// It answers lines on stdin with what Win32 tells of the windows, so the
// test reads the plug-in window back through Win32 and not through the
// service:
//   info     "browser X Y" (client origin on the screen), "render X Y" (the
//            render child's origin), then per other child of the browser
//            "child HWND CLASS X Y W H REGION" (REGION: the number of
//            rectangles of its window region, 0 without one), then "end"
//   destroy  destroys the browser window, then "destroyed"
//   quit     ends the program
// Built with mingw-w64 without Qt. usage: fakebrowser.exe UUID
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const wchar_t kBrowserClass[] = L"Chrome_WidgetWin_1";
const wchar_t kRenderClass[] = L"Chrome_RenderWidgetHostHWND";
// Where the page starts below the browser's own bar.
const int kRenderTop = 60;
const UINT kCommand = WM_APP + 1;

HWND g_browser = nullptr;
HWND g_render = nullptr;
DWORD g_mainThread = 0;

LRESULT CALLBACK renderProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        HBRUSH brush = CreateSolidBrush(RGB(0, 200, 0));
        FillRect(dc, &ps.rcPaint, brush);
        DeleteObject(brush);
        EndPaint(w, &ps);
        return 0;
    }
    return DefWindowProcW(w, msg, wParam, lParam);
}

LRESULT CALLBACK browserProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_DESTROY && w == g_browser) {
        g_browser = nullptr;
        g_render = nullptr;
    }
    return DefWindowProcW(w, msg, wParam, lParam);
}

void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

POINT screenOrigin(HWND w)
{
    POINT p = {0, 0};
    ClientToScreen(w, &p);
    return p;
}

BOOL CALLBACK listChild(HWND w, LPARAM)
{
    if (w == g_render || GetParent(w) != g_browser)
        return TRUE;
    wchar_t className[128] = {};
    GetClassNameW(w, className, 128);
    char name[128] = {};
    WideCharToMultiByte(CP_UTF8, 0, className, -1, name, sizeof name, nullptr, nullptr);
    RECT r = {};
    GetWindowRect(w, &r);
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    int rects = 0;
    if (GetWindowRgn(w, region) != ERROR) {
        const DWORD size = GetRegionData(region, 0, nullptr);
        std::string data(size, '\0');
        if (size && GetRegionData(region, size, reinterpret_cast<RGNDATA*>(&data[0])))
            rects = int(reinterpret_cast<RGNDATA*>(&data[0])->rdh.nCount);
    }
    DeleteObject(region);
    say("child %llu %s %ld %ld %ld %ld %d\n", (unsigned long long)(UINT_PTR)w, name, r.left, r.top,
        r.right - r.left, r.bottom - r.top, rects);
    return TRUE;
}

void runCommand(const std::string& line)
{
    if (line == "info") {
        if (!g_browser) {
            say("none\nend\n");
            return;
        }
        const POINT browser = screenOrigin(g_browser);
        const POINT render = screenOrigin(g_render);
        say("browser %ld %ld\nrender %ld %ld\n", browser.x, browser.y, render.x, render.y);
        EnumChildWindows(g_browser, listChild, 0);
        say("end\n");
    } else if (line == "destroy") {
        if (g_browser)
            DestroyWindow(g_browser);
        say("destroyed\n");
    } else if (line == "quit") {
        PostQuitMessage(0);
    }
}

// stdin is read on a thread of its own; each line goes to the window thread.
DWORD WINAPI readCommands(void*)
{
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
        auto* line = new std::string(buffer);
        while (!line->empty() && (line->back() == '\n' || line->back() == '\r'))
            line->pop_back();
        PostThreadMessageW(g_mainThread, kCommand, 0, reinterpret_cast<LPARAM>(line));
    }
    PostThreadMessageW(g_mainThread, kCommand, 0, reinterpret_cast<LPARAM>(new std::string("quit")));
    return 0;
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

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: fakebrowser.exe UUID\n");
        return 2;
    }
    g_mainThread = GetCurrentThreadId();
    registerClass(kBrowserClass, browserProc);
    registerClass(kRenderClass, renderProc);
    wchar_t uuid[128] = {};
    MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, uuid, 127);
    const std::wstring title = std::wstring(L"Camera - ") + uuid + L" - Chromium";
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    g_browser = CreateWindowExW(0, kBrowserClass, title.c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 100, 80,
                                800, 600, nullptr, nullptr, instance, nullptr);
    RECT client = {};
    GetClientRect(g_browser, &client);
    g_render = CreateWindowExW(0, kRenderClass, L"", WS_CHILD | WS_VISIBLE, 0, kRenderTop, client.right,
                               client.bottom - kRenderTop, g_browser, nullptr, instance, nullptr);
    ShowWindow(g_browser, SW_SHOWNORMAL);
    SetForegroundWindow(g_browser);
    UpdateWindow(g_browser);

    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE); // the queue exists before the reader posts to it
    CloseHandle(CreateThread(nullptr, 0, readCommands, nullptr, 0, nullptr));
    say("ready\n");
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == kCommand && !msg.hwnd) {
            std::string* line = reinterpret_cast<std::string*>(msg.lParam);
            runCommand(*line);
            delete line;
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
