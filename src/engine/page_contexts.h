#pragma once

#include <cstddef>
#include <string>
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

// The parts of an HTML page that are markup, script or style, in order and
// without overlaps. Everything else -- visible text, comments, the content of
// <textarea> and <title> -- belongs to none: no link is ever looked for there.
// One pass over the text; never throws.
[[nodiscard]] std::vector<ContextSpan> pageContexts(const std::wstring& text);

}  // namespace qk::engine
