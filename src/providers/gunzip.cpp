#include "providers/gunzip.h"

#include <algorithm>
#include <array>
#include <climits>

#include <zlib.h>

#include "platform/exception.h"
#include "platform/text.h"

namespace qk::providers {
namespace {

constexpr wchar_t DamagedMessage[] = L"压缩数据已损坏或不完整";
constexpr wchar_t TooLargeMessage[] = L"解压后的内容超过了大小上限（%d 字节）";

// One inflate stream for gzip data; ended when it goes out of scope.
class Inflater {
public:
    Inflater() {
        // 16 + MAX_WBITS: a gzip header and trailer around the deflate data.
        if (inflateInit2(&m_stream, 16 + MAX_WBITS) != Z_OK) throw Exception(DamagedMessage);
    }
    ~Inflater() { inflateEnd(&m_stream); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    z_stream& stream() { return m_stream; }

private:
    z_stream m_stream{};
};

}  // namespace

bool isGzip(std::string_view bytes) { return bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b'; }

std::string gunzip(std::string_view bytes, std::uint64_t maxBytes) {
    Inflater inflater;
    z_stream& stream = inflater.stream();
    std::string out;
    std::array<char, 64 * 1024> buffer{};
    std::size_t offset = 0;  // of the input not yet handed to zlib
    for (;;) {
        if (stream.avail_in == 0 && offset < bytes.size()) {
            const std::size_t piece = std::min<std::size_t>(bytes.size() - offset, UINT_MAX);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
            stream.avail_in = static_cast<uInt>(piece);
            offset += piece;
        }
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        const int status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = buffer.size() - stream.avail_out;
        if (out.size() + produced > maxBytes) {
            throw Exception(ErrorKind::TooLarge, static_cast<long>(maxBytes),
                            format(TooLargeMessage, static_cast<long long>(maxBytes)));
        }
        out.append(buffer.data(), produced);
        if (status == Z_STREAM_END) {
            const std::string_view rest = bytes.substr(offset - stream.avail_in);
            if (!isGzip(rest)) return out;  // padding or nothing after the last member
            inflateReset(&stream);
            continue;
        }
        if (status == Z_OK) continue;
        // Z_BUF_ERROR with all input consumed: the data ends mid-stream.
        throw Exception(DamagedMessage);
    }
}

}  // namespace qk::providers
