// Threads started through the framework: a task that throws is logged and ends alone, the process
// and the threads beside it go on; each thread carries its name.

#include "framework/thread.h"

#include "framework/log.h"

#include "../support/eventually.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string own_name() {
    char name[16] = {};
    (void)pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

class Thread : public testing::Test {
protected:
    void SetUp() override {
        framework::log::Config config;
        config.file = m_dir.path / "test.log";
        config.to_stdout = false;
        ASSERT_TRUE(framework::log::init(config));
    }
    void TearDown() override { framework::log::shutdown(); }

    [[nodiscard]] std::string log() const { return read(m_dir.path / "test.log"); }

private:
    TempDir m_dir{"pixmora-thread"};
};

TEST_F(Thread, ATaskThatThrowsIsLoggedAndTheProcessGoesOn) {
    struct Case {
        const char* what;
        std::function<void()> task;
        std::string record; // the end of the record it leaves
    } cases[] = {
        {"a standard exception", [] { throw std::runtime_error("kaputt"); },
         "[probe][ERROR] Probe 1 fehlgeschlagen: kaputt\n"},
        {"anything else", [] { throw 7; }, "[probe][ERROR] Probe 2 fehlgeschlagen\n"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string what = "Probe " + std::to_string(++round);
        ASSERT_TRUE(framework::start_detached_thread({"probe", "probe", what}, c.task));
        EXPECT_TRUE(eventually([&] { return log().find(c.record) != std::string::npos; })) << log();
    }
    // The process is still here, and so is a thread started after them, which runs to its end.
    std::promise<std::string> ran;
    auto name = ran.get_future();
    ASSERT_TRUE(framework::start_detached_thread({"after-the-throws", "probe", "Probe"},
                                                 [&ran] { ran.set_value(own_name()); }));
    EXPECT_EQ(name.get(), "after-the-throw");
}

TEST_F(Thread, AJoinedThreadRunsItsTaskUnderItsName) {
    const struct {
        const char* name;
        const char* shown; // what the system keeps of it
    } cases[] = {{"x11-connect", "x11-connect"}, {"a-name-of-twenty-six-bytes", "a-name-of-twent"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen;
        auto thread = framework::start_thread({c.name, "probe", "Probe"}, [&seen] { seen = own_name(); });
        ASSERT_TRUE(thread);
        thread->join();
        EXPECT_EQ(seen, c.shown);
    }
    // One that throws is joined as well, its failure in the log.
    auto thrown = framework::start_thread({"probe", "probe", "Probe"}, [] { throw std::logic_error("nein"); });
    ASSERT_TRUE(thrown);
    thrown->join();
    EXPECT_NE(log().find("[probe][ERROR] Probe fehlgeschlagen: nein\n"), std::string::npos) << log();
}

} // namespace
