// ApprovalStore: four-eyes approval of risky actions. A user files a request
// (`approval_requests`); another user holding "approval.manage" approves or
// rejects it, or the requester withdraws it; only an approval lets the
// console carry the action out. The tenant's solo-mode flag
// (`tenants.solo_self_approval_enabled`) lets a tenant with exactly one
// active administrator decide its own requests, approvals only with a
// reason. The contract every store keeps is in store.hpp.
//
// Every state change is one conditional UPDATE that requires "pending", so
// of two concurrent decisions, or a decision and a withdrawal, exactly one
// changes the row and the other is told the request is no longer pending.
// Every look-up is scoped by tenant: another tenant's request behaves like a
// missing one.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

inline constexpr Sentinel ErrSelfApprovalNotAllowed{"self-approval not allowed", Code::PermissionDenied};
inline constexpr Sentinel ErrSelfApprovalRequiresReason{"self-approval requires a reason", Code::InvalidArgument};
// The request does not exist in the tenant, was decided already or was
// withdrawn: the decision came too late and changed nothing.
inline constexpr Sentinel ErrApprovalNotPending{"request not found, already decided, or withdrawn",
                                                Code::FailedPrecondition};
// No request of that id in the tenant.
inline constexpr Sentinel ErrApprovalNotFound{"approval request not found", Code::NotFound};

// The `execution_status` values of an approved request.
inline constexpr std::string_view kApprovalExecuted = "executed";
inline constexpr std::string_view kApprovalExecutionFailed = "failed";

// One request with the display names of requester and approver. The JSON
// names are those of approvalRequestJSON.
struct ApprovalRequest {
  UUID ID;                             // "id"
  UUID TenantID;                       // "tenant_id"
  UUID RequesterID;                    // "requester_id"
  std::optional<UUID> ApproverID;      // "approver_id", left out when absent
  std::string Action;                  // "action"
  std::string ResourceType;            // "resource_type"
  std::string ResourceID;              // "resource_id"
  std::string Details = "{}";          // "details", raw JSON text
  std::string Status;                  // "status"
  std::optional<std::string> Reason;   // "reason", left out when absent
  TimePoint CreatedAt{};               // "created_at"
  std::optional<TimePoint> DecidedAt;  // "decided_at", left out when absent
  bool SelfApproved = false;           // "self_approved", left out when false
  std::string RequesterName;           // "requester_name", left out when empty
  std::string ApproverName;            // "approver_name", left out when empty
  // What became of the action of an approved request: "" (not run),
  // kApprovalExecuted or kApprovalExecutionFailed with the operator's line.
  std::string ExecutionStatus;          // "execution_status", left out when empty
  std::string ExecutionError;           // "execution_error", left out when empty
  std::optional<TimePoint> ExecutedAt;  // "executed_at", left out when absent
};

// The request as one compact JSON object, times in RFC 3339, the details
// embedded as the object they are.
std::string approvalRequestJSON(const ApprovalRequest& r);

class ApprovalStore {
 public:
  explicit ApprovalStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Files a pending request; ID, Status and CreatedAt come from the insert,
  // the names stay empty. `details` must be a JSON object. "marshal
  // details: %w" (not an object, or not encodable), "create approval
  // request: %w" (also for a requester who is not a user).
  Result<ApprovalRequest> CreateApprovalRequest(const Context& ctx, const UUID& tenant, const UUID& requester,
                                                std::string_view action, std::string_view resourceType,
                                                std::string_view resourceID, const nlohmann::json& details) const;

  // Decides a pending request of the tenant: `decision` is "approved" or
  // "rejected" (else "invalid status: %s", nothing read), the reason is
  // stored as given. A decider other than the requester decides in one
  // conditional update. The requester may decide only while the tenant's
  // solo flag is on and it has exactly one active administrator
  // (ErrSelfApprovalNotAllowed), and approve only with a reason that is not
  // blank (ErrSelfApprovalRequiresReason); such a decision is marked
  // self_approved. A request that is missing, of another tenant, decided or
  // withdrawn is ErrApprovalNotPending. Other errors "decide approval: %w",
  // "self-approval check: %w", "self-approval: %w".
  Status DecideApproval(const Context& ctx, const UUID& tenant, const UUID& request, const UUID& decider,
                        std::string_view decision, std::string_view reason) const;

  // Withdraws a pending request of that requester in the tenant. "request
  // not found or not owned by requester", "cancel approval: %w".
  Status CancelApproval(const Context& ctx, const UUID& tenant, const UUID& request, const UUID& requester) const;

  // The tenant's solo flag (NULL reads as false); a tenant without a row is
  // an error. "read solo self-approval setting: %w".
  Result<bool> SoloSelfApprovalEnabled(const Context& ctx, const UUID& tenant) const;
  // "tenant not found", "set solo self-approval setting: %w".
  Status SetSoloSelfApprovalEnabled(const Context& ctx, const UUID& tenant, bool enabled) const;

  // Memberships of the tenant with role "owner" or "admin" whose user
  // belongs to the same tenant, is active and is not a fixture. "count
  // active admins: %w".
  Result<int64_t> CountActiveAdmins(const Context& ctx, const UUID& tenant) const;

  // The tenant's requests, newest first, without a limit: the pending ones,
  // or all. "list approvals: %w", "scan approval: %w".
  Result<std::vector<ApprovalRequest>> ListPendingApprovals(const Context& ctx, const UUID& tenant) const;
  Result<std::vector<ApprovalRequest>> ListAllApprovals(const Context& ctx, const UUID& tenant) const;

  // One request of the tenant; ErrApprovalNotFound for none, else "get
  // approval: %w".
  Result<ApprovalRequest> GetApproval(const Context& ctx, const UUID& tenant, const UUID& request) const;

  // "count pending approvals: %w".
  Result<int64_t> CountPendingApprovals(const Context& ctx, const UUID& tenant) const;

  // Runs `run` for an approved request of the tenant whose action has not
  // been executed, holding a transaction advisory lock on the request for
  // the whole run, so that one run happens at a time per request and a run
  // that starts after another succeeded sees it. The request is read after
  // the lock is taken and handed to `run`. Answers false without running
  // when another run holds the lock; ErrApprovalNotPending when the request
  // is missing, not approved or already executed. "lock approval execution:
  // %w".
  Result<bool> WithExecutionLock(const Context& ctx, const UUID& tenant, const UUID& request,
                                 const std::function<void(const ApprovalRequest&)>& run) const;

  // Stores the outcome of a run: kApprovalExecuted with executed_at now and
  // no line, or kApprovalExecutionFailed with `line`. Only an approved
  // request of the tenant is changed (else ErrApprovalNotFound). "record
  // approval execution: %w".
  Status RecordApprovalExecution(const Context& ctx, const UUID& tenant, const UUID& request, bool executed,
                                 std::string_view line) const;

 private:
  Result<std::vector<ApprovalRequest>> listApprovals(const Context& ctx, const UUID& tenant,
                                                     std::optional<std::string_view> status) const;

  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
