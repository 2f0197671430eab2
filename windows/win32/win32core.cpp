/*
 * Wraps Win32 window, region, z-order, activation and monitor calls, converting between the opaque
 * Handle and HWND and between RECT and Rect. Region owns an HRGN: copies duplicate it with
 * CombineRgn, moves swap or hand it over, and the destructor deletes any handle still held.
 * release gives ownership away, and setWindowRegion calls it only after SetWindowRgn has accepted
 * the region. The z-order calls go through SetWindowPos and keep position and size, so they change
 * only stacking, visibility or activation. Most queries turn a failed API call into an empty Rect,
 * Point, string or list.
 */
#include "windows/win32/win32core.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <utility>

namespace win32core {

namespace {

HWND hwnd(Handle w)
{
    return reinterpret_cast<HWND>(w);
}

Handle handle(HWND w)
{
    return reinterpret_cast<Handle>(w);
}

HRGN hrgn(void* p)
{
    return static_cast<HRGN>(p);
}

Rect fromRECT(const RECT& r)
{
    return Rect{int(r.left), int(r.top), int(r.right), int(r.bottom)};
}

HRGN createShape(const Rect& r, int round)
{
    if (round <= 0)
        return CreateRectRgn(r.left, r.top, r.right, r.bottom);
    // CreateRoundRectRgn's ellipse size is the corner's diameter, as round is.
    return CreateRoundRectRgn(r.left, r.top, r.right + 1, r.bottom + 1, round, round);
}

// EnumWindows callback: appends every top-level handle and returns TRUE so the enumeration goes
// on.
BOOL CALLBACK collectTopLevel(HWND w, LPARAM lParam)
{
    reinterpret_cast<std::vector<Handle>*>(lParam)->push_back(handle(w));
    return TRUE;
}

// Keeps position and size, so SetWindowPos acts only on z-order and on the other flags passed with
// it.
constexpr UINT kKeepPlace = SWP_NOMOVE | SWP_NOSIZE;

} // namespace

// ---- regions -----------------------------------------------------------------

Region::Region()
    : m_hRgn(CreateRectRgn(0, 0, 0, 0))
{
}

Region::Region(const Rect& r)
    : m_hRgn(CreateRectRgn(r.left, r.top, r.right, r.bottom))
{
}

// The copy starts from a new empty region and copies the source's shape into it, so the two
// handles stay independent. A moved-from source, whose handle is null, leaves the copy empty.
Region::Region(const Region& other)
    : m_hRgn(CreateRectRgn(0, 0, 0, 0))
{
    if (other.m_hRgn)
        CombineRgn(hrgn(m_hRgn), hrgn(other.m_hRgn), nullptr, RGN_COPY);
}

Region& Region::operator=(const Region& other)
{
    if (this != &other) {
        // Copy and swap: the copy's destructor deletes this object's previous handle.
        Region copy(other);
        std::swap(m_hRgn, copy.m_hRgn);
    }
    return *this;
}

Region::Region(Region&& other) noexcept
    : m_hRgn(std::exchange(other.m_hRgn, nullptr))
{
}

Region& Region::operator=(Region&& other) noexcept
{
    // A swap, so other's destructor deletes this object's previous handle.
    std::swap(m_hRgn, other.m_hRgn);
    return *this;
}

Region::~Region()
{
    if (m_hRgn)
        DeleteObject(hrgn(m_hRgn));
}

void* Region::release()
{
    // After release the caller owns the handle and this object holds null; combine creates a fresh
    // empty region on its next use.
    return std::exchange(m_hRgn, nullptr);
}

void Region::combine(const Rect& r, int round, int mode)
{
    if (!m_hRgn)
        m_hRgn = CreateRectRgn(0, 0, 0, 0);
    // The temporary shape is deleted once it has been combined, since CombineRgn writes the result
    // into the destination region.
    HRGN hShape = createShape(r, round);
    CombineRgn(hrgn(m_hRgn), hrgn(m_hRgn), hShape, mode);
    DeleteObject(hShape);
}

void Region::subtract(const Rect& r, int round)
{
    combine(r, round, RGN_DIFF);
}

void Region::unite(const Rect& r, int round)
{
    combine(r, round, RGN_OR);
}

std::vector<Rect> Region::rects() const
{
    std::vector<Rect> result;
    if (!m_hRgn)
        return result;
    // The first call, with no buffer, asks for the size in bytes. The second call fills in the
    // header and the rectangles, and any mismatch in size returns an empty list.
    const DWORD size = GetRegionData(hrgn(m_hRgn), 0, nullptr);
    if (size < sizeof(RGNDATAHEADER))
        return result;
    std::vector<char> buffer(size);
    auto* pData = reinterpret_cast<RGNDATA*>(buffer.data());
    if (GetRegionData(hrgn(m_hRgn), size, pData) != size)
        return result;
    // The rectangles follow the header in Buffer, nCount of them.
    const auto* pRects = reinterpret_cast<const RECT*>(pData->Buffer);
    for (DWORD i = 0; i < pData->rdh.nCount; ++i)
        result.push_back(fromRECT(pRects[i]));
    return result;
}

bool Region::equals(const Region& other) const
{
    // When either handle is null, the regions are equal only if both are null.
    if (!m_hRgn || !other.m_hRgn)
        return m_hRgn == other.m_hRgn;
    return EqualRgn(hrgn(m_hRgn), hrgn(other.m_hRgn)) != FALSE;
}

bool Region::contains(int x, int y) const
{
    return m_hRgn && PtInRegion(hrgn(m_hRgn), x, y) != FALSE;
}

// ---- queries -----------------------------------------------------------------

std::vector<Handle> topLevelWindows()
{
    std::vector<Handle> result;
    EnumWindows(collectTopLevel, reinterpret_cast<LPARAM>(&result));
    return result;
}

std::wstring windowTitle(Handle w)
{
    // For another process's window GetWindowTextW reads the title the system
    // keeps instead of sending WM_GETTEXT, so a hung browser cannot block us.
    wchar_t buffer[512] = {};
    // Titles longer than 511 characters are cut off; a failed call gives an empty string.
    const int length = GetWindowTextW(hwnd(w), buffer, int(sizeof(buffer) / sizeof(buffer[0])));
    return std::wstring(buffer, length > 0 ? size_t(length) : 0);
}

std::wstring className(Handle w)
{
    // Class names are at most 256 characters.
    wchar_t buffer[257] = {};
    const int length = GetClassNameW(hwnd(w), buffer, int(sizeof(buffer) / sizeof(buffer[0])));
    return std::wstring(buffer, length > 0 ? size_t(length) : 0);
}

std::vector<Handle> childWindows(Handle w)
{
    std::vector<Handle> result;
    if (!w)
        return result;
    // GW_CHILD gives the topmost child and GW_HWNDNEXT walks down the z-order, so the list is
    // frontmost first.
    for (HWND child = GetWindow(hwnd(w), GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        result.push_back(handle(child));
    return result;
}

Handle windowAbove(Handle w)
{
    return w ? handle(GetWindow(hwnd(w), GW_HWNDPREV)) : 0;
}

Handle parentWindow(Handle w)
{
    // GetParent answers the owner of a top-level window; only a child has a parent here.
    if (!w || !(GetWindowLongW(hwnd(w), GWL_STYLE) & WS_CHILD))
        return 0;
    const HWND parent = GetAncestor(hwnd(w), GA_PARENT);
    // A window whose parent is the desktop counts as top-level.
    return parent == GetDesktopWindow() ? 0 : handle(parent);
}

bool setParentWindow(Handle child, Handle parent)
{
    if (!IsWindow(hwnd(child)) || (parent && !IsWindow(hwnd(parent))))
        return false;
    const LONG style = GetWindowLongW(hwnd(child), GWL_STYLE);
    // Becoming a child sets WS_CHILD and clears WS_POPUP; becoming top-level does the reverse.
    const LONG wanted = parent ? (style & ~LONG(WS_POPUP)) | LONG(WS_CHILD) : (style & ~LONG(WS_CHILD)) | LONG(WS_POPUP);
    if (wanted != style)
        SetWindowLongW(hwnd(child), GWL_STYLE, wanted);
    // A null return from SetParent counts as success only if the last error, cleared here
    // beforehand, is still 0.
    SetLastError(0);
    const HWND previous = SetParent(hwnd(child), hwnd(parent));
    const bool ok = previous != nullptr || GetLastError() == 0;
    // On failure, the style changed above is restored.
    if (!ok && wanted != style)
        SetWindowLongW(hwnd(child), GWL_STYLE, style);
    // Style changes take effect on the frame only after SWP_FRAMECHANGED.
    SetWindowPos(hwnd(child), nullptr, 0, 0, 0, 0,
                 kKeepPlace | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    return ok;
}

bool isWindow(Handle w)
{
    return w && IsWindow(hwnd(w));
}

bool isDestroyedWithForeignAncestor(Handle w)
{
    // An invalid window or a top-level window gives false. Otherwise the result is true only when
    // the root belongs to another thread and is not visible.
    const HWND root = GetAncestor(hwnd(w), GA_ROOT);
    if (!root || root == hwnd(w))
        return false;
    return GetWindowThreadProcessId(root, nullptr) != GetWindowThreadProcessId(hwnd(w), nullptr)
        && !IsWindowVisible(root);
}

bool isWindowVisible(Handle w)
{
    return w && IsWindowVisible(hwnd(w));
}

void showWindow(Handle w, bool visible)
{
    // SW_SHOWNA shows the window without activating it.
    ShowWindow(hwnd(w), visible ? SW_SHOWNA : SW_HIDE);
}

Rect windowRect(Handle w)
{
    RECT r = {};
    if (!GetWindowRect(hwnd(w), &r))
        return Rect();
    return fromRECT(r);
}

Rect clientRect(Handle w)
{
    RECT r = {};
    if (!GetClientRect(hwnd(w), &r))
        return Rect();
    // GetClientRect gives only a size at origin 0,0; adding the client origin turns it into screen
    // coordinates.
    const Point origin = clientOrigin(w);
    return Rect{origin.x, origin.y, origin.x + int(r.right), origin.y + int(r.bottom)};
}

Point clientOrigin(Handle w)
{
    POINT pt = {0, 0};
    if (!ClientToScreen(hwnd(w), &pt))
        return Point();
    return Point{int(pt.x), int(pt.y)};
}

void addClipSiblings(Handle w)
{
    const LONG style = GetWindowLongW(hwnd(w), GWL_STYLE);
    // The style is written only when the bit is missing.
    if (!(style & WS_CLIPSIBLINGS))
        SetWindowLongW(hwnd(w), GWL_STYLE, style | WS_CLIPSIBLINGS);
}

bool hasClipSiblings(Handle w)
{
    return (GetWindowLongW(hwnd(w), GWL_STYLE) & WS_CLIPSIBLINGS) != 0;
}

bool isTopmost(Handle w)
{
    return (GetWindowLongW(hwnd(w), GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
}

// ---- z-order -----------------------------------------------------------------

void setTopmost(Handle w, bool topmost)
{
    SetWindowPos(hwnd(w), topmost ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 kKeepPlace | SWP_NOACTIVATE);
}

void placeBehind(Handle w, Handle front, bool activate)
{
    // SetWindowPos places w directly behind front in the z-order.
    SetWindowPos(hwnd(w), hwnd(front), 0, 0, 0, 0, kKeepPlace | (activate ? 0 : SWP_NOACTIVATE));
}

void raiseInBand(Handle w, bool visible)
{
    // HWND_TOP moves w to the top of its current band, so its topmost state stays the same.
    SetWindowPos(hwnd(w), HWND_TOP, 0, 0, 0, 0,
                 kKeepPlace | SWP_NOACTIVATE | (visible ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
}

// ---- activation --------------------------------------------------------------

Handle foregroundWindow()
{
    return handle(GetForegroundWindow());
}

bool setForegroundWindow(Handle w)
{
    return SetForegroundWindow(hwnd(w)) != FALSE;
}

bool attachInput(Handle w, bool attach)
{
    const DWORD other = GetWindowThreadProcessId(hwnd(w), nullptr);
    const DWORD self = GetCurrentThreadId();
    // Attaching to this thread, or to thread 0 (what an invalid w gives), is refused.
    if (other == 0 || other == self)
        return false;
    return AttachThreadInput(self, other, attach ? TRUE : FALSE) != FALSE;
}

// ---- monitors and taskbars ---------------------------------------------------

Monitor monitorOf(Handle w)
{
    Monitor result;
    // MONITOR_DEFAULTTONEAREST returns the nearest monitor for a window that lies on none.
    HMONITOR hMonitor = MonitorFromWindow(hwnd(w), MONITOR_DEFAULTTONEAREST);
    MONITORINFO info = {};
    info.cbSize = sizeof(info);
    if (!hMonitor || !GetMonitorInfoW(hMonitor, &info))
        return result;
    result.rect = fromRECT(info.rcMonitor);
    result.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
    return result;
}

Handle primaryTaskbar()
{
    return handle(FindWindowW(L"Shell_TrayWnd", nullptr));
}

Handle secondaryTaskbar()
{
    return handle(FindWindowW(L"Shell_SecondaryTrayWnd", nullptr));
}

Handle startButton()
{
    const HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr);
    if (!taskbar)
        return 0;
    // A Start child of the taskbar is tried first, then any top-level Button that belongs to the
    // taskbar's thread.
    if (HWND start = FindWindowExW(taskbar, nullptr, L"Start", nullptr))
        return handle(start);
    // The title is localised; the owning thread is not.
    const DWORD thread = GetWindowThreadProcessId(taskbar, nullptr);
    for (HWND w = FindWindowExW(nullptr, nullptr, L"Button", nullptr); w;
         w = FindWindowExW(nullptr, w, L"Button", nullptr)) {
        if (GetWindowThreadProcessId(w, nullptr) == thread)
            return handle(w);
    }
    return 0;
}

// ---- regions of windows --------------------------------------------------------

bool setWindowRegion(Handle w, const std::optional<std::vector<Rect>>& rects)
{
    // nullopt removes the window's region.
    if (!rects)
        return SetWindowRgn(hwnd(w), nullptr, TRUE) != 0;
    Region region;
    for (const Rect& r : *rects)
        region.unite(r);
    return setWindowRegion(w, std::move(region));
}

bool setWindowRegion(Handle w, Region region)
{
    // The system owns the region once SetWindowRgn succeeds.
    if (SetWindowRgn(hwnd(w), hrgn(region.handle()), TRUE) == 0)
        return false;
    // Ownership has passed to the system, so the Region's destructor must not delete the handle.
    region.release();
    return true;
}

std::optional<Region> windowRegion(Handle w)
{
    Region region;
    // GetWindowRgn copies the window's region into the handle. It returns ERROR when the window
    // has no region or the call fails, and both cases give nullopt.
    const int kind = GetWindowRgn(hwnd(w), hrgn(region.handle()));
    if (kind == ERROR)
        return std::nullopt;
    return region;
}

} // namespace win32core
