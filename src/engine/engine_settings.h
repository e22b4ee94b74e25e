#pragma once

#include <cstdint>
#include <string>

namespace qk::engine {

inline constexpr std::int32_t MinThreadCount = 1;
inline constexpr std::int32_t MaxThreadCount = 10;

// What the engine needs to know of a run's options: which links it follows,
// how it names the files and how many workers fetch them.
struct EngineSettings {
    bool downloadImages = true;
    bool downloadMultimedia = true;
    std::int32_t layout = 0;  // 0 to 3
    std::int32_t threadCount = 5;

    bool operator==(const EngineSettings&) const = default;
};

// One start page of a run: an absolute address and its title.
struct StartPage {
    std::wstring url;
    std::wstring name;
};

}  // namespace qk::engine
