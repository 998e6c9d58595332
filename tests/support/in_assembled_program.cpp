/*
 * Starts the tests from the assembled program's setup hook, then hands the program to the shared
 * runner.
 */
#include "in_program.h"

#include "in_program_internal.h"

#include <utility>

int run_tests_in_program(pixmora_lib::Assembly assembly, framework::App*& app, TestRun run) {
    assembly.after_setup = [&app, own = std::move(assembly.after_setup), after_tests = run.after_tests](
                               framework::App& program) -> framework::Result<void> {
        // The program's own setup comes first; if it fails, no test starts.
        if (own)
            if (auto done = own(program); !done)
                return done;
        in_program::start_tests(app, after_tests);
        return {};
    };
    auto built = pixmora_lib::assemble(std::move(assembly));
    return in_program::run(built, app, run);
}
