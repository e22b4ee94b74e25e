#include "app/widgets.h"

#include <QFrame>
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

void showMessageBox(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(MessageBoxTitle), text, QMessageBox::Ok, parent);
    box.exec();
}

}  // namespace qk::app
