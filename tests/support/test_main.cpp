// The tests' entry point. CTest runs test cases in parallel processes; each gets a home folder
// of its own (and XDG folders inside it), so no two share a settings file, a log or a cache.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/folders.h"

int main(int argc, char** argv) {
    // Removed with all it holds when the tests have run.
    const kestrane::platform::TempFolder home_folder = kestrane::platform::TempFolder::create(
        kestrane::platform::temp_dir(), "kestrane-test-home.");
    const std::filesystem::path& home = home_folder.path();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
