/*
 * Checks the text of a log record and what ends up in the log file: when it is begun anew for
 * size, which levels reach it, and when set-up fails. The tests that write do so in a fresh
 * temporary folder, through one process-wide log that init opens and shutdown closes, so each
 * successful init is paired with a shutdown before the folder is removed.
 */
#include "framework/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using framework::log::Level;

namespace {

fs::path temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "logtest.XXXXXX").string();
    // mkdtemp writes the generated name over the X's in place, so it needs the string's own
    // writable buffer.
    return mkdtemp(pattern.data());
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A message whose whole record, line feed included, is exactly `bytes` long.
std::string message_for_record(std::size_t bytes) {
    // Formatting an empty message measures the fixed part, 33 bytes for this level and target, so
    // a 100-byte record gets 67 x's. The subtraction is unsigned: `bytes` must not be smaller than
    // that part.
    std::size_t overhead =
        framework::log::format_record(Level::Info, "t", "", std::chrono::system_clock::now()).size();
    return std::string(bytes - overhead, 'x');
}

// A missing file counts as 0, the same as an empty one.
std::uintmax_t size_of(const fs::path& p) { return fs::exists(p) ? fs::file_size(p) : 0; }

} // namespace

TEST(Log, RecordFormat) {
    using namespace std::chrono;
    // The 900 milliseconds must be cut off, not rounded up: the records show second 07.
    auto when = sys_days{year{2025} / 1 / 31} + hours{9} + minutes{5} + seconds{7} + milliseconds{900};
    EXPECT_EQ(framework::log::format_record(Level::Error, "pixmora_lib::actions", "Kein Bild", when),
              "[2025-01-31][09:05:07][pixmora_lib::actions][ERROR] Kein Bild\n");
    EXPECT_EQ(framework::log::format_record(Level::Warn, "pixmora_lib", "a", when), "[2025-01-31][09:05:07][pixmora_lib][WARN] a\n");
    EXPECT_EQ(framework::log::format_record(Level::Info, "x", "", when), "[2025-01-31][09:05:07][x][INFO] \n");
}

struct SizeCase {
    const char* what;
    std::size_t existing;               // bytes in the file before set-up
    std::vector<std::size_t> records;   // record sizes written one after another
    // One entry longer than `records`, because the size after set-up comes first.
    std::vector<std::size_t> sizes;     // file size after set-up, then after each record
};

TEST(Log, FileSizeLimit) {
    // These sizes rest on a default limit of 40000 bytes, as the configuration sets none. In the
    // fifth case 39000 + 1001 would make 40001, so the file restarts at 1001 and the next 50 bytes
    // bring it to 1051.
    const std::vector<SizeCase> cases = {
        {"a file below the limit is kept", 39999, {}, {39999}},
        {"a file at the limit is begun anew at set-up", 40000, {100}, {0, 100}},
        {"a file past the limit is begun anew at set-up", 50000, {}, {0}},
        {"records up to exactly the limit stay in one file", 0, {20000, 19000, 1000}, {0, 20000, 39000, 40000}},
        {"a record that would pass the limit starts a new file", 0, {39000, 1001, 50}, {0, 39000, 1001, 1051}},
        {"an oversize record goes whole into an empty file", 0, {50000, 100}, {0, 50000, 100}},
        {"an oversize record after others starts a new file", 0, {100, 50000}, {0, 100, 50000}},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path dir = temp_dir();
        fs::path file = dir / "sub" / "App.log";
        // With nothing to put in the file, "sub" is not created here and init has to make it.
        if (c.existing) {
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << std::string(c.existing, 'o');
        }
        framework::log::Config config;
        config.file = file;
        config.to_stdout = false;
        ASSERT_TRUE(framework::log::init(config).has_value());
        std::vector<std::size_t> sizes{size_of(file)};
        std::string last;
        for (std::size_t r : c.records) {
            last = message_for_record(r);
            framework::log::info("t", last);
            sizes.push_back(size_of(file));
        }
        EXPECT_EQ(sizes, c.sizes);
        if (!c.records.empty()) {
            // The newest record must stand whole at the end of the file, which sizes alone would
            // not show.
            EXPECT_TRUE(read(file).ends_with(last + "\n"));
        }
        framework::log::shutdown();
        fs::remove_all(dir);
    }
}

TEST(Log, LevelsBelowTheMinimumAreDropped) {
    fs::path dir = temp_dir();
    framework::log::Config config;
    config.file = dir / "App.log";
    config.to_stdout = false;
    ASSERT_TRUE(framework::log::init(config).has_value());
    framework::log::write(Level::Debug, "t", "hidden");
    framework::log::write(Level::Trace, "t", "hidden");
    framework::log::warn("t", "shown");
    framework::log::shutdown();
    framework::log::info("t", "after shutdown");
    std::string text = read(config.file);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    // The pattern has to match the whole file, so it also rules out the record written after
    // shutdown.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[t\]\[WARN\] shown\n)")));
    fs::remove_all(dir);
}

TEST(Log, FolderThatCannotBeCreatedFailsSetUp) {
    fs::path dir = temp_dir();
    std::ofstream(dir / "file") << "x";
    framework::log::Config config;
    // A regular file stands where a folder is needed, so the path cannot be created.
    config.file = dir / "file" / "below" / "App.log";
    EXPECT_FALSE(framework::log::init(config).has_value());
    fs::remove_all(dir);
}
