/*
 * Builds the modal backup options dialog and a digits-only spin field for the thread count. The
 * constructor creates every control and lays them out under three headings. It then loads the
 * controls from its own copy of the settings. Unchecking the HTML box disables the four layout
 * radio buttons through applyEnablingRule. accept() reads the controls back into that copy, and it
 * closes the dialog with Accepted only when the save kinds and the thread count both pass.
 */
#include "app/option_dlg.h"

#include <cmath>

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "app/widgets.h"

namespace qk::app {

namespace {

constexpr int Margin = 12;        // on every side of the dialog
constexpr int GroupIndent = 14;   // a group's controls under its heading
constexpr int OptionIndent = 20;  // the layouts under "保存成 HTML 文件"
// Vertical space between one group and the next heading, and before the closing rule above the
// buttons.
constexpr int GroupGap = 8;

// A section heading followed by an etched rule, like "类型：────".
QHBoxLayout* makeHeading(QWidget* parent, const char* text) {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QString::fromUtf8(text), parent));
    // The rule gets stretch factor 1, so it takes all the width the label leaves and the heading
    // reads as a label followed by a line.
    row->addWidget(makeHorizontalRule(parent), 1);
    return row;
}

template <typename Layout>
Layout* indented(int indent) {
    // Only the left margin is set, so nested layouts add no vertical padding and their indents add
    // up: the HTML layouts sit 14 + 20 = 34 pixels in from the margin.
    auto* layout = new Layout;
    layout->setContentsMargins(indent, 0, 0, 0);
    return layout;
}

}  // namespace

ThreadCountEdit::ThreadCountEdit(QWidget* parent) : QAbstractSpinBox(parent) {
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    // Wrapping is turned on so the base class lets an arrow step past either end; stepBy computes
    // the wrapped value itself.
    setWrapping(true);
    // At most nine digits keep the text below 1,000,000,000, so toInt in value() cannot overflow
    // an int.
    lineEdit()->setMaxLength(9);
}

// Accepts any run of digits, including the empty text (value() then reads 0), and refuses any
// other character at once; the range is not checked here but in COptionDlg::accept().
QValidator::State ThreadCountEdit::validate(QString& input, int&) const {
    for (const QChar c : input) {
        if (c < u'0' || c > u'9') return QValidator::Invalid;
    }
    return QValidator::Acceptable;
}

int ThreadCountEdit::value() const {
    bool ok = false;
    const int v = text().toInt(&ok);
    return ok ? v : 0;
}

void ThreadCountEdit::setValue(int value) { lineEdit()->setText(QString::number(value)); }

void ThreadCountEdit::stepBy(int steps) {
    constexpr int lo = run::MinThreadCount;
    constexpr int hi = run::MaxThreadCount;
    constexpr int span = hi - lo + 1;
    // A typed value outside the range, such as 0 from an empty field or 57, is first pulled to the
    // nearer end, so 57 stepped up is treated as 10 + 1 and wraps to 1.
    const int current = std::clamp(value(), lo, hi);
    // Steps are taken modulo the span, and the added span keeps downward steps non-negative. With
    // 1..10, 10 up one gives 1 + (10 % 10) = 1, and 1 down one gives 1 + ((-1 % 10 + 10) % 10) =
    // 10.
    const int next = lo + (((current - lo + steps) % span) + span) % span;
    setValue(next);
    // Selecting the text lets the next typed digits replace the stepped value instead of being
    // appended to it.
    selectAll();
}

QAbstractSpinBox::StepEnabled ThreadCountEdit::stepEnabled() const {
    // Both arrows stay enabled at every value, since stepping wraps at each end.
    return StepUpEnabled | StepDownEnabled;
}

COptionDlg::COptionDlg(const run::BackupSettings& settings, QWidget* parent)
    : QDialog(parent), m_settings(settings) {
    setWindowTitle(QString::fromUtf8("备份选项"));
    setObjectName("optionDialog");

    m_saveHtml = new QCheckBox(QString::fromUtf8("保存成 HTML 文件"), this);
    m_saveHtml->setObjectName("saveHtml");
    m_layoutRoot = new QRadioButton(QString::fromUtf8("HTML 页面内容放在根目录，图片等其它文件存放在子目录中"), this);
    m_layoutRoot->setObjectName("layout0");
    m_layoutMirror = new QRadioButton(QString::fromUtf8("根据网页目录结构在目的地以完整路径保存"), this);
    m_layoutMirror->setObjectName("layout2");
    m_layoutServer = new QRadioButton(QString::fromUtf8("根据网页目录结构保存，并保留网站原有的文件名"), this);
    m_layoutServer->setObjectName("layout3");
    m_layoutFlat = new QRadioButton(QString::fromUtf8("所有文件内容都放在同一目录下"), this);
    m_layoutFlat->setObjectName("layout1");
    m_saveChm = new QCheckBox(QString::fromUtf8("保存成 CHM 文件"), this);
    m_saveChm->setObjectName("saveChm");
    m_images = new QCheckBox(QString::fromUtf8("下载网页中使用的图片"), this);
    m_images->setObjectName("downloadImages");
    m_multimedia = new QCheckBox(QString::fromUtf8("下载网页中使用的多媒体文件"), this);
    m_multimedia->setObjectName("downloadMultimedia");
    m_skipCertificateCheck = new QCheckBox(QString::fromUtf8("不验证 https 网站的证书（不安全）"), this);
    m_skipCertificateCheck->setObjectName("skipCertificateCheck");
    m_threads = new ThreadCountEdit(this);
    m_threads->setObjectName("threadCount");
    // Wide enough for seven zeros in the current font, plus 24 pixels left for the arrow buttons.
    m_threads->setFixedWidth(m_threads->fontMetrics().horizontalAdvance(QStringLiteral("0000000")) + 24);

    // The group makes the four layout buttons exclusive among themselves. No ids are given, so the
    // layout number comes from which button is checked, not from the group.
    auto* layoutGroup = new QButtonGroup(this);
    for (auto* button : {m_layoutRoot, m_layoutMirror, m_layoutServer, m_layoutFlat}) layoutGroup->addButton(button);

    auto* buttons = new QDialogButtonBox(this);
    auto* ok = buttons->addButton(QString::fromUtf8("确定"), QDialogButtonBox::AcceptRole);
    ok->setObjectName("okButton");
    ok->setDefault(true);
    buttons->addButton(QString::fromUtf8("取消"), QDialogButtonBox::RejectRole)->setObjectName("cancelButton");
    connect(buttons, &QDialogButtonBox::accepted, this, &COptionDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &COptionDlg::reject);

    // Headings at the margin; every group's controls one step in, the
    // layouts of the HTML folder a step further.
    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(Margin, Margin, Margin, Margin);
    main->addLayout(makeHeading(this, "类型："));
    auto* kinds = indented<QVBoxLayout>(GroupIndent);
    kinds->addWidget(m_saveHtml);
    // On screen the layouts come in the order 0, 2, 3, 1.
    auto* layouts = indented<QVBoxLayout>(OptionIndent);
    layouts->addWidget(m_layoutRoot);
    layouts->addWidget(m_layoutMirror);
    layouts->addWidget(m_layoutServer);
    layouts->addWidget(m_layoutFlat);
    kinds->addLayout(layouts);
    kinds->addWidget(m_saveChm);
    main->addLayout(kinds);
    main->addSpacing(GroupGap);
    main->addLayout(makeHeading(this, "内容："));
    auto* content = indented<QVBoxLayout>(GroupIndent);
    content->addWidget(m_images);
    content->addWidget(m_multimedia);
    content->addWidget(m_skipCertificateCheck);
    main->addLayout(content);
    main->addSpacing(GroupGap);
    main->addLayout(makeHeading(this, "线程："));
    auto* threads = indented<QHBoxLayout>(GroupIndent);
    auto* threadLabel = new QLabel(QString::fromUtf8("同时下载线程数："), this);
    threadLabel->setBuddy(m_threads);
    threads->addWidget(threadLabel);
    threads->addWidget(m_threads);
    threads->addWidget(new QLabel(QString::fromUtf8("(最少1个，最多10个)"), this));
    threads->addStretch(1);
    main->addLayout(threads);
    m_requestInterval = new QDoubleSpinBox(this);
    m_requestInterval->setObjectName("requestInterval");
    m_requestInterval->setRange(0, 3600);
    m_requestInterval->setDecimals(1);
    m_requestInterval->setSuffix(QString::fromUtf8(" 秒"));
    auto* interval = indented<QHBoxLayout>(GroupIndent);
    auto* intervalLabel = new QLabel(QString::fromUtf8("同一网站两次请求的间隔："), this);
    intervalLabel->setBuddy(m_requestInterval);
    interval->addWidget(intervalLabel);
    interval->addWidget(m_requestInterval);
    interval->addStretch(1);
    main->addLayout(interval);
    main->addSpacing(GroupGap);
    main->addWidget(makeHorizontalRule(this));
    main->addWidget(buttons);

    // The controls are filled only after the layout is built; certificate checking is shown
    // inverted, as a box to skip it.
    m_saveHtml->setChecked((m_settings.saveKinds & run::SAVE_HTML) != 0);
    m_saveChm->setChecked((m_settings.saveKinds & run::SAVE_CHM) != 0);
    m_threads->setValue(m_settings.threadCount);
    m_images->setChecked(m_settings.downloadImages);
    m_multimedia->setChecked(m_settings.downloadMultimedia);
    m_skipCertificateCheck->setChecked(!m_settings.checkCertificates);
    // Milliseconds become seconds for the spin box, so 1500 ms shows as 1.5; anything above 3600
    // seconds is clamped by the range set above.
    m_requestInterval->setValue(static_cast<double>(m_settings.requestInterval.count()) / 1000.0);
    // A stored layout number outside 0..3 leaves no layout button checked.
    switch (m_settings.layout) {
        case 0: m_layoutRoot->setChecked(true); break;
        case 1: m_layoutFlat->setChecked(true); break;
        case 2: m_layoutMirror->setChecked(true); break;
        case 3: m_layoutServer->setChecked(true); break;
        default: break;
    }
    // clicked fires only on user action, not on the setChecked calls above, so applyEnablingRule
    // is also called directly to match the loaded state.
    connect(m_saveHtml, &QCheckBox::clicked, this, &COptionDlg::applyEnablingRule);
    applyEnablingRule();
    // Sized last, once the layout holds every control and the title is set.
    fixDialogSize(*this);
}

void COptionDlg::applyEnablingRule() {
    const bool html = m_saveHtml->isChecked();
    // Only the layout buttons follow the HTML box. They keep their checked state while disabled,
    // so checking HTML again restores the earlier choice.
    for (auto* button : {m_layoutRoot, m_layoutFlat, m_layoutMirror, m_layoutServer}) button->setEnabled(html);
}

void COptionDlg::accept() {
    const bool html = m_saveHtml->isChecked();
    const bool chm = m_saveChm->isChecked();
    // Returning without QDialog::accept() keeps the dialog open, and focus goes to the HTML box
    // where the user has to act.
    if (!html && !chm) {
        showMessageBox(this, QString::fromUtf8("至少必须选择一种保存方式。"));
        m_saveHtml->setFocus();
        return;
    }
    m_settings.saveKinds = (html ? run::SAVE_HTML : 0) | (chm ? run::SAVE_CHM : 0);
    m_settings.downloadImages = m_images->isChecked();
    m_settings.downloadMultimedia = m_multimedia->isChecked();
    m_settings.checkCertificates = !m_skipCertificateCheck->isChecked();
    // Without HTML the buttons are ignored and layout 1 is stored. With HTML but no button
    // checked, the layout loaded from the settings is kept.
    if (!html) {
        m_settings.layout = 1;
    } else if (m_layoutRoot->isChecked()) {
        m_settings.layout = 0;
    } else if (m_layoutFlat->isChecked()) {
        m_settings.layout = 1;
    } else if (m_layoutServer->isChecked()) {
        m_settings.layout = 3;
    } else if (m_layoutMirror->isChecked()) {
        m_settings.layout = 2;
    }
    const int threads = m_threads->value();
    // Typed digits can be any number up to nine places, so the range is checked here rather than
    // by the field.
    if (threads < run::MinThreadCount || threads > run::MaxThreadCount) {
        showMessageBox(this, QString::fromUtf8("线程数只能设置在 1 至 10 之间。"));
        m_threads->setFocus();
        return;
    }
    m_settings.threadCount = threads;
    // Seconds go back to whole milliseconds, rounded, so 2.5 gives 2500.
    m_settings.requestInterval = std::chrono::milliseconds(std::llround(m_requestInterval->value() * 1000.0));
    // Reached only when every check has passed, so exec() returns Accepted only with a fully
    // updated m_settings.
    QDialog::accept();
}

}  // namespace qk::app
