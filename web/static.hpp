// The static front end: the tree web/static/ (scripts, style sheet, service
// worker, manifest and icons) compiled into the program.
//
// StaticFS() is rooted at that directory, so names carry no prefix
// ("app.js", "sw.js"). Only the files the front end ships are embedded
// (scripts, style sheets, JSON, SVG and PNG); the tree is read-only and may
// be shared by any number of threads.
#pragma once

#include "internal/platform/embed/embed.hpp"

namespace pellomar::web {

// Ends the program with "web: static subdir: " and the cause when the tree
// was built without its static directory (a build fault).
const platform::embed::FS& StaticFS();

}  // namespace pellomar::web
