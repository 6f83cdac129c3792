/*
 * Turns log calls into timestamped lines of a file and keeps that file bounded by moving it
 * through numbered backups. The level filter and the rendering come first, then write_line
 * composes the line and takes the mutex to append it. That mutex guards the open stream, its path
 * and the byte count that decides when to rotate. A null stream means discarding, which is the
 * state before a successful open, after close, and after a rotation that could not reopen the
 * file.
 */
#include "base/diagnostics.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/file_util.h"
#include "base/text_util.h"
#include "platform/system.h"

namespace kestrane {

namespace fs = std::filesystem;

Logger LOGGER("vantrellauncher");

namespace {
const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "DEBUG";
        case LogLevel::info:
            return "INFO";
        case LogLevel::warning:
            return "WARNING";
        case LogLevel::error:
            return "ERROR";
    }
    return "INFO";
}
}  // namespace

Logger::~Logger() {
    close();
}

bool Logger::open(const fs::path& path) {
    std::FILE* file = platform::open_stream(path, true);  // the game never inherits it
    // Returning before the lock is taken leaves an earlier log file open and in use.
    if (file == nullptr) return false;
    std::error_code ignored;
    // The file is appended to, so the bytes it already holds count towards kMaxBytes. A size that
    // cannot be read counts as 0.
    const std::uintmax_t size = fs::file_size(path, ignored);
    std::lock_guard lock(mutex_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = file;
    path_ = path;
    size_ = size == static_cast<std::uintmax_t>(-1) ? 0 : size;
    return true;
}

void Logger::close() {
    std::lock_guard lock(mutex_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

std::string Logger::timestamp_now() {
    const std::time_t now = std::time(nullptr);
    const std::tm local = platform::local_time(now);
    // The offset from UTC is worked out rather than taken from strftime's %z, which Windows'
    // C library writes as the zone's name.
    using namespace std::chrono;
    // The local clock fields are read as if they were UTC, and their distance from the real time
    // is the offset. At UTC+2 they lie 7200 seconds ahead, giving 120 minutes and "+0200". The
    // sign is written apart from the digits, so -90 minutes becomes "-0130".
    const sys_days day =
        sys_days(year(local.tm_year + 1900) / (local.tm_mon + 1) / 1) + days(local.tm_mday - 1);
    const auto as_utc = day + hours(local.tm_hour) + minutes(local.tm_min) + seconds(local.tm_sec);
    const long long offset = (as_utc.time_since_epoch().count() - static_cast<long long>(now)) / 60;
    char zone[40];
    std::snprintf(zone, sizeof zone, "%c%02lld%02lld", offset < 0 ? '-' : '+',
                  (offset < 0 ? -offset : offset) / 60, (offset < 0 ? -offset : offset) % 60);
    return format_local_time(now, "%Y-%m-%dT%H:%M:%S") + zone;
}

std::string Logger::render(std::string_view format, std::initializer_list<std::string> args) {
    std::string out;
    out.reserve(format.size() + 32);
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A "%s" with no argument left is copied as it stands, and surplus arguments are dropped.
        // Inserted text is not scanned again, so a "%s" inside an argument stays literal.
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == 's' && next != args.end()) {
                out += *next++;
                ++i;
                continue;
            }
            if (format[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

void Logger::write_line(LogLevel level, const std::string& message) {
    std::string line = timestamp_now();
    line += ' ';
    line += level_name(level);
    line += ' ';
    // A line break inside a message would forge a line of its own.
    line += escape_control_characters(message);
    line += kNativeLineBreak;
    std::lock_guard lock(mutex_);
    // Checked again because log() let go of the mutex after its own check, and close() may have
    // run since.
    if (file_ == nullptr) return;
    // An empty file is never rotated: that would only push a real backup out.
    if (size_ > 0 && size_ + line.size() >= kMaxBytes) rotate_locked();
    if (file_ == nullptr) return;
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) {
        size_ += line.size();
    }
    // Flushed per line, so that lines already written survive a crash of the process.
    std::fflush(file_);
}

// The caller must hold mutex_, which is not recursive, so locking it again here would deadlock.
// May return with file_ null.
void Logger::rotate_locked() {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ignored;
    auto backup = [this](int index) {
        std::string name = path_.string();
        name += '.';
        name += std::to_string(index);
        return fs::path(name);
    };
    // The oldest backup goes first and the rest move up from the highest number, so that no rename
    // lands on a backup still to be moved: 3 is removed, 2 becomes 3, 1 becomes 2, and the log
    // becomes 1.
    fs::remove(backup(kBackupCount), ignored);
    for (int index = kBackupCount - 1; index >= 1; --index) {
        if (fs::exists(backup(index), ignored))
            fs::rename(backup(index), backup(index + 1), ignored);
    }
    fs::rename(path_, backup(1), ignored);
    file_ = platform::open_stream(path_, true);
    size_ = 0;
    if (file_ != nullptr) {
        // After a successful rename this is a new, empty file. If the rename failed, the append
        // stream is back on the old log, and its size gives that away.
        const std::uintmax_t size = fs::file_size(path_, ignored);
        if (size != static_cast<std::uintmax_t>(-1)) size_ = size;
    }
    // The full log could not be moved aside: start it afresh rather than let it grow without
    // end. The newest lines are the ones worth keeping.
    if (file_ != nullptr && size_ >= kMaxBytes / 2) {
        std::fclose(file_);
        file_ = platform::open_stream(path_, false);
        size_ = 0;
    }
}

std::optional<fs::path> configure_logging(const fs::path& settings_path) {
    const fs::path log_path = settings_path.parent_path() / "logs" / "launcher.log";
    std::error_code error;
    fs::create_directories(log_path.parent_path(), error);
    if (error) return std::nullopt;
    if (!LOGGER.open(log_path)) return std::nullopt;
    return log_path;
}

}  // namespace kestrane
