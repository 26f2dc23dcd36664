// pellomar-console-setup: prepares a console installation.
#include <cstdio>
#include <cstring>

#include "internal/buildinfo/buildinfo.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-version") == 0)) {
    std::printf("pellomar-console-setup %s (commit %s, built %s)\n", pellomar::buildinfo::version(),
                pellomar::buildinfo::commit(), pellomar::buildinfo::build_time());
    return 0;
  }
  std::fprintf(stderr, "pellomar-console-setup: installation steps are not available in this build\n");
  return 1;
}
