// Small text rules the console's handlers share for form values.
#pragma once

#include <string>
#include <string_view>

namespace pellomar::api {

// `s` without leading and trailing ASCII white space (blank, tab, CR, LF,
// vertical tab, form feed).
std::string trimSpace(std::string_view s);
// trimSpace, then ASCII letters lower-cased: how e-mail addresses are
// compared.
std::string lowerTrimmed(std::string_view s);

}  // namespace pellomar::api
