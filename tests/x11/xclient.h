#pragma once

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QString>
#include <QVector>

struct _XDisplay;

// Another X client, as the browser or any other application would be: its
// own connection, windows the window manager manages, and read-outs of the
// X server's state that do not go through the code under test.
class XClient
{
public:
    XClient();
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool isOpen() const { return m_pDisplay != nullptr; }
    bool hasWindowManager() const;

    // A top-level window filled with colour, asking to be placed at rect's
    // top-left (the frame goes around it), mapped without taking the focus.
    unsigned long createWindow(const QString& title, const QRect& rect, QColor colour,
                               const QString& className = QStringLiteral("FakeBrowser"));
    void destroyWindow(unsigned long w);
    void moveWindow(unsigned long w, const QPoint& pos);
    void resizeWindow(unsigned long w, const QSize& size);
    // _NET_WM_NAME and WM_NAME.
    void setTitle(unsigned long w, const QString& title);
    // Through the window manager, as a pager or the user would.
    void activate(unsigned long w);
    void restack(unsigned long w, unsigned long sibling, bool above);

    QVector<unsigned long> clientList() const;
    QVector<unsigned long> stacking() const; // bottom to top
    unsigned long activeWindow() const;
    bool isManaged(unsigned long w) const;
    unsigned long parentOf(unsigned long w) const;
    QVector<unsigned long> children(unsigned long w) const; // bottom to top
    // _NET_WM_NAME, else WM_NAME.
    QString title(unsigned long w) const;
    // The window's ancestor that is a child of the root: for a managed window its frame.
    unsigned long outermost(unsigned long w) const;
    // Position relative to the parent, border excluded, and size.
    QRect geometry(unsigned long w) const;
    // The outer rectangle on the screen, border included.
    QRect outerRect(unsigned long w) const;
    QPoint rootPosition(unsigned long w) const;
    bool isViewable(unsigned long w) const;
    // _NET_WM_STATE_ABOVE among the window manager's states for the window.
    bool isAbove(unsigned long w) const;
    bool exists(unsigned long w) const;
    // The bounding shape, relative to the window; the whole window when it has none.
    QRegion boundingShape(unsigned long w) const;
    // The colour on the screen.
    QColor pixel(const QPoint& screenPos) const;
    QRect screen() const;
    // The screen's pixels in rect (within the screen); null when it cannot be read.
    QImage grab(const QRect& screenRect) const;

private:
    unsigned long atom(const char* szName) const;
    QVector<unsigned long> windowList(const char* szProperty) const;
    void sendToRoot(unsigned long w, const char* szMessage, long l0, long l1, long l2);
    void sync() const;

    _XDisplay* m_pDisplay = nullptr;
};
