// ApprovalRoutes: the four-eyes page. Pending requests are approved,
// rejected or withdrawn there, an administrator switches the tenant's solo
// mode, and approving a request carries its action out at once, inside the
// same form request. What became of the action is stored on the request: a
// failed action is shown with its reason and can be run again.
//
// The actions an approval carries out are a table: this feature registers
// "retention_change"; the features that file other requests register their
// executor with registerExecutor before serving. Every action runs on the
// request's resource, which must be a database of the request's tenant.
//
// One per Server, built by NewServer; it holds its core and the executor
// table, which is not changed while serving, so it is safe to use from the
// HTTP server's threads at once. Runs of one request are serialised across
// console nodes by an advisory lock (ApprovalStore::WithExecutionLock).
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/core/chrome.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/approval_store.hpp"
#include "internal/authifadapter/database_store.hpp"

namespace pellomar::api {

// Deciding and running again lift the whole-request deadlines: an action
// may take long (a drill's artifact check reads the whole artifact), and
// the request ends only when it stalls for this long.
inline constexpr Duration kApprovalInactivity = base::seconds(120);

// The label of an action on the page; an unknown action as it stands.
std::string approvalActionLabel(std::string_view locale, std::string_view action);
// The tone and label of a request's status pill.
std::pair<std::string, std::string> approvalStatusMarking(std::string_view locale, std::string_view status);
// The short line of a request's details: "Aufbewahrung: 30 Tage" for a
// retention change, "Tabellen: 3" for a table restore, else empty (also
// for details that are not a JSON object).
std::string approvalDetailsSummary(std::string_view locale, std::string_view details);
// The solo form's "enabled": on for "on", "true" (any case) and "1",
// blanks around them ignored; off for anything else.
bool approvalEnabledValue(std::string_view v);
// The success and error banners of the page's query codes; empty for an
// unknown code.
std::string approvalSuccessText(std::string_view locale, std::string_view code);
std::string approvalErrorText(std::string_view locale, std::string_view code);

// What the viewer may do with a row.
struct approvalViewer {
  platform::id::UUID UserID;
  bool CanManage = false;             // the role holds "approval.manage"
  bool SelfApprovalPossible = false;  // manage, solo on and one active admin
};

// One line of the page.
struct approvalRow {
  std::string ID, Action, ActionLabel, ResourceType, ResourceID, ResourceLabel;
  std::string Status, StatusLabel, StatusTone, RequesterName, ApproverName, Reason;
  std::string CreatedAt, DecidedAt;  // "2025-03-07 14:05", console's zone; empty when none
  bool CanDecide = false, CanCancel = false, CanSelfApprove = false, SelfApproved = false;
  std::string Details;
  // Of an approved request: "executed", "failed" or "" with the pill and
  // the stored reason; CanExecute offers "Erneut ausführen".
  std::string ExecutionStatus, ExecutionLabel, ExecutionTone, ExecutionError;
  bool CanExecute = false;
  tmpl::Value value() const;
};

// The decision flags of `row` for the viewer, as the page's pending list
// shows them.
void applyApprovalFlags(approvalRow& row, const authifadapter::ApprovalRequest& req, const approvalViewer& v);

// The outcome of an action: success, or the operator's line of why not.
// `audit` are further keys of the success entry ("job_id").
struct approvalOutcome {
  bool Executed = false;
  std::string Line;
  nlohmann::json Audit = nlohmann::json::object();
};
// Carries out an approved request on its database (a row of the request's
// tenant). Writes its own log line on failure.
using approvalExecutor =
    std::function<approvalOutcome(const http::Request& r, const adminSession& s,
                                  const authifadapter::ApprovalRequest& req, const authifadapter::DatabaseRow& db)>;

// What a run of executeApprovedAction came to.
enum class approvalRun {
  Executed,
  Failed,
  Busy,         // another run of the same request is under way
  NotRunnable,  // not approved, already executed, or not of the tenant
};

class ApprovalRoutes {
 public:
  explicit ApprovalRoutes(ServerCore& core);

  RouteTable routes();
  // Adds or replaces the executor of `action`; before serving only.
  void registerExecutor(std::string action, approvalExecutor e);

  void handleApprovalPage(http::ResponseWriter& w, http::Request& r);
  void handleApprovalDecide(http::ResponseWriter& w, http::Request& r);
  void handleApprovalCancel(http::ResponseWriter& w, http::Request& r);
  void handleApprovalSoloToggle(http::ResponseWriter& w, http::Request& r);
  void handleApprovalExecute(http::ResponseWriter& w, http::Request& r);

  // Runs the action of an approved request of the session's tenant once,
  // stores the outcome and audits it.
  approvalRun executeApprovedAction(const http::Request& r, const adminSession& s, const platform::id::UUID& request);

  // The row in `locale` with the flags of the session's user as a viewer
  // without "approval.manage"; the page applies the viewer's own flags.
  approvalRow toApprovalRow(const Context& ctx, std::string_view locale, const authifadapter::ApprovalRequest& req,
                            const adminSession& s);
  // The database's name for a database request of a found database with a
  // name; else the first 8 characters of the resource id. Other resource
  // types show their id.
  std::string approvalResourceLabel(const Context& ctx, const authifadapter::ApprovalRequest& req);

 private:
  // Whether the session's user may act on the request's database; the
  // request is read in the session's tenant (none: nothing to refuse, the
  // store answers for it).
  bool mayActOn(const http::Request& r, const adminSession& s, const platform::id::UUID& request);
  approvalOutcome runAction(const http::Request& r, const adminSession& s, const authifadapter::ApprovalRequest& req);

  ServerCore& core_;
  std::map<std::string, approvalExecutor, std::less<>> executors_;
};

}  // namespace pellomar::api
