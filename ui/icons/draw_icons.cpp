// Draws the program icon as PNG files of every size the desktop asks for, from the same shapes
// as zuvichat.svg (run by hand after a change of the design: zuvichat_draw_icons OUTPUT_FOLDER).
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

const QColor DARK_BLUE(0x1b, 0x4f, 0xa0);

// Works on a 256 by 256 canvas, whatever the real image size. Shapes go from back to front (tile,
// bubble, padlock), each painting over the last, so the order of the calls matters.
void draw_icon(QPainter& painter) {
    QLinearGradient tile(0, 8, 0, 248);
    tile.setColorAt(0, QColor(0x2f, 0x80, 0xed));
    tile.setColorAt(1, DARK_BLUE);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tile);
    painter.drawRoundedRect(QRectF(8, 8, 240, 240), 48, 48);

    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(40, 52, 176, 120), 36, 36);
    QPainterPath tail;
    tail.moveTo(78, 160);
    tail.lineTo(118, 160);
    tail.lineTo(118, 172);
    tail.lineTo(62, 214);
    tail.lineTo(78, 172);
    tail.closeSubpath();
    painter.setBrush(Qt::white);
    // The tail starts at y 160, inside the bubble that ends at y 172, so uniting them gives one
    // outline without a seam.
    painter.drawPath(bubble.united(tail));

    QPainterPath shackle;
    shackle.moveTo(108, 116);
    shackle.lineTo(108, 98);
    // The box is centred on (128, 98) with radius 20. Starting at 180 degrees, where the line
    // ended at (108, 98), the negative sweep runs clockwise over the top to (148, 98).
    shackle.arcTo(QRectF(108, 78, 40, 40), 180, -180);
    shackle.lineTo(148, 116);
    // Without this the white brush would still fill the open shackle.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(DARK_BLUE, 13, Qt::SolidLine, Qt::RoundCap));
    painter.drawPath(shackle);

    painter.setPen(Qt::NoPen);
    painter.setBrush(DARK_BLUE);
    // Starts at y 110 and so covers the shackle's round ends at y 116.
    painter.drawRoundedRect(QRectF(94, 110, 68, 48), 9, 9);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(128, 129), 8, 8);
    painter.drawRoundedRect(QRectF(124.5, 131, 7, 16), 2, 2);
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // Maps the canvas to the image: at size 16 the factor is 0.0625, so the 240 wide tile
        // becomes 15 pixels.
        painter.scale(size / 256.0, size / 256.0);
        draw_icon(painter);
        painter.end();
        const QString path = QStringLiteral("%1/zuvichat-%2.png").arg(folder).arg(size);
        // Stops at the first failure; sizes already written stay in the folder.
        if (!image.save(path)) {
            std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
            return 1;
        }
    }
    return 0;
}
