#include "game/game_settings.h"

#include <gtest/gtest.h>

#include "platform/system.h"
#include "support/locked_folder.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// 31 January 2025, 18:04:05 local time.
std::chrono::system_clock::time_point fixed_moment() {
    std::tm local{};
    local.tm_year = 2025 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 31;
    local.tm_hour = 18;
    local.tm_min = 4;
    local.tm_sec = 5;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

using testing::LockedFolder;

class ResetSettingsTest : public ::testing::Test {
  protected:
    fs::path first() const {
        return (dir / "Vantrel/Saved/Config/Windows/GameUserSettings.ini").make_preferred();
    }
    fs::path second() const {
        return (dir / "Vantrel/Saved/Config/WindowsNoEditor/GameUserSettings.ini").make_preferred();
    }

    TempDir dir;
};

TEST_F(ResetSettingsTest, StandardPathsAndTheLocalAppDataFolder) {
    EXPECT_EQ(game_user_settings_paths(dir.path()), (std::vector<fs::path>{first(), second()}));
    ScopedEnv unset("LOCALAPPDATA", nullptr);
    if (platform::current_system() == platform::System::windows) {
        // The system names the folder even without the variable.
        ASSERT_TRUE(local_app_data_root());
        EXPECT_EQ(game_user_settings_paths().size(), 2u);
    } else {
        EXPECT_EQ(local_app_data_root(), std::nullopt);
        EXPECT_TRUE(game_user_settings_paths().empty());
        write_text(first(), "x");
        const ResetSettingsResult result = reset_game_user_settings();
        EXPECT_FALSE(result.changed());
        EXPECT_TRUE(result.missing.empty());
        EXPECT_TRUE(fs::exists(first()));
    }
    ScopedEnv set("LOCALAPPDATA", dir.path().string().c_str());
    EXPECT_EQ(local_app_data_root(), dir.path());
    EXPECT_EQ(game_user_settings_paths(fs::path()), (std::vector<fs::path>{first(), second()}));
}

TEST_F(ResetSettingsTest, BothOnlyTheSecondAndNeither) {
    write_text(first(), "one");
    write_text(second(), "two");
    ResetSettingsResult result = reset_game_user_settings(dir.path(), std::nullopt, fixed_moment());
    ASSERT_EQ(result.renamed.size(), 2u);
    EXPECT_TRUE(result.changed());
    EXPECT_EQ(result.renamed[0].backup_path, first().string() + ".20250131-180405.bak");
    EXPECT_EQ(result.renamed[1].backup_path, second().string() + ".20250131-180405.bak");
    EXPECT_EQ(testing::read_text(result.renamed[1].backup_path), "two");
    EXPECT_FALSE(fs::exists(first()));

    write_text(second(), "two again");
    result = reset_game_user_settings(dir.path(), std::nullopt, fixed_moment());
    EXPECT_EQ(result.missing, (std::vector<fs::path>{first()}));
    ASSERT_EQ(result.renamed.size(), 1u);
    // This second's backup exists already: the new one takes index 1.
    EXPECT_EQ(result.renamed[0].backup_path, second().string() + ".20250131-180405.1.bak");

    result = reset_game_user_settings(dir.path(), std::nullopt, fixed_moment());
    EXPECT_FALSE(result.changed());
    EXPECT_EQ(result.missing.size(), 2u);
    EXPECT_TRUE(reset_game_user_settings(dir.path(), std::vector<fs::path>{}).missing.empty());
}

TEST_F(ResetSettingsTest, AllBackupNamesTaken) {
    write_text(first(), "one");
    write_text(first().string() + ".20250131-180405.bak", "");
    for (int i = 1; i <= 999; ++i) {
        write_text(first().string() + ".20250131-180405." + std::to_string(i) + ".bak", "");
    }
    try {
        reset_game_user_settings(dir.path(), std::nullopt, fixed_moment());
        FAIL();
    } catch (const ResetSettingsError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Could not allocate backup file name for " + first().string());
    }
    EXPECT_TRUE(fs::exists(first()));
}

TEST_F(ResetSettingsTest, RefusedRenameStillProcessesTheOtherFile) {
    write_text(first(), "one");
    write_text(second(), "two");
    {
        LockedFolder locked(first().parent_path());
        try {
            reset_game_user_settings(dir.path(), std::nullopt, fixed_moment());
            FAIL();
        } catch (const ResetSettingsError& error) {
            const std::string message = error.what();
            EXPECT_TRUE(message.starts_with("Could not reset one or more game settings files:\n" +
                                            first().string() + ": "))
                << message;
            EXPECT_EQ(message.find(second().string()), std::string::npos);
        }
    }
    EXPECT_TRUE(fs::exists(first()));
    EXPECT_FALSE(fs::exists(second()));
    EXPECT_TRUE(fs::exists(second().string() + ".20250131-180405.bak"));
}

}  // namespace
}  // namespace kestrane
