/*
 * Wraps one Xlib display connection, opened at construction and closed at destruction, so tests
 * can create, move, retitle and inspect windows on a real X server and read the screen back. What
 * the window manager knows is read from EWMH properties on the root window through windowList, and
 * requests to it go as client messages to the root through sendToRoot. Each call that changes
 * state ends with sync, so the server has handled it before the test looks again. Screen reads in
 * pixel and grab take a 24-bit true-colour visual, where a pixel value is the colour itself.
 */
#include "xclient.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

// A null name makes Xlib use the DISPLAY environment variable; the pointer stays null when no
// server answers.
XClient::XClient()
    : m_pDisplay(XOpenDisplay(nullptr))
{
}

XClient::~XClient()
{
    // Only a display that actually opened is closed.
    if (m_pDisplay)
        XCloseDisplay(m_pDisplay);
}

unsigned long XClient::atom(const char* szName) const
{
    // With False the atom is created when it does not exist yet, so the result is never None for a
    // valid name.
    return XInternAtom(m_pDisplay, szName, False);
}

void XClient::sync() const
{
    XSync(m_pDisplay, False);
}

// Reads a root-window property of type WINDOW as a list of window ids; anything else (missing
// property, other type or format) gives an empty list.
QVector<unsigned long> XClient::windowList(const char* szProperty) const
{
    QVector<unsigned long> result;
    ::Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* pData = nullptr;
    // The length is counted in 32-bit units, so at most 4096 windows are read.
    if (XGetWindowProperty(m_pDisplay, DefaultRootWindow(m_pDisplay), atom(szProperty), 0, 4096, False, XA_WINDOW,
                           &type, &format, &count, &after, &pData)
            == Success
        && pData && format == 32) {
        // Xlib hands format-32 data back as an array of C longs, so the cast to unsigned long
        // matches on 64-bit systems too.
        const unsigned long* pItems = reinterpret_cast<const unsigned long*>(pData);
        for (unsigned long i = 0; i < count; ++i)
            result.append(pItems[i]);
    }
    // Freed whether or not the checks above passed, since Xlib may return data of another type.
    if (pData)
        XFree(pData);
    return result;
}

bool XClient::hasWindowManager() const
{
    // An EWMH window manager puts its check window on the root under this property; no property
    // means no such manager.
    return !windowList("_NET_SUPPORTING_WM_CHECK").isEmpty();
}

unsigned long XClient::createWindow(const QString& title, const QRect& rect, QColor colour, const QString& className)
{
    // Alpha is dropped; on a 24-bit true-colour screen the remaining value is the background
    // pixel, e.g. 0x2a6f97.
    const unsigned long pixel = colour.rgb() & 0xFFFFFF;
    const ::Window w = XCreateSimpleWindow(m_pDisplay, DefaultRootWindow(m_pDisplay), rect.x(), rect.y(),
                                           unsigned(rect.width()), unsigned(rect.height()), 0, 0, pixel);
    const QByteArray utf8 = title.toUtf8();
    // The title is set both as UTF-8 _NET_WM_NAME and as legacy WM_NAME, so title() finds it
    // either way.
    XChangeProperty(m_pDisplay, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8.constData()), utf8.size());
    XStoreName(m_pDisplay, w, utf8.constData());
    const QByteArray cls = className.toLatin1();
    // The instance name is the lower-cased class, e.g. class "Page" gives name "page".
    const QByteArray name = cls.toLower();
    XClassHint hint;
    hint.res_name = const_cast<char*>(name.constData());
    hint.res_class = const_cast<char*>(cls.constData());
    XSetClassHint(m_pDisplay, w, &hint);
    // Placed where asked, not where the window manager would choose.
    XSizeHints sizeHints = {};
    // USPosition and USSize mark the geometry as user-given, which window managers honour instead
    // of placing the window themselves.
    sizeHints.flags = USPosition | USSize;
    sizeHints.x = rect.x();
    sizeHints.y = rect.y();
    sizeHints.width = rect.width();
    sizeHints.height = rect.height();
    XSetWMNormalHints(m_pDisplay, w, &sizeHints);
    // EWMH: not focused when mapped. The focus moves when a test says so,
    // not whenever the window manager gets round to a new window.
    const long userTime = 0;
    // A user time of zero asks the manager not to focus the window on mapping.
    XChangeProperty(m_pDisplay, w, atom("_NET_WM_USER_TIME"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&userTime), 1);
    XMapWindow(m_pDisplay, w);
    sync();
    return w;
}

void XClient::destroyWindow(unsigned long w)
{
    XDestroyWindow(m_pDisplay, w);
    sync();
}

void XClient::moveWindow(unsigned long w, const QPoint& pos)
{
    XMoveWindow(m_pDisplay, w, pos.x(), pos.y());
    sync();
}

void XClient::resizeWindow(unsigned long w, const QSize& size)
{
    XResizeWindow(m_pDisplay, w, unsigned(size.width()), unsigned(size.height()));
    sync();
}

void XClient::setTitle(unsigned long w, const QString& title)
{
    const QByteArray utf8 = title.toUtf8();
    XChangeProperty(m_pDisplay, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8.constData()), utf8.size());
    XStoreName(m_pDisplay, w, utf8.constData());
    sync();
}

// Builds an EWMH client message about w and sends it to the root; the window manager only receives
// it with both substructure masks set.
void XClient::sendToRoot(unsigned long w, const char* szMessage, long l0, long l1, long l2)
{
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = atom(szMessage);
    event.xclient.format = 32;
    event.xclient.data.l[0] = l0;
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    XSendEvent(m_pDisplay, DefaultRootWindow(m_pDisplay), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    sync();
}

void XClient::activate(unsigned long w)
{
    // Source indication 2 is the pager value in EWMH, which managers obey without focus-stealing
    // checks.
    sendToRoot(w, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
}

void XClient::restack(unsigned long w, unsigned long sibling, bool above)
{
    // Data is source indication, sibling window and stack mode, e.g. above true puts w just above
    // sibling.
    sendToRoot(w, "_NET_RESTACK_WINDOW", 2, long(sibling), above ? Above : Below);
}

QVector<unsigned long> XClient::clientList() const
{
    return windowList("_NET_CLIENT_LIST");
}

QVector<unsigned long> XClient::stacking() const
{
    return windowList("_NET_CLIENT_LIST_STACKING");
}

unsigned long XClient::activeWindow() const
{
    // The root's _NET_ACTIVE_WINDOW holds one window id; 0 when the property is missing.
    const QVector<unsigned long> active = windowList("_NET_ACTIVE_WINDOW");
    return active.isEmpty() ? 0 : active.first();
}

bool XClient::isManaged(unsigned long w) const
{
    // Managed means listed in the window manager's _NET_CLIENT_LIST.
    return clientList().contains(w);
}

unsigned long XClient::parentOf(unsigned long w) const
{
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* pChildren = nullptr;
    unsigned int count = 0;
    // Gives 0 when the query fails; for the root window the parent is None, also 0.
    if (!XQueryTree(m_pDisplay, w, &root, &parent, &pChildren, &count))
        return 0;
    if (pChildren)
        XFree(pChildren);
    return parent;
}

QVector<unsigned long> XClient::children(unsigned long w) const
{
    QVector<unsigned long> result;
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* pChildren = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(m_pDisplay, w, &root, &parent, &pChildren, &count))
        return result;
    for (unsigned int i = 0; i < count; ++i)
        result.append(pChildren[i]);
    if (pChildren)
        XFree(pChildren);
    return result;
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to WM_NAME in the local 8-bit encoding.
QString XClient::title(unsigned long w) const
{
    ::Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* pData = nullptr;
    QString result;
    if (XGetWindowProperty(m_pDisplay, w, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &type,
                           &format, &count, &after, &pData)
            == Success
        && pData && format == 8) {
        // With format 8 the count is in bytes, not characters.
        result = QString::fromUtf8(reinterpret_cast<const char*>(pData), int(count));
    } else {
        char* szName = nullptr;
        if (XFetchName(m_pDisplay, w, &szName) && szName) {
            result = QString::fromLocal8Bit(szName);
            XFree(szName);
        }
    }
    if (pData)
        XFree(pData);
    return result;
}

unsigned long XClient::outermost(unsigned long w) const
{
    const unsigned long root = DefaultRootWindow(m_pDisplay);
    // Climbs parents until the next one is the root or unknown, so a client reparented into a
    // manager frame yields the frame.
    for (unsigned long parent = parentOf(w); parent && parent != root; parent = parentOf(w))
        w = parent;
    return w;
}

QRect XClient::geometry(unsigned long w) const
{
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(m_pDisplay, w, &root, &x, &y, &width, &height, &border, &depth))
        return QRect();
    // XGetGeometry gives the outer corner relative to the parent; adding the border moves it to
    // the inside edge, e.g. x 10 with border 2 gives 12.
    return QRect(x + int(border), y + int(border), int(width), int(height));
}

QRect XClient::outerRect(unsigned long w) const
{
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(m_pDisplay, w, &root, &x, &y, &width, &height, &border, &depth))
        return QRect();
    // Uses root coordinates, and grows by the border on each side, e.g. width 100 with border 2
    // gives 104.
    const QPoint origin = rootPosition(w);
    const int b = int(border);
    return QRect(origin.x() - b, origin.y() - b, int(width) + 2 * b, int(height) + 2 * b);
}

QPoint XClient::rootPosition(unsigned long w) const
{
    int x = 0;
    int y = 0;
    ::Window child = 0;
    // Maps the window's own (0,0) to root coordinates, so frames and parents are taken into
    // account.
    XTranslateCoordinates(m_pDisplay, w, DefaultRootWindow(m_pDisplay), 0, 0, &x, &y, &child);
    return QPoint(x, y);
}

bool XClient::isViewable(unsigned long w) const
{
    XWindowAttributes attributes;
    // IsViewable needs the window and all of its ancestors to be mapped.
    return XGetWindowAttributes(m_pDisplay, w, &attributes) && attributes.map_state == IsViewable;
}

bool XClient::isAbove(unsigned long w) const
{
    ::Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* pData = nullptr;
    bool bAbove = false;
    if (XGetWindowProperty(m_pDisplay, w, atom("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type, &format, &count,
                           &after, &pData)
            == Success
        && pData && format == 32) {
        const unsigned long* pItems = reinterpret_cast<const unsigned long*>(pData);
        for (unsigned long i = 0; i < count; ++i)
            bAbove = bAbove || pItems[i] == atom("_NET_WM_STATE_ABOVE");
    }
    if (pData)
        XFree(pData);
    return bAbove;
}

bool XClient::exists(unsigned long w) const
{
    XWindowAttributes attributes;
    // A nonzero status means the server still knows the window.
    return XGetWindowAttributes(m_pDisplay, w, &attributes) != 0;
}

QRegion XClient::boundingShape(unsigned long w) const
{
    int count = 0;
    int ordering = 0;
    // Rectangles are relative to the window's origin; a zero count gives an empty region.
    XRectangle* pRects = XShapeGetRectangles(m_pDisplay, w, ShapeBounding, &count, &ordering);
    QRegion region;
    for (int i = 0; i < count; ++i)
        region += QRect(pRects[i].x, pRects[i].y, pRects[i].width, pRects[i].height);
    if (pRects)
        XFree(pRects);
    return region;
}

QColor XClient::pixel(const QPoint& screenPos) const
{
    // A 1x1 image taken from the root, so it shows what is on the screen whichever window owns the
    // pixel.
    XImage* pImage = XGetImage(m_pDisplay, DefaultRootWindow(m_pDisplay), screenPos.x(), screenPos.y(), 1, 1,
                               AllPlanes, ZPixmap);
    if (!pImage)
        return QColor();
    const unsigned long value = XGetPixel(pImage, 0, 0);
    XDestroyImage(pImage);
    // A 24-bit true-colour screen: the pixel value is the colour.
    return QColor(QRgb(value & 0xFFFFFF));
}

QRect XClient::screen() const
{
    return geometry(DefaultRootWindow(m_pDisplay));
}

QImage XClient::grab(const QRect& screenRect) const
{
    // Outside the screen XGetImage fails with an error, which would end the process.
    if (screenRect.isEmpty() || !screen().contains(screenRect))
        return QImage();
    XImage* pImage = XGetImage(m_pDisplay, DefaultRootWindow(m_pDisplay), screenRect.x(), screenRect.y(),
                               unsigned(screenRect.width()), unsigned(screenRect.height()), AllPlanes, ZPixmap);
    if (!pImage)
        return QImage();
    // Alpha is forced to opaque, so pixels compare equal to QColor::rgb() values.
    QImage image(screenRect.size(), QImage::Format_RGB32);
    for (int y = 0; y < screenRect.height(); ++y) {
        QRgb* pLine = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < screenRect.width(); ++x)
            pLine[x] = 0xFF000000u | (XGetPixel(pImage, x, y) & 0xFFFFFF);
    }
    XDestroyImage(pImage);
    return image;
}
