#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/sha256.h"
#include "patcher/patcher.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// Turns refusal or acceptance into a string, so a path that slips through shows up as "(accepted)"
// in the comparison and the loop goes on to the next form. An exception not derived from
// std::runtime_error passes through and fails the test.
std::string unsafe_message(Patcher& patcher, const std::string& path) {
    try {
        patcher._target_path(path);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(accepted)";
}

TEST(TargetPath, RefusesEveryUnsafeForm) {
    TempDir dir;
    Patcher patcher(dir / "install");
    // Any ".." part is enough for refusal, even in "a/../b", which would land inside the root.
    // "a/b/../../.." goes two down and three up, so it ends one level above the root, while "."
    // and "./" would name the root itself.
    for (const std::string path :
         {"", "   ", "/abs/file", "\\lead", "\\\\server\\share\\x", "C:/Games/file", "c:\\Games",
          "D:\\name", "a/../b", "..", "a/..", "..\\x", ".", "./", "a/b/../../.."}) {
        // The message carries the path exactly as the manifest spelled it, with its spaces and
        // backslashes, and not the normalised form.
        EXPECT_EQ(unsafe_message(patcher, path), "Unsafe manifest path: " + path) << path;
    }
}

TEST(TargetPath, AcceptsAndNormalisesSafeForms) {
    TempDir dir;
    Patcher patcher(dir / "install");
    const fs::path root = dir / "install";
    EXPECT_EQ(patcher._target_path("a/./b"), root / "a/b");
    EXPECT_EQ(patcher._target_path("a//b"), root / "a/b");
    EXPECT_EQ(patcher._target_path("a\\b"), root / "a/b");
    // Outer spaces are trimmed, so two different manifest strings can mean one file. Duplicate
    // checks therefore have to compare resolved targets and not the strings.
    EXPECT_EQ(patcher._target_path("  padded.txt  "), root / "padded.txt");
    // Leading dots alone do not make a name unsafe. A test for a ".." prefix instead of a whole
    // ".." part would refuse this one.
    EXPECT_EQ(patcher._target_path("...hidden"), root / "...hidden");
    // A drive-relative form is decided by containment: here it is a plain name inside.
    EXPECT_EQ(patcher._target_path("C:Game.exe"), root / "C:Game.exe");
}

TEST(TargetPath, SymbolicLinksAreDecidedByWhereTheyLead) {
    if (!testing::can_make_links()) GTEST_SKIP() << "no symbolic links here (Wine makes none)";
    TempDir dir;
    fs::create_directories(dir / "install/inner");
    fs::create_directories(dir / "outside");
    write_text(dir / "outside/secret", "s");
    write_text(dir / "install/inner/real", "r");
    fs::create_directory_symlink(dir / "outside", dir / "install/out_dir");
    fs::create_symlink(dir / "outside/secret", dir / "install/out_file");
    // The target of this link does not exist, but writing through the link could create it outside
    // the root. The check has to follow links even when nothing is at their end.
    fs::create_symlink(dir / "outside/missing", dir / "install/dangling_out");
    fs::create_directory_symlink(dir / "outside/missing_dir", dir / "install/dangling_dir");
    fs::create_directory_symlink(dir / "install/inner", dir / "install/in_dir");
    // A relative link counts from the directory that holds it, so this one leads to
    // install/inner/real and stays inside.
    fs::create_symlink("inner/real", dir / "install/in_file");
    Patcher patcher(dir / "install");
    for (const std::string path :
         {"out_dir/secret", "out_dir/new", "out_file", "dangling_out", "dangling_dir/new"}) {
        EXPECT_EQ(unsafe_message(patcher, path), "Unsafe manifest path: " + path);
    }
    // The result is the place the link leads to and not the path as spelled, so later steps work
    // on the real file.
    EXPECT_EQ(patcher._target_path("in_dir/real"), dir / "install/inner/real");
    EXPECT_EQ(patcher._target_path("in_file"), dir / "install/inner/real");
}

TEST(LocalSha256, CachedBySignatureAndReadAgainWhenItMoves) {
    TempDir dir;
    // Two full 1 MiB chunks and 5 bytes more, so the third read is a short one.
    const std::string content(2 * 1024 * 1024 + 5, 'q');
    write_text(dir / "install/big.pak", content);
    int chunk_checks = 0;
    PatcherOptions options;
    options.hash_cache = std::make_shared<HashCache>();
    // Polled once before each read, so the count tells how many reads took place. Returning false
    // lets the hashing go on.
    options.cancelled = [&] {
        ++chunk_checks;
        return false;
    };
    Patcher patcher(dir / "install", options);
    const fs::path file = dir / "install/big.pak";

    EXPECT_EQ(patcher.local_sha256(file), sha256_hex(content));
    EXPECT_EQ(chunk_checks, 4);  // three 1 MiB reads and the one that finds the end
    EXPECT_EQ(patcher.local_sha256(file), sha256_hex(content));
    EXPECT_EQ(chunk_checks, 4);  // served from the cache
    // Reached through a link, the key is the resolved path: still a hit.
    if (testing::can_make_links()) {
        fs::create_symlink(file, dir / "install/alias");
        EXPECT_EQ(patcher.local_sha256(dir / "install/alias"), sha256_hex(content));
        EXPECT_EQ(chunk_checks, 4);
    }

    // Same content, new modification time: read again.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    // The signature includes the modification time, so equal bytes do not save the second pass:
    // four more polls bring the count to 8.
    EXPECT_EQ(patcher.local_sha256(file), sha256_hex(content));
    EXPECT_EQ(chunk_checks, 8);
    // The fresh digest replaces the old entry under the same path. A second entry here would mean
    // that outdated signatures pile up.
    EXPECT_EQ(options.hash_cache->size(), 1u);

    // An absent file is an ordinary answer and not an error, and so is a link that leads nowhere.
    EXPECT_EQ(patcher.local_sha256(dir / "install/none"), std::nullopt);
    if (testing::can_make_links()) {
        fs::create_symlink(dir / "install/none", dir / "install/dangling");
        EXPECT_EQ(patcher.local_sha256(dir / "install/dangling"), std::nullopt);
    }
}

TEST(LocalSha256, FileChangedWhileCheckingIsRefusedAndNotCached) {
    TempDir dir;
    const fs::path file = dir / "install/moving.pak";
    // Three chunks long, so the second poll falls after the first chunk was read and before the
    // last one.
    write_text(file, std::string(3 * 1024 * 1024, 'm'));
    int calls = 0;
    PatcherOptions options;
    options.hash_cache = std::make_shared<HashCache>();
    options.cancelled = [&] {
        // Halfway through, something touches the file without changing its bytes.
        if (++calls == 2)
            fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(60));
        // Never cancels, so the exception can come only from the altered modification time.
        return false;
    };
    Patcher patcher(dir / "install", options);
    try {
        patcher.local_sha256(file);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "File changed while checking: " + file.string());
    }
    // The refusal has to come before the digest is stored, or a later call could be served a
    // digest taken from a file in motion.
    EXPECT_EQ(options.hash_cache->size(), 0u);
}

TEST(LocalSha256, CancellationStopsHashingBeforeTheNextChunk) {
    TempDir dir;
    write_text(dir / "install/f", std::string(3 * 1024 * 1024, 'c'));
    int calls = 0;
    PatcherOptions options;
    // The first poll lets one chunk through and the second cancels. The count staying at 2 shows
    // that the rest of the file was not visited.
    options.cancelled = [&] { return ++calls == 2; };
    Patcher patcher(dir / "install", options);
    EXPECT_THROW(patcher.local_sha256(dir / "install/f"), P2PCancelled);
    EXPECT_EQ(calls, 2);
}

// Size and digest both come from content, so a test makes a file outdated by writing something
// else to disk under the same path.
ManifestFile entry(const std::string& path, const std::string& content) {
    ManifestFile file;
    file.path = path;
    file.size = static_cast<std::int64_t>(content.size());
    file.sha256 = sha256_hex(content);
    return file;
}

TEST(PlanUpdate, ClassifiesEveryFileAndKeepsTheInvariants) {
    TempDir dir;
    const fs::path root = dir / "install";
    write_text(root / "current.pak", "current");
    // Seven bytes like "changed", so the size agrees and only the digest can tell them apart.
    // "bigger+" below has 7 bytes where the manifest says 6.
    write_text(root / "Sub/changed.pak", "chAnged");
    write_text(root / "bigger.pak", "bigger+");
    write_text(root / "upper.pak", "upper");
    Manifest manifest;
    manifest.files = {entry("current.pak", "current"), entry("Sub\\changed.pak", "changed"),
                      entry("bigger.pak", "bigger"), entry("missing.pak", "missing!"),
                      entry("upper.pak", "upper")};
    // Entry 4 is upper.pak, whose bytes on disk are right. Only the letter case of its expected
    // digest differs.
    for (char& c : manifest.files[4].sha256) c = static_cast<char>(std::toupper(c));
    PatcherOptions options;
    options.hash_cache = std::make_shared<HashCache>();
    Patcher patcher(root, options);

    const UpdatePlan plan = patcher.plan_update(manifest);
    std::vector<std::string> paths;
    for (const ManifestFile& file : plan.files) paths.push_back(file.path);
    // The plan keeps the manifest's order and its spelling, backslash included.
    EXPECT_EQ(paths, (std::vector<std::string>{"Sub\\changed.pak", "bigger.pak", "missing.pak",
                                               "upper.pak"}));
    // The counts add up: 5 checked = 1 skipped + 1 missing + 1 of the wrong size + 2 changed. So
    // do the bytes: 33 in total = 7 skipped + 26 to download. Sizes are the manifest's, so
    // bigger.pak counts as 6 and not as the 7 on disk.
    EXPECT_EQ(plan.files_checked, 5);
    EXPECT_EQ(plan.files_skipped, 1);
    EXPECT_EQ(plan.missing_files, 1);
    EXPECT_EQ(plan.size_mismatch_files, 1);
    EXPECT_EQ(plan.changed_files, 2);  // one changed byte; a digest in capitals never matches
    EXPECT_EQ(plan.bytes_total, 7 + 7 + 6 + 8 + 5);
    EXPECT_EQ(plan.bytes_skipped, 7);
    EXPECT_EQ(plan.bytes_to_download, 7 + 6 + 8 + 5);
    // A size mismatch is found without hashing: only three files reached the cache.
    EXPECT_EQ(options.hash_cache->size(), 3u);
    EXPECT_EQ(plan_summary_line(plan),
              "Update plan: 1/5 files already current (7 B), 4 files to download (26 B).");
    EXPECT_EQ(patcher.plan(manifest).size(), 4u);
    EXPECT_FALSE(fs::exists(root / "missing.pak"));  // planning changes nothing
}

TEST(PlanUpdate, EmptyManifestAndUnsafePath) {
    TempDir dir;
    Patcher patcher(dir / "install");
    EXPECT_EQ(plan_summary_line(patcher.plan_update(Manifest{})),
              "Update plan: 0/0 files already current (0 B), 0 files to download (0 B).");
    Manifest manifest;
    // The harmless entry comes first, yet one unsafe path fails the whole plan instead of being
    // left out of it.
    manifest.files = {entry("ok.pak", "x"), entry("../escape.pak", "y")};
    // The inner catch checks the text and throws again, so that the outer macro can check the type
    // and also notice when nothing was thrown.
    EXPECT_THROW(
        {
            try {
                patcher.plan_update(manifest);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Unsafe manifest path: ../escape.pak");
                throw;
            }
        },
        std::runtime_error);
}

TEST(PlanUpdate, NamesThatDifferOnlyByCaseAreRefusedWhereTheyAreOneFile) {
    Manifest manifest;
    // The clashing names are not neighbours, so comparing adjacent entries would not find them.
    // The system is a parameter, which lets one host check the rules of all three.
    manifest.files = {entry("Content/Core.pak", "x"), entry("Vantrel.exe", "y"),
                      entry("content/core.PAK", "z")};
    for (const auto system : {platform::System::windows, platform::System::macos}) {
        try {
            refuse_case_collisions(manifest, system);
            ADD_FAILURE() << "accepted";
        } catch (const ManifestError& error) {
            EXPECT_STREQ(error.what(),
                         "Manifest lists Content/Core.pak and content/core.PAK, which are one "
                         "file on this system");
        }
    }
    // Linux keeps them apart, and a manifest without such names passes everywhere.
    EXPECT_NO_THROW(refuse_case_collisions(manifest, platform::System::linux_or_other));
    // Removes content/core.PAK, the second half of the pair.
    manifest.files.pop_back();
    EXPECT_NO_THROW(refuse_case_collisions(manifest, platform::System::windows));
}

TEST(FormatBytes, Table) {
    // The unit is chosen before rounding, so 1048575 stays in KB and reads "1024.0 KB". 1280 is
    // exactly 1.25 KB, a tie that goes to the even digit, 1.2. Negative values show as zero, and
    // TB is the largest unit, so 1024 TB does not move up.
    const std::vector<std::pair<double, std::string>> cases = {
        {-5, "0 B"},
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1126, "1.1 KB"},
        {1280, "1.2 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {123456789, "117.7 MB"},
        {5368709120, "5.0 GB"},
        {1125899906842624, "1024.0 TB"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_bytes(value), text) << value;
}

}  // namespace
}  // namespace kestrane
