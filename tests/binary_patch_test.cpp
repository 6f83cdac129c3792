/*
 * Makes a patch from an old and a new file, applies it to the old one and compares the rebuilt
 * bytes, size and SHA-256 with the new file. Later tests spoil one input at a time and tell two
 * failures apart: PatchError for a patch, old file or size that do not belong together,
 * FileSystemError for files and disk space. Random contents are seeded.
 */
#include "patcher/binary_patch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "base/sha256.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using testing::random_bytes;
using testing::TempDir;

void write(const fs::path& path, const std::string& bytes) {
    std::error_code ignored;
    fs::remove(path, ignored);
    write_file_atomically(path, bytes);
}

// The next release of a file: blocks changed here and there and some bytes inserted, as a
// game's content file changes between two releases.
std::string next_release(std::string bytes, unsigned seed) {
    const std::string fresh = random_bytes(64 * 1024, seed);
    // With 6 MiB, `at` runs from 100000 to 5700000, nine blocks; with 2 MiB it stops after three.
    // Each gets the same fresh bytes.
    for (std::size_t at = 100000; at + fresh.size() < bytes.size(); at += 700000) {
        bytes.replace(at, fresh.size(), fresh);
    }
    // Everything after the first third moves by 128 KiB, so a small patch has to find old bytes at
    // shifted offsets.
    bytes.insert(bytes.size() / 3, random_bytes(128 * 1024, seed + 1));
    return bytes;
}

struct PatchTest : ::testing::Test {
    // Declared first because members initialise in order and the paths below are built from it.
    TempDir dir;
    fs::path old_file = dir.path() / "old.pak";
    fs::path new_file = dir.path() / "new.pak";
    fs::path patch = dir.path() / "old-to-new.zst";
    fs::path output = dir.path() / "out.part";
};

TEST_F(PatchTest, ASmallChangeMakesASmallPatchThatRebuildsTheNewFileExactly) {
    const std::string old_bytes = random_bytes(6 << 20, 1);
    const std::string new_bytes = next_release(old_bytes, 2);
    write(old_file, old_bytes);
    write(new_file, new_bytes);
    make_patch(old_file, new_file, patch, 3, 2);
    const auto patch_size = static_cast<std::int64_t>(fs::file_size(patch));
    // What changed is 9 blocks of 64 KiB and 128 KiB inserted: about 0.7 MiB of 6 MiB.
    EXPECT_LT(patch_size, 1 << 20);

    std::vector<std::int64_t> reported;
    const PatchOutput result =
        apply_patch(old_file, patch, output, static_cast<std::int64_t>(new_bytes.size()),
                    [&](std::int64_t written) { reported.push_back(written); });
    EXPECT_EQ(result.size, static_cast<std::int64_t>(new_bytes.size()));
    EXPECT_EQ(result.sha256, sha256_hex(new_bytes));
    EXPECT_EQ(read_file(output), new_bytes);
    // Asserted, not expected: back() on an empty vector would be undefined behaviour.
    ASSERT_FALSE(reported.empty());
    // The callback gets running totals, not the size of each chunk, so they may not fall and must
    // end at the full size.
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(reported.back(), result.size);
}

TEST_F(PatchTest, EmptyFilesOnEitherSide) {
    for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
             {"", random_bytes(5000, 3)}, {random_bytes(5000, 4), ""}, {"", ""}}) {
        write(old_file, before);
        write(new_file, after);
        // make_patch refuses an existing file, and each round reuses this path. The output stays,
        // so the second round must replace 5000 bytes with an empty file.
        fs::remove(patch);
        make_patch(old_file, new_file, patch, 3);
        const PatchOutput result =
            apply_patch(old_file, patch, output, static_cast<std::int64_t>(after.size()));
        EXPECT_EQ(result.sha256, sha256_hex(after));
        // An absent output would read as nullopt, which differs from "", so an empty result must
        // still exist as a file.
        EXPECT_EQ(read_file(output), after);
    }
}

TEST_F(PatchTest, APatchThatDoesNotFitItsFilesIsRefused) {
    const std::string old_bytes = random_bytes(2 << 20, 5);
    const std::string new_bytes = next_release(old_bytes, 6);
    const auto size = static_cast<std::int64_t>(new_bytes.size());
    write(old_file, old_bytes);
    write(new_file, new_bytes);
    make_patch(old_file, new_file, patch, 3);
    const std::string good = *read_file(patch);
    const fs::path other_old = dir.path() / "other.pak";
    write(other_old, next_release(old_bytes, 7));

    struct Case {
        const char* name;
        std::string patch_bytes;
        fs::path reference;
        std::int64_t size;
    };
    std::string flipped = good;
    // XOR with a nonzero value is sure to change the byte, which a random replacement is not.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
    // Five cases spoil the patch bytes, one swaps the old file, and two keep both intact but
    // expect a size one byte off.
    const std::vector<Case> cases{
        {"corrupt", flipped, old_file, size},
        {"cut short", good.substr(0, good.size() / 2), old_file, size},
        {"not a patch", random_bytes(good.size(), 8), old_file, size},
        {"trailing bytes", good + "more", old_file, size},
        {"another old file", good, other_old, size},
        {"larger than expected", good, old_file, size - 1},
        {"smaller than expected", good, old_file, size + 1},
        {"empty", "", old_file, size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten for every case, so the ones that use `good` do not inherit the damage of the
        // case before.
        write(patch, c.patch_bytes);
        EXPECT_THROW(apply_patch(c.reference, patch, output, c.size), PatchError);
    }
}

TEST_F(PatchTest, MissingFilesAndAFullDiskAreFileSystemErrors) {
    write(old_file, random_bytes(1000, 9));
    write(new_file, random_bytes(1000, 10));
    EXPECT_THROW(make_patch(dir.path() / "absent", new_file, patch, 3), FileSystemError);
    // Succeeds only if the failed call above left nothing at the patch path.
    make_patch(old_file, new_file, patch, 3);
    // A patch is made once: an existing file is never overwritten.
    EXPECT_THROW(make_patch(old_file, new_file, patch, 3), FileSystemError);
    EXPECT_THROW(apply_patch(old_file, dir.path() / "absent", output, 1000), FileSystemError);
    // The space is claimed before anything is written: a size beyond any disk is refused so.
    EXPECT_THROW(apply_patch(old_file, patch, output, std::int64_t{1} << 50), FileSystemError);
}

}  // namespace
}  // namespace kestrane
