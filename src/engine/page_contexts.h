#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qk::engine {

// What a part of a page is, for the link patterns that may look at it.
enum class PageContext {
    Markup,  // inside a tag, from its "<" to its ">", but for the values below
    Script,  // a <script> element's content, an event handler's value (onclick=...), a javascript: address
    Style,   // a <style> element's content, a style="" value
};

struct ContextSpan {
    std::size_t begin = 0;  // [begin, end) of the page text
    std::size_t end = 0;
    PageContext context = PageContext::Markup;

    bool operator==(const ContextSpan&) const = default;
};

// One tag of a page, from its "<" to its ">" (or the end of the text). Its
// name is the `nameLength` characters behind "<" (or "</") in the text
// scanned, compared in any ASCII letter case.
struct TagSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t nameLength = 0;
    bool closing = false;  // "</name ...>"

    bool operator==(const TagSpan&) const = default;
};

// The name of `tag` in the text it was found in, as it stands there.
template <typename Char>
[[nodiscard]] std::basic_string_view<Char> tagName(std::basic_string_view<Char> text, const TagSpan& tag) {
    return text.substr(tag.begin + (tag.closing ? 2 : 1), tag.nameLength);
}

// What a page is made of: the parts that are markup, script or style, in
// order and without overlaps, and its tags in order. Everything else --
// visible text, comments, the content of <textarea> and <title> -- belongs to
// none: no link is ever looked for there.
struct PageLayout {
    std::vector<ContextSpan> contexts;
    std::vector<TagSpan> tags;
};

// One pass over the text; never throws.
[[nodiscard]] PageLayout pageLayout(const std::wstring& text);

// The same into `layout`, whose vectors keep their capacity.
void pageLayout(const std::wstring& text, PageLayout& layout);
// The same for a page held as UTF-8: the places are byte offsets.
void pageLayout(const std::string& text, PageLayout& layout);

// The contexts of pageLayout alone.
[[nodiscard]] inline std::vector<ContextSpan> pageContexts(const std::wstring& text) {
    return pageLayout(text).contexts;
}

}  // namespace qk::engine
