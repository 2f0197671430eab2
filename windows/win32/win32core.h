#pragma once

// The Win32 window operations of the plug-in windows, without Qt: plain C++
// types here, <windows.h> only in the implementation, so that the same code
// runs in the service (through Win32Desktop) and in a small test program
// built with mingw-w64 and run under Wine.
//
// Handles are HWNDs as integers; 0 is "no window". Coordinates are screen
// pixels; rectangles are Win32's: right and bottom exclusive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace win32core {

using Handle = std::uintptr_t;

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point& o) const { return x == o.x && y == o.y; }
    bool operator!=(const Point& o) const { return !(*this == o); }
};

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool isEmpty() const { return right <= left || bottom <= top; }
    bool operator==(const Rect& o) const
    {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
    bool operator!=(const Rect& o) const { return !(*this == o); }
};

struct Monitor {
    Rect rect;
    bool primary = false;
};

// A GDI region, owned until handed to a window. Cut and repair work on it with
// the same calls the window system composes regions with.
class Region
{
public:
    Region();                       // empty
    explicit Region(const Rect& r); // one rectangle
    Region(const Region& other);
    Region& operator=(const Region& other);
    Region(Region&& other) noexcept;
    Region& operator=(Region&& other) noexcept;
    ~Region();

    // round: diameter of the corner ellipse; 0 is a plain rectangle.
    void subtract(const Rect& r, int round = 0);
    void unite(const Rect& r, int round = 0);
    // The rectangles it is made of (GetRegionData), top to bottom.
    std::vector<Rect> rects() const;
    bool equals(const Region& other) const;
    bool contains(int x, int y) const;

    // The HRGN; release() gives up ownership (SetWindowRgn takes it).
    void* handle() const { return m_hRgn; }
    void* release();

private:
    void combine(const Rect& r, int round, int mode);
    void* m_hRgn = nullptr;
};

// Top-level windows, frontmost first (EnumWindows).
std::vector<Handle> topLevelWindows();
std::wstring windowTitle(Handle w);
std::wstring className(Handle w);
// Direct children, frontmost first (GetWindow GW_CHILD, GW_HWNDNEXT).
std::vector<Handle> childWindows(Handle w);
// The sibling directly in front (GW_HWNDPREV), or 0.
Handle windowAbove(Handle w);
// The parent of a child window; 0 for a top-level window (whatever owns it).
Handle parentWindow(Handle w);
// SetParent, with WS_CHILD set for a parent and WS_POPUP for none: SetParent
// leaves the styles alone, and a parented window without WS_CHILD is neither
// a proper child nor a proper top-level window. Positions of a child are
// relative to its parent's client area.
bool setParentWindow(Handle child, Handle parent);
bool isWindow(Handle w);
// Asked while w handles WM_DESTROY: is w going down with the top-level window
// of another thread (the browser's) rather than on its own? DestroyWindow
// hides a window before destroying its children, so that ancestor is hidden
// by then; a window of this thread destroyed on purpose finds it still shown.
bool isDestroyedWithForeignAncestor(Handle w);
// Shown, and every ancestor shown.
bool isWindowVisible(Handle w);
// SW_SHOWNA / SW_HIDE: never activates.
void showWindow(Handle w, bool visible);
// GetWindowRect: frame included.
Rect windowRect(Handle w);
// GetClientRect's size at ClientToScreen's origin.
Rect clientRect(Handle w);
Point clientOrigin(Handle w);
// WS_CLIPSIBLINGS through GetWindowLongW/SetWindowLongW.
void addClipSiblings(Handle w);
bool hasClipSiblings(Handle w);
bool isTopmost(Handle w);

// SetWindowPos with HWND_TOPMOST / HWND_NOTOPMOST, not moving, sizing or activating.
void setTopmost(Handle w, bool topmost);
// SetWindowPos after front; activating only when asked.
void placeBehind(Handle w, Handle front, bool activate);
// SetWindowPos HWND_TOP with SWP_SHOWWINDOW or SWP_HIDEWINDOW: the front of
// its band, repainted.
void raiseInBand(Handle w, bool visible);

Handle foregroundWindow();
bool setForegroundWindow(Handle w);
// AttachThreadInput between this thread and the one owning w (nothing when it is this thread).
bool attachInput(Handle w, bool attach);

// MonitorFromWindow (nearest) and GetMonitorInfoW.
Monitor monitorOf(Handle w);
// FindWindowW Shell_TrayWnd / Shell_SecondaryTrayWnd.
Handle primaryTaskbar();
Handle secondaryTaskbar();
// The start button: a "Start" child of the taskbar (Windows 8 and later), or
// a top-level "Button" of the taskbar's thread (Vista, 7).
Handle startButton();

// The visible region relative to the window's top-left corner (frame
// included); none shows all of it. Rectangles are OR-ed into one region.
bool setWindowRegion(Handle w, const std::optional<std::vector<Rect>>& rects);
bool setWindowRegion(Handle w, Region region);
// GetWindowRgn: none when the window has no region.
std::optional<Region> windowRegion(Handle w);

} // namespace win32core
