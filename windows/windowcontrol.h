#pragma once

#include "windows/desktop.h"

#include <QJsonObject>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QString>
#include <QWidget>

#include <optional>

class WebClientComponents;
class RenderWidget;

// Margins of the window that page elements cover.
struct CoverMargins {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// The native window that shows a page's video, laid over a rectangle of the
// page: a native child of the browser window (embedded) or a tool window that
// follows it.
class WindowControl : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kResultOk = 0;
    static constexpr int kResultNoEngine = 5000;
    static constexpr int kResultNoBrowser = 5001;

    explicit WindowControl(QWidget* parent = nullptr);
    ~WindowControl() override;

    void setWndColor(const QString& background, const QString& subBackground, const QString& border,
                     const QString& selectBorder);
    int initWindow(const QString& uuid, const QString& className, bool embed, const QString& parentWnd,
                   bool bClientUsed);
    void setWndGeometry(int x, int y, int width, int height, bool resizeRender);

    // Page commands.
    void showWnd();
    void hideWnd();
    void setWndGeometryCommand(const QRect& rect);
    // Where the page's viewport starts inside the browser window, for browsers
    // that have no child window marking it (a tabbed Chromium on X11). Page
    // rectangles are counted from there unless a page child window was found.
    // From a request's "viewportOffset" ({"left", "top"}, whole pixels within
    // [0, kMaxViewportOffset]); absent keeps the last one, anything else is
    // refused and changes nothing.
    static constexpr int kMaxViewportOffset = 4096;
    void readViewportOffset(const QJsonObject& request);
    QPoint viewportOffset() const { return m_ptViewport; }
    void updateParentWnd();
    void cuttingPartWindow(int left, int top, int width, int height, int round);
    void repairPartWindow(int left, int top, int width, int height, int round);
    void setWndCover(const QString& position, int size);
    void setWindowSelected(const QJsonObject& request);

    // Video commands that act on the window itself; answer texts (empty without engine binding).
    QByteArray fullScreen(const QJsonObject& request);
    QByteArray setFullScreenCapability(const QJsonObject& request);

    // Puts the window where the z-order rules want it (also used for dialog owners).
    void applyZOrder(bool force);

    // Timer steps of the registry.
    void followBrowser();
    void checkActivation();
    void checkBrowserMove();

    bool isEmbedded() const { return m_bEmbed; }
    bool isRenderFullScreen() const;
    RenderWidget* renderWidget() const;
    QString uuid() const { return m_strUUID; }
    NativeWindow parentHwnd() const { return m_hParentHwnd; }
    NativeWindow renderHwnd() const { return m_hRenderHwnd; }
    NativeWindow d3dHwnd() const { return m_hD3dHwnd; }
    NativeWindow selfHwnd() const { return m_hSelfHwnd; }
    const std::optional<QRegion>& region() const { return m_region; }
    bool isTopMost() const { return m_bTopMost; }
    bool isBrowserFullScreen() const { return m_bBrowserFullScreen; }
    bool isHiddenByParentDestroy() const { return m_bHiddenByParentDestroy; }
    bool parentChanged() const { return m_bParentChange; }

signals:
    // Page events of the window's engine and full screen, already built.
    void sigPageEvent(QString strUUID, QByteArray text);
    // The window is closing, whoever closed it; the registry forgets it at once.
    void sigClosing(WindowControl* pWindow);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private slots:
    void onQuitedFullScreen();
    void onParentDestroying(NativeWindow w);

private:
    void locateParentWindow(const QString& uuid, const QString& className);
    bool enumWindowsProc(NativeWindow hwnd);
    void findRenderHwnd();
    void findD3dHwnd();
    bool setBrowserPrev();
    void activateBrowser();
    void checkBrowserFullScreen(const QRect& rcParent, const QRect& rcRender);
    void growRegionTo(int width, int height);
    void applyRegion();
    void adjustRenderToCover();
    QPoint renderOffset() const;  // page render window relative to the client origin
    QPoint pageOffset() const;    // what is added to a page rectangle in the parent's coordinates
    void logState() const;

    NativeWindow m_hRenderHwnd = 0;
    NativeWindow m_hD3dHwnd = 0;
    NativeWindow m_hParentHwnd = 0;
    NativeWindow m_hTaskbar = 0;
    NativeWindow m_hSecondaryTaskbar = 0;
    NativeWindow m_hSelfHwnd = 0;
    QRect m_rcWindow;
    QPoint m_ptViewport;
    CoverMargins m_rcCover;
    WebClientComponents* m_pComponents = nullptr;
    QString m_strUUID;
    // Tells apart in the state lines the windows a page had one after another,
    // whose lines can interleave: an earlier window goes after its successor came.
    int m_iSerial = 0;
    QString m_strClassName;
    bool m_bEmbed = true;
    bool m_bTopMost = false;
    int m_nSettleCount = -1;
    bool m_bBrowserMoving = false;
    QRect m_rcParentLast;
    bool m_bParentChange = false;
    bool m_bHiddenByParentDestroy = false;
    bool m_bFillParent = false;
    QPoint m_ptParentLast;
    bool m_bBrowserFullScreen = false;
    QString m_strBackgroundColor;
    QString m_strSubBackgroundColor;
    QString m_strBorderColor;
    QString m_strSelectBorderColor;
    std::optional<QRegion> m_region;  // none: the whole window shows
};
