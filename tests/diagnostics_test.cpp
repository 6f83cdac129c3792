/*
 * Runs the logger against real files in a temporary folder and judges it by what is left on disk.
 * Some tests go through the global LOGGER, which configure_logging places beside a settings path;
 * the others open a Logger of their own directly on a file. Log text is read back with lines_of,
 * in each case after the logger is closed. The rotation tests derive their sizes from
 * Logger::kMaxBytes, so they follow a change of the limit, but they do expect exactly three
 * backups.
 */
#include "base/diagnostics.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// Used with regex_match, so the whole line has to fit. DEBUG is not among the levels, and the
// offset has no colon.
const std::regex kLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} (INFO|WARNING|ERROR) .*)");

// An empty file gives no lines, while a blank line counts as an empty string, so a stray break
// shows up in the counts. For example, "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::string text = read_text(path);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.pop_back();  // Windows' line break
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

TEST(Diagnostics, ConfigureLoggingWritesLinesInTheExactFormat) {
    TempDir dir;
    // No log file is open yet. The count of three lines below shows that this message is neither
    // written nor kept for later.
    LOGGER.info("discarded before configuration %s", 1);
    const auto path = configure_logging(dir / "settings-folder/settings.json");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir / "settings-folder/logs/launcher.log");
    LOGGER.info("Loaded %s files from %s (%%)", 3, std::string("disk"));
    LOGGER.warning("careful");
    LOGGER.error("broken: %s", "reason");
    LOGGER.debug("never written");
    LOGGER.close();
    const auto lines = lines_of(*path);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    EXPECT_TRUE(lines[0].ends_with(" INFO Loaded 3 files from disk (%)"));
    EXPECT_TRUE(lines[1].ends_with(" WARNING careful"));
    EXPECT_TRUE(lines[2].ends_with(" ERROR broken: reason"));
}

TEST(Diagnostics, UnwritableLogFolderMeansNoLog) {
    TempDir dir;
    // A plain file stands where the settings folder should be, so no logs folder can be created
    // below it, whatever rights the user has.
    write_text(dir / "blocker", "x");
    EXPECT_FALSE(configure_logging(dir / "blocker/settings.json"));
    LOGGER.info("goes nowhere");
    EXPECT_FALSE(fs::exists(dir / "blocker/logs"));
}

TEST(Diagnostics, TimestampOffsetHasNoColon) {
    // POSIX zone strings count hours west of Greenwich, so the signs are reversed: CET-1 is one
    // hour ahead, +0100, and EST5 is five behind, -0500.
    for (const auto& [zone, suffix] : {std::pair{"CET-1", "+0100"}, std::pair{"EST5", "-0500"}}) {
        ScopedEnv tz("TZ", zone);
        tzset();
        const std::string stamp = Logger::timestamp_now();
        EXPECT_TRUE(
            std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})")))
            << stamp;
        // Zones written without a daylight-saving rule keep their offset all year.
        EXPECT_TRUE(stamp.ends_with(suffix)) << stamp;
    }
    // The last ScopedEnv has gone out of scope. Without another tzset the C library could keep
    // using the zone it read inside the loop.
    tzset();
}

TEST(Diagnostics, LogTwoBytesShortOfTheLimitRotatesAtTheNextLine) {
    TempDir dir;
    const fs::path log = dir / "launcher.log";
    // Even the shortest log line is longer than two bytes, so "fresh" cannot fit and must start a
    // new file. The old content has to reach the backup whole, at its exact size.
    write_text(log, std::string(Logger::kMaxBytes - 2, 'o'));
    Logger logger("test");
    ASSERT_TRUE(logger.open(log));
    logger.info("fresh");
    logger.close();
    EXPECT_EQ(fs::file_size(dir / "launcher.log.1"), Logger::kMaxBytes - 2);
    const auto lines = lines_of(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" INFO fresh"));
}

TEST(Diagnostics, AMessageCannotForgeALine) {
    TempDir dir;
    const fs::path log = dir / "launcher.log";
    Logger logger("test");
    ASSERT_TRUE(logger.open(log));
    logger.warning("Update failed: %s",
                   std::string("x\n2026-01-01T00:00:00+0000 INFO forged\r\x1b[2J"));
    logger.close();
    const auto lines = lines_of(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(
        " WARNING Update failed: x\\u000a2026-01-01T00:00:00+0000 INFO forged\\u000d\\u001b[2J"))
        << lines[0];
}

// When the full log cannot be moved aside, it starts afresh instead of growing for ever.
TEST(Diagnostics, ALogThatCannotRotateStaysWithinItsLimit) {
    TempDir dir;
    const fs::path log = dir / "launcher.log";
    write_text(log, std::string(Logger::kMaxBytes - 2, 'o'));
    for (int index = 1; index <= Logger::kBackupCount; ++index) {
        // Folders with content at every backup name: no rename or removal can succeed.
        write_text(dir / ("launcher.log." + std::to_string(index)) / "keep", "x");
    }
    Logger logger("test");
    ASSERT_TRUE(logger.open(log));
    for (int i = 0; i < 3; ++i) logger.info("after");
    logger.close();
    // Three lines of 36 bytes make 108, so the old fill must be gone. The line count alone would
    // not show it: the fill has no line break and would merely lengthen the first line.
    EXPECT_LT(fs::file_size(log), 1000u);
    EXPECT_EQ(lines_of(log).size(), 3u);
}

TEST(Diagnostics, FourRotationsKeepThreeBackupsAndDropTheOldest) {
    TempDir dir;
    const fs::path log = dir / "launcher.log";
    Logger logger("test");
    ASSERT_TRUE(logger.open(log));
    // Two such messages come to about kMaxBytes + 20, so no file can hold both. A opens the log,
    // and B, C, D and E each force a rotation.
    const std::string big(Logger::kMaxBytes / 2 + 10, 'x');
    for (char generation : std::string("ABCDE")) {
        logger.info("%s%s", std::string(1, generation), big);
    }
    logger.close();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no set order. Comparing the full list also shows that no fourth
    // backup is left behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"launcher.log", "launcher.log.1", "launcher.log.2",
                                               "launcher.log.3"}));
    // " INFO " is six characters long, so the position after it is the generation letter that
    // starts the message.
    auto generation_of = [&](const char* name) {
        const std::string line = lines_of(dir / name).at(0);
        return line.at(line.find(" INFO ") + 6);
    };
    EXPECT_EQ(generation_of("launcher.log"), 'E');
    EXPECT_EQ(generation_of("launcher.log.1"), 'D');
    EXPECT_EQ(generation_of("launcher.log.3"), 'B');  // A is gone
}

TEST(Diagnostics, LinesFromManyThreadsStayWhole) {
    TempDir dir;
    const fs::path log = dir / "launcher.log";
    Logger logger("test");
    ASSERT_TRUE(logger.open(log));
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 500; ++i)
                logger.info("thread %s line %s %s", t, i, std::string(200, 'z'));
        });
    }
    // Destroying a jthread joins it, so every writer has finished before the log is closed.
    threads.clear();
    logger.close();
    const auto lines = lines_of(log);
    // 8 threads times 500 lines. At about 250 bytes each they total roughly 1 MB, which must fit
    // without a rotation, since only the current log is read.
    EXPECT_EQ(lines.size(), 4000u);
    for (const std::string& line : lines) {
        ASSERT_TRUE(std::regex_match(line, kLine)) << line;
        // The format check covers the start of a line and this one its tail; lines mixed together
        // by two threads would break one or the other, or the count.
        ASSERT_TRUE(line.ends_with(std::string(200, 'z')));
    }
}

}  // namespace
}  // namespace kestrane
