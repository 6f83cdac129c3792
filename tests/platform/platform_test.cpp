// The platform layer against the real system: real child processes, real handles, real files.
// The same tests run on Linux and, cross-compiled, under Wine.
#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/win32/wide.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "hex_text.h"
#include "platform/credentials.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/verified_file.h"

namespace kestrane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks process starting, command-line quoting, file replacement, locks, credentials, temporary
// items and paths against the running system. The PlatformTest fixture gives a test its own
// scratch folder, and many tests start the child program there. The child answers in one of two
// ways: through output that ask_child captures, or through a file named with --out, which may be
// read only after wait_for_exit has returned. Both programs use hex_text, so expected and reported
// arguments are encoded alike. Where systems differ, _WIN32 blocks or kWindows choose what is
// expected.
constexpr bool kWindows = current_system() == System::windows;

// Binary mode keeps line breaks and zero bytes as they are, so results compare byte for byte. A
// file that cannot be opened gives an empty string, not an error.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_all(const fs::path& path, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement. The next step therefore
    // finds the text written and no handle of ours left open, which on Windows could block a
    // replacement.
    std::ofstream(path, std::ios::binary) << text;
}

fs::path child_program() {
#ifdef _WIN32
    // On Windows the child is looked up beside the test program itself, so the two must lie in one
    // folder. Elsewhere its path is fixed at compile time.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path() / "platform_child.exe";
#else
    return PLATFORM_CHILD;
#endif
}

// What the child needs from the environment to run at all (Windows wants its system folder).
std::vector<std::string> base_environment() {
    std::vector<std::string> kept;
    for (const std::string& entry : current_environment()) {
        // The search for '=' starts at index 1 because Windows keeps entries that begin with one:
        // "=C:=C:\Games" gives the name "=C:" where a search from 0 would give an empty name.
        const std::string name = entry.substr(0, entry.find('=', 1));
        // The comparison is case-sensitive, so a variable that systems spell in two ways is listed
        // in both spellings.
        for (const char* wanted : {"PATH", "Path", "SystemRoot", "SYSTEMROOT", "WINEPREFIX"}) {
            if (name == wanted) kept.push_back(entry);
        }
    }
    return kept;
}

// GoogleTest builds a new fixture object for each test, so the folder is made before the test body
// and removed after it, and tests share no files.
class PlatformTest : public ::testing::Test {
  protected:
    PlatformTest() {
        std::random_device random;
        // The random number keeps runs at the same time, or the remains of an earlier one, from
        // meeting in one folder.
        dir = temp_dir() / ("kestrane-platform-" + std::to_string(random()));
        fs::create_directories(dir);
    }
    ~PlatformTest() override {
        std::error_code ignored;
        // The overload with an error code is needed here: an exception leaving a destructor would
        // end the whole test program, and removal can fail, for example while a file is still in
        // use on Windows.
        fs::remove_all(dir, ignored);
    }

    // Runs the child hidden and returns what it printed.
    std::string ask_child(const std::vector<std::string>& args) {
        const auto answer = run_hidden_command(path_to_utf8(child_program()), args, 30s);
        // A child that gave no answer becomes a text that no test expects, so the caller's
        // comparison fails and shows the cause. An exit code other than 0 is recorded as a
        // failure, but the output is still returned.
        if (!answer) return "(no answer)";
        EXPECT_EQ(answer->exit_code, 0);
        return answer->output;
    }

    int wait_for_exit(ChildProcess& child) {
        // The steady clock is used so that a change of the system time cannot shorten or stretch
        // the wait. Polling every 10 ms ends the wait soon after the child does; after 30 seconds
        // a failure is recorded and -1 returned, so that a stuck child cannot hang the test.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const auto code = child.poll()) return *code;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the child did not end";
        return -1;
    }

    fs::path dir;
};

// The environment a display check reads, one table row at a time.
std::map<std::string, std::string> display_environment;
// Looks a name up in the current table row, with the three outcomes of getenv: nullptr when
// absent, "" when set but empty, otherwise the value. The pointer belongs to the map entry, so it
// holds only until display_environment is assigned again. The function can capture nothing, which
// is why the row is passed through a global.
const char* display_variable(const char* name) {
    const auto it = display_environment.find(name);
    return it == display_environment.end() ? nullptr : it->second.c_str();
}

TEST(Display, ADesktopSessionIsNeededOnLinuxOnly) {
    using platform::System;
    const std::string none =
        "No display found: neither DISPLAY nor WAYLAND_DISPLAY is set. Start the launcher from a "
        "desktop session.";
    // An empty value counts as not set, so the second row fails like the first. On Linux one
    // usable variable is enough, and the offscreen Qt platform needs no display at all. An empty
    // reason means that nothing is missing.
    const struct {
        System system;
        std::map<std::string, std::string> environment;
        std::string reason;
    } cases[] = {
        {System::linux_or_other, {}, none},
        {System::linux_or_other, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, none},
        {System::linux_or_other, {{"DISPLAY", ":0"}}, ""},
        {System::linux_or_other, {{"WAYLAND_DISPLAY", "wayland-0"}}, ""},
        {System::linux_or_other, {{"QT_QPA_PLATFORM", "offscreen"}}, ""},
        {System::windows, {}, ""},
        {System::macos, {}, ""},
    };
    for (const auto& c : cases) {
        // The row must be in place before the call, because display_variable reads it from there.
        display_environment = c.environment;
        EXPECT_EQ(platform::missing_display_reason(c.system, display_variable), c.reason);
    }
}

// Windows answers through its window manager (Wine's says no); elsewhere the window asks its
// display server.
TEST(Display, OnlyWindowsSaysWhetherTheDesktopComposes) {
    // Only the presence of an answer is compared; whether it is yes or no depends on the desktop
    // the test runs on.
    EXPECT_EQ(platform::desktop_composes_windows().has_value(),
              platform::current_system() == platform::System::windows);
}

TEST(CommandLine, QuotesEachArgumentTheWayTheRuntimeSplitsIt) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"game.exe", "--id-token", "abc"}, "game.exe --id-token abc"},
        {{"C:\\Program Files\\Vantrel\\Vantrel.exe", "x"},
         "\"C:\\Program Files\\Vantrel\\Vantrel.exe\" x"},
        {{"p", ""}, "p \"\""},
        {{"p", "two words"}, "p \"two words\""},
        {{"p", "say \"hi\""}, "p \"say \\\"hi\\\"\""},
        {{"p", "C:\\folder\\"}, "p C:\\folder\\"},
        {{"p", "C:\\my folder\\"}, "p \"C:\\my folder\\\\\""},
        {{"p", "a\\\\\"b"}, "p \"a\\\\\\\\\\\"b\""},
        {{"p", "\\\\server\\share"}, "p \\\\server\\share"},
        {{"msiexec.exe", "/i", "C:\\Users\\Ana Lúcia\\Kestrane Launcher.msi"},
         "msiexec.exe /i \"C:\\Users\\Ana Lúcia\\Kestrane Launcher.msi\""},
    };
    for (const auto& [arguments, line] : cases) EXPECT_EQ(windows_command_line(arguments), line);
}

// Sends arguments through run_hidden_command and compares what the child's runtime made of them.
// The hard cases are an empty argument, backslashes before a quote or at the end, and text such as
// %PATH% or a&b|c>d that a shell would change if one stood in between.
TEST_F(PlatformTest, ArgumentsArriveExactlyAsGiven) {
    const std::vector<std::string> arguments = {"plain",
                                                "two words",
                                                "",
                                                "quote\"inside",
                                                "trailing\\",
                                                "trailing space\\",
                                                "back\\\\\"quote",
                                                "\\\\server\\share\\",
                                                "tab\there",
                                                "ünïcødé ✓ 日本",
                                                "%PATH%",
                                                "a&b|c>d",
                                                "--id-token=eyJ.x-y_z"};
    std::vector<std::string> asked = {"args"};
    // The mode word goes first and the child leaves it out of its report, so the expected text is
    // built from the arguments alone.
    asked.insert(asked.end(), arguments.begin(), arguments.end());
    std::string expected;
    // The brackets make an empty argument visible as "[]", and a quote inside one shows up as 22.
    for (const std::string& argument : arguments) expected += "[" + hex_text(argument) + "]\n";
    EXPECT_EQ(ask_child(asked), expected);
}

TEST_F(PlatformTest, AChildRunsInItsFolderWithItsEnvironmentAndItsExitCodeIsRead) {
    const fs::path folder = dir / path_from_utf8("Spiel Ordner ü");
    fs::create_directories(folder);
    // One spec serves the whole test. The later steps change args, and at the end the program, so
    // folder and environment carry over to each start.
    ProcessSpec command;
    command.program = path_to_utf8(child_program());
    command.working_dir = folder;
    command.environment = base_environment();
    command.environment.push_back("KESTRANE_PROBE=wert mit Leerzeichen");

    command.args = {"--out", path_to_utf8(dir / "cwd.txt"), "cwd"};
    auto child = start_child_process(command);
    // The child writes its --out file before it returns from run, so the file is complete once the
    // exit code is there. Reading it earlier could find nothing.
    EXPECT_EQ(wait_for_exit(*child), 0);
    // The last character is the line break the child adds and is cut off. The folder is compared
    // in its canonical form because the child reports its resolved current folder, and the way to
    // the temporary folder may lead through a link.
    EXPECT_EQ(fs::path(path_from_utf8(
                  read_all(dir / "cwd.txt").substr(0, read_all(dir / "cwd.txt").size() - 1))),
              fs::canonical(folder));

    command.args = {"--out", path_to_utf8(dir / "env.txt"), "env", "KESTRANE_PROBE"};
    child = start_child_process(command);
    EXPECT_EQ(wait_for_exit(*child), 0);
    EXPECT_EQ(read_all(dir / "env.txt"), "wert mit Leerzeichen\n");

    command.args = {"sleep", "300"};
    child = start_child_process(command);
    // The child sleeps 300 ms, which leaves time to see it running: no value means not ended yet,
    // as opposed to an exit code.
    EXPECT_EQ(child->poll(), std::nullopt);
    EXPECT_EQ(wait_for_exit(*child), 0);
    command.args = {"exit", "7"};
    child = start_child_process(command);
    EXPECT_EQ(wait_for_exit(*child), 7);
    child->kill();  // it has ended: nothing to do, and the code stays its own
    EXPECT_EQ(child->poll(), 7);

    // Killed, it ends at once (not after its minute) and says so.
    command.args = {"sleep", "60000"};
    child = start_child_process(command);
    child->kill();
    // The child would sleep for 60 seconds but wait_for_exit gives up after 30, so this code can
    // only come from the kill and not from a normal end.
    EXPECT_EQ(wait_for_exit(*child), kKilledExitCode);

    command.program = path_to_utf8(dir / "missing-program");
    // A program that cannot be started is reported by an exception; there is no child object whose
    // exit code could tell.
    EXPECT_THROW(start_child_process(command), FileSystemError);
}

TEST_F(PlatformTest, AChildInheritsNoHandleButTheStandardOnes) {
    // An inheritable handle of ours, as a library opening a socket or a log might leave one.
#ifdef _WIN32
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // The attributes mark the handle as inheritable, so a child started with general handle
    // inheritance would receive it too.
    const HANDLE handle = CreateFileW((dir / "held.log").wstring().c_str(), GENERIC_WRITE, 0,
                                      &inherit, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // An inherited handle has the same value in the child, so the child can look for it by this
    // number.
    const std::string number = std::to_string(reinterpret_cast<std::intptr_t>(handle));
#else
    // Opened without O_CLOEXEC, so the descriptor would stay open across exec if starting the
    // child did nothing about it.
    const int handle = ::open((dir / "held.log").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(handle, 0);
    const std::string number = std::to_string(handle);
#endif
    ProcessSpec command;
    command.program = path_to_utf8(child_program());
    // The report goes to a file, so this start needs no pipe for the child's output that could
    // count as a further handle.
    command.args = {"--out", path_to_utf8(dir / "handles.txt"), "handle", number};
    command.environment = base_environment();
    EXPECT_EQ(wait_for_exit(*start_child_process(command)), 0);
    const std::string report = read_all(dir / "handles.txt");
    EXPECT_TRUE(report.starts_with("closed\n")) << report;
    // The Windows child prints only the first line. The other one also counts its descriptors
    // above 2, which catches leaks besides the file opened here.
    if (!kWindows) {
        EXPECT_NE(report.find("extra 0\n"), std::string::npos) << report;
    }
#ifdef _WIN32
    CloseHandle(handle);
#else
    ::close(handle);
#endif
}

TEST_F(PlatformTest, AHiddenCommandIsHeardAndEndedWhenItOutstaysItsTime) {
    EXPECT_EQ(ask_child({"sleep", "10"}), "slept\n");
    const auto started = std::chrono::steady_clock::now();
    // A command that outstays its limit gives no result at all, not a partial output or an exit
    // code.
    EXPECT_EQ(run_hidden_command(path_to_utf8(child_program()), {"sleep", "60000"}, 500ms),
              std::nullopt);
    // The child wanted 60 seconds and was allowed half a second. The bound of 20 seconds proves it
    // was not waited for, and still leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // A program that does not exist also gives an empty result here, whereas start_child_process
    // throws.
    EXPECT_EQ(run_hidden_command(path_to_utf8(dir / "no-such-program"), {}, 5s), std::nullopt);
    // A failing exit code is still an answer: the result is present and carries the 3. Callers
    // must look at exit_code as well as at the presence of a result.
    const auto failing = run_hidden_command(path_to_utf8(child_program()), {"exit", "3"}, 30s);
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->exit_code, 3);
}

TEST_F(PlatformTest, ReplacingAFileThatAnotherHandleHoldsIsAtomic) {
    const fs::path target = dir / "Core.pak";
    const fs::path staged = dir / "Core.pak.part";
    write_all(target, "old");
    write_all(staged, "new");
#ifdef _WIN32
    // Held the way a virus scanner holds a file it reads: no delete sharing, for a moment.
    HANDLE held = CreateFileW(target.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // With a wait of 0 ms the refusal comes through at once. The old content must then still be
    // whole, which the next line checks.
    EXPECT_THROW(replace_file(staged, target, 0ms), FileSystemError);
    EXPECT_EQ(read_all(target), "old");
    // Lets go of the file after 300 ms, while replace_file below is already at work. The handle is
    // captured by value, and this thread is the one that closes it.
    std::thread scanner([held] {
        std::this_thread::sleep_for(300ms);
        CloseHandle(held);
    });
    // Without a third argument the default wait applies. It has to outlast the 300 ms hold, or
    // this call throws.
    replace_file(staged, target);
    scanner.join();
#else
    std::ifstream reader(target, std::ios::binary);
    // On POSIX systems the new file takes over the name while an open stream stays with the old
    // file, so no waiting is needed.
    replace_file(staged, target);
    std::string seen;
    reader >> seen;
    EXPECT_EQ(seen, "old");  // a reader keeps the file it opened
#endif
    EXPECT_EQ(read_all(target), "new");
    // The staged file is moved, not copied, so its own name is gone afterwards.
    EXPECT_FALSE(fs::exists(staged));
}

TEST_F(PlatformTest, TheFolderLockAdmitsOneUpdateRunAtATime) {
    const fs::path folder = dir / path_from_utf8("Vantrel ü");
    fs::create_directories(folder);
    {
        // The lock lasts as long as this object, to the end of the block. Until then a second
        // attempt fails from this process and from the child alike, so both kinds of rival are
        // covered.
        const auto first = FolderLock::try_acquire(folder);
        ASSERT_TRUE(first);
        EXPECT_FALSE(FolderLock::try_acquire(folder));
        EXPECT_EQ(ask_child({"lock", path_to_utf8(folder)}), "busy\n");
    }
    // The child's lock ends with the child, which is why the attempt on the next line can succeed.
    EXPECT_EQ(ask_child({"lock", path_to_utf8(folder)}), "locked\n");
    EXPECT_TRUE(FolderLock::try_acquire(folder));
    // A folder that is not there is an error and throws. The empty result is kept for a lock that
    // somebody else holds, so callers can tell the two apart.
    EXPECT_THROW(FolderLock::try_acquire(dir / "missing"), FileSystemError);
}

TEST_F(PlatformTest, AFileIsReadAndWrittenAtOffsetsAndNeverThroughWhatWasPlanted) {
    const fs::path path = dir / path_from_utf8("staging ü.part");
    FileOpenOptions create;
    create.access = FileAccess::read_write;
    create.create = true;
    // Exclusive creation makes this open fail if the name exists. The same options are used again
    // below, when the file is there, to show that.
    create.exclusive = true;
    File file = File::open(path, create);
    // Two writers at their own offsets, as the transfers' helper threads write.
    std::thread later([&] { file.write_at("xyz", 3, 10); });
    // Both calls name their offset, so the two threads share no file position and the order in
    // which they write does not matter.
    file.write_at("abc", 3, 0);
    later.join();
    std::string back(16, '?');
    // The last write starts at 10 and has 3 bytes, so the file ends at 13 and a read of 16 returns
    // 13. The seven bytes from 3 to 9 were never written and read as zeros.
    ASSERT_EQ(file.read_at(back.data(), back.size(), 0), 13u);
    EXPECT_EQ(back.substr(0, 13), std::string("abc\0\0\0\0\0\0\0xyz", 13));
    // Reading at the end of the file returns 0 bytes and is not an error.
    EXPECT_EQ(file.read_at(back.data(), 4, 13), 0u);  // past the end
    // Cutting to 5 bytes keeps "abc" and the first two zeros of the gap.
    file.resize(5);
    file.flush();
    const FileStatus status = file.status();
    EXPECT_TRUE(status.regular);
    EXPECT_FALSE(status.directory);
    EXPECT_EQ(status.size, 5);
    EXPECT_EQ(status.links, 1);
    EXPECT_GT(status.modified_ns, 0);
    file.close();
    // The length is given because the text holds zero bytes, at which a plain literal would be cut
    // short.
    EXPECT_EQ(read_all(path), std::string("abc\0\0", 5));

    // An exclusive creation never opens what is already there; a plain open of nothing fails
    // with the path in its message.
    std::error_code error;
    EXPECT_FALSE(File::try_open(path, create, error));
    EXPECT_TRUE(error);
    try {
        File::open(dir / "missing.part");
        // Reached only if the open did not throw, so a silent success is reported too.
        ADD_FAILURE() << "opened a missing file";
    } catch (const FileSystemError& failure) {
        EXPECT_NE(std::string(failure.what()).find("missing.part"), std::string::npos);
    }
    // A link planted at the name is refused, not followed (where links can be made).
    const fs::path link = dir / "link.part";
    std::error_code no_link;
    // Making a symbolic link can need a special right on Windows. Where it fails, the check is
    // left out and the test does not fail.
    fs::create_symlink(path, link, no_link);
    if (!no_link) {
        FileOpenOptions write;
        write.access = FileAccess::write;
        EXPECT_FALSE(File::try_open(link, write, error));
        // The refusal alone is not enough: the file behind the link must also be unchanged.
        EXPECT_EQ(read_all(path), std::string("abc\0\0", 5));
    }
}

TEST_F(PlatformTest, AFileLockAdmitsOneHolderUntilItCloses) {
    const fs::path path = dir / "held.part";
    std::ofstream(path) << "received";
    FileOpenOptions options;
    options.access = FileAccess::read_write;
    File first = File::open(path, options);
    // Two handles on one file within one process must count as two rivals, so the lock has to
    // belong to the open file and not to the process.
    File second = File::open(path, options);
    EXPECT_TRUE(first.try_lock());
    EXPECT_FALSE(second.try_lock());
    // The lock keeps other lockers out, not readers and writers: a transfer writes the staging
    // file through a handle of its own while the run that owns it holds the lock.
    std::string back(8, '?');
    EXPECT_EQ(second.read_at(back.data(), back.size(), 0), 8u);
    EXPECT_EQ(back, "received");
    second.write_at("R", 1, 0);
    // Closing the handle is what gives the lock up; only then can the second one take it.
    first.close();
    EXPECT_TRUE(second.try_lock());
    second.close();
    // The byte written at offset 0 while the first handle held the lock turned "received" into
    // "Received".
    EXPECT_EQ(read_all(path), "Received");
}

TEST(Credentials, OneEntryPerServiceAndUser) {
    EXPECT_EQ(credential_target("Kestrane Launcher", "p\xc3\xa9@example.test"),
              "Kestrane Launcher/p\xc3\xa9@example.test");
    // A random service name keeps the test away from real entries in the user's store and from
    // those of another run.
    const std::string service = "Kestrane Test " + std::to_string(std::random_device{}());
    using Status = CredentialResult::Status;
    // Outside Windows these functions store nothing: a read must end in failed, with a message,
    // and not in not_found, which would suggest that the store had been searched.
    if (current_system() != System::windows) {
        // Secret Service and Keychain are the window's keychain library's to reach.
        EXPECT_EQ(read_credential(service, "a").status, Status::failed);
        EXPECT_FALSE(read_credential(service, "a").error.empty());
        return;
    }
    EXPECT_EQ(read_credential(service, "a").status, Status::not_found);
    EXPECT_EQ(remove_credential(service, "a").status, Status::not_found);
    ASSERT_EQ(write_credential(service, "a", "first").status, Status::ok);
    // Writing again under the same service and user replaces the first secret. The 8 bytes are
    // "second", a zero and 0xff, so a secret is handled by its length and need not be text.
    ASSERT_EQ(write_credential(service, "a", std::string("second\0\xff", 8)).status, Status::ok);
    ASSERT_EQ(write_credential(service, "b", "other").status, Status::ok);
    EXPECT_EQ(read_credential(service, "a").secret, std::string("second\0\xff", 8));
    EXPECT_EQ(read_credential(service, "b").secret, "other");
    // One byte over the limit is refused, not cut short.
    EXPECT_EQ(write_credential(service, "c", std::string(kMaxCredentialBytes + 1, 'x')).status,
              Status::failed);
    EXPECT_EQ(remove_credential(service, "a").status, Status::ok);
    EXPECT_EQ(read_credential(service, "a").status, Status::not_found);
    // Removing one user's entry leaves the other's in place. The last removal then clears what the
    // test stored.
    EXPECT_EQ(read_credential(service, "b").secret, "other");
    EXPECT_EQ(remove_credential(service, "b").status, Status::ok);
}

TEST_F(PlatformTest, TemporaryFilesAndFoldersGoUnlessKept) {
    fs::path gone, kept;
    {
        // The inner block matters: the files are deleted when their objects go out of scope, so
        // the checks on what is left come after it.
        TempFile temp = TempFile::create(dir, "probe-", ".tmp");
        gone = temp.path();
        EXPECT_EQ(gone.parent_path(), dir);
        EXPECT_TRUE(gone.filename().string().starts_with("probe-"));
        EXPECT_TRUE(gone.filename().string().ends_with(".tmp"));
        temp.file().write_at("x", 1, 0);
        EXPECT_TRUE(fs::exists(gone));
        // The same prefix and ending are used while the first file exists, so the name between
        // them has to differ.
        TempFile other = TempFile::create(dir, "probe-", ".tmp");
        EXPECT_NE(other.path(), gone);
        kept = other.path();
        // keep() calls off the deletion for this object only; the other file still goes.
        other.keep();
    }
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(kept));
    fs::path folder;
    {
        const TempFolder temp = TempFolder::create(dir, "scratch-");
        folder = temp.path();
        fs::create_directories(folder / "deep");
        // The folder is filled on purpose, since removal has to take nested content along.
        std::ofstream(folder / "deep" / "file") << "x";
    }
    EXPECT_FALSE(fs::exists(folder));
    // An existing folder gives false, so the caller knows it did not make it. A missing parent
    // throws, because only the last level is created.
    EXPECT_FALSE(create_private_folder(dir));  // there already
    EXPECT_THROW(create_private_folder(dir / "missing" / "child"), FileSystemError);
}

TEST_F(PlatformTest, StatusByNameAndMappedFiles) {
    const fs::path path = dir / "patched.bin";
    FileOpenOptions create;
    create.access = FileAccess::read_write;
    create.create = true;
    {
        File file = File::open(path, create);
        // The file is new and empty, so it must get its size before 4096 bytes of it can be mapped
        // and written.
        file.allocate(4096);
        EXPECT_EQ(file.status().size, 4096);
        // Declared after the file, the mapping is destroyed before it, so the file is still open
        // while the mapping is in use.
        FileMapping mapping(file, 4096, FileMapping::Access::write);
        std::memset(mapping.data(), 'p', 4096);
        mapping.flush();
    }
    EXPECT_EQ(read_all(path), std::string(4096, 'p'));
    {
        const File file = File::open(path);
        const FileMapping mapping(file, 4096, FileMapping::Access::read);
        EXPECT_EQ(std::string(mapping.data(), 4), "pppp");
        // A mapping of length 0 is allowed and has no data pointer. Systems refuse to map zero
        // bytes, so an empty file needs this case.
        const FileMapping nothing(file, 0, FileMapping::Access::read);
        EXPECT_EQ(nothing.data(), nullptr);
    }
    std::error_code error;
    // The second argument says whether a link is followed: false describes the link itself and
    // true what it points to, as the end of this test shows.
    const auto status = status_of(path, false, error);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->regular);
    EXPECT_FALSE(status->link);
    EXPECT_EQ(status->size, 4096);
    // The two times may differ slightly in how they are taken, so the change time may lie up to
    // one second (1000000000 ns) before the modification time.
    EXPECT_GE(status->changed_ns, status->modified_ns - 1000000000);
    // The identity taken by name equals that of an opened handle, so the two can be compared to
    // tell whether a name still means the same file.
    EXPECT_EQ(status->identity, File::open(path).status().identity);
    const auto folder = status_of(dir, true, error);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->directory);
    // Nothing there, and a "folder" that is a file: both are missing, not failures.
    for (const fs::path& absent : {dir / "absent", path / "child"}) {
        EXPECT_FALSE(status_of(absent, true, error));
        EXPECT_TRUE(is_missing(error)) << error.message();
    }
    const fs::path link = dir / "link.bin";
    std::error_code no_link;
    fs::create_symlink(path, link, no_link);
    if (!no_link) {
        EXPECT_TRUE(status_of(link, false, error)->link);
        EXPECT_TRUE(status_of(link, true, error)->regular);
    }
}

TEST_F(PlatformTest, LongAndNonAsciiPathsWork) {
    // Deeper than the 260 characters that Windows allows a plain path.
    fs::path folder = dir;
    for (int i = 0; i < 8; ++i)
        folder /= path_from_utf8("Ünïcødé ✓ 日本語 verzeichnis " + std::to_string(i));
    ASSERT_GT(path_to_utf8(folder).size(), 300u);
    create_folders(folder);
    create_folders(folder);  // already there: fine
#ifdef _WIN32
    // The calls of std::filesystem and the streams are given the long form here. The platform
    // functions below receive the plain path and have to cope with its length themselves.
    const auto native = [](const fs::path& path) {
        return fs::path(windows_long_path(path.wstring()));
    };
#else
    const auto native = [](const fs::path& path) { return path; };
#endif
    EXPECT_TRUE(fs::is_directory(native(folder)));
    write_all(native(folder / "a.part"), "content");
    replace_file(folder / "a.part", folder / "Core.pak");
    const VerifiedFile file(folder / "Core.pak");
    EXPECT_TRUE(file.is_regular());
    // The 7 bytes of "content", now found under the new name.
    EXPECT_EQ(file.size(), 7);
    EXPECT_GT(free_space(folder), 0);
    const auto lock = FolderLock::try_acquire(folder);
    EXPECT_TRUE(lock);
    // Core.pak is a file, so no folder can be made below it, and this is an error unlike a folder
    // that exists already.
    EXPECT_THROW(create_folders(folder / "Core.pak" / "below"), FileSystemError);
    const std::string text = "Spiele/Ünïcødé ✓/日本語.pak";
    EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
}

TEST(Paths, LongFormsAndNamesThatDifferOnlyByCase) {
    EXPECT_EQ(windows_long_path(L"C:\\Games\\Vantrel"), L"\\\\?\\C:\\Games\\Vantrel");
    EXPECT_EQ(windows_long_path(L"d:/Games/Vantrel"), L"\\\\?\\d:\\Games\\Vantrel");
    // For a network path the two leading backslashes give way to the UNC form of the prefix.
    EXPECT_EQ(windows_long_path(L"\\\\server\\share\\Vantrel"),
              L"\\\\?\\UNC\\server\\share\\Vantrel");
    EXPECT_EQ(windows_long_path(L"\\\\?\\C:\\x"), L"\\\\?\\C:\\x");
    // A relative path stays as it is, since the prefix works with absolute paths only.
    EXPECT_EQ(windows_long_path(L"relative\\x"), L"relative\\x");

    EXPECT_TRUE(case_collisions({"Content/Core.pak", "Content/Maps.pak", "Vantrel.exe"}).empty());
    const auto found =
        case_collisions({"Content/Core.pak", "content/core.PAK", "Content\\Core.pak", "x"});
    // Three spellings of one name give two pairs. The backslash counts as the same separator as
    // the slash, and "x" collides with nothing.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0],
              std::make_pair(std::string("Content/Core.pak"), std::string("content/core.PAK")));
}

TEST_F(PlatformTest, TheVerifiedFileIsTheOneThatStarts) {
    const fs::path program = dir / (kWindows ? "Kestrane Setup.exe" : "kestrane-setup");
    fs::copy_file(child_program(), program);
    // The file is opened before the steps below try to change what stands under its name, so
    // everything checked here refers to the copied child program.
    const VerifiedFile file(program);
    EXPECT_TRUE(file.is_regular());
    EXPECT_EQ(file.size(), static_cast<std::int64_t>(fs::file_size(child_program())));
    EXPECT_TRUE(file.owned_by_current_user());
#ifdef _WIN32
    // While it is held nobody may change it, delete it or put another file in its place.
    EXPECT_EQ(CreateFileW(program.wstring().c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileW(program.wstring().c_str()));
    write_all(dir / "other.exe", "MZ not a program");
    EXPECT_FALSE(MoveFileExW((dir / "other.exe").wstring().c_str(), program.wstring().c_str(),
                             MOVEFILE_REPLACE_EXISTING));
#else
    // Whatever takes its name after the check, the checked bytes are what runs.
    fs::remove(program);
    // The substitute would exit with 9. The 5 expected at the end therefore proves that the file
    // opened earlier ran, not the one now under the name.
    write_all(program, "#!/bin/sh\nexit 9\n");
    fs::permissions(program, fs::perms::owner_all);
#endif
    ProcessSpec command;
    command.program = path_to_utf8(program);
    command.args = {"exit", "5"};
    command.environment = base_environment();
    // The spec holds only a pointer, so the verified file must outlive the start.
    command.verified = &file;
    auto child = start_child_process(command);
    EXPECT_EQ(wait_for_exit(*child), 5);
}

TEST(Folders, AreTheUsersOwn) {
    EXPECT_TRUE(home_dir().is_absolute());
    EXPECT_TRUE(fs::is_directory(temp_dir()));
    // For the data and cache folders only an absolute path is asked, as they need not exist yet;
    // the temporary folder has to.
    EXPECT_TRUE(user_data_dir().is_absolute());
    EXPECT_TRUE(private_cache_dir().is_absolute());
    EXPECT_FALSE(machine_arch().empty());
    EXPECT_EQ(line_break(), kWindows ? "\r\n" : "\n");
    if (kWindows) {
        ASSERT_TRUE(local_app_data_dir());
        EXPECT_TRUE(local_app_data_dir()->is_absolute());
    }
}

#ifdef _WIN32
TEST_F(PlatformTest, ARunningLauncherMakesWayForItsNewBuild) {
    const fs::path launcher = dir / "Kestrane Launcher.exe";
    fs::copy_file(child_program(), launcher);
    ProcessSpec command;
    command.program = path_to_utf8(launcher);
    // The program must still be running when its state is checked further down, so the steps up to
    // there have to fit into these 3 seconds.
    command.args = {"sleep", "3000"};
    command.environment = base_environment();
    auto running = start_child_process(command);
    // Windows refuses to replace a running program's file...
    write_all(dir / "new.exe", "new build");
    EXPECT_THROW(replace_file(dir / "new.exe", launcher, 0ms), FileSystemError);
    // ...but lets it be renamed; a copy keeps the name, and works if nothing replaces it.
    EXPECT_EQ(make_running_program_replaceable(launcher), fs::path(launcher.wstring() + L".old"));
    command.args = {"exit", "4"};
    // Started under its usual name, so an exit code of 4 shows that a working copy was left there.
    EXPECT_EQ(wait_for_exit(*start_child_process(command)), 4);
    replace_file(dir / "new.exe", launcher);
    EXPECT_EQ(read_all(launcher), "new build");
    // The first process goes on from the renamed file, untouched by the replacement.
    EXPECT_EQ(running->poll(), std::nullopt);

    // The next update finds the first one still running and takes the next name.
    fs::copy_file(child_program(), launcher, fs::copy_options::overwrite_existing);
    command.args = {"sleep", "3000"};
    auto second = start_child_process(command);
    // The name ending in .old still belongs to the first process, which is running, so a number is
    // put in.
    EXPECT_EQ(make_running_program_replaceable(launcher), fs::path(launcher.wstring() + L".1.old"));
    EXPECT_EQ(make_running_program_replaceable(dir / "missing.exe"), std::nullopt);
    // Both are waited for, since files of running programs could not be deleted with the test's
    // folder.
    EXPECT_EQ(wait_for_exit(*running), 0);
    EXPECT_EQ(wait_for_exit(*second), 0);
    EXPECT_EQ(current_program().filename(), "platform_test.exe");
}

TEST_F(PlatformTest, TheTaskListRunsHidden) {
    // Wine's tasklist answers without listing anything (it is a stub there); on Windows it
    // prints the CSV rows that the launcher's parser reads.
    const auto answer = run_hidden_command(
        "tasklist", {"/FI", "IMAGENAME eq platform_test.exe", "/FO", "CSV", "/NH"}, 15s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->exit_code, 0);
    // echo is built into cmd and is no program of its own, so it has to be run through cmd. Its
    // "\r\n" must arrive unconverted.
    const auto echoed = run_hidden_command("cmd", {"/c", "echo", "hidden"}, 15s);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->output, "hidden\r\n");
}

TEST(Wide, TextRoundTripsAndBrokenTextIsRefused) {
    // The last character lies beyond U+FFFF, so it takes two UTF-16 units and four UTF-8 bytes and
    // tests the surrogate pairs.
    EXPECT_EQ(utf8_to_utf16("Ünïcødé ✓ 日本 🎮"), L"Ünïcødé ✓ 日本 🎮");
    EXPECT_EQ(utf16_to_utf8(L"Ünïcødé ✓ 日本 🎮"), "Ünïcødé ✓ 日本 🎮");
    // 0xC3 opens a sequence of two bytes, but "(" cannot continue it. The next check is the UTF-16
    // counterpart, a high surrogate without its partner.
    EXPECT_THROW(utf8_to_utf16("\xC3("), std::invalid_argument);
    EXPECT_THROW(utf16_to_utf8(std::wstring(1, static_cast<wchar_t>(0xD800))),
                 std::invalid_argument);
}
#else
TEST(Folders, APosixProgramIsReplacedInPlace) {
    EXPECT_EQ(current_program().filename(), "platform_test");
    // No value means that nothing was moved aside: on these systems a new file can take over the
    // name while the old one runs.
    EXPECT_EQ(make_running_program_replaceable(current_program()), std::nullopt);
}
#endif

}  // namespace
}  // namespace kestrane::platform
