// Draws the launcher's own artwork into resources/: the night skyline behind the content
// viewport and the four play-button pictures. Deterministic: the same program draws the same
// pixels, so the committed pictures can be reproduced with scripts/draw_artwork.sh.
//
// The skyline sits in the picture's middle band, which cover-scaling keeps for every window
// shape; the lower part is calm water so that the empty row under the panels stays quiet.
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <cmath>
#include <cstdio>

namespace {

constexpr int kWidth = 3200;
constexpr int kHeight = 1400;
constexpr double kHorizon = 0.66;  // water line, as a share of the height

void draw_sky(QPainter& p, QRandomGenerator& random) {
    QLinearGradient sky(0, 0, 0, kHeight * kHorizon);
    sky.setColorAt(0.0, QColor("#050a14"));
    sky.setColorAt(0.45, QColor("#0b1a2e"));
    sky.setColorAt(0.8, QColor("#16304a"));
    sky.setColorAt(1.0, QColor("#2a4a63"));
    p.fillRect(QRectF(0, 0, kWidth, kHeight * kHorizon), sky);
    for (int i = 0; i < 900; ++i) {
        const double x = random.bounded(kWidth);
        const double y = std::pow(random.generateDouble(), 1.6) * kHeight * kHorizon * 0.8;
        const double r = 0.6 + random.generateDouble() * 1.6;
        const int alpha = 60 + random.bounded(170);
        p.setBrush(QColor(220, 232, 255, alpha));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(x, y), r, r);
    }
    // The moon, low on the right, with a soft halo.
    const QPointF moon(kWidth * 0.78, kHeight * 0.2);
    QRadialGradient halo(moon, 260);
    halo.setColorAt(0.0, QColor(200, 225, 255, 90));
    halo.setColorAt(1.0, QColor(200, 225, 255, 0));
    p.setBrush(halo);
    p.drawEllipse(moon, 260, 260);
    p.setBrush(QColor("#e8f1ff"));
    p.drawEllipse(moon, 46, 46);
    p.setBrush(QColor(11, 26, 46, 235));
    p.drawEllipse(moon + QPointF(22, -10), 42, 42);
}

void draw_ridge(QPainter& p, QRandomGenerator& random, double base, double height, QColor color) {
    QPainterPath ridge;
    ridge.moveTo(0, kHeight * kHorizon);
    for (int x = 0; x <= kWidth; x += 40) {
        const double wave =
            std::sin(x * 0.0021 + base) * 0.5 + std::sin(x * 0.0057 + base * 3) * 0.3;
        const double jitter = random.generateDouble() * 0.08;
        ridge.lineTo(x, kHeight * kHorizon - height * (0.55 + wave * 0.45 + jitter));
    }
    ridge.lineTo(kWidth, kHeight * kHorizon);
    ridge.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(ridge);
}

void draw_city(QPainter& p, QRandomGenerator& random) {
    const double ground = kHeight * kHorizon;
    // Two rows of towers: a paler one behind, a darker one in front with lit windows.
    for (int row = 0; row < 2; ++row) {
        const QColor body = row == 0 ? QColor("#14263a") : QColor("#0a1522");
        double x = -20;
        while (x < kWidth) {
            const double w = 50 + random.bounded(90);
            // Taller towers toward the middle, low buildings at the sides.
            const double centre = 1.0 - std::abs(x / kWidth - 0.5) * 1.4;
            const double h = (row == 0 ? 140 : 70) + random.bounded(row == 0 ? 220 : 170) +
                             std::max(0.0, centre) * (row == 0 ? 180 : 120);
            const QRectF tower(x, ground - h, w, h);
            p.fillRect(tower, body);
            if (random.bounded(5) == 0) {  // an antenna with a red light
                p.fillRect(QRectF(x + w / 2 - 2, ground - h - 40, 4, 40), body);
                p.setBrush(QColor(255, 80, 70, 220));
                p.drawEllipse(QPointF(x + w / 2, ground - h - 42), 4, 4);
            }
            if (row == 1) {
                for (double wy = ground - h + 14; wy < ground - 12; wy += 18) {
                    for (double wx = x + 8; wx < x + w - 10; wx += 14) {
                        if (random.bounded(100) < 28) {
                            const bool warm = random.bounded(3) != 0;
                            p.fillRect(QRectF(wx, wy, 6, 9), warm ? QColor(255, 206, 140, 200)
                                                                  : QColor(140, 220, 255, 180));
                        }
                    }
                }
            }
            x += w + random.bounded(row == 0 ? 6 : 14);
        }
    }
}

void draw_water(QPainter& p, const QImage& above, QRandomGenerator& random) {
    const double top = kHeight * kHorizon;
    QLinearGradient water(0, top, 0, kHeight);
    water.setColorAt(0.0, QColor("#0d1f30"));
    water.setColorAt(1.0, QColor("#03070d"));
    p.fillRect(QRectF(0, top, kWidth, kHeight - top), water);
    // A faint, broken reflection of the skyline; the water stays calm and dark.
    const QImage mirrored = above.copy(0, 0, kWidth, static_cast<int>(top)).mirrored(false, true);
    p.setOpacity(0.22);
    for (int y = 0; y < kHeight - top; y += 3) {
        const int shift = static_cast<int>(std::sin(y * 0.35) * 6);
        p.drawImage(QPointF(shift, top + y), mirrored, QRectF(0, y, kWidth, 2));
    }
    p.setOpacity(1.0);
    for (int i = 0; i < 260; ++i) {  // glints
        const double y = top + 10 + std::pow(random.generateDouble(), 2.0) * (kHeight - top) * 0.6;
        const double x = random.bounded(kWidth);
        p.fillRect(QRectF(x, y, 10 + random.bounded(40), 1.5), QColor(150, 200, 230, 40));
    }
    QLinearGradient haze(0, top - 60, 0, top + 40);
    haze.setColorAt(0.0, QColor(60, 110, 150, 0));
    haze.setColorAt(0.6, QColor(60, 110, 150, 50));
    haze.setColorAt(1.0, QColor(60, 110, 150, 0));
    p.fillRect(QRectF(0, top - 60, kWidth, 100), haze);
}

QImage background() {
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    QRandomGenerator random(20261214);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    draw_sky(p, random);
    draw_ridge(p, random, 0.7, 260, QColor("#0f2133"));
    draw_city(p, random);
    p.end();
    QPainter water_painter(&image);
    water_painter.setRenderHint(QPainter::Antialiasing);
    const QImage above = image.copy();
    draw_water(water_painter, above, random);
    return image;
}

struct ButtonLook {
    QList<QPair<double, QColor>> stops;
    QColor top, left, right, bottom;
    int bottom_width;
};

// The play button's four faces at twice their on-screen size (190 x 150).
QImage button(const ButtonLook& look) {
    constexpr int kScale = 2;
    QImage image(190 * kScale, 150 * kScale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(kScale, kScale);
    const QRectF outer(0, 0, 190, 150);
    QPainterPath shape;
    shape.addRoundedRect(outer, 13, 13);
    p.setClipPath(shape);
    // Edges first, then the face inset by their widths.
    p.fillRect(outer, look.bottom);
    p.fillRect(QRectF(0, 0, 190, 75), look.top);
    p.fillRect(QRectF(0, 2, 2, 140), look.left);
    p.fillRect(QRectF(188, 2, 2, 140), look.right);
    const QRectF face(2, 2, 186, 150 - 2 - look.bottom_width);
    QLinearGradient gradient(face.topLeft(), face.bottomLeft());
    for (const auto& [at, colour] : look.stops) gradient.setColorAt(at, colour);
    QPainterPath face_shape;
    face_shape.addRoundedRect(face, 11, 11);
    p.fillPath(face_shape, gradient);
    return image;
}

// The application icon at one size, drawn for that size: the stem of the "K" and the tile's
// edges fall on whole pixels, so that 16 and 24 pixels stay as sharp as 512.
QImage app_icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double radius = size * 0.18;
    QRadialGradient tile(size * 0.5, size * 0.42, size * 0.75);
    tile.setColorAt(0.0, QColor("#22385a"));
    tile.setColorAt(1.0, QColor("#0a1322"));
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, 0, size, size), radius, radius);
    p.fillPath(shape, tile);

    const int top = static_cast<int>(std::lround(size * 0.2));
    const int bottom = size - top;
    const int left = static_cast<int>(std::lround(size * 0.26));
    const int stem = std::max(2, static_cast<int>(std::lround(size * 0.15)));
    const QColor amber("#f0aa3c");
    p.setPen(Qt::NoPen);
    p.setBrush(amber);
    p.drawRect(QRect(left, top, stem, bottom - top));
    // The two arms meet the stem a little above the middle, as in the word mark.
    const double joint_y = top + (bottom - top) * 0.56;
    const double right = size - left * 0.8;
    const double arm = stem * 1.12;
    QPainterPath upper;
    upper.moveTo(left + stem, joint_y - arm * 0.9);
    upper.lineTo(right - arm * 1.2, top);
    upper.lineTo(right, top);
    upper.lineTo(left + stem, joint_y + arm * 0.55);
    upper.closeSubpath();
    QPainterPath lower;
    lower.moveTo(left + stem + arm * 0.35, joint_y - arm * 0.35);
    lower.lineTo(right, bottom);
    lower.lineTo(right - arm * 1.25, bottom);
    lower.lineTo(left + stem, joint_y + arm * 0.45);
    lower.closeSubpath();
    p.drawPath(upper.united(lower));
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s RESOURCES_FOLDER [ICON_THEME_FOLDER]\n", argv[0]);
        return 2;
    }
    if (argc == 3) {
        // The hicolor sizes a desktop asks for, each drawn at its own size.
        const QString theme = QString::fromLocal8Bit(argv[2]);
        bool ok = true;
        for (const int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
            const QString name =
                QString("%1/%2x%2/apps/kestrane-launcher.png").arg(theme).arg(size);
            ok = app_icon(size).save(name) && ok;
        }
        return ok ? 0 : 1;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    bool ok = background().save(out + "/backgrounds/VovAvov.png");
    const ButtonLook active{
        {{0, "#c9fbff"}, {0.08, "#69e7ff"}, {0.45, "#1aa7d4"}, {0.48, "#0879ac"}, {1, "#05304f"}},
        "#e9feff",
        "#8ef4ff",
        "#03263d",
        "#021a2c",
        6};
    const ButtonLook hovered{
        {{0, "#ffffff"}, {0.1, "#9ff5ff"}, {0.45, "#28bbe5"}, {0.48, "#0c8bc3"}, {1, "#073c61"}},
        "#ffffff",
        "#d0fbff",
        "#06466d",
        "#05314d",
        6};
    const ButtonLook clicked{{{0, "#0d5f88"}, {0.38, "#0a77a5"}, {1, "#042338"}},
                             "#021a2c",
                             "#04304b",
                             "#59d8ef",
                             "#64ddf2",
                             2};
    const ButtonLook inactive{{{0, "#465462"}, {0.46, "#2d3946"}, {1, "#121923"}},
                              "#65717d",
                              "#4d5965",
                              "#121923",
                              "#0b1118",
                              6};
    ok = button(active).save(out + "/buttons/active.png") && ok;
    ok = button(hovered).save(out + "/buttons/hovered.png") && ok;
    ok = button(clicked).save(out + "/buttons/clicked.png") && ok;
    ok = button(inactive).save(out + "/buttons/inactive.png") && ok;
    return ok ? 0 : 1;
}
