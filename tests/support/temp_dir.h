#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kestrane::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// The message of what `run` throws, or "(no failure)".
std::string failure_message(const std::function<void()>& run);

// `size` bytes of a pseudo-random sequence: the same for the same seed.
std::string random_bytes(std::size_t size, unsigned seed);

// A short random text for names that must not collide between runs.
std::string random_suffix();

// Bytes this process has read so far through read() and its kind, sockets included; -1 where
// the system does not say.
std::int64_t bytes_read_by_process();

// Whether this system lets a test make symbolic links (Wine makes none).
bool can_make_links();

// Whether files carry POSIX modes (on Windows, access lists inherited from the folder decide).
bool has_posix_modes();

void write_text(const std::filesystem::path& path, std::string_view content);
std::string read_text(const std::filesystem::path& path);

// Sets an environment variable for one scope and restores the old value afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);  // value nullptr: unset
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    bool had_value_;
    std::string old_value_;
};

}  // namespace kestrane::testing
