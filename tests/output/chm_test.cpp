/*
 * Tests CHM output: the project, contents and index texts built from a RunResult, writing them
 * with writeChmProject or writeRunOutput, compiling them with buildChm or ChmBuildThread, and
 * finding the compiler. A fixture run leaves real files in a TempDir, and each built .chm is
 * inspected with the external chmls tool. The project and contents texts are compared after
 * decoding from GBK, while the index is compared as it is. When only CHM output is chosen, a
 * successful build removes the downloaded files; a failed build leaves them and opens only the
 * result page. HookRecorder collects the statuses, messages and opened paths that the hooks
 * report.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "output/chm_builder.h"
#include "output/chm_project.h"
#include "output_fixture.h"
#include "platform/text.h"

namespace qk::output {
namespace {

using engine::DownloadTask;
using engine::TaskKind;
using namespace testing;

namespace fs = std::filesystem;

// Every page links the same style sheet and image, so a compiled CHM needs both to show it.
std::string pageHtml(const std::string& title, const std::string& body) {
    return "<html><head><meta http-equiv='Content-Type' content='text/html; charset=utf-8'><title>" + title +
           "</title><link rel='stylesheet' href='other/22301.css'></head><body><h1>" + title + "</h1><p>" + body +
           "</p><img src='other/22294.jpg'></body></html>\n";
}

// The first two fields are the same for every task in these tests; `kind` fills the third.
DownloadTask task(TaskKind kind, std::wstring url, std::wstring localPath, std::wstring name = L"") {
    return {TaskKind::Html, L"http://blog.example.com/u/", kind, std::move(url), std::move(localPath), std::move(name)};
}

// A small finished run under layout 0, as the engine leaves it: two saved
// pages with Chinese titles and names, a style sheet, an image fetched as
// image and as media (one file), and a page and an image that failed. The
// pages' titles hold no Latin word, which the compiler's full-text index
// only survives thanks to the result page's title.
RunResult fixtureRun(const TempDir& dir, std::int32_t saveKinds, const std::wstring& siteName = L"blog.example.com u") {
    writeBytes(dir.path() / "index.html", pageHtml("我的博客", "欢迎来到我的博客。这里有文章和图片。"));
    writeBytes(dir.path() / "22280.html", pageHtml("第一篇：春天", "春天来了，花都开了。"));
    writeBytes(dir.path() / "other/22301.css", "body { color: #333; }\n");
    writeBytes(dir.path() / "other/22294.jpg", std::string("\xff\xd8\xff\xe0") + " not really a jpeg");

    RunResult run;
    run.outputFolder = dir.wpath();
    run.siteName = siteName;
    run.saveKinds = saveKinds;
    // other/22294.jpg is listed twice, and 22291.html and other/22315.jpg have no file, so the
    // project's file list must drop repeats and missing files.
    run.knownPaths = {L"index.html", L"other/22301.css", L"other/22294.jpg", L"22280.html",
                      L"22291.html", L"other/22294.jpg", L"other/22315.jpg"};
    run.kindCounts = {3, 1, 0, 0, 2, 1};
    run.savedPages = {
        task(TaskKind::Html, L"http://blog.example.com/u/", L"index.html", L"首页 & 目录"),
        task(TaskKind::Html, L"http://blog.example.com/u/1.html", L"22280.html", L"第一篇：春天"),
    };
    run.failures = {
        {L"服务器返回错误：404", L"http://blog.example.com/u/2.html", L"http://blog.example.com/u/"},
        {L"无法连接到服务器", L"http://img.example.com/gone.jpg", L"http://blog.example.com/u/1.html"},
    };
    return run;
}

std::set<std::string> chmEntries(const fs::path& chm) {
    // Keeps only the lines that begin with "/", which are the entry names; a failed chmls call
    // fails the test through the status check.
    const auto result = runCommand("chmls -n -p list " + quoted(chm));
    EXPECT_EQ(result.status, 0) << result.output;
    std::set<std::string> names;
    for (const auto& line : splitLines(result.output)) {
        if (!line.empty() && line[0] == '/') names.insert(line);
    }
    return names;
}

std::string chmFile(const fs::path& chm, const std::string& entry, const fs::path& scratch) {
    // Extracts one entry into `scratch` and returns its bytes.
    const auto result = runCommand("chmls extract " + quoted(chm) + " " + quoted(fs::path(entry)) + " " + quoted(scratch));
    EXPECT_EQ(result.status, 0) << result.output;
    return readBytes(scratch);
}

// Writes the low byte of each character, then the next byte, so L"A" gives "A" followed by a zero
// byte; only the low 16 bits of each character are kept.
std::string utf16le(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>((c >> 8) & 0xFF);
    }
    return out;
}

// Every file and folder under `root`, relative, folders ending in "/".
std::set<std::string> treeOf(const fs::path& root) {
    std::set<std::string> out;
    // Walks nested folders too, so a folder left empty still appears, for example as "other/".
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        auto rel = fs::relative(entry.path(), root).string();
        out.insert(entry.is_directory() ? rel + "/" : rel);
    }
    return out;
}

TEST(ChmProject, ProjectAndSitemapTextsInTheReadersCodePage) {
    TempDir dir;
    RunResult run = fixtureRun(dir, SAVE_HTML | SAVE_CHM);
    // A name with a character GBK lacks and a double quote.
    run.savedPages.push_back(task(TaskKind::Html, L"http://blog.example.com/u/3.html", L"22340.html", L"笑\U0001F600 \"好\""));

    // Every name in the project follows the site name, and the default topic is the result page.
    expectSameLines(splitLines(fromGbk(chmProjectText(run))),
                    {
                        "[OPTIONS]",
                        "\tAuto Index=Yes",
                        "\tBinary TOC=Yes",
                        "\tCompatibility=1.1 or later",
                        "\tCompiled file=blog.example.com u.chm",
                        "\tContents file=blog.example.com u.hhc",
                        "\tDefault Font=宋体,10,134",
                        "\tDefault Window=Main",
                        "\tDefault topic=info.html",
                        "\tDisplay compile progress=Yes",
                        "\tFull-text search=Yes",
                        "\tIndex file=blog.example.com u.hhk",
                        "\tLanguage=0x804 Chinese (PRC)",
                        "\tTitle=blog.example.com u",
                        "[WINDOWS]",
                        "\tMain=\"blog.example.com u\",\"blog.example.com u.hhc\",\"blog.example.com u.hhk\","
                        "\"info.html\",\"info.html\",,,,,0x20520,220,0x300e,,,,,,,,0",
                        "[FILES]",
                        // Only files that are there, each once, in the order of the tasks.
                        "index.html",
                        "other/22301.css",
                        "other/22294.jpg",
                        "22280.html",
                    });
    // Checks the raw bytes of the font line in the undecoded text, which shows that the text is
    // written in the code page rather than merely decodable from it.
    EXPECT_NE(chmProjectText(run).find("Default Font=\xcb\xce\xcc\xe5,10,134\n"), std::string::npos);

    // The contents and the index list the same entries; only their encoding differs.
    const auto sitemap = [](const std::vector<std::pair<std::string, std::string>>& entries) {
        std::vector<std::string> lines{
            "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\">",
            "<HTML>",
            "<HEAD>",
            "<meta name=\"GENERATOR\" content=\"Microsoft&reg; HTML Help Workshop 4.1\">",
            "<!-- Sitemap 1.0 -->",
            "</HEAD>",
            "<BODY>",
            "\t<UL>",
        };
        for (const auto& [name, local] : entries) {
            append(lines, {"\t\t<LI> <OBJECT type=\"text/sitemap\">", "\t\t\t<param name=\"Name\" value=\"" + name + "\">",
                           "\t\t\t<param name=\"Local\" value=\"" + local + "\">", "\t\t\t</OBJECT>", "\t\t</LI>"});
        }
        append(lines, {"\t</UL>", "</BODY>", "</HTML>"});
        return lines;
    };
    // The result page comes first, then the saved pages in task order; the last name shows a
    // character GBK lacks written as "?" and double quotes turned into single ones.
    const std::vector<std::pair<std::string, std::string>> entries{{"Quillkeep结果", "info.html"},
                                                                   {"首页 & 目录", "index.html"},
                                                                   {"第一篇：春天", "22280.html"},
                                                                   {"笑? '好'", "22340.html"}};
    const std::string contents = chmContentsText(run);
    const std::string index = chmIndexText(run);
    // Neither sitemap text ends with a newline.
    EXPECT_NE(contents.back(), '\n');
    EXPECT_NE(index.back(), '\n');
    expectSameLines(splitLines(fromGbk(contents)), sitemap(entries));
    // The index is compared without decoding, so its names stay UTF-8.
    expectSameLines(splitLines(index), sitemap(entries));
}

TEST(ChmProject, WritesTheThreeFilesAndReturnsTheFourPaths) {
    TempDir dir;
    const RunResult run = fixtureRun(dir, SAVE_HTML | SAVE_CHM);
    HookRecorder recorder;

    // Writes the .hhp, .hhc and .hhk beside the output, named after the site, and returns the
    // paths the build needs.
    const auto request = writeChmProject(run, recorder.hooks());

    ASSERT_TRUE(request);
    const auto base = dir.path() / "blog.example.com u";
    EXPECT_EQ(request->chmPath, fromUtf8(base.string() + ".chm"));
    EXPECT_EQ(request->projectPath, fromUtf8(base.string() + ".hhp"));
    EXPECT_EQ(request->contentsPath, fromUtf8(base.string() + ".hhc"));
    EXPECT_EQ(request->indexPath, fromUtf8(base.string() + ".hhk"));
    // HTML output is chosen too, so no downloaded file is to be removed.
    EXPECT_TRUE(request->filesToRemove.empty());
    EXPECT_EQ(readBytes(base.string() + ".hhp"), chmProjectText(run));
    EXPECT_EQ(readBytes(base.string() + ".hhk"), chmIndexText(run));
    EXPECT_EQ(readBytes(base.string() + ".hhc"), chmContentsText(run));
    EXPECT_EQ(recorder.statuses(), std::vector<std::wstring>{L"正在生成 CHM 文件，请稍后..."});
}

// A project file or sitemap that cannot be written is an error for a message
// box; the request still comes back, and the build reports its own failure.
TEST(ChmProject, FilesThatCannotBeWrittenAreReportedAsMessages) {
    TempDir dir;
    const RunResult run = fixtureRun(dir, SAVE_HTML | SAVE_CHM, L"site");
    // Folders at the .hhp and .hhk paths make those two writes fail, while the .hhc is still
    // written.
    fs::create_directory(dir.path() / "site.hhp");
    fs::create_directory(dir.path() / "site.hhk");
    HookRecorder recorder;

    const auto request = writeChmProject(run, recorder.hooks());

    ASSERT_TRUE(request);
    // One message per failed write, in the order the files are written: project first, then index.
    ASSERT_EQ(recorder.messages().size(), 2u);
    EXPECT_NE(recorder.messages()[0].find(L"site.hhp"), std::wstring::npos) << toUtf8(recorder.messages()[0]);
    EXPECT_NE(recorder.messages()[1].find(L"site.hhk"), std::wstring::npos) << toUtf8(recorder.messages()[1]);
    EXPECT_EQ(recorder.statuses(), std::vector<std::wstring>{L"正在生成 CHM 文件，请稍后..."});
}

TEST(ChmBuild, RealCompilerBuildsChmOfRunWithFailedTasks) {
    TempDir dir;
    const RunResult run = fixtureRun(dir, SAVE_HTML | SAVE_CHM);
    HookRecorder recorder;

    // writeRunOutput also writes the result page, info.html, which is opened before the build.
    const auto request = writeRunOutput(run, recorder.hooks());
    ASSERT_TRUE(request);
    ASSERT_TRUE(buildChm(*request, recorder.hooks())) << toUtf8(recorder.messages().empty() ? L"" : recorder.messages()[0]);

    const fs::path chm = dir.path() / "blog.example.com u.chm";
    EXPECT_EQ(recorder.opened(), (std::vector<std::wstring>{fromUtf8((dir.path() / "info.html").string()),
                                                            fromUtf8(chm.string())}));
    EXPECT_TRUE(recorder.messages().empty());

    const auto entries = chmEntries(chm);
    for (const char* name : {"/info.html", "/index.html", "/22280.html", "/other/22301.css", "/other/22294.jpg"}) {
        EXPECT_EQ(entries.count(name), 1u) << name;
    }
    // The page that failed has no file and so no entry.
    EXPECT_EQ(entries.count("/22291.html"), 0u);
    EXPECT_EQ(chmFile(chm, "/22280.html", dir.path() / "scratch"), readBytes(dir.path() / "22280.html"));
    EXPECT_EQ(chmFile(chm, "/info.html", dir.path() / "scratch"), readBytes(dir.path() / "info.html"));

    // The contents and the index both name the result page and every saved page:
    // the contents in GBK, the index keywords in UTF-16.
    const auto toc = runCommand("chmls extracttoc " + quoted(chm) + " " + quoted(dir.path() / "toc"));
    ASSERT_EQ(toc.status, 0) << toc.output;
    const std::string tocText = fromGbk(readBytes(dir.path() / "toc"));
    // The compiled keyword tree holds the index names as UTF-16 little-endian, which is what
    // utf16le produces for the search.
    const std::string keywords = chmFile(chm, "/$WWKeywordLinks/BTree", dir.path() / "scratch");
    for (const auto& [name, local] : std::vector<std::pair<std::wstring, std::string>>{
             {L"Quillkeep结果", "info.html"}, {L"首页 & 目录", "index.html"}, {L"第一篇：春天", "22280.html"}}) {
        EXPECT_NE(tocText.find("\"" + toUtf8(name) + "\""), std::string::npos) << toUtf8(name) << "\n" << tocText;
        EXPECT_NE(tocText.find("\"" + local + "\""), std::string::npos) << local;
        EXPECT_NE(keywords.find(utf16le(name)), std::string::npos) << toUtf8(name);
    }
    EXPECT_TRUE(fs::exists(dir.path() / "index.html"));  // HTML output chosen: the files stay
}

TEST(ChmBuild, ContentsNameTheStoredFileOfAPageInANonAsciiFolder) {
    TempDir dir;
    RunResult run = fixtureRun(dir, SAVE_HTML | SAVE_CHM);
    // A page stored under a folder whose name is non-ASCII and has a space, while its URL is
    // percent-encoded.
    const std::string local = "blog.example.com/u/中 文/22340.html";
    writeBytes(dir.path() / local, pageHtml("中文", "在文件夹里。"));
    const auto page =
        task(TaskKind::Html, L"http://blog.example.com/u/%E4%B8%AD%20%E6%96%87/3.html", fromUtf8(local), L"第三篇");
    run.knownPaths.push_back(page.localPath);
    run.savedPages.push_back(page);
    HookRecorder recorder;

    const auto request = writeRunOutput(run, recorder.hooks());
    ASSERT_TRUE(request);
    ASSERT_TRUE(buildChm(*request, recorder.hooks()));

    // The compiler ties a contents entry to a stored file by its exact name:
    // "Local" holds the path as it is on disk (its UTF-8 bytes, whatever the
    // code page of the names), not a percent-encoded link.
    const fs::path chm = dir.path() / "blog.example.com u.chm";
    EXPECT_EQ(chmEntries(chm).count("/" + local), 1u);
    const auto toc = runCommand("chmls extracttoc " + quoted(chm) + " " + quoted(dir.path() / "toc"));
    ASSERT_EQ(toc.status, 0) << toc.output;
    // The contents file is searched undecoded, so the match is on the UTF-8 bytes of the path.
    EXPECT_NE(readBytes(dir.path() / "toc").find("\"" + local + "\""), std::string::npos);
}

TEST(ChmBuild, ChmOnlyLeavesResultPageProjectChmAndEmptyFolders) {
    TempDir dir;
    const RunResult run = fixtureRun(dir, SAVE_CHM, L"blog.example.com");
    HookRecorder recorder;

    const auto request = writeRunOutput(run, recorder.hooks());
    ASSERT_TRUE(request);
    // With only CHM output chosen, every downloaded file is to be removed, but only after the
    // compiler has read them.
    EXPECT_EQ(request->filesToRemove, downloadedFiles(run));
    EXPECT_TRUE(fs::exists(dir.path() / "22280.html"));  // still needed by the compiler

    std::atomic<int> calls{0};
    std::atomic<bool> built{false};
    std::thread::id buildThread;
    {
        // The callback runs once, on the build thread, with whether the build succeeded.
        ChmBuildThread thread(*request, recorder.hooks(), [&](bool ok) {
            buildThread = std::this_thread::get_id();
            built = ok;
            ++calls;
        });
    }  // waits for the build
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(built);
    EXPECT_NE(buildThread, std::this_thread::get_id());
    EXPECT_TRUE(recorder.messages().empty());

    // After the build only the result page, the four project and CHM files and the emptied
    // "other/" folder remain.
    EXPECT_EQ(treeOf(dir.path()), (std::set<std::string>{"info.html", "blog.example.com.hhp", "blog.example.com.hhk",
                                                         "blog.example.com.hhc", "blog.example.com.chm", "other/"}));
    const auto entries = chmEntries(dir.path() / "blog.example.com.chm");
    EXPECT_EQ(entries.count("/22280.html"), 1u);
    // Removed from disk, the files live on inside the CHM.
    EXPECT_EQ(entries.count("/other/22294.jpg"), 1u);
}

TEST(ChmBuild, ChmOnlyWithNothingSavedRemovesTheFilesAtOnce) {
    TempDir dir;
    RunResult run = fixtureRun(dir, SAVE_CHM, L"blog.example.com");
    run.savedPages.clear();
    HookRecorder recorder;

    // With no saved page there is nothing to compile: no request comes back, and the downloaded
    // files are removed at once.
    EXPECT_FALSE(writeRunOutput(run, recorder.hooks()));

    EXPECT_EQ(recorder.statuses(),
              (std::vector<std::wstring>{L"正在生成 CHM 文件，请稍后...", L"无法创建 CHM 文件，没有任何文件被正确下载。"}));
    EXPECT_EQ(treeOf(dir.path()), (std::set<std::string>{"info.html", "other/"}));
}

TEST(ChmBuild, FailedBuildIsReportedNothingOpensAndFilesStay) {
    struct Case {
        const char* what;
        std::wstring compiler;    // empty: the real one
        bool breakProject;        // name a file that is not there
        std::wstring expectedInMessage;
    };
    const std::vector<Case> cases{
        {"compiler aborts", L"", true, L"退出代码为"},
        {"compiler missing", L"/nonexistent/hhc", false, L"/nonexistent/hhc"},
        {"compiler writes no chm", L"/bin/true", false, L"没有生成 CHM 文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const RunResult run = fixtureRun(dir, SAVE_CHM, L"site");
        HookRecorder recorder;
        const auto request = writeRunOutput(run, recorder.hooks());
        ASSERT_TRUE(request);
        if (c.breakProject) {
            // [FILES] is the last section of the project, so the appended name joins the file
            // list.
            writeBytes(dir.path() / "site.hhp", readBytes(dir.path() / "site.hhp") + "22291.html\n");
        }

        // An empty compiler path makes buildChm look for the real compiler.
        EXPECT_FALSE(buildChm(*request, recorder.hooks(), {c.compiler}));

        ASSERT_EQ(recorder.messages().size(), 1u);
        const std::wstring message = recorder.messages()[0];
        // rfind from position 0 checks that the message starts with this prefix.
        EXPECT_EQ(message.rfind(L"生成 CHM 文件出错。", 0), 0u) << toUtf8(message);
        EXPECT_NE(message.find(c.expectedInMessage), std::wstring::npos) << toUtf8(message);
        EXPECT_EQ(recorder.opened().size(), 1u);  // info.html only, never the .chm
        EXPECT_TRUE(fs::exists(dir.path() / "22280.html"));
        EXPECT_TRUE(fs::exists(dir.path() / "other/22294.jpg"));
    }
}

TEST(ChmBuild, CompilerBesideTheProgramComesBeforeChmcmdOnPath) {
    TempDir dir;
    const auto program = dir.path() / "bin";
    const auto pathA = dir.path() / "a";
    const auto pathB = dir.path() / "b";
    // This chmcmd has no execute permission, so the search passes over it to the next entry.
    writeBytes(pathA / "chmcmd", "not executable");
    writeBytes(pathB / "chmcmd", "#!/bin/sh\n");
    fs::permissions(pathB / "chmcmd", fs::perms::owner_all);
    fs::create_directories(program);
    // The empty entry between the two folders is skipped.
    const std::wstring searchPath = fromUtf8(pathA.string() + "::" + pathB.string());

    EXPECT_EQ(findChmCompiler(fromUtf8(program.string()), searchPath), fromUtf8((pathB / "chmcmd").string()));
    writeBytes(program / "hhc", "#!/bin/sh\n");
    fs::permissions(program / "hhc", fs::perms::owner_all);
    // A compiler beside the program comes before any chmcmd on the search path.
    EXPECT_EQ(findChmCompiler(fromUtf8(program.string()), searchPath), fromUtf8((program / "hhc").string()));
    // With no hhc beside the program and only a chmcmd that cannot run, nothing is found.
    EXPECT_EQ(findChmCompiler(fromUtf8(pathA.string()), fromUtf8(pathA.string())), std::nullopt);
}

}  // namespace
}  // namespace qk::output
