/*
 * Shared widget helpers for the dialogs: etched rules, a fixed-size dialog frame, a message box
 * with Chinese captions, and a label that shortens its text. titleRoom() estimates the width a
 * title bar needs and feeds both fixDialogSize() and execMessageBox(), so neither a dialog nor a
 * message box cuts its title. ElidedLabel keeps the whole text in QLabel and works out the
 * shortened line again on each paint and resize.
 */
#include "app/widgets.h"

#include <algorithm>

#include <QAbstractButton>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QLayout>
#include <QPainter>
#include <QSpacerItem>
#include <QStyle>
#include <QStyleOption>

namespace qk::app {

namespace {

// Room for the window manager's buttons and the title's padding.
constexpr int TitleBarButtons = 140;
// The lower bound for titleRoom(), however short the title.
constexpr int NarrowestDialog = 280;

QFrame* makeRule(QWidget* parent, QFrame::Shape shape) {
    auto* rule = new QFrame(parent);
    rule->setFrameShape(shape);
    rule->setFrameShadow(QFrame::Sunken);
    return rule;
}

}  // namespace

QFrame* makeHorizontalRule(QWidget* parent) { return makeRule(parent, QFrame::HLine); }
QFrame* makeVerticalRule(QWidget* parent) { return makeRule(parent, QFrame::VLine); }

int titleRoom(const QWidget& window) {
    // Title bars often use a larger or bold face: a third more than the text needs.
    const int text = window.fontMetrics().horizontalAdvance(window.windowTitle());
    // A 150-pixel title needs 150 * 4 / 3 + 140 = 340; a 60-pixel one gives 220, which is raised
    // to 280.
    return std::max(NarrowestDialog, text * 4 / 3 + TitleBarButtons);
}

void fixDialogSize(QDialog& dialog, QSize atLeast) {
    // The flags are set before sizing, since setting window flags re-creates the native window.
    dialog.setWindowFlags(FixedDialogFlags);
    QLayout* layout = dialog.layout();
    // Activating the layout first makes sizeHint() reflect the controls just added.
    layout->activate();
    const int width = std::max({dialog.sizeHint().width(), atLeast.width(), titleRoom(dialog)});
    // When word-wrapped content makes the height depend on the width, the height is computed for
    // the width chosen above rather than for the hint's own width.
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : dialog.sizeHint().height();
    dialog.setFixedSize(width, std::max(height, atLeast.height()));
}

QMessageBox::StandardButton execMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                           QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, QString::fromUtf8(MessageBoxTitle), text, buttons, parent,
                    FixedDialogFlags | Qt::MSWindowsFixedSizeDialogHint);
    const struct {
        QMessageBox::StandardButton button;
        const char* caption;
    } captions[] = {{QMessageBox::Ok, "确定"}, {QMessageBox::Yes, "是(&Y)"}, {QMessageBox::No, "否(&N)"}};
    for (const auto& [button, caption] : captions) {
        if (QAbstractButton* shown = box.button(button)) shown->setText(QString::fromUtf8(caption));
    }
    // Yes becomes the default button whenever it is offered, so Enter answers yes in a yes/no box.
    if (buttons & QMessageBox::Yes) box.setDefaultButton(QMessageBox::Yes);
    // The box sizes itself to its layout's minimum: a spacer across it keeps
    // a short message from cutting the title.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        // The spacer goes in a new row spanning every column, and its fixed horizontal policy
        // turns the title width into the box's minimum width.
        grid->addItem(new QSpacerItem(titleRoom(box), 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(),
                      0, 1, grid->columnCount());
    }
    // With standard buttons, exec() returns the StandardButton that was pressed.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void showMessageBox(QWidget* parent, const QString& text) {
    execMessageBox(parent, QMessageBox::Warning, text);
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // The Ignored horizontal policy lets a layout make the label narrower than its text, and
    // together with a minimum width of 0 the label never forces the window wider.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setText(const QString& text) {
    QLabel::setText(text);
    updateToolTip();
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

QString ElidedLabel::shownText() const {
    QString line = text();
    // Line breaks become spaces so the label always draws a single line.
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return fontMetrics().elidedText(line, Qt::ElideRight, contentsRect().width());
}

// The tooltip is empty while the whole text fits. It is recomputed on setText and on resize, the
// two events that change whether eliding happens.
void ElidedLabel::updateToolTip() { setToolTip(shownText() == text() ? QString() : text()); }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    // Draws the elided line itself instead of using QLabel's painting, left-aligned and vertically
    // centred.
    style()->drawItemText(&painter, contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, option.palette, isEnabled(),
                          shownText(), foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    updateToolTip();
}

}  // namespace qk::app
