// Page text: a file read as text and written back in the encoding it was
// read in gives back every byte; only line ends may change (CR LF and CR
// become LF, a last line gets its LF), so an input without CR comes back
// whole, at most followed by one line end. A page is taken as UTF-8 without
// decoding exactly when its decoding is verbatim, and any bytes decoded
// alone as a part of a page and written back are those bytes.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "http/page_text.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qk;
    static const std::wstring path = pathCombine(tempDirectory(), L"qk_fuzz_page_" + std::to_wstring(::getpid()));
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    writeFileBytes(path, bytes);
    std::wstring text;
    const http::TextEncoding encoding = http::readTextFile(path, text);
    http::writeTextFile(path, text, encoding);
    const std::string written = readBytes(toUtf8(path));

    if (bytes.find('\r') == std::string::npos) {
        if (written.compare(0, bytes.size(), bytes) != 0 || written.size() > bytes.size() + 4) std::abort();
    }

    const std::string_view view(reinterpret_cast<const char*>(data), size);  // not one byte more to read
    std::string_view content;
    if (http::pageEncoding(view, content).verbatim != encoding.verbatim) std::abort();
    std::wstring characters;
    http::appendPageCharacters(view, characters);
    std::string again;
    http::appendPageText(characters, again);
    if (again != view) std::abort();
    return 0;
}
