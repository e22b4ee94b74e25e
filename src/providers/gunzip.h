#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Unpacking gzip data (zlib), for compressed sitemaps ("sitemap.xml.gz").
namespace qk::providers {

// Whether `bytes` begin as gzip data does.
[[nodiscard]] bool isGzip(std::string_view bytes);

// What the gzip data `bytes` hold (all of its members, one after the other;
// anything after the last member is ignored). Throws Exception of kind
// TooLarge, code `maxBytes`, when that is more than `maxBytes` bytes, and of
// kind Application when the data is damaged or cut short.
[[nodiscard]] std::string gunzip(std::string_view bytes, std::uint64_t maxBytes);

}  // namespace qk::providers
