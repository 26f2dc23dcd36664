/*
 * Keeps approval requests in PostgreSQL and takes them from pending to approved, rejected or
 * cancelled, and from approved to a recorded execution. Each change of state is an UPDATE whose
 * WHERE clause names the state it starts from, so of two racing calls only one changes the row,
 * and the row count tells the loser. An approved request is executed inside WithExecutionLock,
 * whose callback gets the request, and the outcome is stored by RecordApprovalExecution. The full
 * reads share one column list and one row scanner.
 */
#include "internal/authifadapter/approval_store.hpp"

#include <nlohmann/json.hpp>

#include "internal/platform/base/format.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/tx.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::authifadapter {

namespace json = platform::json;
namespace text = platform::text;

namespace {

// The request's columns with the two display names: a user's display name,
// else their e-mail; "unknown" for a requester without a user row.
constexpr std::string_view kApprovalSelect =
    "SELECT a.id, a.tenant_id, a.requester_id, a.approver_id, a.action, a.resource_type, a.resource_id, "
    "a.details::text, a.status, a.reason, a.created_at, a.decided_at, a.self_approved, "
    "COALESCE(NULLIF(ru.display_name, ''), ru.email, 'unknown'), "
    "COALESCE(NULLIF(au.display_name, ''), au.email, ''), "
    "a.execution_status, a.execution_error, a.executed_at "
    "FROM approval_requests a "
    "LEFT JOIN users ru ON ru.id = a.requester_id "
    "LEFT JOIN users au ON au.id = a.approver_id ";

// Reads by position, so the fields must stay in the order of the columns in kApprovalSelect. Two
// text columns that changed places would still scan, into the wrong fields.
Status scanApproval(const pg::Row& row, ApprovalRequest& r) {
  return row.scan(r.ID, r.TenantID, r.RequesterID, r.ApproverID, r.Action, r.ResourceType, r.ResourceID, r.Details,
                  r.Status, r.Reason, r.CreatedAt, r.DecidedAt, r.SelfApproved, r.RequesterName, r.ApproverName,
                  r.ExecutionStatus, r.ExecutionError, r.ExecutedAt);
}

// The lock key of one request's execution, apart from every other use of
// advisory locks by its prefix.
constexpr std::string_view kExecutionLockSQL =
    "SELECT pg_try_advisory_xact_lock(hashtextextended('approval-execution:' || $1::text, 0))";

}  // namespace

// Writes a request as a JSON object. Values that are not set are left out instead of being written
// as null, except for `details`, which is always there as a value.
std::string approvalRequestJSON(const ApprovalRequest& r) {
  json::Writer w;
  w.begin_object();
  w.field("id", r.ID.str());
  w.field("tenant_id", r.TenantID.str());
  w.field("requester_id", r.RequesterID.str());
  if (r.ApproverID) w.field("approver_id", r.ApproverID->str());
  w.field("action", r.Action);
  w.field("resource_type", r.ResourceType);
  w.field("resource_id", r.ResourceID);
  // Empty details are parsed as "{}"; the second argument is then 0 + 2 = 2, just the length of
  // that text.
  w.key("details");
  // The column is JSONB, so its text is valid JSON; a record built by hand
  // with broken details still gives a valid document.
  auto parsed = json::parse(r.Details.empty() ? "{}" : r.Details, r.Details.size() + 2);
  if (parsed.ok()) {
    // Writes the parsed value, so `details` appears as nested JSON and not as a quoted string.
    json::write_value(w, *parsed);
  } else {
    // The key has been written already and needs a value, so details that do not parse become an
    // empty object.
    w.begin_object();
    w.end_object();
  }
  w.field("status", r.Status);
  // Tests for presence, not for content: a stored empty reason is written as "", whereas the names
  // and execution fields below are dropped when empty.
  if (r.Reason) w.field("reason", *r.Reason);
  w.field("created_at", text::format_rfc3339(r.CreatedAt));
  if (r.DecidedAt) w.field("decided_at", text::format_rfc3339(*r.DecidedAt));
  if (r.SelfApproved) w.field("self_approved", true);
  if (!r.RequesterName.empty()) w.field("requester_name", r.RequesterName);
  if (!r.ApproverName.empty()) w.field("approver_name", r.ApproverName);
  if (!r.ExecutionStatus.empty()) w.field("execution_status", r.ExecutionStatus);
  if (!r.ExecutionError.empty()) w.field("execution_error", r.ExecutionError);
  if (r.ExecutedAt) w.field("executed_at", text::format_rfc3339(*r.ExecutedAt));
  w.end_object();
  return w.take();
}

// Inserts the request and builds the result from two sources: id, status and creation time come
// from the database, the rest from the arguments. The display names stay unset, since only the
// reads that join `users` fill them.
Result<ApprovalRequest> ApprovalStore::CreateApprovalRequest(const Context& ctx, const UUID& tenant,
                                                             const UUID& requester, std::string_view action,
                                                             std::string_view resourceType, std::string_view resourceID,
                                                             const nlohmann::json& details) const {
  // An array, a string or a JSON null is refused here, before the database is reached.
  if (!details.is_object()) return errorf("marshal details: %w", Error(std::string("details are not a JSON object")));
  auto encoded = json::encode(details);
  if (!encoded.ok()) return errorf("marshal details: %w", encoded.error());
  auto rows = pool_.query(ctx,
                          "INSERT INTO approval_requests (tenant_id, requester_id, action, resource_type, "
                          "resource_id, details) VALUES ($1, $2, $3, $4, $5, $6::jsonb) "
                          "RETURNING id, status, created_at",
                          tenant, requester, action, resourceType, resourceID, *encoded);
  if (!rows.ok()) return errorf("create approval request: %w", rows.error());
  ApprovalRequest r;
  auto row = rows->one();
  if (!row.ok()) return errorf("create approval request: %w", row.error());
  // The order follows the RETURNING list: id, status, created_at.
  if (Status st = row->scan(r.ID, r.Status, r.CreatedAt); !st.ok()) {
    return errorf("create approval request: %w", st.error());
  }
  r.TenantID = tenant;
  r.RequesterID = requester;
  r.Action = std::string(action);
  r.ResourceType = std::string(resourceType);
  r.ResourceID = std::string(resourceID);
  // This is the text as it was sent. JSONB keeps no key order or spacing, so a later read can
  // return the same details spelled differently.
  r.Details = std::move(*encoded);
  return r;
}

// Decides in two stages. The first UPDATE covers the normal case of a decider who is not the
// requester. When it changes nothing, the request is read to find out why, and only a requester
// deciding their own request goes on to the self-approval rules and the second UPDATE.
Status ApprovalStore::DecideApproval(const Context& ctx, const UUID& tenant, const UUID& request, const UUID& decider,
                                     std::string_view decision, std::string_view reason) const {
  // The decision is written to the status column as it is, so any other word, such as "cancelled",
  // has to stop here.
  if (decision != "approved" && decision != "rejected") return errorf("invalid status: %s", decision);
  auto n = pool_.exec_params(ctx,
                             "UPDATE approval_requests SET approver_id = $3, status = $4, reason = $5, "
                             "decided_at = now() "
                             "WHERE id = $1 AND tenant_id = $2 AND status = 'pending' AND requester_id <> $3",
                             request, tenant, decider, decision, reason);
  if (!n.ok()) return errorf("decide approval: %w", n.error());
  // Zero rows can mean an unknown id, another tenant's request, one that is no longer pending, or
  // a decider who is the requester. The steps below tell these apart.
  if (*n == 1) return Status();

  auto requester =
      pool_.query(ctx, "SELECT requester_id FROM approval_requests WHERE id = $1 AND tenant_id = $2", request, tenant);
  if (!requester.ok()) return errorf("decide approval: %w", requester.error());
  // A missing request and another tenant's request get the same answer as one that is already
  // decided.
  if (requester->empty()) return ErrApprovalNotPending;
  auto who = (*requester)[0].get<UUID>(0);
  if (!who.ok()) return errorf("decide approval: %w", who.error());
  // The request exists and the decider is someone else, so of the conditions in the UPDATE only
  // the pending status can have failed.
  if (*who != decider) return ErrApprovalNotPending;

  // From here on the decider is the requester. The status has not been looked at yet, so a tenant
  // without the setting gets ErrSelfApprovalNotAllowed even for a request that is already decided.
  auto solo = SoloSelfApprovalEnabled(ctx, tenant);
  if (!solo.ok()) return errorf("self-approval check: %w", solo.error());
  if (!*solo) return ErrSelfApprovalNotAllowed;
  auto admins = CountActiveAdmins(ctx, tenant);
  if (!admins.ok()) return errorf("self-approval check: %w", admins.error());
  // Exactly one: with two active admins the other one can decide, and a count of zero is refused
  // as well.
  if (*admins != 1) return ErrSelfApprovalNotAllowed;
  // Only approving needs a reason, and one of blanks alone counts as none. Rejecting one's own
  // request with an empty reason passes.
  if (decision == "approved" && text::trim_space(reason).empty()) return ErrSelfApprovalRequiresReason;

  // The statements of this method share no transaction, so the request may have been decided or
  // cancelled since the first UPDATE. Asking for 'pending' again turns that case into 0 rows.
  // self_approved marks the row as decided by its own requester.
  auto self = pool_.exec_params(ctx,
                                "UPDATE approval_requests SET approver_id = $3, status = $4, reason = $5, "
                                "decided_at = now(), self_approved = true "
                                "WHERE id = $1 AND tenant_id = $2 AND status = 'pending' AND requester_id = $3",
                                request, tenant, decider, decision, reason);
  if (!self.ok()) return errorf("self-approval: %w", self.error());
  if (*self == 0) return ErrApprovalNotPending;
  return Status();
}

// Only the requester can cancel, and only while the request is pending. decided_at is set as for a
// decision, but approver_id is not touched.
Status ApprovalStore::CancelApproval(const Context& ctx, const UUID& tenant, const UUID& request,
                                     const UUID& requester) const {
  auto n = pool_.exec_params(ctx,
                             "UPDATE approval_requests SET status = 'cancelled', decided_at = now() "
                             "WHERE id = $1 AND tenant_id = $2 AND requester_id = $3 AND status = 'pending'",
                             request, tenant, requester);
  if (!n.ok()) return errorf("cancel approval: %w", n.error());
  // One error covers an unknown id, another tenant, another requester and a request that is no
  // longer pending.
  if (*n == 0) return Error(std::string("request not found or not owned by requester"));
  return Status();
}

Result<bool> ApprovalStore::SoloSelfApprovalEnabled(const Context& ctx, const UUID& tenant) const {
  auto v = pool_.query_value<std::optional<bool>>(ctx, "SELECT solo_self_approval_enabled FROM tenants WHERE id = $1",
                                                  tenant);
  if (!v.ok()) return errorf("read solo self-approval setting: %w", v.error());
  // A NULL in the column counts as switched off.
  return v->value_or(false);
}

Status ApprovalStore::SetSoloSelfApprovalEnabled(const Context& ctx, const UUID& tenant, bool enabled) const {
  auto n = pool_.exec_params(ctx, "UPDATE tenants SET solo_self_approval_enabled = $2 WHERE id = $1", tenant, enabled);
  if (!n.ok()) return errorf("set solo self-approval setting: %w", n.error());
  // PostgreSQL counts matched rows even when the value stays the same, so setting the current
  // value again is no error and 0 means that the tenant does not exist.
  if (*n == 0) return Error(std::string("tenant not found"));
  return Status();
}

// Counts owners and admins whose membership is in the user's own tenant, so admins visiting from
// another tenant are left out, as are inactive users and fixtures. A NULL is_fixture counts as a
// real user. One active owner, one active admin and one disabled admin make 2. DecideApproval
// allows self-approval only at 1.
Result<int64_t> ApprovalStore::CountActiveAdmins(const Context& ctx, const UUID& tenant) const {
  auto n = pool_.query_value<int64_t>(ctx,
                                      "SELECT count(*) FROM memberships m JOIN users u ON u.id = m.user_id "
                                      "WHERE m.tenant_id = $1 AND u.tenant_id = m.tenant_id "
                                      "AND m.role IN ('owner', 'admin') AND u.is_active "
                                      "AND NOT COALESCE(u.is_fixture, false)",
                                      tenant);
  if (!n.ok()) return errorf("count active admins: %w", n.error());
  return *n;
}

// One statement serves both lists: a status of nullopt arrives as NULL and switches the filter
// off. The cast gives the parameter a type, which `IS NULL` alone would not. Sorting by id as well
// keeps requests with equal creation times in a stable order.
Result<std::vector<ApprovalRequest>> ApprovalStore::listApprovals(const Context& ctx, const UUID& tenant,
                                                                  std::optional<std::string_view> status) const {
  auto rows = pool_.query(ctx,
                          std::string(kApprovalSelect) +
                              "WHERE a.tenant_id = $1 AND ($2::text IS NULL OR a.status = $2) "
                              "ORDER BY a.created_at DESC, a.id",
                          tenant, status);
  if (!rows.ok()) return errorf("list approvals: %w", rows.error());
  std::vector<ApprovalRequest> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (const pg::Row row : *rows) {
    ApprovalRequest r;
    // One row that cannot be read fails the whole call; no partial list is returned.
    if (Status st = scanApproval(row, r); !st.ok()) return errorf("scan approval: %w", st.error());
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<ApprovalRequest>> ApprovalStore::ListPendingApprovals(const Context& ctx, const UUID& tenant) const {
  return listApprovals(ctx, tenant, std::string_view("pending"));
}

Result<std::vector<ApprovalRequest>> ApprovalStore::ListAllApprovals(const Context& ctx, const UUID& tenant) const {
  return listApprovals(ctx, tenant, std::nullopt);
}

// The tenant is part of the condition, so another tenant's request looks just like one that does
// not exist.
Result<ApprovalRequest> ApprovalStore::GetApproval(const Context& ctx, const UUID& tenant, const UUID& request) const {
  auto rows = pool_.query(ctx, std::string(kApprovalSelect) + "WHERE a.id = $1 AND a.tenant_id = $2", request, tenant);
  if (!rows.ok()) return errorf("get approval: %w", rows.error());
  if (rows->empty()) return ErrApprovalNotFound;
  ApprovalRequest r;
  if (Status st = scanApproval((*rows)[0], r); !st.ok()) return errorf("get approval: %w", st.error());
  return r;
}

// Uses the same condition as ListPendingApprovals but skips the joins, which only supply names.
Result<int64_t> ApprovalStore::CountPendingApprovals(const Context& ctx, const UUID& tenant) const {
  auto n = pool_.query_value<int64_t>(
      ctx, "SELECT count(*) FROM approval_requests WHERE tenant_id = $1 AND status = 'pending'", tenant);
  if (!n.ok()) return errorf("count pending approvals: %w", n.error());
  return *n;
}

// Calls `run` at most once per call, under a lock that keeps two runs of one request apart. False
// means that another run holds the lock; true means that `run` was called and the transaction
// committed. `run` returns nothing, so its outcome has to be stored by the callback itself.
Result<bool> ApprovalStore::WithExecutionLock(const Context& ctx, const UUID& tenant, const UUID& request,
                                              const std::function<void(const ApprovalRequest&)>& run) const {
  auto conn = pool_.acquire(ctx);
  if (!conn.ok()) return errorf("lock approval execution: %w", conn.error());
  // The advisory lock belongs to this transaction and is released when it ends, so the transaction
  // has to stay open until `run` has returned.
  auto tx = pg::Tx::begin(**conn, ctx);
  if (!tx.ok()) return errorf("lock approval execution: %w", tx.error());
  auto locked = tx->conn().query_value<bool>(ctx, kExecutionLockSQL, request);
  if (!locked.ok()) return errorf("lock approval execution: %w", locked.error());
  // The try variant of the lock does not wait: a second caller gets false at once, without reading
  // the request.
  if (!*locked) return false;
  // Read after the lock: a run that ended just before has stored its
  // outcome on another connection, committed.
  auto r = GetApproval(ctx, tenant, request);
  // GetApproval goes through the pool, so it uses another connection while this one is held for
  // the lock. Its not-found error becomes ErrApprovalNotPending, the answer for every request that
  // cannot be run.
  if (!r.ok()) {
    if (is(r.error(), ErrApprovalNotFound)) return ErrApprovalNotPending;
    return r.error();
  }
  // A failed execution passes this check, so an approved request can be tried again until one run
  // is recorded as executed.
  if (r->Status != "approved" || r->ExecutionStatus == kApprovalExecuted) return ErrApprovalNotPending;
  run(*r);
  // Ends the transaction and with it the lock. An error here comes after `run` has been called, so
  // it does not mean that nothing was executed.
  if (Status st = tx->commit(ctx); !st.ok()) return errorf("lock approval execution: %w", st.error());
  return true;
}

// Stores the outcome of a run. Success clears the error text and sets executed_at; failure stores
// `line` and leaves executed_at NULL. A success after a failed attempt thus wipes the old error.
// The literal 'executed' in the CASE has to match kApprovalExecuted, or the time would not be set.
Status ApprovalStore::RecordApprovalExecution(const Context& ctx, const UUID& tenant, const UUID& request,
                                              bool executed, std::string_view line) const {
  auto n = pool_.exec_params(ctx,
                             "UPDATE approval_requests SET execution_status = $3, execution_error = $4, "
                             "executed_at = CASE WHEN $3 = 'executed' THEN now() ELSE NULL END "
                             "WHERE id = $1 AND tenant_id = $2 AND status = 'approved'",
                             request, tenant, executed ? kApprovalExecuted : kApprovalExecutionFailed,
                             executed ? std::string_view() : line);
  if (!n.ok()) return errorf("record approval execution: %w", n.error());
  // Also the answer for a request that exists but is not approved, since the UPDATE touches
  // approved ones only.
  if (*n == 0) return ErrApprovalNotFound;
  return Status();
}

}  // namespace pellomar::authifadapter
