/*
 * Carries out the SCIM user and group operations for one tenant at a time. Changes that take
 * several statements run in one transaction, and the helpers take a connection so that they work
 * inside it or on a pooled one. Group changes take a per-tenant lock, alter the member rows and
 * then have recomputeRoles derive the members' roles from what is left. The token's role bounds
 * what a call may do: whoever holds a role the token could not grant is not patched, reactivated
 * or moved. Lookups name the tenant, so a foreign id reads as not found.
 */
#include "internal/authifadapter/scim_store.hpp"

#include <algorithm>

#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/tx.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/scim/context.hpp"

namespace pellomar::authifadapter {

using scim::SCIMGroup;
using scim::SCIMUser;

namespace {

// The roles SCIMCreateUser accepts as given; any other text becomes viewer instead of an error.
constexpr std::string_view kRoles[] = {"owner", "admin", "operator", "auditor", "viewer"};

// A user as SCIM reads it; its role is that of its membership in its own
// tenant, viewer without one.
#define PLM_SCIM_USER_SELECT                                                                      \
  "SELECT u.id, u.tenant_id, COALESCE(u.idp_subject, ''), u.email, u.display_name, u.is_active, " \
  "COALESCE(m.role, 'viewer'), u.created_at "                                                     \
  "FROM users u LEFT JOIN memberships m ON m.user_id = u.id AND m.tenant_id = u.tenant_id "

// The select list is joined on as a literal at compile time and its column order must match the
// scan in readUser.
constexpr std::string_view kUserByIDSQL = PLM_SCIM_USER_SELECT "WHERE u.id = $1 AND u.tenant_id = $2";
// The lock names only u because PostgreSQL refuses FOR UPDATE on the nullable side of an outer
// join, which memberships is here.
constexpr std::string_view kUserByIDForUpdateSQL =
    PLM_SCIM_USER_SELECT "WHERE u.id = $1 AND u.tenant_id = $2 FOR UPDATE OF u";
// A NULL $2 switches the filter off. Only the column is lowered, so the caller passes the address
// already folded. The id as second sort key keeps the order fixed from page to page.
constexpr std::string_view kUserPageSQL = PLM_SCIM_USER_SELECT
    "WHERE u.tenant_id = $1 AND ($2::text IS NULL OR lower(u.email) = $2) "
    "ORDER BY u.email, u.id LIMIT $3 OFFSET $4";
// The condition must stay the same as in the page query, or the total would not fit the pages.
constexpr std::string_view kUserCountSQL =
    "SELECT count(*) FROM users u WHERE u.tenant_id = $1 AND ($2::text IS NULL OR lower(u.email) = $2)";

#undef PLM_SCIM_USER_SELECT

// The column order must match readGroup; the trailing space lets callers append their WHERE
// directly.
constexpr std::string_view kGroupColumns =
    "SELECT g.id, g.tenant_id, COALESCE(g.external_id, ''), g.display_name, g.role, g.created_at, g.updated_at "
    "FROM scim_groups g ";

// Serialises the group changes of one tenant: a member's role is worked out
// from all its groups, which another change must not move meanwhile.
constexpr std::string_view kGroupLockSQL = "SELECT pg_advisory_xact_lock(hashtext('scim-groups:' || $1)::bigint)";

Status readUser(const pg::Row& r, SCIMUser& u) {
  PLM_TRY(r.scan(u.ID, u.TenantID, u.ExternalID, u.Email, u.DisplayName, u.IsActive, u.Role, u.CreatedAt));
  // The table keeps no time of change.
  u.UpdatedAt = u.CreatedAt;
  return Status();
}

// Leaves the member lists empty; fillMembers adds them in a second step.
Status readGroup(const pg::Row& r, SCIMGroup& g) {
  return r.scan(g.ID, g.TenantID, g.ExternalID, g.DisplayName, g.Role, g.CreatedAt, g.UpdatedAt);
}

Result<std::vector<UUID>> readIDs(const pg::Rows& rows) {
  std::vector<UUID> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const pg::Row r : rows) {
    PLM_ASSIGN_OR_RETURN(UUID id, r.get<UUID>(0));
    out.push_back(id);
  }
  return out;
}

// The sql must take the user as $1 and the tenant as $2, the reverse of the order of the arguments
// here. A user of another tenant gives the same error as an id that does not exist.
Result<SCIMUser> userByID(pg::Conn& c, const Context& ctx, std::string_view sql, const UUID& tenant, const UUID& user) {
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, c.query(ctx, sql, user, tenant));
  if (rows.empty()) return Error("scim user not found", scim::ErrSCIMNotFound);
  SCIMUser u;
  PLM_TRY(readUser(rows[0], u));
  return u;
}

// Fills the members of `groups` (by e-mail), in one statement.
Status fillMembers(pg::Conn& c, const Context& ctx, std::vector<SCIMGroup>& groups) {
  // An empty page needs no query.
  if (groups.empty()) return Status();
  std::vector<UUID> ids;
  for (const SCIMGroup& g : groups) ids.push_back(g.ID);
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, c.query(ctx,
                                              "SELECT gm.group_id, u.id, u.email FROM scim_group_members gm "
                                              "JOIN users u ON u.id = gm.user_id "
                                              "WHERE gm.group_id = ANY($1::uuid[]) ORDER BY u.email, u.id",
                                              pgUUIDArray(ids)));
  for (const pg::Row r : rows) {
    UUID group, user;
    std::string email;
    PLM_TRY(r.scan(group, user, email));
    // The rows come sorted by address over all groups together, so each is put with its own group,
    // and within a group the order by address remains.
    auto g = std::find_if(groups.begin(), groups.end(), [&](const SCIMGroup& x) { return x.ID == group; });
    if (g == groups.end()) continue;
    // The two lists run in parallel: the address at an index belongs to the id at the same index.
    g->MemberIDs.push_back(user);
    g->MemberEmails.push_back(std::move(email));
  }
  return Status();
}

Result<SCIMGroup> groupByID(pg::Conn& c, const Context& ctx, const UUID& tenant, const UUID& group) {
  static const std::string sql = std::string(kGroupColumns) + "WHERE g.id = $1 AND g.tenant_id = $2";
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, c.query(ctx, sql, group, tenant));
  if (rows.empty()) return Error("scim group not found", scim::ErrSCIMNotFound);
  // fillMembers works on a vector, so the single group is put into one of length 1 and moved out
  // at the end.
  std::vector<SCIMGroup> one(1);
  PLM_TRY(readGroup(rows[0], one[0]));
  PLM_TRY(fillMembers(c, ctx, one));
  return std::move(one[0]);
}

// Works out again the role of each of `users` from its groups and writes
// it where it moved: the highest role among the member's groups of this
// tenant, lowered to what `tokenRole` may grant; viewer without groups.
// Only members that SCIM provisioned move, and none whose role now is one
// the token could not grant (an owner among them): a token must not demote
// whom it could not have appointed.
Result<std::vector<scim::SCIMRoleChange>> recomputeRoles(pg::Conn& c, const Context& ctx, const UUID& tenant,
                                                         const std::vector<UUID>& users, std::string_view tokenRole) {
  // Must run in the transaction that changed the groups, after the member rows were written and
  // with the tenant's group lock held, since it reads the groups as they now stand.
  std::vector<scim::SCIMRoleChange> changes;
  for (const UUID& user : users) {
    PLM_ASSIGN_OR_RETURN(pg::Rows who, c.query(ctx,
                                               "SELECT COALESCE(u.idp_issuer, ''), COALESCE(m.role, 'viewer') "
                                               "FROM users u LEFT JOIN memberships m "
                                               "ON m.user_id = u.id AND m.tenant_id = u.tenant_id "
                                               "WHERE u.id = $1 AND u.tenant_id = $2",
                                               user, tenant));
    // An id that is not a user of this tenant is passed over without an error.
    if (who.empty()) continue;
    std::string issuer, current;
    PLM_TRY(who[0].scan(issuer, current));
    if (issuer != "scim" || !scim::RoleAllows(tokenRole, current)) continue;

    PLM_ASSIGN_OR_RETURN(pg::Rows roles, c.query(ctx,
                                                 "SELECT g.role FROM scim_group_members gm "
                                                 "JOIN scim_groups g ON g.id = gm.group_id "
                                                 "WHERE gm.user_id = $1 AND g.tenant_id = $2",
                                                 user, tenant));
    std::vector<std::string> groupRoles;
    for (const pg::Row r : roles) {
      PLM_ASSIGN_OR_RETURN(std::string role, r.get<std::string>(0));
      groupRoles.push_back(std::move(role));
    }
    std::string highest = scim::HighestRole(groupRoles);
    // Whoever has just left the last group falls back to viewer instead of keeping the role that
    // group gave.
    if (highest.empty()) highest = "viewer";
    const std::string target = scim::CapRole(highest, tokenRole);
    // With groups of role operator and admin and an operator token, the target is operator: a
    // current viewer moves up, a current operator is left alone and not reported.
    if (target.empty() || target == current) continue;
    // An insert with a conflict clause, because the current role may be the assumed viewer of a
    // user without a membership row.
    PLM_TRY(c.exec_params(ctx,
                          "INSERT INTO memberships (user_id, tenant_id, role) VALUES ($1, $2, $3) "
                          "ON CONFLICT (user_id, tenant_id) DO UPDATE SET role = EXCLUDED.role",
                          user, tenant, target));
    changes.push_back({user, current, target});
  }
  return changes;
}

// Also serves accounts taken up again, where a membership may still exist; its role is then
// overwritten.
Status writeMembership(pg::Conn& c, const Context& ctx, const UUID& user, const UUID& tenant, std::string_view role) {
  auto n = c.exec_params(ctx,
                         "INSERT INTO memberships (user_id, tenant_id, role) VALUES ($1, $2, $3) "
                         "ON CONFLICT (user_id, tenant_id) DO UPDATE SET role = EXCLUDED.role",
                         user, tenant, role);
  if (!n.ok()) return errorf("insert scim membership: %w", n.error());
  return Status();
}

}  // namespace

// Ends in one of three ways: a new account, an inactive account of this tenant taken up again, or
// a refusal as duplicate. The result is handed out only when the transaction's status is good.
Result<scim::SCIMCreatedUser> SCIMStore::SCIMCreateUser(const Context& ctx, const UUID& tenant,
                                                        std::string_view externalID, std::string_view emailIn,
                                                        std::string_view displayName, std::string_view roleIn,
                                                        std::string_view tokenRole) const {
  // Folded once here, as the lookup compares it with lower(u.email) and the insert stores it in
  // this form.
  const std::string email = platform::text::fold_case(emailIn);
  if (email.empty()) return Error("email is required", scim::ErrSCIMInvalid);
  const std::string role =
      std::find(std::begin(kRoles), std::end(kRoles), roleIn) != std::end(kRoles) ? std::string(roleIn) : "viewer";

  scim::SCIMCreatedUser out;
  Status st = pg::with_tx(pool_, ctx, [&](pg::Tx& tx) -> Status {
    pg::Conn& c = tx.conn();
    // Addresses stored before they were kept in lower case are found too.
    auto found = c.query(ctx,
                         "SELECT u.id, u.is_active, u.tenant_id, COALESCE(m.role, 'viewer') FROM users u "
                         "LEFT JOIN memberships m ON m.user_id = u.id AND m.tenant_id = u.tenant_id "
                         "WHERE lower(u.email) = $1 ORDER BY (u.email = $1) DESC, u.id LIMIT 1 FOR UPDATE OF u",
                         email);
    // The search covers all tenants, as an address may belong to one account only. Where several
    // rows differ only in letter case, the one stored exactly as asked sorts first, since true
    // comes before false under DESC.
    if (!found.ok()) return errorf("lookup scim user: %w", found.error());

    UUID id;
    TimePoint created{};
    // With no row found there is nothing to lock, so another create for the same address can still
    // come first; the unique violation that follows is reported as a duplicate, like an account
    // found here.
    if (found->empty()) {
      PLM_ASSIGN_OR_RETURN(id, UUID::random());
      auto ins = c.query(ctx,
                         "INSERT INTO users (id, tenant_id, email, display_name, is_active, idp_subject, idp_issuer) "
                         "VALUES ($1, $2, $3, $4, true, $5, 'scim') RETURNING created_at",
                         id, tenant, email, displayName, nullIfEmpty(externalID));
      if (!ins.ok()) return errorf("insert scim user: %w", uniqueViolationAs(ins.error(), scim::ErrSCIMDuplicate));
      PLM_ASSIGN_OR_RETURN(created, pg::scan_one<TimePoint>(*ins));
    } else {
      bool active = false;
      UUID owner;
      std::string current;
      // The targets follow the select list of the lookup: id, is_active, tenant_id, role.
      PLM_TRY((*found)[0].scan(id, active, owner, current));
      // Ownership is tested before the active flag, so an inactive account of another tenant is a
      // duplicate too and is not taken over.
      if (owner != tenant) {
        return Error(strf("duplicate: user with email %s belongs to another tenant", email), scim::ErrSCIMDuplicate);
      }
      if (active) return Error(strf("duplicate: user with email %s already exists", email), scim::ErrSCIMDuplicate);
      // Taking an account up again replaces its role; a token may do that
      // only to an account it could have given that role itself.
      if (!scim::RoleAllows(tokenRole, current)) return scim::ErrUserRoleExceedsToken;
      // The external id and display name are replaced by those of the request, and the issuer
      // becomes 'scim', which is what lets recomputeRoles move this account later.
      auto up = c.query(ctx,
                        "UPDATE users SET is_active = true, display_name = $3, idp_subject = $4, idp_issuer = 'scim' "
                        "WHERE id = $1 AND tenant_id = $2 RETURNING created_at",
                        id, tenant, displayName, nullIfEmpty(externalID));
      if (!up.ok()) return errorf("reactivate scim user: %w", uniqueViolationAs(up.error(), scim::ErrSCIMDuplicate));
      PLM_ASSIGN_OR_RETURN(created, pg::scan_one<TimePoint>(*up));
      out.Reactivated = true;
    }
    // Comes after the branches because both need it and a new account's user row must exist first.
    PLM_TRY(writeMembership(c, ctx, id, tenant, role));
    // Put together from the values just written, without another read. The creation time fills
    // both time fields, as it does in readUser.
    out.User =
        SCIMUser{id, tenant, std::string(externalID), email, std::string(displayName), true, role, created, created};
    return Status();
  });
  if (!st.ok()) return st.error();
  return out;
}

Result<SCIMUser> SCIMStore::SCIMGetUser(const Context& ctx, const UUID& tenant, const UUID& user) const {
  PLM_ASSIGN_OR_RETURN(pg::PooledConn conn, pool_.acquire(ctx));
  return userByID(*conn, ctx, kUserByIDSQL, tenant, user);
}

Result<scim::SCIMPage<SCIMUser>> SCIMStore::SCIMListUsers(const Context& ctx, const UUID& tenant,
                                                          const std::optional<std::string>& email, int64_t startIndex,
                                                          int64_t count) const {
  // No filter stays nullopt and binds as NULL, which the queries take to mean all users; an
  // address is folded to suit the lowered column.
  const std::optional<std::string> lower =
      email ? std::optional<std::string>(platform::text::fold_case(*email)) : std::nullopt;
  scim::SCIMPage<SCIMUser> page;
  // Counts all matches of the filter, not just those on the requested page.
  PLM_ASSIGN_OR_RETURN(page.Total, pool_.query_value<int64_t>(ctx, kUserCountSQL, tenant, lower));
  // startIndex counts from 1 while OFFSET counts from 0: 1 gives 0 and 11 gives 10. Zero and
  // negative values are read as the first page.
  PLM_ASSIGN_OR_RETURN(pg::Rows rows,
                       pool_.query(ctx, kUserPageSQL, tenant, lower, count, std::max<int64_t>(startIndex - 1, 0)));
  for (const pg::Row r : rows) {
    SCIMUser u;
    PLM_TRY(readUser(r, u));
    page.Items.push_back(std::move(u));
  }
  return page;
}

// An unset active flag and an empty display name each mean "leave as it is", so a call with
// neither only checks the token's role and returns the user.
Result<scim::SCIMPatchedUser> SCIMStore::SCIMPatchUser(const Context& ctx, const UUID& tenant, const UUID& user,
                                                       std::optional<bool> active, std::string_view displayName,
                                                       std::string_view tokenRole) const {
  scim::SCIMPatchedUser out;
  Status st = pg::with_tx(pool_, ctx, [&](pg::Tx& tx) -> Status {
    pg::Conn& c = tx.conn();
    // The row lock keeps the account from changing between this read, the role check and the
    // updates below.
    PLM_ASSIGN_OR_RETURN(SCIMUser before, userByID(c, ctx, kUserByIDForUpdateSQL, tenant, user));
    if (!scim::RoleAllows(tokenRole, before.Role)) return scim::ErrUserRoleExceedsToken;
    if (active) {
      PLM_TRY(c.exec_params(ctx, "UPDATE users SET is_active = $3 WHERE id = $1 AND tenant_id = $2", user, tenant,
                            *active));
      // A deactivated account's sessions end now; taking it up again later
      // must not bring them back.
      if (!*active) {
        PLM_TRY(c.exec_params(ctx,
                              "UPDATE sessions SET revoked_at = now() "
                              "WHERE user_id = $1 AND tenant_id = $2 AND revoked_at IS NULL",
                              user, tenant));
      }
    }
    // An empty string cannot clear the name; it counts as not given.
    if (!displayName.empty()) {
      PLM_TRY(c.exec_params(ctx, "UPDATE users SET display_name = $3 WHERE id = $1 AND tenant_id = $2", user, tenant,
                            displayName));
      // Compared with the name read before the update, so sending the same name again is not
      // reported as a change.
      out.DisplayNameChanged = before.DisplayName != displayName;
    }
    // Read again in the same transaction, which sees its own updates, so the caller gets the
    // stored state.
    PLM_ASSIGN_OR_RETURN(out.User, userByID(c, ctx, kUserByIDSQL, tenant, user));
    return Status();
  });
  if (!st.ok()) return st.error();
  return out;
}

// Deleting only deactivates: the row and its membership stay, the sessions are revoked by the
// patch, and SCIMCreateUser can take the account up again under the same address.
Result<SCIMUser> SCIMStore::SCIMDeleteUser(const Context& ctx, const UUID& tenant, const UUID& user,
                                           std::string_view tokenRole) const {
  auto done = SCIMPatchUser(ctx, tenant, user, false, "", tokenRole);
  if (!done.ok()) {
    // Only the wording changes here; the sentinel stays the same, so callers testing with is() see
    // no difference.
    if (is(done.error(), scim::ErrSCIMNotFound)) return Error("user not found", scim::ErrSCIMNotFound);
    return done.error();
  }
  return done->User;
}

Result<SCIMGroup> SCIMStore::SCIMCreateGroup(const Context& ctx, const UUID& tenant, std::string_view externalID,
                                             std::string_view displayName, std::string_view role) const {
  PLM_ASSIGN_OR_RETURN(UUID id, UUID::random());
  // A new group has no members, so one statement is enough and no role needs working out.
  auto rows = pool_.query(ctx,
                          "INSERT INTO scim_groups (id, tenant_id, external_id, display_name, role) "
                          "VALUES ($1, $2, $3, $4, $5) RETURNING created_at, updated_at",
                          id, tenant, nullIfEmpty(externalID), displayName, role);
  if (!rows.ok()) return errorf("create scim group: %w", uniqueViolationAs(rows.error(), scim::ErrSCIMDuplicate));
  SCIMGroup g{id, tenant, std::string(externalID), std::string(displayName), std::string(role), {}, {}, {}, {}};
  PLM_ASSIGN_OR_RETURN(pg::Row r, rows->one());
  PLM_TRY(r.scan(g.CreatedAt, g.UpdatedAt));
  return g;
}

Result<SCIMGroup> SCIMStore::SCIMGetGroup(const Context& ctx, const UUID& tenant, const UUID& group) const {
  PLM_ASSIGN_OR_RETURN(pg::PooledConn conn, pool_.acquire(ctx));
  return groupByID(*conn, ctx, tenant, group);
}

Result<scim::SCIMPage<SCIMGroup>> SCIMStore::SCIMListGroups(const Context& ctx, const UUID& tenant,
                                                            const std::optional<scim::SCIMGroupFilter>& filter,
                                                            int64_t startIndex, int64_t count) const {
  // Display names compare as SCIM declares them, without regard to case;
  // external ids exactly. No filter: both parameters are NULL.
  constexpr std::string_view kMatch =
      "WHERE g.tenant_id = $1 AND ($2::text IS NULL OR lower(g.display_name) = lower($2)) "
      "AND ($3::text IS NULL OR g.external_id = $3) ";
  // The count query shares kMatch and so the first three parameters; limit and offset follow as $4
  // and $5 in the page query alone.
  static const std::string sql =
      std::string(kGroupColumns) + std::string(kMatch) + "ORDER BY g.display_name, g.id LIMIT $4 OFFSET $5";
  static const std::string countSQL = "SELECT count(*) FROM scim_groups g " + std::string(kMatch);
  // At most one of the two is set, the one for the attribute the filter names; the other stays
  // NULL and its condition lets all rows pass.
  std::optional<std::string> name, external;
  if (filter) {
    (filter->On == scim::SCIMGroupFilter::Attribute::DisplayName ? name : external) = filter->Value;
  }
  PLM_ASSIGN_OR_RETURN(pg::PooledConn conn, pool_.acquire(ctx));
  scim::SCIMPage<SCIMGroup> page;
  PLM_ASSIGN_OR_RETURN(page.Total, conn->query_value<int64_t>(ctx, countSQL, tenant, name, external));
  PLM_ASSIGN_OR_RETURN(pg::Rows rows,
                       conn->query(ctx, sql, tenant, name, external, count, std::max<int64_t>(startIndex - 1, 0)));
  for (const pg::Row r : rows) {
    SCIMGroup g;
    PLM_TRY(readGroup(r, g));
    page.Items.push_back(std::move(g));
  }
  // The members of the whole page come from one further query, whatever the number of groups.
  PLM_TRY(fillMembers(*conn, ctx, page.Items));
  return page;
}

Result<scim::SCIMGroupChange> SCIMStore::SCIMPatchGroupMembers(const Context& ctx, const UUID& tenant,
                                                               const UUID& group, const std::vector<UUID>& add,
                                                               const std::vector<UUID>& remove,
                                                               std::string_view tokenRole) const {
  scim::SCIMGroupChange out;
  Status st = pg::with_tx(pool_, ctx, [&](pg::Tx& tx) -> Status {
    pg::Conn& c = tx.conn();
    // Taken before anything is read and held until the transaction ends, so a second change in
    // this tenant waits and then sees the finished state of the first.
    PLM_TRY(c.query(ctx, kGroupLockSQL, tenant.str()));
    PLM_ASSIGN_OR_RETURN(pg::Rows found,
                         c.query(ctx, "SELECT id FROM scim_groups WHERE id = $1 AND tenant_id = $2", group, tenant));
    if (found.empty()) return Error("group not found", scim::ErrSCIMNotFound);

    std::vector<UUID> changed;
    // RETURNING yields only rows really inserted, so ids that were members already count neither
    // as added nor as changed.
    if (!add.empty()) {
      // Only this tenant's users join; other ids are passed over.
      PLM_ASSIGN_OR_RETURN(pg::Rows added,
                           c.query(ctx,
                                   "INSERT INTO scim_group_members (group_id, user_id) "
                                   "SELECT $1, u.id FROM users u WHERE u.tenant_id = $2 AND u.id = ANY($3::uuid[]) "
                                   "ON CONFLICT DO NOTHING RETURNING user_id",
                                   group, tenant, pgUUIDArray(add)));
      PLM_ASSIGN_OR_RETURN(std::vector<UUID> ids, readIDs(added));
      out.Added = static_cast<int>(ids.size());
      changed.insert(changed.end(), ids.begin(), ids.end());
    }
    // Removal runs after adding, so an id in both lists ends up outside the group. If it was new
    // it counts once in each number and stands twice in changed; its second pass in recomputeRoles
    // finds the role already right and reports nothing.
    if (!remove.empty()) {
      PLM_ASSIGN_OR_RETURN(pg::Rows removed, c.query(ctx,
                                                     "DELETE FROM scim_group_members "
                                                     "WHERE group_id = $1 AND user_id = ANY($2::uuid[]) "
                                                     "RETURNING user_id",
                                                     group, pgUUIDArray(remove)));
      PLM_ASSIGN_OR_RETURN(std::vector<UUID> ids, readIDs(removed));
      out.Removed = static_cast<int>(ids.size());
      changed.insert(changed.end(), ids.begin(), ids.end());
    }
    // A request that altered no member row leaves updated_at and the roles as they were.
    if (!changed.empty()) {
      PLM_TRY(c.exec_params(ctx, "UPDATE scim_groups SET updated_at = now() WHERE id = $1", group));
      PLM_ASSIGN_OR_RETURN(out.RoleChanges, recomputeRoles(c, ctx, tenant, changed, tokenRole));
    }
    // Read last, so the returned group has the new member list and time of change.
    PLM_ASSIGN_OR_RETURN(out.Group, groupByID(c, ctx, tenant, group));
    return Status();
  });
  if (!st.ok()) return st.error();
  return out;
}

Result<scim::SCIMGroupChange> SCIMStore::SCIMDeleteGroup(const Context& ctx, const UUID& tenant, const UUID& group,
                                                         std::string_view tokenRole) const {
  scim::SCIMGroupChange out;
  Status st = pg::with_tx(pool_, ctx, [&](pg::Tx& tx) -> Status {
    pg::Conn& c = tx.conn();
    PLM_TRY(c.query(ctx, kGroupLockSQL, tenant.str()));
    // The group is read with its members before it goes, because their ids are needed afterwards
    // to work out the roles and the caller gets the group as it was.
    auto g = groupByID(c, ctx, tenant, group);
    if (!g.ok()) {
      if (is(g.error(), scim::ErrSCIMNotFound)) return Error("group not found", scim::ErrSCIMNotFound);
      return g.error();
    }
    out.Group = std::move(*g);
    PLM_ASSIGN_OR_RETURN(int64_t n,
                         c.exec_params(ctx, "DELETE FROM scim_groups WHERE id = $1 AND tenant_id = $2", group, tenant));
    // Guards the case that the row went between the read and the delete, so that no removal is
    // reported that did not happen here.
    if (n == 0) return Error("group not found", scim::ErrSCIMNotFound);
    out.Removed = static_cast<int>(out.Group.MemberIDs.size());
    // Must follow the delete: the role query joins scim_groups, so the deleted group's role no
    // longer counts, and members without another group fall back to viewer.
    PLM_ASSIGN_OR_RETURN(out.RoleChanges, recomputeRoles(c, ctx, tenant, out.Group.MemberIDs, tokenRole));
    return Status();
  });
  if (!st.ok()) return st.error();
  return out;
}

}  // namespace pellomar::authifadapter
