/*
 * Runs the test suite on a detached thread beside the program's event loop and ends the program
 * with the suite's status.
 */
#include "in_program.h"

#include "in_program_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <utility>

void keep_running(framework::App&, framework::RunEvent& event) {
    // An exit asked for without a code is held back; the one from start_tests carries a code and
    // passes.
    if (event.kind == framework::RunEvent::Kind::ExitRequested && !event.exit_code)
        event.prevent_exit();
}

namespace in_program {

void start_tests(framework::App*& app, std::function<void()> after_tests) {
    std::thread([&app, after_tests = std::move(after_tests)] {
        const int status = RUN_ALL_TESTS();
        if (after_tests)
            after_tests();
        app->exit(status);
    }).detach();
}

int run(framework::Result<framework::App>& built, framework::App*& app, TestRun& run,
        const std::function<void()>& start) {
    if (!built) {
        std::fprintf(stderr, "cannot start: %s\n", built.error().c_str());
        return 1;
    }
    // Must be set before start is called, as the tests reach the program through it.
    app = &*built;
    if (run.before_run)
        run.before_run(*app);
    if (start)
        start();
    built->run(std::move(run.on_run));
}

} // namespace in_program

int run_tests_in(framework::Result<framework::App> built, framework::App*& app, TestRun run) {
    return in_program::run(built, app, run, [&] { in_program::start_tests(app, run.after_tests); });
}
