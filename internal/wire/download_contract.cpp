/*
 * Writes the two texts of a download contract as a JSON object and reads them back, filling only
 * the keys that hold strings.
 */
#include "internal/wire/download_contract.hpp"

#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;
using fields::Json;

void writeJSON(pjson::Writer& w, const downloadContract& c) {
  w.begin_object();
  w.field("download_url", c.download_url);
  w.field("expires_at", c.expires_at);
  w.end_object();
}

Result<downloadContract> parseDownloadContract(std::string_view bytes) {
  // The limit is the text's own size, so length alone never refuses it.
  PLM_ASSIGN_OR_RETURN(Json doc, pjson::parse(bytes, bytes.size()));
  if (!doc.is_object()) return Error("answer is not an object");
  downloadContract c;
  // std::pair turns both literals into const char*, which gives the two elements the one type this
  // list needs.
  for (auto [key, out] : {std::pair{"download_url", &c.download_url}, std::pair{"expires_at", &c.expires_at}}) {
    if (const auto it = doc.find(key); it != doc.end() && it->is_string()) *out = it->get<std::string>();
  }
  return c;
}

}  // namespace pellomar::wire
