#pragma once

#include "framework/app.h"

// The commands the pages invoke by name.
namespace commands {

// True when the name is one of the program's commands, which it then carries out and answers.
bool command_handler(framework::Invocation& invocation);

} // namespace commands
