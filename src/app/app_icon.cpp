/*
 * Draws the program's icon picture and the About banner with QPainter. paintAppIcon draws on a 256
 * by 256 grid that it scales into any box, and makeBanner reuses it beside the title. appIcon
 * instead loads the picture from the shipped resources.
 */
#include "app/app_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace qk::app {

QIcon appIcon() { return QIcon(QStringLiteral(":/quillkeep/quillkeep.png")); }

void paintAppIcon(QPainter& painter, const QRectF& box) {
    // save() and restore() wrap the transform and pen changes, so the caller's painter is
    // unchanged afterwards.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    // A 64 by 64 box scales by 0.25, so the point (204, 228) lands at (51, 57) from the box's
    // corner.
    painter.scale(box.width() / 256.0, box.height() / 256.0);

    // The page, with a folded corner and a few lines of text.
    QPainterPath page;
    page.moveTo(52, 28);
    page.lineTo(164, 28);
    page.lineTo(204, 68);
    page.lineTo(204, 228);
    page.lineTo(52, 228);
    page.closeSubpath();
    QLinearGradient paper(52, 28, 204, 228);
    paper.setColorAt(0, QColor(0xff, 0xff, 0xff));
    paper.setColorAt(1, QColor(0xdc, 0xe6, 0xf2));
    painter.setPen(QPen(QColor(0x2b, 0x4c, 0x7e), 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(paper);
    painter.drawPath(page);
    painter.setBrush(QColor(0xb8, 0xc9, 0xe0));
    // The fold fills the triangle cut off by the page outline's diagonal from (164, 28) to (204,
    // 68).
    painter.drawPolygon(QPolygonF({QPointF(164, 28), QPointF(164, 68), QPointF(204, 68)}));
    painter.setPen(QPen(QColor(0x7a, 0x92, 0xb4), 8, Qt::SolidLine, Qt::RoundCap));
    // The two upper lines run to x 176 and the two lower ones stop at 140.
    for (int y : {100, 128, 156, 184}) painter.drawLine(QPointF(80, y), QPointF(y < 150 ? 176 : 140, y));

    // The quill, crossing the page from the lower left.
    QPainterPath quill;
    quill.moveTo(96, 212);
    quill.cubicTo(120, 150, 170, 80, 236, 20);
    quill.cubicTo(214, 90, 170, 160, 96, 212);
    QLinearGradient feather(96, 212, 236, 20);
    feather.setColorAt(0, QColor(0xc2, 0x5b, 0x12));
    feather.setColorAt(1, QColor(0xf2, 0xa6, 0x3b));
    painter.setPen(QPen(QColor(0x7a, 0x35, 0x06), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(feather);
    painter.drawPath(quill);
    painter.drawLine(QPointF(84, 232), QPointF(104, 200));
    painter.restore();
}

QPixmap makeBanner(const QSize& size) {
    QPixmap banner(size);
    QPainter painter(&banner);
    QLinearGradient sky(0, 0, size.width(), size.height());
    sky.setColorAt(0, QColor(0x1f, 0x3c, 0x68));
    sky.setColorAt(1, QColor(0x4a, 0x7d, 0xb8));
    painter.fillRect(banner.rect(), sky);
    // With a height of 60, the icon is 48 square, placed 6 px down, which leaves equal margins
    // above and below.
    const qreal side = size.height() - 12;
    paintAppIcon(painter, QRectF(10, 6, side, side));
    QFont title = painter.font();
    // Integer division: a height of 60 gives a 24 px title.
    title.setPixelSize(size.height() * 2 / 5);
    title.setBold(true);
    painter.setFont(title);
    painter.setPen(Qt::white);
    // The text starts 14 px after the icon's right edge (the icon begins at x 10) and stops 6 px
    // short of the banner's right edge.
    const QRect text(int(side) + 24, 0, size.width() - int(side) - 30, size.height());
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Quillkeep"));
    return banner;
}

}  // namespace qk::app
