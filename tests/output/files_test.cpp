/*
 * Checks, against real files in a scratch folder, that a free name is reserved, that a file is
 * replaced whole and that it gets its screen-capture mark. The process's fsync is replaced by one
 * that notes the path behind each descriptor, so a test can read the order of syncs and rename
 * from the shared list. Some tests pass their own attribute setter to choose how marking turns
 * out. Comparing the folder's listing shows that no temporary file stays behind.
 */
#include "files.h"

#include "scratch.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include <sys/xattr.h>

// Every fsync of this process, by the path its descriptor had at that moment: this definition takes
// the place of the C library's, which it calls on.
std::mutex g_synced_mutex;
std::vector<std::string> g_synced;

// C linkage gives this the plain symbol name, so calls to fsync elsewhere in the program can bind
// to it. The path is noted before the real call, while the descriptor is known to be open.
extern "C" int fsync(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink adds no terminator, so the string is built from the returned length. A failure
    // gives -1 and is noted as an empty string, which keeps the number of entries equal to the
    // number of calls.
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    {
        std::lock_guard lock(g_synced_mutex);
        g_synced.emplace_back(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string());
    }
    // RTLD_NEXT finds the next definition after this one; calling fsync by name would recurse
    // without end. Being static, the lookup runs once, even with several threads.
    static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

namespace {

namespace fs = std::filesystem;
using FilesTest = ScratchTest;

void touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

TEST_F(FilesTest, UniquePathCountsPastTakenNames) {
    const std::string name = "Pixmora 2025-01-31 um 09.05.07.png";
    const struct {
        const char* label;
        std::vector<std::string> present;
        std::string file_name;
        // Counting starts at 2 and the number goes before the extension. A name without one still
        // gets the dot, so "Bild" becomes "Bild 2.".
        std::string expected;
    } cases[] = {
        {"free", {}, name, name},
        {"taken", {name}, name, "Pixmora 2025-01-31 um 09.05.07 2.png"},
        {"two taken",
         {name, "Pixmora 2025-01-31 um 09.05.07 2.png"},
         name,
         "Pixmora 2025-01-31 um 09.05.07 3.png"},
        {"other extension", {"Pixmora 2025-01-31 um 09.05.07.jpg"}, name, name},
        {"no extension", {"Bild"}, "Bild", "Bild 2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // unique_path creates the file it returns, so without a fresh folder the name from one
        // case would count as taken in the next.
        fs::remove_all(m_dir / "out");
        fs::create_directories(m_dir / "out");
        for (const auto& p : c.present)
            touch(m_dir / "out" / p);
        auto path = files::unique_path(m_dir / "out", c.file_name);
        ASSERT_TRUE(path) << path.error().text;
        EXPECT_EQ(path->filename().string(), c.expected);
        // The name is reserved at once, so no later caller can be handed it too.
        EXPECT_TRUE(fs::is_regular_file(*path));
    }
}

TEST_F(FilesTest, UniquePathNeverFollowsALink) {
    // The link's target does not exist. A check that follows links would see the name as free, and
    // creating the file would then make "elsewhere".
    fs::create_symlink(m_dir / "elsewhere", m_dir / "out" / "a.png");
    auto path = files::unique_path(m_dir / "out", "a.png");
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(path->filename(), "a 2.png");
    EXPECT_FALSE(fs::exists(m_dir / "elsewhere"));
}

TEST_F(FilesTest, UniquePathReportsAMissingFolder) {
    auto path = files::unique_path(m_dir / "missing", "a.png");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(FilesTest, WrittenFileCarriesTheScreenCaptureMark) {
    fs::path file = m_dir / "out" / "shot.png";
    touch(file);
    // A file system without user attributes is no failure for write_screenshot, so the mark would
    // be missing and the size check below would fail for a reason outside the code.
    if (::setxattr(file.c_str(), "user.probe", "1", 1, 0) != 0 && errno == ENOTSUP)
        GTEST_SKIP() << "the build folder's file system has no user attributes";
    ::removexattr(file.c_str(), "user.probe");
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    ASSERT_TRUE(files::write_screenshot(file, bytes));
    EXPECT_EQ(read_bytes(file), std::string("\x01\x02\x03"));
    // The buffer is larger than the 42 bytes expected, so a somewhat longer value shows up as a
    // wrong size instead of an ERANGE error.
    std::array<std::uint8_t, 64> value{};
    ssize_t size = ::getxattr(file.c_str(), "user.com.apple.metadata:kMDItemIsScreenCapture", value.data(),
                              value.size());
    ASSERT_EQ(size, 42) << std::strerror(errno);
    const std::uint8_t expected[42] = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0x09, 0x08, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0, 0, 0,
        0,    0,    0,    0,    0x01, 0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0x09};
    EXPECT_TRUE(std::equal(expected, expected + 42, value.begin()));
    EXPECT_EQ(names(), std::vector<std::string>{"shot.png"});
}

// Fails the way setxattr does: -1 as the result and the reason in errno.
int fails_with(int error_number) {
    errno = error_number;
    return -1;
}

// ENOTSUP is tolerated at the price of one warning, while EPERM is returned as an error and logs
// nothing.
TEST_F(FilesTest, MarkFailures) {
    const struct {
        const char* label;
        files::AttributeSetter setter;
        bool succeeds;
        std::size_t warnings;
    } cases[] = {
        {"no user attributes",
         [](int, const char*, const void*, std::size_t, int) { return fails_with(ENOTSUP); }, true, 1},
        {"refused", [](int, const char*, const void*, std::size_t, int) { return fails_with(EPERM); }, false,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path file = m_dir / "out" / (std::string(c.label) + ".png");
        // Records of earlier cases remain in the log, so only the growth since here is compared.
        auto before = log_lines().size();
        auto written = files::write_screenshot(file, std::vector<std::uint8_t>{7, 7}, c.setter);
        EXPECT_EQ(written.has_value(), c.succeeds);
        if (!written) {
            EXPECT_EQ(written.error().code, std::errc::operation_not_permitted);
        }
        // Either way the file is there, written whole.
        EXPECT_EQ(read_bytes(file), "\x07\x07");
        auto lines = log_lines();
        ASSERT_EQ(lines.size(), before + c.warnings);
        if (c.warnings) {
            EXPECT_NE(lines.back().find("[pixmora_lib::files][WARN]"), std::string::npos) << lines.back();
        }
    }
}

TEST_F(FilesTest, FailedWriteLeavesNoPartialFile) {
    // A directory in the way makes the final rename fail after the bytes were written.
    fs::create_directories(m_dir / "out" / "taken.png" / "inner");
    auto written = files::write_screenshot(m_dir / "out" / "taken.png", std::vector<std::uint8_t>(4096, 1));
    ASSERT_FALSE(written);
    // A leftover temporary file would be a second entry here.
    EXPECT_EQ(names(), std::vector<std::string>{"taken.png"});
}

// A crash right after the rename must find the whole file under its name: its bytes are synced
// while it still has its temporary name, and the folder after the rename.
TEST_F(FilesTest, TheBytesAreSyncedBeforeTheRenameAndTheFolderAfter) {
    {
        std::lock_guard lock(g_synced_mutex);
        // Earlier tests in the same process have added their own syncs.
        g_synced.clear();
    }
    fs::path path = m_dir / "out" / "Aufnahme.png";
    const std::uint8_t bytes[] = {1, 2, 3};
    ASSERT_TRUE(files::write_screenshot(path, bytes, [](int, const char*, const void*, std::size_t, int) { return 0; }));
    std::vector<std::string> synced;
    {
        std::lock_guard lock(g_synced_mutex);
        synced = g_synced;
    }
    ASSERT_EQ(synced.size(), 2u);
    // /proc shows resolved paths, so the expected folder must be canonical too, or a symbolic link
    // in the scratch path would make them differ.
    EXPECT_EQ(fs::path(synced[0]).parent_path(), fs::canonical(m_dir / "out"));
    EXPECT_TRUE(fs::path(synced[0]).filename().string().starts_with(".Aufnahme.png.")) << synced[0];
    EXPECT_EQ(fs::path(synced[1]), fs::canonical(m_dir / "out"));
}

} // namespace
