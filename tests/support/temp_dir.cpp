/*
 * Gives the tests their scratch folders, file helpers, repeatable and random data, probes of what
 * the system can do, and scoped environment changes. TempDir and ScopedEnv do their work in the
 * constructor and undo it in the destructor, so a test cleans up by leaving the scope. The file
 * helpers report failure by throwing, while the probes and the read counter answer with a value.
 */
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <random>

#include "base/file_util.h"
#include "platform/folders.h"
#include "platform/system.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrane::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    platform::TempFolder folder =
        platform::TempFolder::create(platform::temp_dir(), "kestrane-test-");
    folder.keep();  // removed below, after its read-only folders are made writable
    // Links are resolved here, so a test can compare path_ with paths that the code under test has
    // resolved itself.
    path_ = fs::canonical(folder.path());
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make everything writable before removal.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links, so without the second check a link to a folder would change
        // permissions outside this tree. The walk enters a folder only on the next increment, when
        // its permissions are already widened.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    // The walk yields only what lies below path_, so the folder itself needs its own call.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

std::int64_t bytes_read_by_process() {
#ifdef _WIN32
    IO_COUNTERS counters{};
    if (!GetProcessIoCounters(GetCurrentProcess(), &counters) || counters.ReadTransferCount == 0) {
        return -1;  // Wine keeps no count
    }
    return static_cast<std::int64_t>(counters.ReadTransferCount);
#else
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return -1;
#endif
}

bool can_make_links() {
    static const bool can = [] {
        TempDir dir;
        std::error_code error;
        // The target need not exist: a dangling link is enough to show that links can be made.
        fs::create_symlink(dir / "target", dir / "link", error);
        return !error;
    }();
    return can;
}

bool has_posix_modes() {
    return platform::current_system() != platform::System::windows;
}

std::string failure_message(const std::function<void()>& run) {
    try {
        // Only exceptions derived from std::exception become text; others pass through to the
        // caller.
        run();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no failure)";
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string out(size, '\0');
    // Keeps the low eight bits of each engine output; the standard fixes the sequence of mt19937,
    // so a seed gives the same bytes on every platform.
    for (char& c : out) c = static_cast<char>(engine());
    return out;
}

std::string random_suffix() {
    return random_hex(12);
}

void write_text(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream buffer;
    // For an empty file this sets the fail bit on buffer, not on in, and str() still returns "".
    buffer << in.rdbuf();
    return buffer.str();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = ::getenv(name);
    had_value_ = old != nullptr;
    // Copied, because the pointer from getenv may not survive the change below.
    if (had_value_) old_value_ = old;
    platform::set_environment(name, value);
}

ScopedEnv::~ScopedEnv() {
    // had_value_ tells a variable that was empty from one that was unset; nullptr unsets it again.
    platform::set_environment(name_.c_str(), had_value_ ? old_value_.c_str() : nullptr);
}

}  // namespace kestrane::testing
