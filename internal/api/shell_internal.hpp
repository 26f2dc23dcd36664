// What render.cpp and chrome.cpp share: the Server's web-shell state.
#pragma once

#include <memory>

#include "internal/api/server.hpp"
#include "internal/platform/template/template.hpp"

namespace pellomar::api {

// Fixed before serving (NewServer parses the sets; the branding reader, and
// in tests extra pages, are added before the first request); read by every
// request without locking.
struct Server::shellState {
  std::unique_ptr<platform::tmpl::Set> de;
  std::unique_ptr<platform::tmpl::Set> en;
  BrandingReader branding;
};

}  // namespace pellomar::api
