#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "engine/engine_settings.h"
#include "output/run_result.h"

namespace qk::run {

// Output kinds, a bit set in BackupSettings::saveKinds.
using output::SAVE_CHM;
using output::SAVE_HTML;

using engine::MaxThreadCount;
using engine::MinThreadCount;

// The layout a run uses when only CHM output is chosen.
inline constexpr std::int32_t ChmOnlyLayout = 1;

// The options of one backup run. Not stored between program starts.
struct BackupSettings {
    std::int32_t saveKinds = SAVE_HTML;
    bool downloadImages = true;
    bool downloadMultimedia = true;
    std::int32_t layout = 0;  // 0 to 3
    std::int32_t threadCount = 5;
    bool checkCertificates = true;  // false: https sites are accepted whatever their certificate
    std::chrono::milliseconds requestInterval{0};  // the pause between two requests to the same host
    bool obeyRobots = false;  // true: addresses the sites' robots.txt refuse are not fetched

    bool operator==(const BackupSettings&) const = default;

    [[nodiscard]] engine::EngineSettings engineSettings() const {
        return {downloadImages, downloadMultimedia, layout, threadCount};
    }
};

// Why options cannot be confirmed as they are (the text the options dialog
// shows), or an empty text when they can.
inline std::wstring_view settingsError(const BackupSettings& settings) {
    if ((settings.saveKinds & (SAVE_HTML | SAVE_CHM)) == 0) return L"至少必须选择一种保存方式。";
    if (settings.threadCount < MinThreadCount || settings.threadCount > MaxThreadCount) {
        return L"线程数只能设置在 1 至 10 之间。";
    }
    return {};
}

// The options as confirmed: with only CHM output chosen, the layout is 1
// whatever was picked.
inline BackupSettings confirmedSettings(BackupSettings settings) {
    if ((settings.saveKinds & SAVE_HTML) == 0) settings.layout = ChmOnlyLayout;
    return settings;
}

}  // namespace qk::run
