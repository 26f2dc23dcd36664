// The console's commands, one function each; main picks one by the first
// command-line argument.
#pragma once

namespace pellomar::console {

int runServe();
void printUsage();

}  // namespace pellomar::console
