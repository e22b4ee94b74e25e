/*
 * Tests for writeResultPage, resultPageText and escapeHtmlText, which produce the HTML summary of
 * a run. Helper functions build the expected page piece by piece (head and banner, counts table,
 * saved-page list, failure list, footer), and each test appends those pieces in page order and
 * compares them with the written file using expectSameLines. The cases cover a full run with
 * markup in names, addresses and errors, a stopped run, a page large enough to be written in
 * pieces, a folder that cannot take the page, how local paths become links, and the escaping rules
 * on their own.
 */
#include "output/result_page.h"

#include <gtest/gtest.h>

#include "output_fixture.h"
#include "platform/text.h"

namespace qk::output {
namespace {

using engine::DownloadTask;
using engine::FailureRecord;
using engine::TaskKind;
using namespace testing;

// Builds the run of tab characters that indents an expected line n levels deep.
std::string tabs(int n) { return std::string(static_cast<std::size_t>(n), '\t'); }

// QK_VERSION comes in as a compile definition; the banner and the footer both show it.
const std::string Version = QK_VERSION;

// Every expected line up to and including the break after the banner, byte for byte, including the
// repeated .BlueBG td rule.
std::vector<std::string> headAndBanner() {
    return {
        "<html>",
        "<head>",
        "<meta content='text/html; charset=utf-8' http-equiv='Content-Type'>",
        "<title>Quillkeep结果</title>",
        "<style type='text/css'>",
        "<!--",
        "\tbody, td, .p1, .p2, .formfont, r1 {font-family:arial}",
        "\ttd, table{font-size:12px; font-family:Arial; color:#000000; line-height:18px;}",
        "\tA:link {TEXT-DECORATION: none; color: #003399;}",
        "\tA:visited {TEXT-DECORATION: none}",
        "\tA:active {TEXT-DECORATION: none}",
        "\tA:hover {TEXT-DECORATION: none}",
        "\t.BlueBG{background-color:#EAF4FF;}",
        "\t.BlueBG td{height:16px;line-height:16px;}",
        "\t.RedBG{background-color:#FFF0F0;}",
        "\t.BlueBG td{height:16px;line-height:16px;}",
        "\t.YellowFrame{border: 1px solid #ffcc33; background-color: #FFFBEC;}",
        "\t.GreyFont{font-size: 12px; color=#666666;}",
        "\t.d{font-size:14px;border-bottom:1px solid #e1e1e1; height:28px; padding-left:6px;table-layout:fixed; "
        "word-break :break-all}",
        "\t.c{color:#7777CC;}",
        "\t.list td{border-bottom:1px solid #e1e1e1; height:28px; padding-left:6px;}",
        "\t.list td.d{font-size:14px;border-bottom:1px solid #e1e1e1; height:28px; padding-left:6px;"
        "table-layout:fixed; word-break :break-all}",
        "-->",
        "</style>",
        "</head>",
        "<body>",
        "\t<table align='center' border='0' width='100%'>",
        "\t\t<tbody>",
        "\t\t\t<tr>",
        "\t\t\t\t<td align='center'>",
        "\t\t\t\t\t<a href='https://quillkeep.example.org/'>Quillkeep测试版 " + Version +
            " - https://quillkeep.example.org/</a>",
        "\t\t\t\t</td>",
        "\t\t\t</tr>",
        "\t\t</tbody>",
        "\t</table>",
        "\t<br>",
    };
}

// The counts table; a stopped run has a line for its unfetched tasks.
std::vector<std::string> counts(const std::vector<int>& values, int notFetched = 0) {
    // values must hold nine entries in heading order: the six kind counts, then the total, the
    // succeeded and the failed count. In these tests the total equals the number of known paths
    // and succeeded is total minus failures minus unfetched tasks: 6−2−0=4 and 3−0−3=0.
    std::vector<std::string> out{"\t<br>", "\t\t<div align='center'>", "\t\t\t<table width='100%' class='YellowFrame'>",
                                 "\t\t\t\t<tr>"};
    for (const char* heading : {"HTML 页面", "CSS 页面", "JS 页面", "RSS 页面", "图片文件", "多媒体文件", "总文件数", "成功", "失败"}) {
        out.push_back(tabs(5) + "<td align='center' width='11%'>" + heading + "</td>");
    }
    out.push_back("\t\t\t\t</tr>");
    out.push_back("\t\t\t\t<tr>");
    for (const int v : values) out.push_back(tabs(5) + "<td align='center' width='11%'>" + std::to_string(v) + "</td>");
    out.push_back("\t\t\t\t</tr>");
    // The not-fetched row appears only for a positive count, and colspan 9 stretches it across all
    // nine columns.
    if (notFetched > 0) {
        out.push_back("\t\t\t\t<tr>");
        out.push_back(tabs(5) + "<td align='center' colspan='9'>未下载：" + std::to_string(notFetched) + " 个</td>");
        out.push_back("\t\t\t\t</tr>");
    }
    for (const char* l : {"\t\t\t</table>", "\t\t</div>"}) out.push_back(l);
    return out;
}

// Opening lines shared by both lists: the table start and a caption row that spans the four
// columns.
std::vector<std::string> listCaption(const std::string& caption) {
    return {"\t<br>",
            "\t<div align='center'>",
            "\t\t<table class='list' bgcolor='#ffffff' border='0' bordercolor='#ffffff' cellpadding='2' "
            "cellspacing='0' width='100%'>",
            "\t\t\t<tbody>",
            "\t\t\t\t<tr>",
            "\t\t\t\t\t<td colspan='4' class='GreyFont'>",
            "\t\t\t\t\t\t" + caption,
            "\t\t\t\t\t</td>",
            "\t\t\t\t</tr>"};
}

std::vector<std::string> savedHead() {
    auto out = listCaption("下载成功的 HTML 页面列表");
    for (const char* l : {"\t\t\t\t<tr class='BlueBG'>", "\t\t\t\t\t<td width='4%'>No.</td>",
                          "\t\t\t\t\t<td style='padding-left: 6px;'><b>链接名称</b></td>",
                          "\t\t\t\t\t<td style='padding-left: 6px;'><b>本地名称</b></td>",
                          "\t\t\t\t\t<td style='padding-left: 6px;'><b>原地址</b></td>", "\t\t\t\t</tr>"}) {
        out.push_back(l);
    }
    return out;
}

// The header row's tag ends in a space after the bracket, and the page must reproduce that byte
// for byte.
std::vector<std::string> failureHead() {
    auto out = listCaption("下载失败的文件列表");
    for (const char* l : {"\t\t\t\t<tr class='RedBG'> ", "\t\t\t\t\t<td width='4%'>No.</td>",
                          "\t\t\t\t\t<td style='padding-left: 6px;'><b>失败信息</b></td>", "\t\t\t\t</tr>"}) {
        out.push_back(l);
    }
    return out;
}

// Closes either list; an empty list has this right after its header rows.
const std::vector<std::string> ListEnd{"\t\t\t</tbody>", "\t\t</table>", "\t</div>"};

std::vector<std::string> footer() {
    return {"\t<br>",
            "\t<table align='center' border='0' width='100%'>",
            "\t\t<tbody>",
            "\t\t\t<tr>",
            "\t\t\t\t<td align='center'>",
            "\t\t\t\t\t<a class='c' href='https://quillkeep.example.org/'>Copyright &copy; Quillkeep测试版 " + Version +
                " - https://quillkeep.example.org/</a>&nbsp;&nbsp;",
            "\t\t\t\t</td>",
            "\t\t\t</tr>",
            "\t\t</tbody>",
            "\t</table>",
            "</body>",
            "</html>"};
}

DownloadTask page(std::wstring url, std::wstring localPath, std::wstring name) {
    // Fills both kind and address pairs with Html and the same URL, followed by the local path and
    // the link name.
    return {TaskKind::Html, url, TaskKind::Html, url, std::move(localPath), std::move(name)};
}

TEST(ResultPage, RunWithSavedPagesAndFailuresMatchesLineByLine) {
    TempDir dir;
    RunResult run;
    run.outputFolder = dir.wpath();
    // The six kind counts add up to 6, matching the six known paths, so the total cell shows 6.
    run.kindCounts = {3, 1, 0, 0, 2, 0};
    run.knownPaths.resize(6);
    run.savedPages = {
        page(L"http://blog.example.com/u/index.html", L"index.html", L"首页"),
        // Link text and address that carry markup, quotes and an entity.
        page(L"http://blog.example.com/u/a.php?x='1'", L"2270.html", L"<b>A & B</b> \"引号\" 'x' &amp;"),
    };
    // Each failure lists the error text, the file's address and the address of the page that
    // referred to it; the expected rows show them in the order address, parent, error.
    run.failures = {
        {L"服务器返回错误：404", L"http://img.example.com/p.jpg", L"http://blog.example.com/u/index.html"},
        // An error text that repeats a server's Location header.
        {L"重定向到 <script>alert('x')</script>", L"http://blog.example.com/u/b\".html",
         L"http://blog.example.com/u/a.php?x='1'"},
    };
    HookRecorder recorder;
    // On success the page is written as info.html in the output folder.
    ASSERT_TRUE(writeResultPage(run, recorder.hooks()));

    std::vector<std::string> expected = headAndBanner();
    append(expected, counts({3, 1, 0, 0, 2, 0, 6, 4, 2}));
    append(expected, savedHead());
    // The link name and the address are escaped for <, >, double and single quotes, but ampersands
    // are left as they are, so "A & B" keeps its bare & and "&amp;" stays "&amp;".
    append(expected, {
                         "\t\t\t\t<tr>",
                         "\t\t\t\t\t<td>1</td>",
                         "\t\t\t\t\t<td class='d'><a href='index.html'>首页</a></td>",
                         "\t\t\t\t\t<td><a href='index.html'>index.html</a></td>",
                         "\t\t\t\t\t<td><a href='http://blog.example.com/u/index.html'>"
                         "http://blog.example.com/u/index.html</a></td>",
                         "\t\t\t\t</tr>",
                         "\t\t\t\t<tr>",
                         "\t\t\t\t\t<td>2</td>",
                         "\t\t\t\t\t<td class='d'><a href='2270.html'>&lt;b&gt;A & B&lt;/b&gt; &quot;引号&quot; "
                         "&#39;x&#39; &amp;</a></td>",
                         "\t\t\t\t\t<td><a href='2270.html'>2270.html</a></td>",
                         "\t\t\t\t\t<td><a href='http://blog.example.com/u/a.php?x=&#39;1&#39;'>"
                         "http://blog.example.com/u/a.php?x=&#39;1&#39;</a></td>",
                         "\t\t\t\t</tr>",
                     });
    append(expected, ListEnd);
    append(expected, failureHead());
    // Each failure row shows the address, the referring page and the error text, separated by
    // <br>; the script tag in the second error text comes out escaped.
    append(expected, {
                         "\t\t\t\t<tr>",
                         "\t\t\t\t\t<td>1</td>",
                         "\t\t\t\t\t<td>",
                         "\t\t\t\t\t\t原地址：<a href='http://img.example.com/p.jpg'>http://img.example.com/p.jpg</a>",
                         "\t\t\t\t\t\t<br>",
                         "\t\t\t\t\t\t引用此文件的父文件：<a href='http://blog.example.com/u/index.html'>"
                         "http://blog.example.com/u/index.html</a>",
                         "\t\t\t\t\t\t<br>",
                         "\t\t\t\t\t\t错误信息：服务器返回错误：404",
                         "\t\t\t\t\t</td>",
                         "\t\t\t\t</tr>",
                         "\t\t\t\t<tr>",
                         "\t\t\t\t\t<td>2</td>",
                         "\t\t\t\t\t<td>",
                         "\t\t\t\t\t\t原地址：<a href='http://blog.example.com/u/b&quot;.html'>"
                         "http://blog.example.com/u/b&quot;.html</a>",
                         "\t\t\t\t\t\t<br>",
                         "\t\t\t\t\t\t引用此文件的父文件：<a href='http://blog.example.com/u/a.php?x=&#39;1&#39;'>"
                         "http://blog.example.com/u/a.php?x=&#39;1&#39;</a>",
                         "\t\t\t\t\t\t<br>",
                         "\t\t\t\t\t\t错误信息：重定向到 &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;",
                         "\t\t\t\t\t</td>",
                         "\t\t\t\t</tr>",
                     });
    append(expected, ListEnd);
    append(expected, footer());

    const std::string bytes = readBytes(dir.path() / "info.html");
    ASSERT_FALSE(bytes.empty());
    // A final line feed and no carriage returns mean that splitLines yields exactly the expected
    // lines with no empty last piece.
    EXPECT_EQ(bytes.back(), '\n');
    EXPECT_EQ(bytes.find('\r'), std::string::npos);
    expectSameLines(splitLines(bytes), expected);

    // After a successful write the opened hook receives the page's full path, and it receives it
    // just once.
    EXPECT_EQ(recorder.opened(), std::vector<std::wstring>{fromUtf8((dir.path() / "info.html").string())});
    EXPECT_TRUE(recorder.messages().empty());
}

// A stopped run counts only what it saved as succeeded; what it never
// fetched has a line of its own.
TEST(ResultPage, StoppedRunWithNothingSavedCountsItsTasksAsNotFetched) {
    TempDir dir;
    RunResult run;
    run.outputFolder = dir.wpath();
    run.kindCounts = {2, 0, 0, 1, 0, 0};
    run.knownPaths.resize(3);  // a stopped run: nothing fetched, nothing failed
    // Three unfetched tasks out of three known paths give the counts 3 total, 0 succeeded, 0
    // failed and a not-fetched row showing 3.
    run.notFetched = 3;

    ASSERT_TRUE(writeResultPage(run, {}));

    std::vector<std::string> expected = headAndBanner();
    append(expected, counts({2, 0, 0, 1, 0, 0, 3, 0, 0}, 3));
    append(expected, savedHead());
    // With no saved pages and no failures, each list is its header followed directly by ListEnd.
    append(expected, ListEnd);
    append(expected, failureHead());
    append(expected, ListEnd);
    append(expected, footer());
    expectSameLines(splitLines(readBytes(dir.path() / "info.html")), expected);
}

// A long page goes to its file in pieces; the file is the same page.
TEST(ResultPage, ALongPageIsWrittenWhole) {
    TempDir dir;
    RunResult run;
    run.outputFolder = dir.wpath();
    // 5000 pages with their names push the page past 1,000,000 bytes.
    for (int i = 0; i < 5000; ++i) {
        const std::wstring n = std::to_wstring(i);
        run.savedPages.push_back(page(L"http://blog.example.com/u/" + n + L".html", n + L".html", L"第" + n + L"篇"));
        run.knownPaths.push_back(n + L".html");
    }

    ASSERT_TRUE(writeResultPage(run, {}));
    const std::string written = readBytes(dir.path() / "info.html");
    EXPECT_GT(written.size(), 1'000'000u);
    // The file is compared with resultPageText, so the pieces written must join into the same
    // text; comparing with == keeps a failure from printing both megabyte texts.
    EXPECT_TRUE(written == resultPageText(run));
}

TEST(ResultPage, FolderThatCannotTakeThePageIsReportedAndNothingOpens) {
    TempDir dir;
    RunResult run;
    // This subfolder of the temporary folder is never created, so writing info.html into it has to
    // fail.
    run.outputFolder = fromUtf8((dir.path() / "removed").string());
    HookRecorder recorder;

    // The failure is reported as a false result and a single message that names info.html, and
    // nothing is opened.
    EXPECT_FALSE(writeResultPage(run, recorder.hooks()));

    EXPECT_TRUE(recorder.opened().empty());
    ASSERT_EQ(recorder.messages().size(), 1u);
    EXPECT_NE(recorder.messages()[0].find(L"info.html"), std::wstring::npos) << toUtf8(recorder.messages()[0]);
}

TEST(ResultPage, SavedPageLinksOpenTheLocalFile) {
    struct Case {
        std::wstring localPath;
        std::string href;
    };
    // Plain names stay as they are; non-ASCII characters are percent-encoded as UTF-8 (中 becomes
    // %E4%B8%AD); an existing % becomes %25 and a space becomes %20; a path whose first segment
    // holds a colon gets a leading "./".
    const std::vector<Case> cases{
        {L"22280.html", "22280.html"},
        {L"example.com/blog/中/22280.html", "example.com/blog/%E4%B8%AD/22280.html"},
        {L"example.com/%D6%D0/a b/22280.html", "example.com/%25D6%25D0/a%20b/22280.html"},
        {L"127.0.0.1:8080/blog/22280.html", "./127.0.0.1:8080/blog/22280.html"},
    };
    for (const auto& c : cases) {
        RunResult run;
        run.savedPages = {page(L"http://example.com/blog/x.html", c.localPath, L"x")};
        const std::string text = resultPageText(run);
        const std::string shown = toUtf8(c.localPath);
        EXPECT_NE(text.find("<td class='d'><a href='" + c.href + "'>x</a></td>"), std::string::npos) << shown;
        // The visible text keeps the local path unencoded, while only the href is encoded.
        EXPECT_NE(text.find("<td><a href='" + c.href + "'>" + shown + "</a></td>"), std::string::npos) << shown;
    }
}

TEST(ResultPage, EscapesMarkupAndQuotesButKeepsAmpersands) {
    // Empty input stays empty and non-ASCII text is kept; <, >, " and ' become entities, while &
    // is never touched, so text that already holds entities is not escaped a second time.
    const std::vector<std::pair<std::wstring, std::wstring>> cases{
        {L"", L""},
        {L"plain 中文", L"plain 中文"},
        {L"<a href=\"x\">'y'</a>", L"&lt;a href=&quot;x&quot;&gt;&#39;y&#39;&lt;/a&gt;"},
        {L"a &amp; b & c &#39;", L"a &amp; b & c &#39;"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escapeHtmlText(in), out) << toUtf8(in);
}

}  // namespace
}  // namespace qk::output
