// The program as a user starts it: one instance per session, open requests from a second launch,
// quitting, the log records, and the start-up failures.

#include <gtest/gtest.h>

#include "../support/eventually.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* program = PIXMORA_BINARY;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path work_dir() {
    const char* work = std::getenv("PIXMORA_TEST_WORK");
    fs::path dir = fs::path(work ? work : fs::temp_directory_path().c_str()) / "process";
    fs::create_directories(dir);
    return dir;
}

fs::path log_file() {
    return fs::path(g_get_user_state_dir()) / "org.pixmora.Pixmora" / "Pixmora.log";
}

bool instance_running() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.pixmora.Pixmora"), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

struct Finished {
    int status = -1;
    std::string out, err;
};

// Runs the program to its end.
Finished run(std::vector<std::string> args, std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    GSubprocessLauncher* launcher =
        g_subprocess_launcher_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    for (auto& [name, value] : env) {
        if (value)
            g_subprocess_launcher_setenv(launcher, name.c_str(), value->c_str(), TRUE);
        else
            g_subprocess_launcher_unsetenv(launcher, name.c_str());
    }
    std::vector<const char*> argv{program};
    for (auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    Finished result;
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    if (!process) {
        ADD_FAILURE() << error->message;
        g_clear_error(&error);
        return result;
    }
    char *out = nullptr, *err = nullptr;
    g_subprocess_communicate_utf8(process, nullptr, nullptr, &out, &err, nullptr);
    result.out = out ? out : "";
    result.err = err ? err : "";
    g_free(out);
    g_free(err);
    result.status = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
    g_object_unref(process);
    return result;
}

// The first instance, kept running with its standard output in a file.
struct Instance {
    GSubprocess* process = nullptr;
    fs::path out = work_dir() / "first.out";

    Instance() {
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
        g_subprocess_launcher_set_stdout_file_path(launcher, out.c_str());
        const char* argv[] = {program, nullptr};
        process = g_subprocess_launcher_spawnv(launcher, argv, nullptr);
        g_object_unref(launcher);
        for (int i = 0; i < 400 && !instance_running(); ++i)
            std::this_thread::sleep_for(25ms);
    }
    ~Instance() {
        if (process) {
            g_subprocess_force_exit(process);
            g_subprocess_wait(process, nullptr, nullptr);
            g_object_unref(process);
        }
    }
    bool alive() const { return kill(std::stoi(g_subprocess_get_identifier(process)), 0) == 0; }
    int quit() {
        g_subprocess_send_signal(process, SIGTERM);
        g_subprocess_wait(process, nullptr, nullptr);
        int status = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
        g_object_unref(process);
        process = nullptr;
        return status;
    }
};

const std::string record = R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[pixmora_lib\]\[ERROR\] )";

} // namespace

TEST(Process, RunsWithoutAWindowAndEndsWithStatusZeroWhenAskedToQuit) {
    Instance first;
    ASSERT_TRUE(instance_running());
    // A sanitizer build on a busy machine can take seconds to get from the bus name to its log.
    for (int i = 0; i < 400 && !fs::exists(log_file()); ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(fs::exists(log_file()));
    // That it keeps running is an absence of an end, which nothing later can fence: only a while shows it.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(first.alive());
    EXPECT_EQ(first.quit(), 0);
    EXPECT_FALSE(instance_running());
}

TEST(Process, ASecondLaunchHandsItsFileToTheFirstAndExits) {
    fs::remove(log_file());
    Instance first;
    ASSERT_TRUE(instance_running());
    fs::path dir = work_dir();
    fs::path missing = dir / "missing b.png";
    fs::path other = dir / "other.png";
    std::ofstream(other) << "not read yet";

    // The first local path wins: the mail and web addresses are passed over, the later file too.
    Finished second = run({"mailto:someone@example.com", "https://example.com/a.png", missing.string(), other.string()});
    EXPECT_EQ(second.status, 0) << second.err;
    // The record holds the system's message alone.
    std::string expected = record + "No such file or directory\n";
    std::string out;
    eventually(
        [&] {
            out = read(first.out);
            return out.find("No such file") != std::string::npos;
        },
        60s);
    EXPECT_TRUE(std::regex_match(out, std::regex(expected))) << out;
    // The same record, byte for byte, in the log file.
    EXPECT_EQ(read(log_file()), out);

    // A readable file that is no image gives the decoder's record; the program keeps running.
    Finished third = run({other.string()});
    EXPECT_EQ(third.status, 0);
    std::string after;
    eventually(
        [&] {
            after = read(first.out);
            return after.size() > out.size();
        },
        60s);
    EXPECT_TRUE(std::regex_match(after, std::regex(expected + record + "Datei ist kein lesbares Bild\n"))) << after;
    EXPECT_TRUE(first.alive());
    EXPECT_EQ(first.quit(), 0);
}

TEST(Process, AFailedStartWritesOneLineAndExitsWithOne) {
    fs::path blocker = work_dir() / "not-a-folder";
    std::ofstream(blocker) << "x";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
    } cases[] = {
        {"no display", {{"DISPLAY", std::nullopt}}},
        {"a log folder that cannot be created", {{"XDG_STATE_HOME", (blocker / "state").string()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(instance_running());
        Finished f = run({}, c.env);
        EXPECT_EQ(f.status, 1);
        EXPECT_TRUE(std::regex_match(f.err, std::regex("App konnte nicht starten: [^\n]+\n"))) << f.err;
    }
}
