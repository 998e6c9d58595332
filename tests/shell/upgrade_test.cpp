// Launch at login after a package upgrade replaced the running program's file: an entry written
// before still reads as on, and one written after names the program's path, not the link's
// "(deleted)" text, so the session's loader takes it.
//
// shell_upgrade_test                       the driver: runs a copy of itself as the program
// SHELL_UPGRADE_PROBE=1 <copy of the test> the program: writes the entry, is replaced, reports

#include "autostart.h"
#include "context.h"

#include "../support/own_path.h"

#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string self_path;

// Prints "before <0|1>" and "after <0|1>": whether the entry reads as on before and after the file
// was replaced, then writes the entry again.
int probe() {
    framework::Builder builder;
    auto app = builder.build(pixmora_lib::build_context(pixmora_lib::embedded_assets));
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    if (!autostart::set_enabled(*app, true))
        return 2;
    std::printf("before %d\n", autostart::is_enabled(*app) ? 1 : 0);
    std::string fresh = self_path + ".new";
    std::filesystem::copy_file(self_path, fresh);
    std::filesystem::rename(fresh, self_path);
    std::printf("after %d\n", autostart::is_enabled(*app) ? 1 : 0);
    if (!autostart::set_enabled(*app, true))
        return 3;
    std::fflush(nullptr);
    _exit(0);
}

TEST(AutostartAfterUpgrade, TheEntryStaysOnAndNamesTheProgramsPath) {
    auto folder = std::filesystem::temp_directory_path() / ("upgrade-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto program = folder / "pixmora";
    std::filesystem::copy_file(self_path, program);
    std::string command = "SHELL_UPGRADE_PROBE=1 '" + program.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string said;
    char chunk[256];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
        said.append(chunk, n);
    int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << said;
    EXPECT_EQ(said, "before 1\nafter 1\n");

    auto entry = std::filesystem::path(g_get_user_config_dir()) / "autostart" / "org.pixmora.Pixmora.desktop";
    GKeyFile* keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    EXPECT_EQ(std::string(exec ? exec : ""), "\"" + program.string() + "\"");
    g_free(exec);
    g_key_file_free(keys);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    EXPECT_TRUE(info);
    if (info)
        g_object_unref(info);
    std::filesystem::remove(entry);
    std::filesystem::remove_all(folder);
}

} // namespace

int main(int argc, char** argv) {
    self_path = own_path();
    if (std::getenv("SHELL_UPGRADE_PROBE"))
        return probe();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
