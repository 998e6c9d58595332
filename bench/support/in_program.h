// Running a measurement inside the program: the program's commands, states and pages, with the
// measurement on a thread of its own while the main loop runs; its result is the exit status.
#pragma once

#include "actions/actions.h"
#include "commands.h"
#include "lib.h"
#include "settings/settings.h"
#include "shots.h"

#include "framework/app.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

// The load average, printed beside a benchmark's figures: they compare only within one load.
inline void print_load() {
    double load[3] = {};
    if (getloadavg(load, 3) > 0)
        std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

// Builds the program into `app`, runs `measure` once it is set up, and ends with its result.
inline int run_in_program(framework::App*& app, int (*measure)()) {
    auto built = pixmora_lib::assemble({
        .log_level = framework::log::Level::Warn,
        .left_out = {pixmora_lib::Part::Tray, pixmora_lib::Part::Hotkeys, pixmora_lib::Part::Welcome},
        .after_setup = [&app, measure](framework::App&) -> framework::Result<void> {
            std::thread([&app, measure] { app->exit(measure()); }).detach();
            return framework::Result<void>{};
        },
    });
    if (!built) {
        std::fprintf(stderr, "cannot start: %s\n", built.error().c_str());
        return 1;
    }
    app = &*built;
    built->run([](framework::App&, framework::RunEvent& event) {
        if (event.kind == framework::RunEvent::Kind::ExitRequested && !event.exit_code)
            event.prevent_exit();
    });
    return 0;
}
