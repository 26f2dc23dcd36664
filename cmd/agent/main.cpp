// pellomar-agent: the service on each database host.
#include <cstdio>
#include <cstring>

#include "internal/buildinfo/buildinfo.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-version") == 0 ||
                   std::strcmp(argv[1], "version") == 0)) {
    std::printf("pellomar-agent %s (commit %s, built %s)\n", pellomar::buildinfo::version(),
                pellomar::buildinfo::commit(), pellomar::buildinfo::build_time());
    return 0;
  }
  std::fprintf(stderr, "pellomar-agent: the agent service is not available in this build\n");
  return 1;
}
