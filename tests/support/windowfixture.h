#pragma once

#include "dispatch/messagedispatch.h"
#include "fake_engine/fake_engine.h"
#include "support/outbox.h"
#include "windows/simulateddesktop.h"
#include "windows/windowcontrolmanager.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>

#include <memory>

// What the window tests share: a fresh simulated desktop, fake engine and
// router per test, foreign windows made to measure, and requests sent through
// the router as a page would send them.
class WindowFixture
{
public:
    void setUpWindows()
    {
        FakeEngine::reset();
        auto pDesktop = std::make_unique<SimulatedDesktop>();
        m_pDesktop = pDesktop.get();
        setDesktop(std::move(pDesktop));
        m_pDispatch = std::make_unique<MessageDispatch>();
        m_pOutbox = std::make_unique<Outbox>(m_pDispatch.get());
    }
    // Every window goes before the next test, deleted for real.
    void tearDownWindows()
    {
        for (const QString& uuid : WindowControlManager::instance()->uuids())
            WindowControlManager::instance()->releaseWindow(uuid);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_pOutbox.reset();
        m_pDispatch.reset();
    }

    static QJsonObject rectJson(const QRect& r)
    {
        return {{"left", r.x()}, {"top", r.y()}, {"width", r.width()}, {"height", r.height()}};
    }
    // Sends "cmd" with the request's members, "uuid" defaulting to uuid.
    void sendRequest(const QString& cmd, QJsonObject request, const QString& uuid)
    {
        request.insert(QStringLiteral("cmd"), cmd);
        if (!request.contains(QStringLiteral("uuid")))
            request.insert(QStringLiteral("uuid"), uuid);
        m_pOutbox->send(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    }
    // A foreign window: top-level, or a child of parent.
    NativeWindow foreignWindow(const QString& title, const QString& cls, const QRect& rect, NativeWindow parent = 0)
    {
        SimulatedDesktop::WindowSpec spec;
        spec.title = title;
        spec.className = cls;
        spec.rect = rect;
        spec.clientOffset = parent ? QPoint() : QPoint(8, 31);
        return m_pDesktop->createWindow(spec, parent);
    }

protected:
    SimulatedDesktop* m_pDesktop = nullptr;
    std::unique_ptr<MessageDispatch> m_pDispatch;
    // Answers and events as pages would receive them.
    std::unique_ptr<Outbox> m_pOutbox;
};
