// The user administration and per-database scope pages as data: the rows
// and choices of "users.html" and "scopes.html", the role names and labels
// they use, and the helpers their handlers share. The handlers themselves
// are methods of IdentityRoutes (users.cpp, scopes.cpp), in its route
// table.
//
// The records are plain values owned by the request that builds them; the
// functions are pure and safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/core/guards.hpp"
#include "internal/api/identity/identity_pages.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/template/value.hpp"

namespace pellomar::api {

namespace tmpl = platform::tmpl;

// Exactly one of kRoleNames (case-sensitive).
bool isRoleName(std::string_view role);
// The German label of a role ("Betreiber", "Administrator", "Operator",
// "Auditor", "Betrachter"); an unknown role keeps its own name.
std::string roleLabel(std::string_view role);
// The five roles with their labels; `selected` (may be empty) is marked.
std::vector<formOption> roleOptions(std::string_view selected);

// What the users page's create form shows: empty (the role "viewer"), or
// what a refused create sent, the password aside.
struct userDraft {
  std::string Email;
  std::string DisplayName;
  std::string Role = "viewer";
};

// One row of the users table.
struct memberRow {
  std::string ID;
  std::string Email;
  std::string DisplayName;
  std::string Role;
  std::string RoleLabel;
  bool IsActive = false;
  bool HasPassword = false;
  std::string LastLoginAt;  // "2024-05-01 10:00" in the console's zone; empty: never
  std::string CreatedAt;    // "2024-05-01"
  bool IsSelf = false;
  bool CanToggle = false;
  bool CanDelete = false;
  std::vector<formOption> RoleOptions;
  tmpl::Value value() const;
};

// One database of the scope page.
struct scopeDBRow {
  std::string ID;  // canonical UUID text
  std::string Name;
  std::string Engine;
  bool Checked = false;
  tmpl::Value value() const;
};

// The canonical texts (lowercase 8-4-4-4-12) of `ids`, in the same order.
std::vector<std::string> scopeIDStrings(const std::vector<platform::id::UUID>& ids);

}  // namespace pellomar::api
