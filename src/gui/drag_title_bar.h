#pragma once

#include <QFrame>
#include <QPoint>
#include <optional>

namespace kestrane {

// The frameless window's title bar: dragging it with the left button moves the window. Its
// buttons take their own presses, so they never start a drag.
class DragTitleBar : public QFrame {
    Q_OBJECT

  public:
    explicit DragTitleBar(QWidget* parent = nullptr);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    std::optional<QPoint> drag_offset_;
};

}  // namespace kestrane
