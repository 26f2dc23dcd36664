// The role/permission matrix that the migrations seed, permission by
// permission: each permission with the roles that hold it. The migrations
// test holds the seeded rows to it; the access matrix derives from it who
// may pass each permission guard.
#pragma once

#include <map>
#include <set>
#include <string>

namespace pellomar::test {

inline const std::map<std::string, std::set<std::string>> kSeededPermissionMatrix = {
    {"activity.read", {"owner", "admin", "operator", "auditor"}},
    {"agents.read", {"owner", "admin", "operator", "auditor"}},
    {"agents.write", {"owner", "admin", "operator"}},
    {"alerts.read", {"owner", "admin", "operator", "auditor"}},
    {"alerts.write", {"owner", "admin"}},
    {"api_tokens.read", {"owner", "admin"}},
    {"api_tokens.write", {"owner", "admin"}},
    {"approval.manage", {"owner", "admin"}},
    {"approval.read", {"owner", "admin", "operator"}},
    {"audit.export", {"owner", "admin", "operator", "auditor"}},
    {"audit.read", {"owner", "admin", "operator", "auditor"}},
    {"audit_export.read", {"owner", "admin", "operator", "auditor"}},
    {"audit_export.write", {"owner", "admin"}},
    {"backup.download", {"owner", "admin"}},
    {"branding.write", {"owner", "admin"}},
    {"compliance.read", {"owner", "admin", "operator", "auditor"}},
    {"compliance.write", {"owner", "admin"}},
    {"databases.read", {"owner", "admin", "operator", "auditor", "viewer"}},
    {"databases.write", {"owner", "admin", "operator"}},
    {"idp.write", {"owner", "admin"}},
    {"jobs.manage", {"owner", "admin", "operator"}},
    {"jobs.read", {"owner", "admin", "operator", "auditor"}},
    {"jobs.trigger", {"owner", "admin", "operator"}},
    {"keys.read", {"owner", "admin", "operator", "auditor", "viewer"}},
    {"keys.write", {"owner", "admin", "operator"}},
    {"rbac_scopes.write", {"owner", "admin"}},
    {"recoverability.read", {"owner", "admin", "operator", "auditor"}},
    {"retention.read", {"owner", "admin", "operator", "auditor", "viewer"}},
    {"retention.write", {"owner", "admin", "operator"}},
    {"saml.read", {"owner", "admin"}},
    {"saml.write", {"owner", "admin"}},
    {"scim.read", {"owner", "admin"}},
    {"scim.write", {"owner", "admin"}},
    {"storage.read", {"owner", "admin", "operator"}},
    {"storage.write", {"owner", "admin", "operator"}},
    {"system.read", {"owner", "admin"}},
    {"users.read", {"owner", "admin", "auditor"}},
    {"users.write", {"owner", "admin"}},
};

}  // namespace pellomar::test
