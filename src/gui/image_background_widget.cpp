/*
 * Paints a picture that covers the widget's inner area, decoding it off the GUI thread. The first
 * paint or an explicit load_picture() starts the decoding; the helper thread then queues the image
 * back to the GUI thread, which stores it, clears the pending flag and repaints. Until then
 * paintEvent() fills with a plain colour, and afterwards it draws from a cached pixmap scaled to
 * the current size.
 */
#include "gui/image_background_widget.h"

#include <QPainter>

namespace kestrane {

namespace {

// Halves towards negative infinity, where integer division goes towards zero: -5 gives -((5 + 1) /
// 2) = -3, not -2.
int floor_half(int value) {
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

}  // namespace

ImageBackgroundWidget::ImageBackgroundWidget(const std::optional<std::filesystem::path>& image_path,
                                             QWidget* parent)
    : QFrame(parent) {
    std::error_code error;
    // The error_code overload does not throw, so a path that cannot be examined counts as no
    // picture.
    if (!image_path || !std::filesystem::exists(*image_path, error)) return;
    pending_ = true;
    path_ = QString::fromStdString(image_path->string());
}

void ImageBackgroundWidget::load_picture() {
    // pending_ stays true while the thread works, so the future's validity is what keeps further
    // paints from starting a second decode.
    if (!pending_ || loading_.valid()) return;
    loading_ = std::async(std::launch::async, [this, path = path_] {
        QImage image(path);
        // Delivered on the GUI thread; a widget already being destroyed drops the event.
        QMetaObject::invokeMethod(
            this,
            [this, image = std::move(image)] {
                picture_ = image;
                // Cleared for an undecodable file too; picture_ is then null and the plain fill
                // stays.
                pending_ = false;
                scaled_ = {};
                update();
            },
            Qt::QueuedConnection);
    });
}

ImageBackgroundWidget::~ImageBackgroundWidget() {
    // The helper thread uses this object for its queued call, so it must end before the object
    // does.
    if (loading_.valid()) loading_.wait();
}

QRect ImageBackgroundWidget::cover_geometry(QSize picture, const QRect& inner) {
    const QSize scaled = picture.scaled(inner.size(), Qt::KeepAspectRatioByExpanding);
    return QRect(inner.left() + floor_half(inner.width() - scaled.width()),
                 inner.top() + floor_half(inner.height() - scaled.height()), scaled.width(),
                 scaled.height());
}

void ImageBackgroundWidget::paintEvent(QPaintEvent* event) {
    load_picture();
    QFrame::paintEvent(event);
    const QRect inner = rect().adjusted(kInset, kInset, -kInset, -kInset);
    if (inner.isEmpty()) return;
    QPainter painter(this);
    painter.setClipRect(inner);
    if (picture_.isNull()) {  // no picture, or not decoded yet
        painter.fillRect(inner, QColor("#10151c"));
        return;
    }
    const QRect target = cover_geometry(picture_.size(), inner);
    // Scaled in device pixels so that the picture stays sharp on high-density screens.
    const qreal ratio = devicePixelRatioF();
    const QSize device_size = (QSizeF(target.size()) * ratio).toSize();
    if (scaled_.size() != device_size) {
        scaled_ = QPixmap::fromImage(
            picture_.scaled(device_size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        scaled_.setDevicePixelRatio(ratio);
    }
    painter.drawPixmap(target.topLeft(), scaled_);
    painter.fillRect(inner, QColor(7, 11, 18, 54));
}

}  // namespace kestrane
