// The console's commands, one function each; main picks one by the first
// command-line argument.
#pragma once

#include <string>
#include <vector>

namespace pellomar::console {

int runServe();
int runUpgrade(const std::vector<std::string>& args);
int runDoctor(const std::vector<std::string>& args);
int runSeedDemo(const std::vector<std::string>& args);
void printUsage();

}  // namespace pellomar::console
