/*
 * Checks the default backup settings, the message settingsError returns for each invalid case (no
 * save kind chosen, or a thread count outside 1 to 10) and the empty result for valid ones. It
 * also checks that confirmedSettings switches to ChmOnlyLayout only when CHM is the sole save
 * kind.
 */
#include "run/backup_settings.h"

#include <gtest/gtest.h>

namespace qk::run {
namespace {

TEST(BackupSettingsTest, defaultsAndConfirmation) {
    const BackupSettings defaults;
    EXPECT_EQ(SAVE_HTML, defaults.saveKinds);
    EXPECT_TRUE(defaults.downloadImages);
    EXPECT_TRUE(defaults.downloadMultimedia);
    EXPECT_EQ(0, defaults.layout);
    EXPECT_EQ(5, defaults.threadCount);
    EXPECT_TRUE(settingsError(defaults).empty());

    struct Case {
        std::int32_t saveKinds;
        std::int32_t threadCount;
        std::wstring_view error;
    };
    // Thread counts 1 and 10 pass while 0 and 11 fail, so both bounds are inclusive; an empty
    // expected view means settingsError reports nothing.
    const Case cases[] = {
        {0, 5, L"至少必须选择一种保存方式。"},  {SAVE_CHM, 0, L"线程数只能设置在 1 至 10 之间。"},
        {SAVE_HTML, 11, L"线程数只能设置在 1 至 10 之间。"}, {SAVE_HTML, 1, L""},
        {SAVE_HTML | SAVE_CHM, 10, L""},
    };
    for (const auto& c : cases) {
        BackupSettings settings;
        settings.saveKinds = c.saveKinds;
        settings.threadCount = c.threadCount;
        EXPECT_EQ(c.error, settingsError(settings));
    }

    BackupSettings chmOnly;
    chmOnly.saveKinds = SAVE_CHM;
    chmOnly.layout = 2;
    EXPECT_EQ(ChmOnlyLayout, confirmedSettings(chmOnly).layout);
    chmOnly.saveKinds = SAVE_HTML | SAVE_CHM;
    EXPECT_EQ(2, confirmedSettings(chmOnly).layout);
}

}  // namespace
}  // namespace qk::run
