#pragma once

#include <QIcon>
#include <QPixmap>

class QPainter;
class QRectF;

namespace qk::app {

// The program's icon, as shipped in the resources (and installed for the desktop).
QIcon appIcon();

// Draws the icon's picture (a quill over a page) into `box`; the shipped icon
// file was drawn with it.
void paintAppIcon(QPainter& painter, const QRectF& box);

// The banner at the top of the About dialog.
QPixmap makeBanner(const QSize& size);

}  // namespace qk::app
