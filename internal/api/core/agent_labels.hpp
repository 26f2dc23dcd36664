// Texts the console shows about agents on more than one page.
#pragma once

#include <string>
#include <string_view>

namespace pellomar::api {

// The label of a health issue an agent reports, in `locale`: the three
// codes the console knows ("disk_full", "permission_denied",
// "engine_unreachable"); any other code as it is.
std::string healthCodeLabel(std::string_view locale, std::string_view code);

}  // namespace pellomar::api
