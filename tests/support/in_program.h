#pragma once

// The tests of a binary that holds the program run inside it: on a thread of their own while the
// program's main loop runs on the main thread, and the program ends with their result. The binary's
// main reads its own flags first (testing::InitGoogleTest and the rest) and hands over the program.

#include "framework/app.h"
#include "lib.h"

#include <functional>

// Refuses an end asked for without a code, which the going of the last window asks for: only the
// tests' own result ends the program.
void keep_running(framework::App& app, framework::RunEvent& event);

struct TestRun {
    // Empty, the run events go unanswered, and an end asked for without a code ends the program.
    framework::RunHandler on_run = keep_running;
    // On the main thread, with `app` set, before the loop starts.
    std::function<void(framework::App&)> before_run;
    // On the tests' thread once they have run. The loop ends the process without unwinding main's
    // stack, so what main holds is never destroyed: what must end with the tests ends here.
    std::function<void()> after_tests;
};

// Runs the built program with the tests started at once; `app` points at it from then on. Returns
// only when it was not built, with 1.
int run_tests_in(framework::Result<framework::App> built, framework::App*& app, TestRun run = {});

// Puts the program together and starts the tests once it is set up, after the assembly's own setup
// hook, as its users begin; returns only when it was not built, with 1.
int run_tests_in_program(pixmora_lib::Assembly assembly, framework::App*& app, TestRun run = {});
