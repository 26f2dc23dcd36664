// libFuzzer target for the SCIM request bodies: any input is either refused
// with an Error or read into a User, a Group and a PatchOp that the
// handlers' rules take apart without fault, and whose resources encode into
// documents that the reader takes back.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/scim/handler.hpp"
#include "internal/scim/resources.hpp"

namespace scim = pellomar::scim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto u = scim::readUser(in); u.ok()) {
    (void)scim::emailOf(*u);
    (void)scim::roleFromGroups(u->groups);
    u->groups.clear();  // never written
    auto back = scim::readUser(scim::encode(*u));
    if (!back.ok() || back->userName != u->userName || back->emails.size() != u->emails.size()) __builtin_trap();
  }
  if (auto g = scim::readGroup(in); g.ok()) {
    (void)scim::groupToRole(g->displayName);
    auto back = scim::readGroup(scim::encode(*g));
    if (!back.ok() || back->displayName != g->displayName || back->members.size() != g->members.size()) {
      __builtin_trap();
    }
  }
  if (auto p = scim::readPatchOp(in); p.ok()) {
    (void)scim::walkUserPatch(*p);
    const scim::MemberPatch m = scim::walkGroupPatch(*p);
    for (const auto& a : m.add) {
      for (const auto& r : m.remove) {
        if (a == r) __builtin_trap();
      }
    }
  }
  (void)scim::parseUserFilter(in);
  (void)scim::parseGroupFilter(in);
  (void)scim::parseID(in);
  return 0;
}
