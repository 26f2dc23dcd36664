// The branding a report is built with, its logo in report form.
//
// reportBranding() reads the branding without the uploaded logo's bytes
// when its report form is stored. A logo saved before reports kept their
// own form is converted here once: under `conversion`, the branding is
// read again (another report may have stored it meanwhile), converted and
// stored for every later report; one that cannot be embedded is stored as
// such, so no report tries again. A branding that cannot be read gives the
// empty one: the report goes out without name and logo.
//
// Safe from any number of threads that share `conversion`.
#pragma once

#include <mutex>

#include "internal/authifadapter/branding_store.hpp"
#include "internal/authifadapter/service.hpp"
#include "internal/platform/base/context.hpp"

namespace pellomar::api {

authifadapter::brandingConfig reportBranding(const Context& ctx, const authifadapter::Service& svc,
                                             std::mutex& conversion);

}  // namespace pellomar::api
