#pragma once

// The diagnostics log: one process-wide logger writing whole lines, from any thread, to a
// size-rotated file beside the settings file. Until configure_logging succeeds it discards.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrane {

enum class LogLevel { debug, info, warning, error };

class Logger {
  public:
    static constexpr std::uintmax_t kMaxBytes = 2097152;
    static constexpr int kBackupCount = 3;

    explicit Logger(std::string name) : name_(std::move(name)) {}
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const { return name_; }

    // Opens (appending) the log file; false when it cannot be opened. Replaces any earlier file.
    bool open(const std::filesystem::path& path);
    // Back to discarding.
    void close();

    // Messages are templates whose "%s" placeholders take the arguments in order ("%%" is "%").
    template <class... Args>
    void info(std::string_view format, const Args&... args) {
        log(LogLevel::info, format, args...);
    }
    template <class... Args>
    void warning(std::string_view format, const Args&... args) {
        log(LogLevel::warning, format, args...);
    }
    template <class... Args>
    void error(std::string_view format, const Args&... args) {
        log(LogLevel::error, format, args...);
    }
    template <class... Args>
    void debug(std::string_view format, const Args&... args) {
        log(LogLevel::debug, format, args...);
    }

    template <class... Args>
    void log(LogLevel level, std::string_view format, const Args&... args) {
        if (level < LogLevel::info) return;
        {
            std::lock_guard lock(mutex_);
            if (file_ == nullptr) return;
        }
        write_line(level, render(format, {to_text(args)...}));
    }

    // "%Y-%m-%dT%H:%M:%S%z" in local time.
    static std::string timestamp_now();

  private:
    template <class T>
    static std::string to_text(const T& value) {
        if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return std::string(std::string_view(value));
        } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
            return value.string();
        } else {
            std::ostringstream out;
            out << value;
            return out.str();
        }
    }
    static std::string render(std::string_view format, std::initializer_list<std::string> args);
    void write_line(LogLevel level, const std::string& message);
    void rotate_locked();

    std::string name_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::filesystem::path path_;
    std::uintmax_t size_ = 0;
};

// The one diagnostics logger, "vantrellauncher".
extern Logger LOGGER;

// Opens "{settings folder}/logs/launcher.log" for LOGGER and returns its path, or nothing when
// the folder or file cannot be created (the logger then keeps discarding).
std::optional<std::filesystem::path> configure_logging(const std::filesystem::path& settings_path);

}  // namespace kestrane
