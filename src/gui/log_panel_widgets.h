#pragma once

// Small widgets of the bottom bar: the update log that keeps its newest line in view, progress
// bars whose text reads on both their filled and empty parts, and the install folder label
// that shortens a long path in its middle.

#include <QColor>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>

namespace kestrane {

// Stays at its last line while the player has not scrolled up, however its height changes
// (the progress bars take room from it during an update) and whatever is appended.
class UpdateLogView final : public QPlainTextEdit {
    Q_OBJECT

  public:
    explicit UpdateLogView(QWidget* parent = nullptr);

    void append_line(const QString& line);
    // The view follows new lines (the player has not scrolled away from the end).
    bool following() const { return following_; }
    // The newest line is drawn whole inside the view.
    bool last_line_visible() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void keep_end_in_view();
    bool following_ = true;
    // Scrolling done here, or by the view itself while text or size change, is not the
    // player's; only their own scrolling decides whether the view follows.
    int adjusting_ = 0;
};

// A progress bar that draws its own text: padded from the left edge, in one colour over the
// filled part and in another over the empty part, so it reads on both.
class ContrastProgressBar final : public QProgressBar {
    Q_OBJECT

  public:
    ContrastProgressBar(QColor on_empty, QColor on_filled, QWidget* parent = nullptr);

    static constexpr int kTextPadding = 8;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor on_empty_;
    QColor on_filled_;
};

// "Install location" above a path that is shortened in its middle to fit the width, so that
// both the drive and the game's own folder stay visible. text() and the tooltip keep the
// whole path.
class PathLabel final : public QLabel {
    Q_OBJECT

  public:
    explicit PathLabel(QWidget* parent = nullptr);
    // The second line as drawn at the current width.
    QString shown_path() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kestrane
