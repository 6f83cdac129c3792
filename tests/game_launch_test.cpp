#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "game/game_launch.h"
#include "settings/config.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in game: writes its arguments, one per line, and its working folder, then waits for
// a "release" file and exits with the code written in it. On Windows, a copy of
// windows/stand_in_game.cpp's program.
fs::path write_game(const fs::path& folder) {
#ifdef _WIN32
    const fs::path game = folder / "Vantrel.exe";
    fs::create_directories(folder);
    fs::copy_file(KESTRANE_STAND_IN_GAME, game);
    return game;
#else
    const fs::path game = folder / "Vantrel.sh";
    // The report is built under a temporary name and moved into place, so whoever sees it sees all
    // of it; the descriptor list is already written by then. The loop tests for a release file
    // with content, not just one that exists, so a file caught between creation and writing is not
    // read as an empty exit code.
    write_text(game,
               "#!/bin/sh\n"
               "out=\"$(dirname \"$0\")/report\"\n"
               "printf '%s\\n' \"$0\" \"$@\" > \"$out.tmp\"\n"
               "pwd >> \"$out.tmp\"\n"
               "ls -l /proc/$$/fd > \"$(dirname \"$0\")/descriptors\"\n"
               "mv \"$out.tmp\" \"$out\"\n"
               "while [ ! -s \"$(dirname \"$0\")/release\" ]; do sleep 0.05; done\n"
               "code=\"$(cat \"$(dirname \"$0\")/release\")\"\n"
               "touch \"$(dirname \"$0\")/released\"\n"
               "exit \"$code\"\n");
    fs::permissions(game, fs::perms::owner_all);
    return game;
#endif
}

// Gives up after about five seconds (200 times 25 ms). The final check decides, so a file that
// appears during the last sleep still counts.
bool wait_for(const fs::path& file) {
    for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(25ms);
    return fs::exists(file);
}

// An empty result means the process was still running after about five seconds; it compares
// unequal to any expected code.
std::optional<int> wait_for_exit(PollableProcess& process) {
    for (int i = 0; i < 200; ++i) {
        if (auto code = process.poll()) return code;
        std::this_thread::sleep_for(25ms);
    }
    return std::nullopt;
}

TEST(GameLaunch, ArgumentsWorkingFolderAndExitCode) {
    TempDir dir;
    const fs::path game = write_game(dir / "game dir");
    // Quotes, spaces, a variable, backticks, a backslash and a star would each be altered if a
    // shell or careless quoting handled the command line. The token has no line break because the
    // report puts one argument on each line.
    const std::string token = "ey J\"h'b $HOME; rm -rf / `id` \\ *";
    auto process = launch_game(token, game);
    ASSERT_TRUE(wait_for(dir / "game dir/report"));
    EXPECT_EQ(read_text(dir / "game dir/report"),
              game.string() + "\n--id-token\n" + token + "\n" + (dir / "game dir").string() + "\n");
    // There is no release file yet, so the game cannot have ended, and polling must say so without
    // blocking.
    EXPECT_EQ(process->poll(), std::nullopt);
    EXPECT_TRUE(is_game_process_running(process.get(), game));

    write_text(dir / "game dir/release", "7");
    EXPECT_EQ(wait_for_exit(*process), 7);
    EXPECT_EQ(process->poll(), 7);  // asked again, the same answer
#ifndef _WIN32
    // An ended child keeps its /proc entry until its parent waits for it, so the missing entry
    // shows that polling collected it.
    const pid_t pid = static_cast<GameProcess&>(*process).pid();
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));  // reaped: no zombie left
#endif
    EXPECT_FALSE(is_game_process_running(process.get(), game));
    EXPECT_FALSE(is_game_process_running(nullptr, game));
}

TEST(GameLaunch, ExplicitWorkingFolder) {
    TempDir dir;
    const fs::path game = write_game(dir / "bin");
    fs::create_directories(dir / "work");
    write_text(dir / "bin/release", "0");
    auto process = launch_game("t", game, dir / "work");
    ASSERT_TRUE(wait_for(dir / "bin/report"));
    // The report lies beside the executable, but its last line, the output of pwd, must name the
    // separate folder.
    EXPECT_TRUE(read_text(dir / "bin/report").ends_with((dir / "work").string() + "\n"));
    EXPECT_EQ(wait_for_exit(*process), 0);
}

TEST(GameLaunch, GameOutlivesAKilledLauncher) {
    TempDir dir;
    const fs::path game = write_game(dir / "g");
    const auto launcher = testing::spawn_helper(KESTRANE_LAUNCH_GAME_CHILD, {game.string()});
    // This exit code confirms that the launcher was killed and did not return normally.
    EXPECT_EQ(testing::wait_for_helper(*launcher), platform::kKilledExitCode);
    // The game keeps running after its launcher died: it still answers the release file.
    ASSERT_TRUE(wait_for(dir / "g/launched-pid"));
    // Written only once the launcher is dead, so "released" can come only from a game that
    // outlived it.
    write_text(dir / "g/release", "0");
    EXPECT_TRUE(wait_for(dir / "g/released"));
}

TEST(GameLaunch, MissingOrUnrunnableExecutable) {
    TempDir dir;
    try {
        launch_game("t", dir / "nowhere/Vantrel.sh");
        // Reached only when nothing was thrown. An exception of another type passes the handler
        // and fails the test as well.
        FAIL();
    } catch (const LaunchError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Game executable not found at " + (dir / "nowhere/Vantrel.sh").string() +
                      ". Update launcher settings at " + CONFIG().settings_path.string() + ".");
    }
    if (!testing::has_posix_modes()) return;  // no execute bits to withhold
    write_text(dir / "plain.sh", "#!/bin/sh\ntouch ran\n");
    // Readable but not executable: the system's refusal must reach the caller as a LaunchError.
    // The script would create "ran" in its working folder, by default the executable's own, so the
    // last check shows that no shell ran it instead.
    fs::permissions(dir / "plain.sh", fs::perms::owner_read | fs::perms::owner_write);
    try {
        launch_game("t", dir / "plain.sh");
        FAIL();
    } catch (const LaunchError& error) {
        EXPECT_NE(std::string(error.what()).find("Permission denied"), std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

#ifndef _WIN32
TEST(GameLaunch, TheGameInheritsNoDescriptorOfTheLauncher) {
    TempDir dir;
    const fs::path game = write_game(dir / "g");
    // Opened the way a library might: without close-on-exec.
    const int leaked = ::open((dir / "launcher.log").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(leaked, 0);
    write_text(dir / "g/release", "0");
    auto process = launch_game("t", game);
    // Once the game has ended, its descriptor list is complete. The listing shows the file each
    // descriptor points to, so an inherited one would appear as launcher.log.
    EXPECT_EQ(wait_for_exit(*process), 0);
    ::close(leaked);
    const std::string descriptors = read_text(dir / "g/descriptors");
    EXPECT_EQ(descriptors.find("launcher.log"), std::string::npos) << descriptors;
}
#endif

TEST(GameLaunch, ARelativePathIsTheFileBelowTheCurrentFolder) {
    TempDir dir;
    const fs::path game = write_game(dir / "game dir");
    write_text(dir / "game dir/release", "0");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    std::unique_ptr<PollableProcess> process;
    // The game starts in its own folder, where the relative "game dir/Vantrel.sh" would be looked
    // up as "game dir/game dir/Vantrel.sh". The path must therefore be made absolute against the
    // launcher's current folder, as the report's first line confirms.
    EXPECT_NO_THROW(process = launch_game("t", fs::relative(game, dir.path())));
    // Restored before the first ASSERT, which would leave the function and keep later tests in a
    // temporary folder. Catching exceptions in the launch above serves the same end.
    fs::current_path(before);
    ASSERT_TRUE(process);
    EXPECT_EQ(wait_for_exit(*process), 0);
    EXPECT_TRUE(read_text(dir / "game dir/report").starts_with(game.string() + "\n"));
}

#ifndef _WIN32
// With SIGCHLD ignored the system reaps an ended child at once: the game has ended, with no
// code to tell, and neither polling nor the handle's end may fail over it.
TEST(GameLaunch, AGameReapedByTheSystemCountsAsEnded) {
    TempDir dir;
    const fs::path game = write_game(dir / "g");
    auto* const previous = ::signal(SIGCHLD, SIG_IGN);
    auto process = launch_game("t", game);
    write_text(dir / "g/release", "3");
    // The script exits with 3, but the system has already discarded that status, so the handle can
    // only report that the game ended.
    EXPECT_EQ(wait_for_exit(*process), kUnknownExitCode);
    EXPECT_FALSE(is_game_process_running(process.get(), game));
    EXPECT_NO_THROW(process.reset());
    auto unpolled = launch_game("t", game);
    ASSERT_TRUE(wait_for(dir / "g/released"));
    fs::remove(dir / "g/released");
    ASSERT_TRUE(wait_for(dir / "g/report"));
    // This handle is never polled. Waiting for the /proc entry to vanish makes sure the child is
    // gone before the handle is destroyed, so its cleanup finds no process to collect.
    for (int i = 0;
         i < 200 &&
         fs::exists("/proc/" + std::to_string(static_cast<GameProcess&>(*unpolled).pid()));
         ++i) {
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_NO_THROW(unpolled.reset());
    ::signal(SIGCHLD, previous);
}
#endif

// Stands for a handle whose state cannot be read.
class BrokenProcess : public PollableProcess {
  public:
    std::optional<int> poll() override { throw std::runtime_error("no such process"); }
};

TEST(GameRunning, PollFailureCountsAsRunning) {
    BrokenProcess broken;
    // The exception must not escape, and doubt counts as running, whereas a null handle above
    // counts as not running.
    EXPECT_TRUE(is_game_process_running(&broken, std::nullopt));
}

TEST(GameRunning, WindowsTaskListQueryAndOutput) {
    // The filter is a single argument although it contains spaces.
    EXPECT_EQ(tasklist_arguments("Vantrel.exe"),
              (std::vector<std::string>{"tasklist", "/FI", "IMAGENAME eq Vantrel.exe", "/FO", "CSV",
                                        "/NH"}));
    EXPECT_EQ(game_process_name(fs::path("C:/Games/Vantrel/Custom.exe")), "Custom.exe");
    // Without a configured path, the platform's default executable name is used.
    EXPECT_EQ(game_process_name(std::nullopt), platform_game_executable_name());
    // Opens with a blank line and has commas inside the quoted memory field, so neither may
    // confuse the search for the name.
    const std::string match = "\r\n\"Vantrel.exe\",\"11204\",\"Console\",\"1\",\"1,204,556 K\"\r\n";
    const std::string capitals = "\"VANTREL.EXE\",\"11204\",\"Console\",\"1\",\"88 K\"\r\n";
    const std::string none = "INFO: No tasks are running which match the specified criteria.\r\n";
    const std::string longer = "\"Vantrel.exe.old\",\"42\",\"Console\",\"1\",\"9 K\"\r\n";
    EXPECT_TRUE(tasklist_lists_process(match, "Vantrel.exe"));
    EXPECT_TRUE(tasklist_lists_process(capitals, "Vantrel.exe"));
    EXPECT_TRUE(tasklist_lists_process(match, "vantrel.EXE"));
    EXPECT_FALSE(tasklist_lists_process(none, "Vantrel.exe"));
    // The whole image name must match, ignoring case: neither a longer name in the list nor the
    // shorter "Vantrel" asked for below is a hit, and an empty name matches nothing.
    EXPECT_FALSE(tasklist_lists_process(longer, "Vantrel.exe"));
    EXPECT_FALSE(tasklist_lists_process(match, "Vantrel"));
    EXPECT_FALSE(tasklist_lists_process(match, ""));
    EXPECT_FALSE(tasklist_lists_process("", "Vantrel.exe"));
}

}  // namespace
}  // namespace kestrane
