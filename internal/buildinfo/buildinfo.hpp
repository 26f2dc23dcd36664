// The three texts fixed when the programs are built: the release version,
// the short commit hash and the build time (RFC 3339, UTC).
#pragma once

namespace pellomar::buildinfo {

const char* version();
const char* commit();
const char* build_time();

}  // namespace pellomar::buildinfo
