/*
 * Moves the enclosing top-level window with the mouse: a left press stores the cursor's offset
 * from the window's frame corner, each move subtracts it from the new cursor position, and a
 * release clears it.
 */
#include "gui/drag_title_bar.h"

#include <QMouseEvent>

namespace kestrane {

DragTitleBar::DragTitleBar(QWidget* parent) : QFrame(parent) {}

void DragTitleBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QFrame::mousePressEvent(event);
        return;
    }
    drag_offset_ = event->globalPosition().toPoint() - window()->frameGeometry().topLeft();
    event->accept();
}

void DragTitleBar::mouseMoveEvent(QMouseEvent* event) {
    // Checking the held button as well ends a drag whose release never arrived here.
    if (!drag_offset_ || !(event->buttons() & Qt::LeftButton)) {
        QFrame::mouseMoveEvent(event);
        return;
    }
    window()->move(event->globalPosition().toPoint() - *drag_offset_);
    event->accept();
}

void DragTitleBar::mouseReleaseEvent(QMouseEvent* event) {
    drag_offset_.reset();
    QFrame::mouseReleaseEvent(event);
}

}  // namespace kestrane
