/*
 * Builds the contact text shared by the support and about dialogs, turns its web and mail
 * addresses into links, and shows it in a read-only browser box. supportText() assembles the plain
 * text, linkified() escapes it into HTML with anchors, and fillSupportText() styles the box and
 * loads the result. Both dialogs reuse makeSupportBox and makeOkButton, and each is given a
 * minimum fixed size.
 */
#include "app/support_dlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "app/app_icon.h"
#include "app/widgets.h"

namespace qk::app {

namespace {

// The maker's contact data.
constexpr auto Slogan = "Quillkeep：为您的博客留一份完整的本地备份。";
constexpr auto QqNumber = "800000000";
constexpr auto MsnAddress = "support@quillkeep.example.org";
constexpr auto Postcode = "100000";
constexpr auto PhoneAndFax = "+86-10-0000-0000";

QString u8(const char* text) { return QString::fromUtf8(text); }

// Web and mail addresses become links; everything else is shown as it is.
QString linkified(const QString& text) {
    // The expression is compiled once, on the first call. Group 1 matches http or https up to
    // whitespace, an angle bracket or a quote. The other alternative matches a word@domain form
    // with at least one dot after the @.
    static const QRegularExpression address(
        QStringLiteral(R"((https?://[^\s<>"]+)|([\w.+-]+@[\w-]+(?:\.[\w-]+)+))"));
    QString html;
    qsizetype last = 0;
    for (auto it = address.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        // The text between matches is escaped, so a < or & in the contact text shows literally
        // instead of becoming markup.
        html += text.mid(last, match.capturedStart() - last).toHtmlEscaped();
        const QString shown = match.captured(0);
        // A web match links to itself, while a mail match gets mailto: in front so that clicking
        // it opens the mail program.
        const QString target = match.capturedLength(1) > 0 ? shown : QStringLiteral("mailto:") + shown;
        html += QStringLiteral("<a href=\"%1\">%2</a>").arg(target.toHtmlEscaped(), shown.toHtmlEscaped());
        last = match.capturedEnd();
    }
    // Appends the tail after the last match, or the whole text when nothing matched.
    html += text.mid(last).toHtmlEscaped();
    return html;
}

QTextBrowser* makeSupportBox(QWidget* parent) {
    auto* box = new QTextBrowser(parent);
    box->setObjectName("supportText");
    fillSupportText(*box);
    return box;
}

QDialogButtonBox* makeOkButton(QDialog* dialog) {
    auto* buttons = new QDialogButtonBox(dialog);
    auto* ok = buttons->addButton(u8("确定"), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    // Only accepted is connected; Esc still closes the dialog through QDialog's own reject.
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    return buttons;
}

}  // namespace

QString supportText() {
    QString text;
    text += u8(Slogan) + u8("\n\n");
    text += u8("在线联系方式：\n");
    text += u8("\tQQ： ") + u8(QqNumber) + u8("\n");
    text += u8("\tMSN： ") + u8(MsnAddress) + u8("\n");
    text += u8("\t网址： ") + u8(MakerWebAddress) + u8("\n");
    text += u8("\t电子邮件： ") + u8(MakerEmailAddress) + u8("\n");
    text += u8("\n其它联系方式：\n");
    text += u8("\t邮编： ") + u8(Postcode) + u8("\n");
    text += u8("\t电话/传真： ") + u8(PhoneAndFax) + u8("\n");
    text += u8("\n如果您向Kestova提交反馈信息，我们将在两个工作日内回复。\n");
    text += u8("您的支持将使Kestova做得更好。");
    return text;
}

void fillSupportText(QTextBrowser& box) {
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Sans Serif")});
    font.setPointSize(9);
    box.setFont(font);
    box.setReadOnly(true);
    box.setOpenExternalLinks(true);
    // A tab stop of eight space widths lines up the tab-indented values built in supportText().
    box.setTabStopDistance(box.fontMetrics().horizontalAdvance(QLatin1Char(' ')) * 8);
    // pre-wrap keeps the plain text's tabs and line breaks inside the HTML while still wrapping
    // lines that are too long.
    box.setHtml(QStringLiteral("<div style=\"white-space: pre-wrap; color: black\">%1</div>").arg(linkified(supportText())));
}

CSupportDlg::CSupportDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("supportDialog");
    setWindowTitle(u8("服务支持"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(makeSupportBox(this), 1);
    layout->addWidget(makeOkButton(this));
    // These sizes are minimums; the layout or the title may ask for more.
    fixDialogSize(*this, {440, 340});
}

AboutDlg::AboutDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("aboutDialog");
    setWindowTitle(u8("关于Quillkeep"));
    auto* banner = new QLabel(this);
    banner->setObjectName("banner");
    banner->setPixmap(makeBanner(QSize(460, 80)));
    auto* productLine = new QLabel(u8("Quillkeep测试版 - 此功能将整合到最新版的Kestova备份软件中，敬请期待"), this);
    productLine->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(banner);
    layout->addWidget(productLine);
    layout->addWidget(makeHorizontalRule(this));
    layout->addWidget(makeSupportBox(this), 1);
    layout->addWidget(makeOkButton(this));
    fixDialogSize(*this, {480, 470});
}

}  // namespace qk::app
