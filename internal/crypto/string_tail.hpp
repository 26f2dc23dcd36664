// Room at the end of a string for bytes the caller writes at once, without
// the string first filling it with zeros: the encrypted stream seals its
// records straight into a stream held in memory, and a pass that zeroes
// each record first costs a sixth of the encryption's time. Not for other
// callers.
#pragma once

#include <cstddef>
#include <string>

namespace pellomar::crypto::detail {

// Makes `s` n bytes longer, growing its capacity geometrically, and returns
// the first of the new bytes. Their content is undefined until the caller
// writes all of them; a caller that cannot (a failed seal) must cut the
// string back to its former length before anything reads it.
char* grow_for_overwrite(std::string& s, size_t n);

}  // namespace pellomar::crypto::detail
