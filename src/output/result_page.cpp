/*
 * Builds a run's result page as UTF-8 HTML. writePage always emits the same sections in a fixed
 * order: head and banner, a counts table, the saved-page list, the failure list and a footer.
 * Every line goes through PageText. Without a FileWriter, PageText keeps the whole text for
 * resultPageText. With a FileWriter, it hands its text to that file each time it passes
 * FlushBytes, so a long run holds only about that much in memory. Run data such as link names,
 * paths, URLs and failure texts is entity-escaped before it enters an attribute or a cell.
 */
#include "output/result_page.h"

#include <array>

#include "engine/local_naming.h"
#include "platform/exception.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/version.h"

namespace qk::output {

namespace {

// The page in UTF-8 as it is made: kept whole, or handed on to its file
// every so often, since a run of many thousand pages makes it long.
class PageText {
public:
    // Without a file, flush does nothing and all text stays here for take; with one, the writer
    // must outlive this object.
    explicit PageText(FileWriter* file = nullptr) : m_file(file) {}

    // One line: `tabs` tab characters, the text, a line feed.
    void line(int tabs, std::wstring_view text) {
        m_text.append(static_cast<std::size_t>(tabs), '\t');
        appendUtf8(m_text, text);
        m_text += '\n';
        // The size is checked only after a whole line, so lines are never split, and the buffer
        // can exceed FlushBytes by at most one line before it is written.
        if (m_file && m_text.size() >= FlushBytes) flush();
    }
    // The owner must call this once more after the last line, since any text below FlushBytes is
    // still held here.
    void flush() {
        if (!m_file) return;
        m_file->write(m_text);
        m_text.clear();
    }
    // Meant for the fileless case: with a file, this returns only what has not yet been flushed.
    [[nodiscard]] std::string take() { return std::move(m_text); }

private:
    static constexpr std::size_t FlushBytes = 256 * 1024;
    FileWriter* m_file;
    std::string m_text;
};

void line(PageText& out, int tabs, std::wstring_view text) { out.line(tabs, text); }

// The entity that stands for `c` in escaped text, or nothing.
constexpr std::wstring_view entityFor(wchar_t c) {
    // Ampersand has no case, so text that already holds entities such as &amp; passes through
    // unchanged; an empty view means the character is copied as it is.
    switch (c) {
        case L'<':
            return L"&lt;";
        case L'>':
            return L"&gt;";
        case L'\'':
            return L"&#39;";
        case L'"':
            return L"&quot;";
        default:
            return {};
    }
}

// Appends `text` as escapeHtmlText gives it: the runs between the characters
// that need an entity in one step each.
void appendEscapedHtml(std::wstring& out, std::wstring_view text) {
    // Reserves only the input length; each entity makes the text longer, so the string may still
    // grow.
    out.reserve(out.size() + text.size());
    std::size_t copied = 0;
    // Example: for a<b, the run "a" is appended when at reaches 1, then &lt;, copied becomes 2,
    // and the tail "b" is appended after the loop.
    for (std::size_t at = 0; at < text.size(); ++at) {
        const std::wstring_view entity = entityFor(text[at]);
        if (entity.empty()) continue;
        out.append(text.substr(copied, at - copied));
        out += entity;
        copied = at + 1;
    }
    out.append(text.substr(copied));
}

// Edition and version joined by a space, shared by the banner and the footer.
std::wstring productTitle() {
    return std::wstring(ProductEdition) + L" " + fromUtf8(Version);
}

void writeHeadAndBanner(PageText& out) {
    static constexpr std::array<std::pair<int, std::wstring_view>, 30> head{{
        {0, L"<html>"},
        {0, L"<head>"},
        {0, L"<meta content='text/html; charset=utf-8' http-equiv='Content-Type'>"},
        {0, L"<title>Quillkeep结果</title>"},
        {0, L"<style type='text/css'>"},
        {0, L"<!--"},
        {1, L"body, td, .p1, .p2, .formfont, r1 {font-family:arial}"},
        {1, L"td, table{font-size:12px; font-family:Arial; color:#000000; line-height:18px;}"},
        {1, L"A:link {TEXT-DECORATION: none; color: #003399;}"},
        {1, L"A:visited {TEXT-DECORATION: none}"},
        {1, L"A:active {TEXT-DECORATION: none}"},
        {1, L"A:hover {TEXT-DECORATION: none}"},
        {1, L".BlueBG{background-color:#EAF4FF;}"},
        {1, L".BlueBG td{height:16px;line-height:16px;}"},
        {1, L".RedBG{background-color:#FFF0F0;}"},
        {1, L".BlueBG td{height:16px;line-height:16px;}"},
        {1, L".YellowFrame{border: 1px solid #ffcc33; background-color: #FFFBEC;}"},
        {1, L".GreyFont{font-size: 12px; color=#666666;}"},
        {1, L".d{font-size:14px;border-bottom:1px solid #e1e1e1; height:28px; padding-left:6px;table-layout:fixed; "
            L"word-break :break-all}"},
        {1, L".c{color:#7777CC;}"},
        {1, L".list td{border-bottom:1px solid #e1e1e1; height:28px; padding-left:6px;}"},
        {1, L".list td.d{font-size:14px;border-bottom:1px solid #e1e1e1; height:28px; padding-left:6px;"
            L"table-layout:fixed; word-break :break-all}"},
        {0, L"-->"},
        {0, L"</style>"},
        {0, L"</head>"},
        {0, L"<body>"},
        {1, L"<table align='center' border='0' width='100%'>"},
        {2, L"<tbody>"},
        {3, L"<tr>"},
        {4, L"<td align='center'>"},
    }};
    // The fixed lines come from the table with their indents; the banner link follows separately
    // because it is built at run time.
    for (const auto& [tabs, text] : head) line(out, tabs, text);
    line(out, 5, L"<a href='" + std::wstring(ProductWebAddress) + L"'>" + productTitle() + L" - " +
                     std::wstring(ProductWebAddress) + L"</a>");
    line(out, 4, L"</td>");
    line(out, 3, L"</tr>");
    line(out, 2, L"</tbody>");
    line(out, 1, L"</table>");
    line(out, 1, L"<br>");
}

void writeCounts(PageText& out, const RunResult& run) {
    static constexpr std::array<std::wstring_view, 9> headings{
        L"HTML 页面", L"CSS 页面", L"JS 页面", L"RSS 页面", L"图片文件", L"多媒体文件", L"总文件数", L"成功", L"失败"};
    const long long total = static_cast<long long>(run.knownPaths.size());
    const long long failed = static_cast<long long>(run.failures.size());
    std::array<long long, 9> values{};
    // One column per kind up to multimedia; fonts count in the total only.
    for (std::size_t i = 0; i <= static_cast<std::size_t>(engine::TaskKind::Media); ++i) values[i] = run.kindCounts[i];
    values[6] = total;
    // Slots after the kind columns hold total, successes and failures. Successes subtract both
    // failures and unfetched tasks: 100 known, 3 failed and 7 not fetched give 90.
    values[7] = total - failed - run.notFetched;
    values[8] = failed;

    line(out, 1, L"<br>");
    line(out, 2, L"<div align='center'>");
    line(out, 3, L"<table width='100%' class='YellowFrame'>");
    line(out, 4, L"<tr>");
    // The header row and the value row both have nine cells, paired by position with headings and
    // values.
    for (const auto heading : headings) line(out, 5, format(L"<td align='center' width='11%'>%s</td>", heading));
    line(out, 4, L"</tr>");
    line(out, 4, L"<tr>");
    for (const auto value : values) line(out, 5, format(L"<td align='center' width='11%'>%d</td>", value));
    line(out, 4, L"</tr>");
    // A stopped run: what it never fetched is neither a success nor a failure.
    if (run.notFetched > 0) {
        line(out, 4, L"<tr>");
        line(out, 5, format(L"<td align='center' colspan='9'>未下载：%d 个</td>", run.notFetched));
        line(out, 4, L"</tr>");
    }
    line(out, 3, L"</table>");
    line(out, 2, L"</div>");
}

// Lines 1 to 9 of a list head, shared by the saved-page and the failure list.
void writeListCaption(PageText& out, std::wstring_view caption) {
    line(out, 1, L"<br>");
    line(out, 1, L"<div align='center'>");
    line(out, 2,
         L"<table class='list' bgcolor='#ffffff' border='0' bordercolor='#ffffff' cellpadding='2' cellspacing='0' "
         L"width='100%'>");
    line(out, 3, L"<tbody>");
    line(out, 4, L"<tr>");
    // The colspan of 4 matches the four columns of the saved-page list; the failure list uses only
    // two.
    line(out, 5, L"<td colspan='4' class='GreyFont'>");
    line(out, 6, caption);
    line(out, 5, L"</td>");
    line(out, 4, L"</tr>");
}

void writeSavedPages(PageText& out, const RunResult& run) {
    writeListCaption(out, L"下载成功的 HTML 页面列表");
    line(out, 4, L"<tr class='BlueBG'>");
    line(out, 5, L"<td width='4%'>No.</td>");
    line(out, 5, L"<td style='padding-left: 6px;'><b>链接名称</b></td>");
    line(out, 5, L"<td style='padding-left: 6px;'><b>本地名称</b></td>");
    line(out, 5, L"<td style='padding-left: 6px;'><b>原地址</b></td>");
    line(out, 4, L"</tr>");
    // A run saves thousands of pages: their lines are put together in text
    // that keeps its room.
    std::wstring link;
    std::wstring address;
    std::wstring text;
    // Builds each cell in the shared text buffer. The caller must pass the href target already
    // escaped, while the shown text is escaped here.
    auto anchorCell = [&](std::wstring_view opening, std::wstring_view target, std::wstring_view shown) {
        text.assign(opening);
        text += L"<a href='";
        text += target;
        text += L"'>";
        appendEscapedHtml(text, shown);
        text += L"</a></td>";
        line(out, 5, text);
    };
    int n = 0;
    for (const auto& page : run.savedPages) {
        // The link is encoded so that a browser finds the file; the text shows the path.
        link.clear();
        // The encoded link is entity-escaped as well, since it sits inside a single-quoted href.
        appendEscapedHtml(link, engine::localLink(page.localPath));
        line(out, 4, L"<tr>");
        text.assign(L"<td>");
        text += std::to_wstring(++n);
        text += L"</td>";
        line(out, 5, text);
        // The name cell and the local-path cell link to the same local file.
        anchorCell(L"<td class='d'>", link, page.name);
        anchorCell(L"<td>", link, page.localPath);
        address.clear();
        // The original URL is escaped here once for the href and again inside anchorCell for the
        // shown text.
        appendEscapedHtml(address, page.url);
        anchorCell(L"<td>", address, page.url);
        line(out, 4, L"</tr>");
    }
}

void writeListEnd(PageText& out) {
    line(out, 3, L"</tbody>");
    line(out, 2, L"</table>");
    line(out, 1, L"</div>");
}

void writeFailures(PageText& out, const RunResult& run) {
    writeListCaption(out, L"下载失败的文件列表");
    line(out, 4, L"<tr class='RedBG'> ");
    line(out, 5, L"<td width='4%'>No.</td>");
    line(out, 5, L"<td style='padding-left: 6px;'><b>失败信息</b></td>");
    line(out, 4, L"</tr>");
    int n = 0;
    for (const auto& failure : run.failures) {
        // Each value is escaped once and then used both as the href and as the shown text.
        const auto url = escapeHtmlText(failure.url);
        const auto referrer = escapeHtmlText(failure.referrer);
        line(out, 4, L"<tr>");
        line(out, 5, format(L"<td>%d</td>", ++n));
        line(out, 5, L"<td>");
        line(out, 6, format(L"原地址：<a href='%s'>%s</a>", url, url));
        line(out, 6, L"<br>");
        line(out, 6, format(L"引用此文件的父文件：<a href='%s'>%s</a>", referrer, referrer));
        line(out, 6, L"<br>");
        line(out, 6, L"错误信息：" + escapeHtmlText(failure.message));
        line(out, 5, L"</td>");
        line(out, 4, L"</tr>");
    }
}

void writeFooter(PageText& out) {
    line(out, 1, L"<br>");
    line(out, 1, L"<table align='center' border='0' width='100%'>");
    line(out, 2, L"<tbody>");
    line(out, 3, L"<tr>");
    line(out, 4, L"<td align='center'>");
    line(out, 5, L"<a class='c' href='" + std::wstring(ProductWebAddress) + L"'>Copyright &copy; " + productTitle() +
                     L" - " + std::wstring(ProductWebAddress) + L"</a>&nbsp;&nbsp;");
    line(out, 4, L"</td>");
    line(out, 3, L"</tr>");
    line(out, 2, L"</tbody>");
    line(out, 1, L"</table>");
    line(out, 0, L"</body>");
    line(out, 0, L"</html>");
}

}  // namespace

std::wstring escapeHtmlText(std::wstring_view text) {
    std::wstring out;
    appendEscapedHtml(out, text);
    return out;
}

namespace {

// Each list opened by writeListCaption is closed by writeListEnd right after its rows.
void writePage(PageText& out, const RunResult& run) {
    writeHeadAndBanner(out);
    writeCounts(out, run);
    writeSavedPages(out, run);
    writeListEnd(out);
    writeFailures(out, run);
    writeListEnd(out);
    writeFooter(out);
}

}  // namespace

// With no file, the returned string is the entire page; nothing is written and no hook is called.
std::string resultPageText(const RunResult& run) {
    PageText out;
    writePage(out, run);
    return out.take();
}

bool writeResultPage(const RunResult& run, const OutputHooks& hooks) {
    const std::wstring path = pathCombine(run.outputFolder, ResultPageFileName);
    try {
        FileWriter file(path);
        // PageText points at file, which is declared first and so is destroyed after it.
        PageText out(&file);
        writePage(out, run);
        // This final flush writes the tail below FlushBytes. close sits inside the try, so an
        // IOException it throws is reported like a write error.
        out.flush();
        file.close();
    } catch (const IOException& e) {
        hooks.message(e.message());
        return false;
    }
    // The page is opened only after a complete write and close.
    hooks.open(path);
    return true;
}

}  // namespace qk::output
