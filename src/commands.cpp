#include "commands.h"

namespace commands {

// The command table arrives with the command interface; no name is taken yet.
bool command_handler(framework::Invocation&) { return false; }

} // namespace commands
