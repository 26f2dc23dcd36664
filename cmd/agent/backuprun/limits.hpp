// Sizes the upload roads share.
#pragma once

#include <cstddef>

namespace pellomar::agent::road {

// A console answer on these roads is a small JSON object; a larger one is
// not an answer.
inline constexpr size_t kAnswerLimit = size_t{1} << 20;
// One read of a dump or artifact on its way out.
inline constexpr size_t kReadPiece = size_t{256} << 10;

}  // namespace pellomar::agent::road
