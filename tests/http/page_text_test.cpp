#include "http/page_text.h"

#include <algorithm>
#include <optional>
#include <random>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/exception.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/scoped_environment.h"
#include "support/test_server.h"

namespace qk::http {
namespace {

namespace fs = std::filesystem;

std::string utf16(std::u16string_view text, bool bigEndian) {
    std::string bytes;
    for (char16_t c : text) {
        bytes += static_cast<char>(bigEndian ? c >> 8 : c & 0xFF);
        bytes += static_cast<char>(bigEndian ? c & 0xFF : c >> 8);
    }
    return bytes;
}
std::string utf16le(std::u16string_view text) { return utf16(text, false); }
std::string utf16be(std::u16string_view text) { return utf16(text, true); }

const std::string Gbk =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\"></head>\x0A<body><a "
    "href=\"/1.html\">\xD6\xD0\xCE\xC4\xB2\xA9\xBF\xCD</a>\x0A</body></html>\x0A";  // 中文博客

// Traditional Chinese without any declaration: left to detection.
const std::string Big5 =
    "<html><body>\x0A<p>\xB3o\xACO\xA4@\xBDg\xC3\xF6\xA9\xF3\xA5x\xC6W\xAE\xC8\xB9" "C\xAA\xBA\xB3\xA1\xB8\xA8\xAE"
    "\xE6\xA4\xE5\xB3\xB9\xA1" "A\xA7\xDA\xAD\xCC\xA6" "b\xA5x\xA5_\xA6\xED\xA4" "F\xA4T\xA4\xD1\xA1" "A\xB0\xD1\xC6["
    "\xA4" "F\xACG\xAE" "c\xB3\xD5\xAA\xAB\xB0|\xA9M\xB6\xA7\xA9\xFA\xA4s\xB0\xEA\xAE" "a\xA4\xBD\xB6\xE9\xA1"
    "C</p>\x0A<p>\xB1\xDF\xA4W\xA7\xDA\xAD\xCC\xA5h\xA4" "F\xA4h\xAAL\xA9]\xA5\xAB\xA1" "A\xA6Y\xA4"
    "F\xAB\xDC\xA6h\xA6n\xA6Y\xAA\xBA\xA4p\xA6Y\xA1" "C</p>\x0A</body></html>\x0A";

class PageTextTest : public testing::Test {
protected:
    void SetUp() override {
        m_folder = fs::temp_directory_path() / ("qk_page_text_" + std::to_string(::getpid()) + "_" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_folder / "tmp");
        // The system's temporary folder, private to this test.
        m_tmpDir.emplace("TMPDIR", (m_folder / "tmp").string());
    }
    void TearDown() override {
        m_tmpDir.reset();
        fs::remove_all(m_folder);
    }

    std::wstring file(const std::string& name, const std::string& bytes) const {
        std::ofstream(m_folder / name, std::ios::binary) << bytes;
        return fromFsPath(m_folder / name);
    }
    static std::string bytesOf(const std::wstring& path) {
        std::ifstream in(toFsPath(path), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    std::set<std::string> temporaryFiles() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_folder / "tmp")) names.insert(entry.path().filename());
        return names;
    }
    fs::path temporaryFolder() const { return m_folder / "tmp"; }

private:
    fs::path m_folder;
    std::optional<test::ScopedEnvironment> m_tmpDir;
};

TEST_F(PageTextTest, DecodesEachEncodingAndWritesItBackByteForByte) {
    struct Case {
        const char* name;
        std::string bytes;
        TextEncoding encoding;
        std::wstring contains;  // decoded correctly
    };
    const Case cases[] = {
        {"utf8", "<p>中文博客</p>\n<p>第二段</p>\n", {"UTF-8", false}, L"中文博客</p>\n<p>第二段"},
        {"utf8 bom", "\xEF\xBB\xBF<p>中文博客</p>\n", {"UTF-8", true}, L"<p>中文博客"},
        {"ascii", "<p>plain</p>\n", {"UTF-8", false}, L"<p>plain</p>\n"},
        {"gbk meta", Gbk, {"GB18030", false}, L"\">中文博客</a>"},
        {"meta charset", "<meta charset='GBK'>\xD6\xD0\xCE\xC4\n", {"GB18030", false}, L"中文"},
        {"big5", Big5, {"CP950", false}, L"<p>這是一篇關於台灣旅遊的部落格文章"},
        {"utf16le bom", "\xFF\xFE" + utf16le(u"<p>中文博客</p>\n"), {"UTF-16LE", true}, L"<p>中文博客</p>\n"},
        {"utf16be bom", "\xFE\xFF" + utf16be(u"<p>中文博客</p>\n"), {"UTF-16BE", true}, L"<p>中文博客</p>\n"},
        {"utf32le bom", std::string("\xFF\xFE\0\0<\0\0\0-N\0\0\n\0\0\0", 16), {"UTF-32LE", true}, L"<中\n"},
        {"gb18030 four bytes", "<meta charset=gb18030>\x95\x32\x82\x36\n", {"GB18030", false}, L">\U00020000\n"},
        // Short texts without a declaration, which the detector alone gets wrong.
        {"short gbk", "<p>\xD6\xD0\xCE\xC4\xB2\xA9\xBF\xCD</p>\n", {"GB18030", false}, L"<p>中文博客</p>"},
        {"short utf8", "<meta content=\"text/html; charset=\"><p>中</p>\n", {"UTF-8", false}, L"<p>中</p>"},
        {"latin1",
         "<p>caf\xE9 na\xEFve r\xE9sum\xE9 \xE0 la fran\xE7"
         "aise</p>\n",
         {"CP1252", false},
         L"café naïve"},
        // A declaration that cannot be true of a text readable as ASCII.
        {"said unicode", "<meta charset=\"unicode\"><p>中文</p>\n", {"UTF-8", false}, L"<p>中文</p>"},
        // Invalid bytes: a stray byte, a reversed BOM and a cut sequence in
        // UTF-8, and bytes outside GBK; the rest still decodes.
        {"invalid utf8", "<meta charset=\"utf-8\">中文\xFF\xFE坏\xE4\xB8\n", {"UTF-8", false}, L"中文"},
        {"utf8 edge forms",
         "<meta charset=utf-8>\xF0\x9F\x98\x80 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xF5\xEF\xBF\xBF\n",
         {"UTF-8", false},
         L">\U0001F600 "},
        // The same among runs of ASCII long enough to be widened sixteen
        // bytes at a time, and a sequence cut by the end of the text.
        {"invalid utf8 after long runs",
         "<meta charset=\"utf-8\">" + std::string(16, 'a') + "\xE4\xB8\xAD\xE6\x96\x87" + std::string(15, 'b') +
             "\xFF\xE0\x80\xAF\xED\xA0\x80" + std::string(17, 'c') + "\xE4\xB8\n",
         {"UTF-8", false},
         L"aaaaaaaaaaaaaaaa中文bbb"},
        {"invalid gbk", "<meta charset=gbk>\xD6\xD0\x80\xFF\xCE\xC4\xD6\n", {"GB18030", false}, L"中"},
        {"gbk said utf-8", "<meta charset=utf-8>" + Gbk, {"UTF-8", false}, L"<meta charset=utf-8>"},
        {"invalid utf8 bom", "\xEF\xBB\xBF<p>\xFF中</p>\n", {"UTF-8", true}, L"中</p>"},
        {"lone surrogate", "\xFF\xFE" + utf16le(u"<") + "\x00\xD8" + utf16le(u">中\n"), {"UTF-16LE", true}, L">中\n"},
        {"bom only", "\xEF\xBB\xBF", {"UTF-8", true}, L""},
        {"empty", "", {"UTF-8", false}, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring text = L"left over";
        auto encoding = readTextFile(file("in", c.bytes), text);
        EXPECT_EQ(encoding, c.encoding) << encoding.charset;
        EXPECT_NE(text.find(c.contains), std::wstring::npos) << toUtf8(text);
        auto out = file("out", "");
        writeTextFile(out, text, encoding);
        EXPECT_TRUE(bytesOf(out) == c.bytes);
        // Decoded from what pageEncoding found: the same.
        std::string_view content;
        const TextEncoding found = pageEncoding(c.bytes, content);
        std::wstring again;
        EXPECT_EQ(decodeContent(content, found, again), encoding);
        EXPECT_TRUE(again == text);
    }
}

// Texts of runs of Chinese and other characters of every length, with bad
// sequences at every place within and after them, decode as one character at a
// time does: each well-formed sequence its character, each byte of a bad one
// U+DC00 + byte.
TEST_F(PageTextTest, DecodesRunsOfUtf8AsOneCharacterAtATime) {
    const std::vector<std::string> pieces = {"a", "<p>", "\xE4\xB8\xAD", "\xE6\x96\x87", "\xEF\xBC\x8C", "\xE1\x80\x80",
                                             "\xEF\xBF\xBF", "\xED\x9F\xBF", "\xC3\xA9", "\xF0\x9F\x98\x80",
                                             std::string(70, 'x'),
                                             // Not UTF-8: overlong, a surrogate, a lone continuation, a cut
                                             // sequence, a byte that never is.
                                             "\xE0\x80\x80", "\xED\xA0\x80", "\x80", "\xE4\xB8", "\xFF"};
    std::mt19937 random(11);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::bernoulli_distribution chinese(0.8);
    std::bernoulli_distribution valid(0.7);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = "<meta charset=utf-8>";
        const bool clean = valid(random);
        for (int n = static_cast<int>(random() % 50); n > 0; --n) {
            std::size_t piece = chinese(random) ? 2 + random() % 2 : pick(random);
            if (clean && piece >= 11) piece = 2;
            bytes += pieces[piece];
        }
        bytes += '\n';
        std::wstring expected;
        for (std::size_t at = 0; at < bytes.size();) {
            char32_t code = 0;
            const std::size_t length = utf8Sequence(bytes, at, code);
            expected += length == 0 ? static_cast<wchar_t>(0xDC00 + static_cast<unsigned char>(bytes[at]))
                                    : static_cast<wchar_t>(code);
            at += std::max<std::size_t>(length, 1);
        }
        std::wstring text;
        const TextEncoding encoding = decodeText(bytes, text);
        ASSERT_EQ("UTF-8", encoding.charset);
        ASSERT_TRUE(expected == text) << bytes;
        // Taken as UTF-8 without decoding exactly when decoding is verbatim,
        // decoded from what pageEncoding found as decodeText decodes; a part
        // decoded on its own, and encoded back, is the same.
        std::string_view content;
        const TextEncoding found = pageEncoding(bytes, content);
        ASSERT_EQ(encoding.verbatim, found.verbatim) << bytes;
        std::wstring again;
        const TextEncoding decoded = decodeContent(content, found, again);
        ASSERT_TRUE(decoded == encoding && decoded.verbatim == encoding.verbatim && again == text) << bytes;
        std::wstring characters;
        appendPageCharacters(bytes, characters);
        ASSERT_TRUE(expected == characters) << bytes;
        std::string written;
        appendPageText(characters, written);
        ASSERT_EQ(bytes, written);
    }
}

TEST_F(PageTextTest, UndeclaredUtf8WithTheOldLongerFormsIsStillUtf8) {
    // A five-byte form and one beyond U+10FFFF, which the converter reads:
    // such a page is UTF-8, read by the converter, and not taken verbatim.
    const std::string bytes = "<p>\xE4\xB8\xAD\xE6\x96\x87 \xF8\x88\x80\x80\x80 \xF4\x90\x80\x80</p>\n";
    std::wstring text;
    const TextEncoding encoding = decodeText(bytes, text);
    EXPECT_EQ("UTF-8", encoding.charset);
    EXPECT_FALSE(encoding.verbatim);
    std::string_view content;
    EXPECT_FALSE(pageEncoding(bytes, content).verbatim);
    EXPECT_EQ(bytes, encodeText(text, encoding));
}

TEST_F(PageTextTest, TurnsLineEndsIntoLfAndEndsEveryLine) {
    const std::pair<std::string, std::wstring> cases[] = {
        {"a\r\nb\rc\n\r\nd", L"a\nb\nc\n\nd\n"},
        {"\xFF\xFE" + utf16le(u"中\r\n文"), L"中\n文\n"},
        {"\xFE\xFF" + utf16be(u"中\r文\r"), L"中\n文\n"},
        {"\r\r\n\n", L"\n\n\n"},
        {"last", L"last\n"},
        {"\n", L"\n"},
        {"", L""},
    };
    for (const auto& [bytes, expected] : cases) {
        std::wstring text;
        readTextFile(file("lines", bytes), text);
        EXPECT_EQ(text, expected) << toUtf8(expected);
    }
}

TEST_F(PageTextTest, WritesInsertedTextInThePagesEncoding) {
    std::wstring text;
    auto encoding = readTextFile(file("page", "<meta charset=gbk><a href=\"x\">\xD6\xD0\x80</a>\n"), text);
    auto at = text.find(L"x\"");
    text.replace(at, 1, L"本地/1.html");
    auto out = file("out", "");
    writeTextFile(out, text, encoding);
    // The invalid byte 0x80 survives next to the inserted text.
    EXPECT_EQ(bytesOf(out), "<meta charset=gbk><a href=\"\xB1\xBE\xB5\xD8/1.html\">\xD6\xD0\x80</a>\n");

    // A character the encoding cannot hold becomes a character reference.
    encoding = readTextFile(file("latin", "<meta charset=iso-8859-1>caf\xE9\n"), text);
    writeTextFile(out, text + L"中", encoding);
    EXPECT_EQ(bytesOf(out), "<meta charset=iso-8859-1>caf\xE9\n&#20013;");

    // Big5 holds the traditional characters, not the simplified one.
    encoding = readTextFile(file("big5", "<meta charset=big5>\xA4\xA4\n"), text);
    writeTextFile(out, text + L"中華简 a", encoding);
    EXPECT_EQ(bytesOf(out), "<meta charset=big5>\xA4\xA4\n\xA4\xA4\xB5\xD8&#31616; a");
    encoding = readTextFile(file("utf16be", "\xFE\xFF" + utf16be(u"<p>\n")), text);
    writeTextFile(out, text + L"本地 a", encoding);
    EXPECT_EQ(bytesOf(out), "\xFE\xFF" + utf16be(u"<p>\n本地 a"));
    encoding = readTextFile(file("short gbk", "\xD6\xD0\xCE\xC4\n"), text);
    writeTextFile(out, text + L"本地 a", encoding);
    EXPECT_EQ(bytesOf(out), "\xD6\xD0\xCE\xC4\n\xB1\xBE\xB5\xD8 a");

    // UTF-8: long ASCII runs, a byte that does not decode kept as it was,
    // characters of every length, a lone surrogate as a reference.
    const std::string utf8 =
        "<meta charset=utf-8><p>abcdefghijklmnopq\xFF r\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80</p>\n";
    encoding = readTextFile(file("utf8", utf8), text);
    writeTextFile(out, text + std::wstring(1, static_cast<wchar_t>(0xD800)) + L"\u00e9", encoding);
    EXPECT_EQ(bytesOf(out), utf8 + "&#55296;\xC3\xA9");
}

TEST_F(PageTextTest, FailsOnAMissingFile) {
    std::wstring text;
    EXPECT_THROW(readTextFile(fromFsPath(temporaryFolder() / "missing.html"), text), IOException);
}

TEST_F(PageTextTest, FetchesWithoutWritingAnyFile) {
    test::TestServer server;
    HttpOptions options;
    options.proxy = server.proxy();
    server.serve("blog.163.com/gbk.html", Gbk);
    server.serve("blog.163.com/empty.html", "");
    server.status("blog.163.com/missing.html", 404);
    // Looked at on the server's thread while the answer is being sent; the
    // answer arriving is no synchronisation the memory model knows of.
    std::mutex seenLock;
    std::set<std::string> seenDuringDownload{"not looked at"};
    server.handle("/page.html", [&](const httplib::Request&, httplib::Response& response) {
        auto seen = temporaryFiles();
        std::lock_guard lock(seenLock);
        seenDuringDownload = std::move(seen);
        response.set_content("page", "text/html");
    });
    server.dropBody("/broken.html", "<p>half", 1000);

    std::wstring text;
    EXPECT_EQ(fetchPageText(L"http://blog.163.com/gbk.html", text, options), (TextEncoding{"GB18030", false}));
    EXPECT_NE(text.find(L"中文博客"), std::wstring::npos);
    EXPECT_EQ(fetchPageText(L"http://blog.163.com/empty.html", text, options), (TextEncoding{"UTF-8", false}));
    EXPECT_EQ(text, L"");
    try {
        fetchPageText(L"http://blog.163.com/missing.html", text, options);
        ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
        EXPECT_EQ(e.kind(), ErrorKind::HttpStatus);
        EXPECT_EQ(e.code(), 404);
        EXPECT_EQ(e.message(), L"访问指定 URL 出错。 (错误代码: 404)");
    }
    EXPECT_THROW(fetchPageText(L"ftp://blog.163.com/gbk.html", text, options), Exception);
    EXPECT_EQ(fetchDocument(server.url("/page.html"), options).bytes, "page");
    {
        std::lock_guard lock(seenLock);
        EXPECT_TRUE(seenDuringDownload.empty());
    }
    EXPECT_THROW(fetchDocument(server.url("/broken.html"), options), Exception);
    EXPECT_TRUE(temporaryFiles().empty());
}

}  // namespace
}  // namespace qk::http
