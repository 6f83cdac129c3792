/*
 * Provides a log that sticks to its end, a progress bar with two-coloured text and a label that
 * shortens a path. The log decides from scroll bar signals whether to follow new lines, and a
 * counter marks the scrolling it causes itself so that this is not taken for the player's. The bar
 * and the label paint their own text, eliding it to the current width at each paint.
 */
#include "gui/log_panel_widgets.h"

#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <QTextBlock>
#include <algorithm>

namespace kestrane {

// ---- UpdateLogView ---------------------------------------------------------------------------

UpdateLogView::UpdateLogView(QWidget* parent) : QPlainTextEdit(parent) {
    QScrollBar* bar = verticalScrollBar();
    // The range can change after the text or size change that caused it, so the end is sought
    // again here.
    connect(bar, &QScrollBar::rangeChanged, this, [this] {
        if (following_) keep_end_in_view();
    });
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (adjusting_ > 0) return;
        // Leaving the end stops the following; scrolling back to the maximum resumes it.
        following_ = value >= bar->maximum();
    });
    // Paging scrolls the view with the bar's signals blocked, so the player's scroll actions
    // are also read from the action itself (the position is already the new one).
    connect(bar, &QScrollBar::actionTriggered, this, [this, bar] {
        if (adjusting_ > 0) return;
        following_ = bar->sliderPosition() >= bar->maximum();
    });
}

void UpdateLogView::append_line(const QString& line) {
    // A counter rather than a flag, because the sections nest: appending can change the range,
    // whose handler calls keep_end_in_view() and takes the count from 1 to 2 and back to 1. A flag
    // would be cleared there while the append is still running.
    ++adjusting_;
    appendPlainText(line);
    --adjusting_;
    if (following_) keep_end_in_view();
}

void UpdateLogView::resizeEvent(QResizeEvent* event) {
    ++adjusting_;
    QPlainTextEdit::resizeEvent(event);
    --adjusting_;
    if (following_) keep_end_in_view();
}

bool UpdateLogView::last_line_visible() const {
    // contentOffset() turns the block's position into viewport coordinates. The half pixel below
    // absorbs fractional line heights; a last line that wraps to more than the view's height
    // counts as not visible.
    const QRectF box = blockBoundingGeometry(document()->lastBlock()).translated(contentOffset());
    return box.top() >= 0 && box.bottom() <= viewport()->height() + 0.5;
}

void UpdateLogView::keep_end_in_view() {
    ++adjusting_;
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->maximum());
    --adjusting_;
}

// ---- ContrastProgressBar ---------------------------------------------------------------------

ContrastProgressBar::ContrastProgressBar(QColor on_empty, QColor on_filled, QWidget* parent)
    : QProgressBar(parent), on_empty_(on_empty), on_filled_(on_filled) {}

// Lets the style draw the bar without text, then draws the same elided string twice at the same
// place under two clips that meet at the chunk's edge. A letter on that edge changes colour
// part-way through.
void ContrastProgressBar::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    // A busy bar (total unknown) still names its file: Qt's own text() is empty then.
    const QString text = maximum() == minimum() ? format() : option.text;
    // The groove and the chunk as the style sheet draws them; the text is ours.
    option.textVisible = false;
    painter.drawControl(QStyle::CE_ProgressBar, option);
    if (!isTextVisible() || text.isEmpty()) return;

    const QRect area = rect().adjusted(kTextPadding, 0, -kTextPadding, 0);
    const QString shown = fontMetrics().elidedText(text, Qt::ElideRight, area.width());
    // The chunk fills the inside of the 1-pixel frame from the left; a busy bar has none.
    const QRect inside = rect().adjusted(1, 1, -1, -1);
    int filled = 0;
    if (maximum() > minimum()) {
        // For a bar 202 pixels wide, the inside starts at 1 and is 200 wide; value 25 of 0 to 100
        // gives a share of 0.25, filled = 50 and split = 51. The clamp handles a value outside the
        // range, such as the one below the minimum that a reset bar holds.
        const double share =
            static_cast<double>(value() - minimum()) / static_cast<double>(maximum() - minimum());
        filled = static_cast<int>(inside.width() * std::clamp(share, 0.0, 1.0) + 0.5);
    }
    const int split = inside.left() + filled;
    painter.setFont(font());
    painter.setClipRect(QRect(0, 0, split, height()));
    painter.setPen(on_filled_);
    painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft, shown);
    painter.setClipRect(QRect(split, 0, width() - split, height()));
    painter.setPen(on_empty_);
    painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft, shown);
}

// ---- PathLabel -------------------------------------------------------------------------------

PathLabel::PathLabel(QWidget* parent) : QLabel(parent) {
    setWordWrap(false);
}

// Takes everything after the first line break, so a text without one yields an empty path.
QString PathLabel::shown_path() const {
    const QString path = text().section('\n', 1);
    return fontMetrics().elidedText(path, Qt::ElideMiddle, contentsRect().width());
}

// Only the caption determines the width; counting the path would let a long folder name widen the
// whole layout.
QSize PathLabel::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const QMargins margins = contentsMargins();
    return {
        metrics.horizontalAdvance(text().section('\n', 0, 0)) + margins.left() + margins.right(),
        metrics.lineSpacing() * 2 + margins.top() + margins.bottom()};
}

// A minimum width of zero lets the layout squeeze the label, and painting then elides both lines.
QSize PathLabel::minimumSizeHint() const {
    return {0, sizeHint().height()};
}

void PathLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    const QRect area = contentsRect();
    const QFontMetrics metrics = fontMetrics();
    const int height = metrics.lineSpacing() * 2;
    // Centres the two-line block: with an area 50 high and a line spacing of 20, the block is 40
    // high and starts 5 below the top.
    const QRect lines(area.left(), area.top() + (area.height() - height) / 2, area.width(), height);
    const QString caption =
        metrics.elidedText(text().section('\n', 0, 0), Qt::ElideRight, area.width());
    painter.drawText(QRect(lines.left(), lines.top(), lines.width(), metrics.lineSpacing()),
                     Qt::AlignLeft | Qt::AlignVCenter, caption);
    painter.drawText(QRect(lines.left(), lines.top() + metrics.lineSpacing(), lines.width(),
                           metrics.lineSpacing()),
                     Qt::AlignLeft | Qt::AlignVCenter, shown_path());
}

}  // namespace kestrane
