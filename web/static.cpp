/*
 * Cuts the embedded tree down to its static directory on the first call; later calls return the
 * same object, which lasts until exit.
 */
#include "web/static.hpp"

#include "embedded/web_static.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::web {

const platform::embed::FS& StaticFS() {
  static const platform::embed::FS fs = [] {
    const platform::embed::FS& all = embedded::web_static();
    if (!all.is_dir("static")) {
      log::fatalf("web: static subdir: %s", "no directory \"static\" in the embedded tree");
    }
    return all.sub("static");
  }();
  return fs;
}

}  // namespace pellomar::web
