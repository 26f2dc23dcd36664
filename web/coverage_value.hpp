// A CoverageResult as a template value and back, so that pages can hand the
// coverage to the walRing and walRingSVG template functions. The value is a
// record with the result's field names; optional times and records are nil
// when absent.
#pragma once

#include "internal/pitr/coverage.hpp"
#include "internal/platform/template/value.hpp"

namespace pellomar::web {

platform::tmpl::Value CoverageValue(const pitr::CoverageResult& c);
// What the ring reads of such a value; fields it does not find stay empty.
pitr::CoverageResult CoverageFromValue(const platform::tmpl::Value& v);

}  // namespace pellomar::web
