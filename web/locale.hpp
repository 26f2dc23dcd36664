// The interface language of a request: "de" (the default) or "en".
#pragma once

#include <string>

namespace pellomar::web {

struct Locale {
  std::string code = "de";
};

}  // namespace pellomar::web
