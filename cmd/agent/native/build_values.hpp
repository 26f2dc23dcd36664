// What the build recorded of the native engine library (see
// CMakeLists.txt); an empty text was not recorded.
#pragma once

namespace pellomar::agent::native::buildvalues {

const char* libraryVersion();
const char* replacePath();
const char* replaceVersion();
const char* vcsRevision();
const char* vcsModified();

}  // namespace pellomar::agent::native::buildvalues
