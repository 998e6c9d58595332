#pragma once

// What the two ways of starting the tests share.

#include "in_program.h"

#include <functional>

namespace in_program {

// RUN_ALL_TESTS on a thread of its own, then `after_tests`, then the program ends with their result.
void start_tests(framework::App*& app, std::function<void()> after_tests);

// Reports a program that was not built (1), or sets `app`, calls before_run, then `start` if there
// is one, and runs the loop for good.
int run(framework::Result<framework::App>& built, framework::App*& app, TestRun& run,
        const std::function<void()>& start = {});

} // namespace in_program
