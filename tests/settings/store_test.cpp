/*
 * Runs Store against real files: load takes the settings from a path, get hands out the current
 * value and set writes a new one to disk. The tests follow what load remembers about the file,
 * since a file it could not use is moved to a .bad name by the first set, while a usable one is
 * simply replaced. New text first goes to a .tmp neighbour and is then renamed, and the tests
 * check this from outside by blocking those names, by killing the writer and by reading from
 * several threads. The fixture starts the log before each of its tests, because several of them
 * count the records a load produces. The folder chosen for saving images is tested here too, with
 * HOME and the user-dirs file under control.
 */
#include "settings/settings.h"

#include "framework/log.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "../support/scoped_env.h"
#include "../support/temp_dir.h"

#include <csignal>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using settings::Settings;
using settings::Store;

// A file that does not exist gives an empty string and no error, so comparing the text before and
// after a failed write also works where there was no file.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content and does not create folders. The stream is a temporary, so the file
// is closed and complete when the statement ends.
void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder, and the log records written while the test runs.
class StoreTest : public ::testing::Test {
  protected:
    // Process id and test name keep parallel runs apart. The folder is cleared first because an
    // earlier process with the same id may have left one behind.
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("pixmora-store-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        ASSERT_TRUE(framework::log::init({.file = m_dir / "test.log", .to_stdout = false}));
    }
    // The log file lies in the folder, so the log is shut down before the folder is removed.
    void TearDown() override {
        framework::log::shutdown();
        fs::remove_all(m_dir);
    }
    // Reads the log file anew on each call, which lets a test compare the count before and after a
    // step.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(read_text(m_dir / "test.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    fs::path m_dir;
};

TEST_F(StoreTest, MissingFileGivesDefaultsAndLogsNothing) {
    Store store = Store::load(m_dir / "cfg" / "settings.json");
    Settings s = store.get();
    EXPECT_TRUE(s.esc_copies);
    EXPECT_TRUE(s.prefer_actual_size);
    EXPECT_EQ(s.hotkeys, settings::Hotkeys::defaults());
    EXPECT_TRUE(log_lines().empty());
    // Loading must leave the disk alone; even the folder appears only when something is set.
    EXPECT_FALSE(fs::exists(m_dir / "cfg"));
}

// A single unusable value rejects the whole file: in the second case escCopies and alwaysOnTop are
// valid, yet the result equals the plain defaults and nothing is taken over in part.
TEST_F(StoreTest, BrokenFileGivesDefaultsWithOneWarning) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"opening brace", "{"},
        {"one bad enum value", R"({"escCopies":false,"alwaysOnTop":true,"captureCursor":"sometimes"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = m_dir / (std::string(c.name) + ".json");
        write_text(file, c.text);
        // The log belongs to the test and not to the case, so records of earlier cases are still
        // in it and only the increase counts.
        auto before = log_lines().size();
        Store store = Store::load(file);
        EXPECT_EQ(store.get(), Settings{});
        auto lines = log_lines();
        ASSERT_EQ(lines.size(), before + 1);
        // Only the fixed start of the message is compared; the cause after the colon differs from
        // case to case.
        EXPECT_NE(lines.back().find("[pixmora_lib::settings][WARN] Einstellungen unlesbar, nutze Vorgaben: "),
                  std::string::npos)
            << lines.back();
        // Loading alone neither moves nor rewrites the broken file. That is left to the first set.
        EXPECT_EQ(read_text(file), c.text);
    }
}

TEST_F(StoreTest, UnknownKeyIsAcceptedAndDroppedBySet) {
    fs::path file = m_dir / "settings.json";
    write_text(file, R"({"escSaves":true,"futureOption":[1,2,3]})");
    Store store = Store::load(file);
    Settings s = store.get();
    EXPECT_TRUE(s.esc_saves);
    EXPECT_TRUE(log_lines().empty());

    s.welcome_shown = true;
    ASSERT_TRUE(store.set(s));
    EXPECT_EQ(store.get(), s);
    // set writes the known members and does not merge with the old content, so futureOption is
    // gone afterwards.
    EXPECT_EQ(read_text(file), *settings::to_pretty_text(s));
    EXPECT_FALSE(fs::exists(m_dir / "settings.json.tmp"));
    // An unknown key does not make a file unusable, hence no copy is kept.
    EXPECT_FALSE(fs::exists(m_dir / "settings.json.bad"));
}

TEST_F(StoreTest, SetCreatesMissingFolders) {
    fs::path file = m_dir / "a" / "b" / "org.pixmora.Pixmora" / "settings.json";
    Store store = Store::load(file);
    Settings s = store.get();
    s.always_on_top = true;
    ASSERT_TRUE(store.set(s));
    EXPECT_EQ(read_text(file), *settings::to_pretty_text(s));
    // A second store reads the file back, which proves the value reached the disk and not just the
    // memory of the first one.
    EXPECT_TRUE(Store::load(file).get().always_on_top);
}

// The value in memory may change only once the file has been replaced. Otherwise get would report
// settings that are lost at the next start.
TEST_F(StoreTest, FailedSetLeavesTheCurrentValue) {
    const struct {
        const char* name;
        // Sets up the obstacle below the given folder and returns the settings path to load.
        std::function<fs::path(const fs::path&)> prepare;
    } cases[] = {
        {"parent is a file",
         [](const fs::path& dir) {
             // A regular file stands where a folder is needed, so the parent folder cannot be
             // created.
             write_text(dir / "blocker", "x");
             return dir / "blocker" / "settings.json";
         }},
        {"temporary name is a directory",
         [](const fs::path& dir) {
             // A folder occupies the temporary name, so the new text cannot be written at all and
             // the existing settings.json must survive.
             fs::create_directories(dir / "tmpdir" / "settings.json.tmp");
             write_text(dir / "tmpdir" / "settings.json", R"({"escSaves":true})");
             return dir / "tmpdir" / "settings.json";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = c.prepare(m_dir);
        Store store = Store::load(file);
        Settings before = store.get();
        // Empty in the first case, where no settings file can exist.
        std::string file_before = read_text(file);
        Settings changed = before;
        changed.color_format = settings::ColorFormat::Rgb;
        auto result = store.set(changed);
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().text.empty());
        EXPECT_EQ(store.get(), before);
        EXPECT_EQ(read_text(file), file_before);
    }
}

TEST_F(StoreTest, AFailedRenameLeavesNoTemporaryFile) {
    // settings.json turned into a folder with something in it while the program runs: the new text
    // is written, the rename onto the folder fails.
    fs::path file = m_dir / "settings.json";
    write_text(file, R"({"escSaves":true})");
    // The load has to come before the swap. A store that finds a folder at load time treats it as
    // unusable and moves it aside on set, so the rename would then succeed.
    Store store = Store::load(file);
    fs::remove(file);
    fs::create_directories(file / "inside");
    Settings changed = store.get();
    changed.always_on_top = true;
    ASSERT_FALSE(store.set(changed));
    EXPECT_FALSE(store.get().always_on_top);
    EXPECT_FALSE(fs::exists(m_dir / "settings.json.tmp"));
    EXPECT_TRUE(fs::exists(file / "inside"));
}

TEST_F(StoreTest, UnusableFileIsKeptBeforeTheDefaultsAreWritten) {
    // One text breaks off in the middle of a value; the other is complete JSON in form but
    // contains bytes that are not UTF-8.
    const std::string cases[] = {"{\"escSaves\": tru", std::string("{\"x\":\"\xff\xfe\"}")};
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        fs::path file = m_dir / "settings.json";
        // Removes what the previous case kept, so that the comparison below cannot succeed with an
        // old file.
        fs::remove(m_dir / "settings.json.bad");
        write_text(file, text);
        Store store = Store::load(file);
        Settings s = store.get();
        EXPECT_EQ(s, Settings{});
        s.welcome_shown = true;
        ASSERT_TRUE(store.set(s));
        EXPECT_EQ(read_text(m_dir / "settings.json.bad"), text);
        EXPECT_EQ(read_text(file), *settings::to_pretty_text(s));
        // Only the unusable file is kept: a later write replaces settings.json alone.
        write_text(m_dir / "settings.json.bad", "kept");
        // By now settings.json holds what the first set wrote. If the store still regarded it as
        // unusable, this call would overwrite the marker text with it.
        ASSERT_TRUE(store.set(s));
        EXPECT_EQ(read_text(m_dir / "settings.json.bad"), "kept");
    }
}

TEST_F(StoreTest, FileThatCannotBeReadIsKeptToo) {
    // A folder in the file's place reads as EISDIR; a file without read permission as EACCES
    // (root reads it all the same, so that case needs an ordinary user).
    fs::path file = m_dir / "settings.json";
    fs::create_directories(file);
    write_text(file / "inside", "x");
    Store store = Store::load(file);
    EXPECT_EQ(store.get(), Settings{});
    Settings s;
    s.welcome_shown = true;
    // Moving the folder aside is necessary here, because a file cannot be renamed onto a folder.
    ASSERT_TRUE(store.set(s));
    EXPECT_EQ(read_text(file), *settings::to_pretty_text(s));
    EXPECT_EQ(read_text(m_dir / "settings.json.bad" / "inside"), "x");

    if (::geteuid() != 0) {
        // The kept folder is not empty, and a file cannot take its name while it is there.
        fs::remove_all(m_dir / "settings.json.bad");
        write_text(file, "{\"escSaves\": true}");
        fs::permissions(file, fs::perms::none);
        Store locked = Store::load(file);
        EXPECT_EQ(locked.get(), Settings{});
        ASSERT_TRUE(locked.set(s));
        // The kept file still has no permissions, which shows why it must be moved and not copied:
        // its owner cannot read it either. Read access is given back just for the comparison.
        fs::permissions(m_dir / "settings.json.bad", fs::perms::owner_read);
        EXPECT_EQ(read_text(m_dir / "settings.json.bad"), "{\"escSaves\": true}");
    }
}

// A writer killed at any moment leaves settings.json whole: the old content or the new, never a
// missing, empty or half-written file, also on a write that first keeps an unusable file. On a
// memory file system a write costs microseconds, so the kills land in every step of it.
TEST(StoreCrash, WriterKilledAtAnyMomentLeavesOldOrNewFile) {
    TempDir dir(fs::is_directory("/dev/shm") ? "/dev/shm/pixmora-crash" : "pixmora-crash");
    fs::path file = dir.path / "settings.json";
    fs::path bad_source = dir.path / "unusable";
    const std::string unusable = "{";
    Settings a;
    a.welcome_shown = true;
    Settings b = a;
    // The 3000 characters make b much longer than a, so a cut or mixed file would show up as text
    // that does not parse or as a value equal to neither.
    b.hotkeys.show_app = std::string(3000, 'k');
    write_text(bad_source, unusable);
    // A fixed seed repeats the same sequence of delays in each run, although the step a kill lands
    // in still depends on scheduling.
    std::mt19937 random(1234);
    for (int round = 0; round < 1000; ++round) {
        fs::copy_file(bad_source, file, fs::copy_options::overwrite_existing);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child never leaves this loop and ends only by the signal, so it does not return into
        // the test framework or remove the folder it shares with the parent.
        if (child == 0) {
            // Each pass starts again from an unusable file, put in place atomically.
            fs::path staging = dir.path / "staging";
            // The two values swap places with each pass: pass 0 sets b and then a, pass 1 sets a
            // and then b. Both therefore get written over an unusable file as well as over a good
            // one.
            for (int i = 0;; ++i) {
                // A new store is needed in each pass, since the state of the file is noted on
                // load. The first set then keeps the unusable file and the second is an ordinary
                // replacement.
                Store store = Store::load(file);
                (void)store.set(i % 2 ? a : b);
                (void)store.set(i % 2 ? b : a);
                // A child killed earlier may have left its staging file behind, so overwriting
                // must be allowed.
                fs::copy_file(bad_source, staging, fs::copy_options::overwrite_existing);
                fs::rename(staging, file);
            }
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        ::kill(child, SIGKILL);
        // The parent waits until the child is gone, so nothing can change the file while it is
        // examined and no zombie process remains.
        int status = 0;
        ::waitpid(child, &status, 0);

        ASSERT_TRUE(fs::is_regular_file(file)) << "round " << round;
        std::string text = read_text(file);
        // This is the old content: the kill came before the first replacement or just after the
        // file was put back. An empty or shortened file does not match and has to pass the parser
        // below.
        if (text == unusable)
            continue;
        auto parsed = settings::from_text(text);
        ASSERT_TRUE(parsed) << "round " << round << ": " << text.substr(0, 80);
        EXPECT_TRUE(*parsed == a || *parsed == b) << "round " << round;
    }
}

// Invalid UTF-8 gives the defaults like other unusable content, but without the warning that
// broken JSON causes.
TEST_F(StoreTest, NonUtf8FileIsNotLogged) {
    write_text(m_dir / "settings.json", "\xff");
    EXPECT_EQ(Store::load(m_dir / "settings.json").get(), Settings{});
    EXPECT_TRUE(log_lines().empty());
}

// A chosen folder wins even if it is empty or relative. Next comes the desktop entry of
// user-dirs.dirs, then Desktop below HOME, and /tmp if HOME is not set.
TEST(SettingsSaveFolder, FollowsHomeAndTheUsersDesktopFolder) {
    // With this variable set, the user-dirs file would be looked for there and not in .config
    // below the test's HOME.
    ScopedEnv no_config_home("XDG_CONFIG_HOME", nullptr);
    TempDir user("pixmora-home");
    const std::string home = user.path.string();
    fs::create_directories(user.path / ".config");
    // In the user-dirs file $HOME is expanded and \" becomes a plain quote. A relative entry is
    // ignored, so relative/dir gives the Desktop folder, while "$HOME" alone gives the home folder
    // itself.
    const struct {
        std::optional<std::string> home;
        std::optional<fs::path> custom;
        std::optional<std::string> user_dirs; // ~/.config/user-dirs.dirs
        fs::path expected;
    } cases[] = {
        {"/home/anna", std::nullopt, std::nullopt, "/home/anna/Desktop"},
        {"/home/anna/", std::nullopt, std::nullopt, "/home/anna/Desktop"},
        {"", std::nullopt, std::nullopt, "Desktop"},
        {std::nullopt, std::nullopt, std::nullopt, "/tmp"},
        {"/home/anna", fs::path(""), std::nullopt, ""},
        {std::nullopt, fs::path("rel/folder"), std::nullopt, "rel/folder"},
        {home, std::nullopt, "# written by the session\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
         user.path / "Schreibtisch"},
        {home, std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"/data/Tisch \\\"A\\\"\"\n",
         "/data/Tisch \"A\""},
        {home, std::nullopt, "XDG_DESKTOP_DIR=\"$HOME\"\n", user.path},
        {home, std::nullopt, "XDG_DESKTOP_DIR=\"relative/dir\"\n", user.path / "Desktop"},
        {home, fs::path("/chosen"), "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "/chosen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.string());
        ScopedEnv case_home("HOME", c.home ? c.home->c_str() : nullptr);
        // Cases without such a file must not see the one written for an earlier case.
        fs::remove(user.path / ".config" / "user-dirs.dirs");
        if (c.user_dirs)
            write_text(user.path / ".config" / "user-dirs.dirs", *c.user_dirs);
        Settings s;
        s.custom_save_folder = c.custom;
        // Compares the raw strings because path equality works by element and would accept
        // /home/anna//Desktop for the case with a trailing slash.
        EXPECT_EQ(s.save_folder().native(), c.expected.native());
    }
}

// A reader must get a or b as a whole. The store starts with the defaults, which equal a, so no
// third value is valid even before the first write.
TEST_F(StoreTest, ConcurrentGetAndSetSeeWholeValues) {
    Store store = Store::load(m_dir / "settings.json");
    Settings a;
    Settings b;
    // Strings of this length live on the heap, and b differs from a in three members, so a copy
    // taken during a write would be likely to mix the two.
    b.hotkeys.show_app = std::string(200, 'k');
    b.custom_save_folder = "/a/long/folder/name/for/copies";
    b.esc_saves = true;
    std::atomic<bool> stop{false};
    // Readers only count here, and the check follows in the main thread after they have been
    // joined.
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                Settings s = store.get();
                if (s != a && s != b)
                    ++torn;
            }
        });
    }
    // Starts with b, so the first write already changes the value the readers see.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(store.set(i % 2 ? a : b));
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
