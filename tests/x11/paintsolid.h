#pragma once

#include <QColor>
#include <QPalette>
#include <QWidget>

// The fake engine paints nothing: a window and its render widget fill
// themselves with one colour, so screenshots can tell them from the page.
inline void paintSolid(QWidget* pWidget, const QColor& colour)
{
    pWidget->setAttribute(Qt::WA_OpaquePaintEvent, false);
    pWidget->setAttribute(Qt::WA_NoSystemBackground, false);
    pWidget->setAutoFillBackground(true);
    QPalette palette = pWidget->palette();
    palette.setColor(QPalette::Window, colour);
    pWidget->setPalette(palette);
    pWidget->update();
}
