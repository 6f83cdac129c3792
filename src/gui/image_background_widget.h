#pragma once

#include <QFrame>
#include <QImage>
#include <QPixmap>
#include <filesystem>
#include <future>
#include <optional>

namespace kestrane {

// The content viewport: its style-sheet frame, then the picture cover-scaled and centred inside
// a 6-pixel inset under a faint veil, or a plain dark fill when there is no picture. The picture
// is decoded on a helper thread, started at the first paint (a large PNG takes longer than the
// rest of the window's start-up, and must not compete with it), and shown once it has arrived.
class ImageBackgroundWidget : public QFrame {
    Q_OBJECT

  public:
    static constexpr int kInset = 6;

    explicit ImageBackgroundWidget(const std::optional<std::filesystem::path>& image_path,
                                   QWidget* parent = nullptr);
    ~ImageBackgroundWidget() override;

    // Null until the picture has been decoded, and for good when there is none.
    const QImage& picture() const { return picture_; }
    bool picture_pending() const { return pending_; }
    // Starts decoding the picture now rather than at the first paint.
    void load_picture();

    // Where a picture of `picture` size lands when it covers `inner`: scaled to cover while
    // keeping its aspect ratio, centred, with odd leftovers going one pixel left or up.
    static QRect cover_geometry(QSize picture, const QRect& inner);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage picture_;
    QString path_;
    bool pending_ = false;
    std::future<void> loading_;
    // Scaling a large picture smoothly is slow; it is redone only when the size changes.
    QPixmap scaled_;
};

}  // namespace kestrane
