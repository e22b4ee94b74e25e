#pragma once

#include <cstdint>

namespace qk::run {

// Output kinds, a bit set in BackupSettings::saveKinds.
inline constexpr std::int32_t SAVE_HTML = 1;
inline constexpr std::int32_t SAVE_CHM = 2;

inline constexpr std::int32_t MinThreadCount = 1;
inline constexpr std::int32_t MaxThreadCount = 10;

// The options of one backup run. Not stored between program starts.
struct BackupSettings {
    std::int32_t saveKinds = SAVE_HTML;
    bool downloadImages = true;
    bool downloadMultimedia = true;
    std::int32_t layout = 0;  // 0, 1 or 2
    std::int32_t threadCount = 5;

    bool operator==(const BackupSettings&) const = default;
};

}  // namespace qk::run
