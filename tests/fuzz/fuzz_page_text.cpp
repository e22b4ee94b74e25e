// Page text: a file read as text and written back in the encoding it was
// read in gives back every byte; only line ends may change (CR LF and CR
// become LF, a last line gets its LF), so an input without CR comes back
// whole, at most followed by one line end.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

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
    return 0;
}
