// The console's answer to a base backup's download route without ?raw=1:
// where the bytes are to be fetched. One codec, which the console and the
// agent share, for the PostgreSQL and the MySQL base backups alike.
//
// The reader takes a download_url or expires_at of another type as empty
// (the caller refuses an empty URL in its own words); what is not a JSON
// object is "answer is not an object", what is not JSON the parser's
// error. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::wire {

struct downloadContract {
  std::string download_url;  // a path on the console, or a whole URL
  std::string expires_at;    // RFC 3339; empty: does not expire
};
void writeJSON(platform::json::Writer& w, const downloadContract& c);
Result<downloadContract> parseDownloadContract(std::string_view bytes);

}  // namespace pellomar::wire
