#include "app/widgets.h"

#include <QFrame>
#include <QAbstractButton>
#include <QMessageBox>

namespace qk::app {

namespace {
QFrame* makeRule(QWidget* parent, QFrame::Shape shape) {
    auto* rule = new QFrame(parent);
    rule->setFrameShape(shape);
    rule->setFrameShadow(QFrame::Sunken);
    return rule;
}
}  // namespace

QFrame* makeHorizontalRule(QWidget* parent) { return makeRule(parent, QFrame::HLine); }
QFrame* makeVerticalRule(QWidget* parent) { return makeRule(parent, QFrame::VLine); }

QMessageBox::StandardButton execMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                           QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, QString::fromUtf8(MessageBoxTitle), text, buttons, parent);
    const struct {
        QMessageBox::StandardButton button;
        const char* caption;
    } captions[] = {{QMessageBox::Ok, "确定"}, {QMessageBox::Yes, "是(&Y)"}, {QMessageBox::No, "否(&N)"}};
    for (const auto& [button, caption] : captions) {
        if (QAbstractButton* shown = box.button(button)) shown->setText(QString::fromUtf8(caption));
    }
    if (buttons & QMessageBox::Yes) box.setDefaultButton(QMessageBox::Yes);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void showMessageBox(QWidget* parent, const QString& text) {
    execMessageBox(parent, QMessageBox::Warning, text);
}

}  // namespace qk::app
