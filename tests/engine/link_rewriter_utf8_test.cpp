/*
 * Checks that rewriteLinks gives the same result whether a page is given as UTF-8 bytes or as the
 * wide text decoded from those bytes. The rewrite template runs rewriteLinks on either form. Its
 * mapper records every batch of found links and gives each link a replacement from replacementFor,
 * and the template then turns the rewritten page into bytes. differenceFromWide runs both forms on
 * one page and compares whether each threw, the bytes written and the batches seen. One test uses
 * hand-written pages; the other builds pages at random from FragmentGroups and, on a mismatch,
 * also reports the page cut down by shortened.
 */
#include "engine/link_rewriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/page_text.h"
#include "platform/text.h"

// A page held as UTF-8 is rewritten to the very bytes that rewriting its wide
// text gives, the mapper asked the same questions in the same order. The
// pages here stand where a byte-wise search could go wrong: characters of
// several bytes next to the markup; U+0130 and the Kelvin sign U+212A, which
// the patterns take for "i" and "k"; U+00A0, U+3000 and U+2028, spaces to a
// reader but not to the patterns; characters of four bytes, one character
// of the wide text.
namespace qk::engine {
namespace {

using namespace std::string_view_literals;

// The page address given to every rewriteLinks call in both runs, so any difference in base or
// links comes from the page text alone.
const std::wstring PageUrl = L"http://example.com/blog/post.html";

// The bytes as a C string literal, to paste into a test.
std::string escaped(std::string_view bytes) {
    std::string out = "\"";
    // A C "\x" escape takes in every hex digit after it. So when a printed hex escape is followed
    // by a hex digit, the string is closed and reopened; bytes C3 A9 then '1' come out as
    // "\xc3\xa9""1".
    bool afterHex = false;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        const bool hexDigit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (afterHex && hexDigit) out += "\"\"";
        afterHex = false;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            // Room for a backslash, "x", two hex digits and the terminating NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
            afterHex = true;
        }
    }
    return out + "\"";
}
// Wide text is shown through its UTF-8 bytes, so both forms print alike in failure messages.
std::string escaped(std::wstring_view text) { return escaped(toUtf8(text)); }

// What the mapper was handed for one found link; the defaulted == makes kind, link and name all
// count when batches are compared.
struct SeenLink {
    TaskKind kind;
    std::wstring link;
    std::wstring name;
    bool operator==(const SeenLink&) const = default;
};

// One call of the mapper: the base it was given and its links in the order they came.
struct Batch {
    std::wstring base;
    std::vector<SeenLink> links;
    bool operator==(const Batch&) const = default;
};

// What replaces a link: a fixed choice by the link, some left as they are,
// some with characters of two, three and four bytes (the folding ones among
// them), one empty, one that brings markup of its own.
std::wstring replacementFor(const std::wstring& link) {
    // The choice depends only on the link's code units, so both runs give the same link the same
    // replacement; for "a" the hash is 97, 97 % 6 is 1, and the link stays as it is.
    std::size_t hash = 0;
    for (const wchar_t c : link) hash = hash * 31 + static_cast<std::size_t>(c);
    switch (hash % 6) {
        case 0:
        case 1:
            return link;
        case 2:
            return L"\u00e9\u0130/" + link;
        case 3:
            // The link's length is written between a three-byte and a four-byte character;
            // "p.html" becomes "中/6😀.html".
            return L"\u4e2d/" + std::to_wstring(link.size()) + L"\U0001F600.html";
        case 4:
            return L"";
        default:
            // Appends "#", a no-break space, the Kelvin sign, a quote and ">", characters the
            // rewrite must write back into the page as given.
            return link + L"#\u00a0\u212a'>";
    }
}

// threw is set only when rewriteLinks throws std::runtime_error; the bytes are still filled in
// then, but they are compared only when neither run threw.
struct Outcome {
    std::string bytes;  // the page written as UTF-8
    std::vector<Batch> batches;
    bool threw = false;
};

// Text is std::string for the UTF-8 run and std::wstring for the wide run; the page is taken by
// value and read back after rewriteLinks has worked on it.
template <typename Text>
Outcome rewrite(Text text, TaskKind kind) {
    Outcome outcome;
    // The mapper captures outcome by reference. It records each link before setting its
    // replacement, so the record shows what was found, not what replaced it.
    const LinkBatchMapper mapper = [&](const std::wstring& base, std::span<FoundLink> links) {
        Batch& batch = outcome.batches.emplace_back();
        batch.base = base;
        for (FoundLink& link : links) {
            batch.links.push_back({link.kind, link.link, link.name});
            link.replacement = replacementFor(link.link);
        }
    };
    try {
        rewriteLinks(text, PageUrl, kind, mapper);
    } catch (const std::runtime_error&) {
        outcome.threw = true;
    }
    // Chosen at compile time: the UTF-8 page already holds bytes, while the wide page is encoded
    // with a default TextEncoding so both outcomes hold bytes that compare directly.
    if constexpr (std::is_same_v<Text, std::string>) {
        outcome.bytes = std::move(text);
    } else {
        outcome.bytes = http::encodeText(text, http::TextEncoding{});
    }
    return outcome;
}

std::string describe(const Batch& batch) {
    std::string out = "base " + escaped(batch.base) + ":";
    for (const SeenLink& link : batch.links) {
        // The kind is printed as its integer value.
        out += " [" + std::to_string(static_cast<int>(link.kind)) + " " + escaped(link.link) + " " +
               escaped(link.name) + "]";
    }
    return out;
}

// Whether decodeText takes `page` for the characters of its UTF-8 as they
// stand: valid UTF-8 with LF line ends, no byte-order mark, nothing that
// makes it another encoding.
bool readVerbatim(const std::string& page, std::wstring& wide) {
    // decodeText fills wide whatever the result, so a caller must check the returned value before
    // using it.
    const http::TextEncoding encoding = http::decodeText(page, wide);
    // All four conditions must hold; a page without a final LF is refused even when it is valid
    // UTF-8.
    return encoding.verbatim && encoding.charset == "UTF-8" && !encoding.byteOrderMark && page.ends_with('\n');
}

// How the rewrite of `page` differs from that of its wide text; nothing when
// it does not.
std::optional<std::string> differenceFromWide(const std::string& page, TaskKind kind) {
    std::wstring wide;
    // A page that is not read verbatim yields a message rather than nullopt, so a hand-written
    // case of that sort fails instead of passing unchecked.
    if (!readVerbatim(page, wide)) return "not a page for this test: " + escaped(page);
    // The wide text is moved in, so wide is not used after this line.
    const Outcome expected = rewrite(std::move(wide), kind);
    const Outcome actual = rewrite(page, kind);
    std::string difference;
    if (expected.threw != actual.threw) {
        difference += std::string("\n  the wide rewrite ") + (expected.threw ? "threw" : "did not throw") +
                      ", the UTF-8 one " + (actual.threw ? "threw" : "did not");
    }
    // Bytes are compared only when both runs finished, since a throwing run leaves nothing
    // meaningful to compare.
    if (!expected.threw && !actual.threw && expected.bytes != actual.bytes) {
        difference += "\n  wide gives  " + escaped(expected.bytes) + "\n  UTF-8 gives " + escaped(actual.bytes);
    }
    // Runs to the longer batch list so that a batch present in only one run is reported, as
    // "(none)" on the other side.
    for (std::size_t i = 0; i < std::max(expected.batches.size(), actual.batches.size()); ++i) {
        const bool same =
            i < expected.batches.size() && i < actual.batches.size() && expected.batches[i] == actual.batches[i];
        if (same) continue;
        difference += "\n  batch " + std::to_string(i) + ": wide " +
                      (i < expected.batches.size() ? describe(expected.batches[i]) : "(none)") + "\n  batch " +
                      std::to_string(i) + ": UTF-8 " +
                      (i < actual.batches.size() ? describe(actual.batches[i]) : "(none)");
        // Only the first differing batch is shown; later batches usually differ as a consequence
        // of it.
        break;
    }
    // nullopt means the two runs agreed in every respect checked above.
    if (difference.empty()) return std::nullopt;
    return "page " + escaped(page) + " (kind " + std::to_string(static_cast<int>(kind)) + ")" + difference;
}

void expectSameAsWide(const std::string& page, TaskKind kind) {
    // ADD_FAILURE does not stop the test, so every case is still checked after one fails.
    if (const auto difference = differenceFromWide(page, kind)) ADD_FAILURE() << *difference;
}

TEST(LinkRewriterUtf8Test, pagesWhereBytesAndCharactersPartWays) {
    struct Case {
        const char* what;
        std::string_view page;
        TaskKind kind = TaskKind::Html;
    };
    // Pages are string_view so the case built with the sv literal keeps its embedded NUL; a plain
    // C string would end at it.
    const Case cases[] = {
        {"characters of several bytes around tags and in values",
         "\u00e9<a href=p.html>\u4e2d</a>\u00e9<img src='\u00e9.png'>\u4e2d"
         "<img src=\"\u4e2d \u6587.png\">\U0001f600<img alt=\u4e2d data-src=\u00e9.jpg>\n"},
        {"unquoted values end only at regular-expression spaces",
         "<img src=a\u00a0b.png><a href=x\u3000y.html>t</a><img src=c\u2028d.gif>"
         "<img alt=x\u00a0data-src=e.jpg><iframe src=\u4e2d\u3000f.html>\n"},
        {"wide spaces next to \"=\" and around quoted values",
         "<img src\u00a0=a.png><img src=\u3000'b.png'><a href\u2028=c.html>c</a><img data-src =\u00a0d.jpg>"
         "<link href=\u3000e.css><td background\u00a0=f.gif><a href='\u00a0p.html\u3000'>p</a>"
         "<img src=\" \u2028i.png \u00a0\"><img data-src='\u3000j.png'>\n"},
        {"dotted I and Kelvin sign in attribute names",
         "<img data-or\u0130ginal='o.jpg' src=x.png><td bac\u212aground=bg.gif><img data-lazy-src=\u0130.jpg>"
         "<link rel=stylesheet type='text/css' hre\u0130f=a.css><img sr\u212ac=b.png>\n"},
        {"dotted I and Kelvin sign in tag names",
         "<l\u0130nk href=a.css><lin\u212a rel=stylesheet href=b.css><scr\u0130pt src=c.js></scr\u0130pt>"
         "<\u0130mg src=d.png><\u0130frame src=e.html><v\u0130deo poster=f.jpg><a href=g.html>g</a>\n"},
        {"kinds of <link> by type and rel spelt beyond ASCII",
         "<link type='appl\u0130cation/rss+xml' href=a.xml><link rel='\u0130con' href=b.ico>"
         "<link rel='apple-touch-\u0130con' href=c.png><link rel=preload as='\u0130mage' href=d.png>"
         "<link rel=\u00e9stylesheet href=e.css>\n"},
        {"style sheet words with folding letters",
         "a{bac\u212aground:url(a.png)}\nb{background-\u0130mage:url(b.png)}\n"
         "c{l\u0130st-style-\u0130mage:url(c.png)}\nd{BAC\u212aGROUND:#fff url(\u4e2d.png)}\n"
         "@\u0130mport '\u00e9.css';\n\u201curl(g.png)\n",
         TaskKind::Css},
        {"style sheet words after and between wide characters",
         "\u00e9background:url(a.png)\n\u4e2durl(b.png) \u00a0url(c.png) \u212aurl(d.png)\n"
         "a{background:\u4e2d url(e.png)}b{background:#\u00e9 url(f.png)}c{background:\u00a0url(g.png)}\n"
         "d{background:\u3000url(h.png)}e{content:url(\u00a0i.png\u00a0)}@import\u3000url(j.css);\n",
         TaskKind::Css},
        {"script words with folding letters",
         "locat\u0130on.href='a.html';\nw\u0130ndow.open('b.html');\nlocat\u0130on.replace(\"c.html\");\n"
         "img.src='\u4e2d.png';\nopen('d.html', '\u00e9');\n",
         TaskKind::Js},
        {"any character, line ends and NUL too, stands for the dot of location.href",
         "location\u20achref=\"x.html\";\nlocation\U0001f600href='y.html';\n"
         "location\u4e2dreplace('z.html');\nlocation\u00a0href='w.html';\nlocation\nhref='v.html';\n"
         "location\u2028href='u.html';\nlocation\xc2\x85replace('t.html');\nlocation\u2029href='s.html';\n"
         "location\0href='r.html';\n"sv,
         TaskKind::Js},
        {"script words after wide characters",
         "\u00e9open('a.html');\u4e2dopen('b.html');\U0001f600open('c.html');\u00a0open('d.html');\n"
         "\u0130location.href='e.html';x.src='f.png'\u00a0+1;\u00e9.src='g.png';open('h.html'\u3000)\n",
         TaskKind::Js},
        {"page links named with wide characters, images inside",
         "<a href=p.html><img src='\u4e2d.png'>\u4e2d\u6587</a><a href=\"q.html\">\U0001f600 "
         "\u00e9</a><a href=r.html>\u2028</a><a href='s.html'>\u00e9<b>\u4e2d</b></a>\n"},
        {"page links never closed",
         "<a href=a.html>\u4e2d\u6587\n<a href='b.html'>\u00e9<img src=c.png>\n"
         "<a href=d.html>x</a\u00a0>\U0001f600\n"},
        {"image candidate lists",
         "<img srcset='\u4e2d.jpg 1x, \u00e9.jpg 2x'><source srcset=\"a.jpg\u00a0480w,b.jpg 800w\">"
         "<img srcset=\U0001f600.png,x.png\u3000y.png data-srcset='z.jpg 2x, w(\u4e2d).jpg'>\n"},
        {"a <base href> beyond ASCII",
         "<base href='\u4e2d/'><base href=\"http://\u4f8b\u5b50.\u6d4b\u8bd5/\u00e9/\">"
         "<a href=a.html>a</a><img src=\u4e2d.png>\n"},
        {"style and script inside a page",
         "<style>@import '\u00e9.css';\nbody{background:url(\u4e2d.png)}</style>"
         "<div style=\"background-image:url('\U0001f600.png')\" onclick=\"location.href='\u00e9.html'\">x</div>"
         "<a href=\"javascript:window.open('\u4e2d.html')\">j</a><p style=bac\u212aground:url(k.png)>\n"
         "<script>i.src='\u4e2d.png';location.replace(\"\u00e9.html\");open('a.html')</script>"
         "<scr\u0130pt>open('b.html')</scr\u0130pt>"
         "<script>location.href='c.html'</SCR\u0130PT>open('d.html')</script>\n"},
        {"meta refreshes",
         "<meta http-equiv=refresh content='0; url=\u4e2d.html'>"
         "<meta http-equiv=\"refresh\" content=\"\u0663;url=\u00e9.html\"><meta content='5,\u00a0url=x.html'>"
         "<meta content='1;\u3000url=y.html'>\n"},
        // To the page scanner the quote stands inside an unquoted value ("=href='a"),
        // so the tag ends at the first ">"; the patterns take the quoted value whole,
        // and its link runs on into the next tag or into a style value.
        {"a quoted value running on past the end of its tag",
         "<base =href='a>\u4e2d\u4e2d\u4e2d\u4e2d<embed 'xxxxxxxxx src=y.swf>\n"},
        {"a quoted value running on into a style value",
         "<source =background='\u4e2d\u4e2d\u4e2d\u4e2d style=\"d'yyyyyy src=q>\n"},
    };
    for (const Case& c : cases) {
        // Each failure message carries the case's description.
        SCOPED_TRACE(c.what);
        // Built from the string_view, the string keeps every byte, NUL included.
        expectSameAsWide(std::string(c.page), c.kind);
    }
}

// Pieces of pages: markup, the words the patterns look for (some spelt with
// the folding characters), link values, quotes and signs, spaces of every
// kind, characters beyond ASCII.
const std::vector<std::vector<std::string_view>> FragmentGroups = {
    {"<a href=", "<a href='", "</a>", "</a >", "<\\/a>", "<A HREF=\"", "<img src=", "<img srcset=\"",
     "<source srcset='", "<img data-src=", " data-or\u0130ginal=", " src=", " data-srcset="},
    {"<link rel=stylesheet href=", "<l\u0130nk href=", "<link type='text/css' href=", "<script src=", "<base href=",
     "<meta http-equiv=refresh content='0; url=", "<iframe src=", "<video poster=", "<object data=", "<embed src=",
     "<param value=", "<bgsound src=", "<td background="},
    {"<script>", "</script>", "<style>", "</style>", " style=\"", " onclick=\"", "javascript:", "<!--", "-->",
     "<textarea>", "</textarea>"},
    {"background:url(", "bac\u212aground:url(", "background-image: url(", "list-style-image:url(", "content:url(",
     "@import ", "url(", ".src=", "location.href=", "locat\u0130on.href=", "location\u20achref=", "location.replace(",
     "open(", "window.open("},
    {"x.png", "p.html", "s.css", "f.woff2", "'q.html'", "\"r.gif\"", " 2x", " 480w, "},
    {">", "<", "/", "=", " =", " title=", "href='", "'", "\"", "\\", "\\\"", "(", ")", ";", ",", "+", "#", "."},
    {" ", "\t", "\n", "\f", "\v", "\u00a0", "\u3000", "\u2028", "\xc2\x85"},
    {"\u0130", "\u212a", "\u4e2d", "\u00e9", "\U0001f600"},
};

std::string randomPage(std::mt19937& random) {
    // A uniform draw from 0 to n - 1; n must be at least 1.
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    std::string page;
    // Each page has from 1 to 50 pieces.
    for (std::size_t pieces = 1 + below(50); pieces > 0; --pieces) {
        // One draw in eight adds a raw ASCII character, one a character beyond ASCII, and the
        // other six a fragment from a randomly chosen group.
        switch (below(8)) {
            case 0: {  // any ASCII character but CR
                const auto c = static_cast<char>(below(0x80));
                // CR is turned into LF so the page keeps the LF line ends that readVerbatim
                // requires.
                page += c == '\r' ? '\n' : c;
                break;
            }
            case 1: {  // any character beyond ASCII: two, three or four bytes
                // The ranges skip D800 to DFFF, so every code point drawn is a scalar value with a
                // valid UTF-8 form: 2 bytes in the first range, 3 in the next two, 4 in the last.
                static const std::pair<char32_t, char32_t> Ranges[] = {{0x80, 0x7ff},
                                                                       {0x800, 0xd7ff},
                                                                       {0xe000, 0xffff},
                                                                       {0x10000, 0x10ffff}};
                const auto [first, last] = Ranges[below(std::size(Ranges))];
                const auto code = static_cast<wchar_t>(first + below(last - first + 1));
                page += toUtf8(std::wstring(1, code));
                break;
            }
            default: {
                const auto& group = FragmentGroups[below(FragmentGroups.size())];
                page += group[below(group.size())];
            }
        }
    }
    // The final LF meets readVerbatim's condition that the page ends with '\n'.
    return page + "\n";
}

// The failing page made as short as it goes: characters dropped, longest
// runs first, while it still fails.
std::string shortened(std::string page, TaskKind kind) {
    // Offsets of the first byte of each character (any byte not of the form 10xxxxxx), plus the
    // page size as an end marker.
    auto characters = [](const std::string& bytes) {
        std::vector<std::size_t> starts;
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            if ((static_cast<unsigned char>(bytes[at]) & 0xc0) != 0x80) starts.push_back(at);
        }
        starts.push_back(bytes.size());
        return starts;
    };
    // Tries removing runs of 16, 8, 4, 2 and then 1 characters.
    for (std::size_t run = 16; run > 0; run /= 2) {
        for (std::size_t first = 0;;) {
            // Offsets are recomputed on every pass because an accepted removal shifts all later
            // characters.
            const std::vector<std::size_t> starts = characters(page);
            // starts holds one entry per character plus the end marker; subtracting 2 leaves the
            // final LF out of reach. Every page passed here ends with LF, so the subtraction
            // cannot underflow.
            const std::size_t count = starts.size() - 2;  // the last LF stays
            if (first + run > count) break;
            std::string shorter = page;
            shorter.erase(starts[first], starts[first + run] - starts[first]);
            std::wstring wide;
            // A removal is kept only if the shorter page is still read verbatim and still differs.
            // When kept, first stays where it is, so the characters that moved into that spot are
            // tried next.
            if (readVerbatim(shorter, wide) && differenceFromWide(shorter, kind)) {
                page = std::move(shorter);
            } else {
                ++first;
            }
        }
    }
    return page;
}

TEST(LinkRewriterUtf8Test, randomPagesAsTheirWideText) {
    // A fixed seed makes every run test the same pages, so a failure can be reproduced.
    std::mt19937 random(20240611);
    int failures = 0;
    // Stops after 4000 pages or at the third failure, whichever comes first.
    for (int i = 0; i < 4000 && failures < 3; ++i) {
        const std::string page = randomPage(random);
        const std::size_t roll = std::uniform_int_distribution<std::size_t>(0, 9)(random);
        // Rolls 0 to 6 give Html, 7 and 8 give Css, 9 gives Js.
        const TaskKind kind = roll < 7 ? TaskKind::Html : roll < 9 ? TaskKind::Css : TaskKind::Js;
        std::wstring wide;
        if (!readVerbatim(page, wide)) continue;  // a byte-order mark, an escape that reads as ISO-2022-JP
        if (const auto difference = differenceFromWide(page, kind)) {
            ++failures;
            // The shortened page is reported next to the full one; value_or covers the case where
            // it no longer differs.
            const std::string shortest = shortened(page, kind);
            ADD_FAILURE() << "page " << i << ": " << *difference
                          << "\nshortened: " << differenceFromWide(shortest, kind).value_or("(passes)");
        }
    }
}

}  // namespace
}  // namespace qk::engine
