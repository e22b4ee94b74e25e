#pragma once

#include <string>
#include <string_view>

#include "output/run_result.h"

namespace qk::output {

// The product's own web address, linked from the banner and the footer.
inline constexpr std::wstring_view ProductWebAddress = L"https://quillkeep.example.org/";
// Name and edition as the window title shows them.
inline constexpr std::wstring_view ProductEdition = L"Quillkeep测试版";

inline constexpr std::wstring_view ResultPageFileName = L"info.html";

// Writes `text` with `<`, `>`, `'` and `"` as character references; `&` is
// kept, so texts that already hold entities show as before.
std::wstring escapeHtmlText(std::wstring_view text);

// The whole result page of a run, as UTF-8: banner, counts, saved pages,
// failures, footer.
std::string resultPageText(const RunResult& run);

// Writes info.html (UTF-8) into the run's output folder and hands it to
// `hooks.openFile`. A file error goes to `hooks.showMessage` and the page is
// not opened. Returns whether the page was written completely.
bool writeResultPage(const RunResult& run, const OutputHooks& hooks);

}  // namespace qk::output
