// The approval page, its forms and the run of approved actions. Every form
// answers a malformed body or field with 400 and a plain text and every
// other outcome with a redirect to the page carrying one code, which the
// page turns into a fixed banner.
#include <cmath>
#include <limits>

#include "internal/api/approval/approval_routes.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/api/core/respond.hpp"
#include "internal/authifadapter/approval_store.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/member_store.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/authifadapter/retention_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

using authifadapter::ApprovalRequest;
using authifadapter::DatabaseRow;
using platform::id::UUID;
using tmpl::Field;
using tmpl::Value;

namespace {

// routes() spells this path out again in its patterns; both must change together or the redirects
// miss the page.
constexpr std::string_view kApprovalPage = "/admin/approval";
// 1 << 20 is 1,048,576, the limit handed to the parser both when details are summarised and when
// they are executed.
constexpr size_t kMaxDetails = 1 << 20;

// Status 303 makes the browser fetch the page with GET, so reloading it does not send the form
// again. The query is inserted unescaped; callers pass fixed literals such as error=scope, never
// user input.
void redirectApproval(http::ResponseWriter& w, const http::Request& r, std::string_view query) {
  http::redirect(w, r, strf("%s?%s", kApprovalPage, query), 303);
}

// The form's request id; answers 400 when it is none.
std::optional<UUID> approvalRequestID(http::ResponseWriter& w, http::Request& r) {
  // On failure the response is already written, so a caller that gets nullopt must return without
  // answering again.
  auto id = UUID::parse(r.form_value("request_id"));
  if (!id.ok()) {
    http::write_text(w, 400, "Ungültige Antrag-ID.");
    return std::nullopt;
  }
  return *id;
}

std::string approvalTime(TimePoint t) { return platform::text::format_local(t, "%Y-%m-%d %H:%M"); }

// A detail's number truncated toward zero; 0 when missing or not a number.
// Values beyond the 64-bit range are pinned to its ends, which the policy
// check then refuses.
int64_t detailCount(const nlohmann::json& details, const char* key) {
  auto it = details.find(key);
  // A number sent as a string counts as not a number: "30" gives 0, not 30.
  if (it == details.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) {
    // The JSON library stores non-negative integers as unsigned, and they may exceed the signed
    // range. Without this test 9223372036854775808 would turn negative in the conversion below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    return it->get<int64_t>();
  }
  const double v = std::trunc(it->get<double>());
  // The comparisons are negated so that a NaN, which compares false with everything, ends here
  // instead of reaching the cast. INT64_MAX as a double rounds up to 2^63, so only values strictly
  // below it fit. 30.9 gives 30, and 1e30 gives INT64_MAX; casting 1e30 directly would be
  // undefined behaviour.
  if (!(v > static_cast<double>(INT64_MIN))) return INT64_MIN;
  if (!(v < static_cast<double>(INT64_MAX))) return INT64_MAX;
  return static_cast<int64_t>(v);
}

// "retention_change": the four numbers of the details onto the database.
approvalOutcome executeRetentionChange(ServerCore& core, const http::Request& r, const ApprovalRequest& req,
                                       const DatabaseRow& db) {
  approvalOutcome out;
  auto details = platform::json::parse(req.Details, kMaxDetails);
  if (!details.ok() || !details->is_object()) {
    // JSON that parses but is not an object carries no parser error, so one is made up for the log
    // line.
    log::printf("[approval] retention: unmarshal details: %v",
                details.ok() ? Error(std::string("details are not a JSON object")) : details.error());
    out.Line = "Aufbewahrung konnte nicht gespeichert werden.";
    return out;
  }
  authifadapter::RetentionPolicy p;
  // The four numbers replace the policy as a whole; nothing is merged with the current one.
  // Details of {"retention_days": 30} give 30, 0, 0, 0.
  p.RetentionDays = detailCount(*details, "retention_days");
  p.GFSDaily = detailCount(*details, "gfs_daily");
  p.GFSWeekly = detailCount(*details, "gfs_weekly");
  p.GFSMonthly = detailCount(*details, "gfs_monthly");
  Status st = core.svc().retention().SetDatabaseRetention(r.context(), req.TenantID, db.ID, p);
  if (st.ok()) {
    out.Executed = true;
    return out;
  }
  log::printf("[approval] retention execution failed (db=%s): %v", req.ResourceID, st.error());
  if (is(st.error(), authifadapter::ErrDatabaseNotFound)) {
    out.Line = "Datenbank nicht gefunden.";
  } else if (Status invalid = authifadapter::ValidateRetentionPolicy(p); !invalid.ok()) {
    out.Line = invalid.error().message();
  } else {
    out.Line = "Aufbewahrung konnte nicht gespeichert werden.";
  }
  return out;
}

}  // namespace

// An action without a label is shown under its raw name, so a request of an unlisted kind can
// still be told apart on the page.
std::string approvalActionLabel(std::string_view locale, std::string_view action) {
  const std::string label = textOfCode(
      {
          {"drill", "DR-Drill (Wiederherstellung in eine Wegwerf-Datenbank)"},
          {"retention_change", "Retention-Änderung"},
          {"table_pitr_overwrite", "Tabellen-PITR (Überschreiben)"},
          {"delete", "Löschen"},
          {"restore_overwrite", "Restore-Overwrite"},
      },
      action, "");
  return label.empty() ? std::string(action) : T(locale, label);
}

// The tone comes first and the label second; toApprovalRow unpacks the pair in that order. An
// unlisted status appears untranslated in the neutral tone.
std::pair<std::string, std::string> approvalStatusMarking(std::string_view locale, std::string_view status) {
  if (status == "pending") return {"warning", T(locale, "wartend")};
  if (status == "approved") return {"success", T(locale, "freigegeben")};
  if (status == "rejected") return {"danger", T(locale, "abgelehnt")};
  if (status == "cancelled") return {"neutral", T(locale, "abgebrochen")};
  return {"neutral", std::string(status)};
}

// The summary is a display aid, so details that are empty, malformed or of an unlisted shape give
// an empty text rather than an error. If both keys are present, retention_days wins over tables.
std::string approvalDetailsSummary(std::string_view locale, std::string_view details) {
  if (details.empty()) return "";
  auto v = platform::json::parse(details, kMaxDetails);
  if (!v.ok() || !v->is_object()) return "";
  if (auto days = v->find("retention_days"); days != v->end() && !days->is_null()) {
    std::string number;
    if (days->is_number_float()) {
      // The shortest decimal form: 30, not 30.0.
      platform::json::Writer w;
      w.float64(days->get<double>());
      number = w.take();
    } else {
      // dump() would put quotes around a string, so strings are taken as they are: "30" and 30
      // both read as 30.
      number = days->is_string() ? days->get<std::string>() : days->dump();
    }
    return T(locale, "Aufbewahrung: %s Tage", number);
  }
  if (auto tables = v->find("tables"); tables != v->end() && tables->is_array()) {
    return T(locale, "Tabellen: %d", static_cast<int64_t>(tables->size()));
  }
  return "";
}

// Browsers send nothing for an unticked checkbox and "on" for a ticked one without a value, so a
// missing field counts as off. Case and surrounding spaces do not matter: " On " is true, while
// "yes" is false.
bool approvalEnabledValue(std::string_view v) {
  const std::string_view t = platform::text::trim_ascii_space(v);
  std::string lower(t);
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127;
  // hence the cast to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "on" || lower == "true" || lower == "1";
}

// The codes are those the handlers send as result=. A new one has to be added here too, or its
// redirect shows no banner.
std::string approvalSuccessText(std::string_view locale, std::string_view code) {
  const std::string text =
      textOfCode({{"requested", "Freigabe-Antrag erstellt. Ein zweiter Admin muss die Aktion bestätigen."},
                  {"approved", "Antrag wurde freigegeben und die Aktion ausgeführt."},
                  {"rejected", "Antrag wurde abgelehnt."},
                  {"cancelled", "Antrag wurde zurückgezogen."},
                  {"solo", "Einstellung gespeichert."},
                  {"executed", "Aktion wurde ausgeführt."}},
                 code, "");
  return text.empty() ? text : T(locale, text);
}

// The counterpart for error=. The code comes from the address, so an unlisted one yields no text
// instead of being echoed into the page.
std::string approvalErrorText(std::string_view locale, std::string_view code) {
  const std::string text = textOfCode(
      {{"self", "Sie können Ihren eigenen Antrag nicht freigeben."},
       {"self_reason", "Für eine Selbstfreigabe ist eine Begründung erforderlich."},
       {"decide", "Freigabe konnte nicht entschieden werden."},
       {"decided", "Der Antrag ist nicht mehr offen (bereits entschieden oder zurückgezogen)."},
       {"cancel", "Antrag konnte nicht zurückgezogen werden."},
       {"solo", "Einstellung konnte nicht gespeichert werden."},
       {"execute",
        "Antrag wurde freigegeben, die Aktion ist aber fehlgeschlagen. Details unter „Entschiedene Anträge“."},
       {"execute_busy", "Die Aktion wird gerade ausgeführt."},
       {"scope", "Keine Berechtigung für diese Datenbank (Scope)."}},
      code, "");
  return text.empty() ? text : T(locale, text);
}

// These keys are the names under which approval.html receives a row; a new field of approvalRow
// does not reach the template until it is listed here.
Value approvalRow::value() const {
  return Value::record({
      {"ID", ID},
      {"Action", Action},
      {"ActionLabel", ActionLabel},
      {"ResourceType", ResourceType},
      {"ResourceID", ResourceID},
      {"ResourceLabel", ResourceLabel},
      {"Status", Status},
      {"StatusLabel", StatusLabel},
      {"StatusTone", StatusTone},
      {"RequesterName", RequesterName},
      {"ApproverName", ApproverName},
      {"Reason", Reason},
      {"CreatedAt", CreatedAt},
      {"DecidedAt", DecidedAt},
      {"CanDecide", CanDecide},
      {"CanCancel", CanCancel},
      {"Details", Details},
      {"SelfApproved", SelfApproved},
      {"CanSelfApprove", CanSelfApprove},
      {"ExecutionStatus", ExecutionStatus},
      {"ExecutionLabel", ExecutionLabel},
      {"ExecutionTone", ExecutionTone},
      {"ExecutionError", ExecutionError},
      {"CanExecute", CanExecute},
  });
}

// All four flags are set anew on each call, so a second call with a fuller viewer replaces the
// first. Another member's pending request gives a manager CanDecide alone. One's own gives
// CanCancel, plus CanDecide and CanSelfApprove when self-approval is possible. The flags only
// choose what the page offers; the store judges the decision itself.
void applyApprovalFlags(approvalRow& row, const ApprovalRequest& req, const approvalViewer& v) {
  const bool pending = req.Status == "pending";
  const bool own = req.RequesterID == v.UserID;
  row.CanDecide = pending && !own && v.CanManage;
  row.CanCancel = pending && own;
  row.CanSelfApprove = false;
  if (pending && own) row.CanDecide = row.CanSelfApprove = v.SelfApprovalPossible;
  // Only a run recorded as failed is offered again; an approved request whose action was carried
  // out has nothing left to execute.
  row.CanExecute =
      req.Status == "approved" && req.ExecutionStatus == authifadapter::kApprovalExecutionFailed && v.CanManage;
}

// Retention changes are the one action registered here. Others need a registerExecutor call, or
// runAction refuses them. The executor captures this, so the object must stay where it is while
// executors may run.
ApprovalRoutes::ApprovalRoutes(ServerCore& core) : core_(core) {
  registerExecutor("retention_change",
                   [this](const http::Request& r, const adminSession&, const ApprovalRequest& req,
                          const DatabaseRow& db) { return executeRetentionChange(core_, r, req, db); });
}

// Registering an action a second time replaces its executor. Registration belongs before requests
// are served, because runAction reads the map without a lock.
void ApprovalRoutes::registerExecutor(std::string action, approvalExecutor e) {
  executors_[std::move(action)] = std::move(e);
}

RouteTable ApprovalRoutes::routes() {
  using A = ApprovalRoutes;
  auto h = [this](void (A::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  // Deciding and executing run the approved action inside the request itself, so these two routes
  // get their own inactivity timeout; the other forms only change stored settings or requests.
  const http::RouteOptions runs{.inactivity_timeout = kApprovalInactivity};
  return {
      {"GET /admin/approval", Guard::Permission, "approval.read", h(&A::handleApprovalPage)},
      {"POST /admin/approval/decide", Guard::Permission, "approval.manage", h(&A::handleApprovalDecide), runs},
      {"POST /admin/approval/cancel", Guard::Permission, "approval.read", h(&A::handleApprovalCancel)},
      {"POST /admin/approval/solo", Guard::Permission, "approval.manage", h(&A::handleApprovalSoloToggle)},
      {"POST /admin/approval/execute", Guard::Permission, "approval.manage", h(&A::handleApprovalExecute), runs},
  };
}

// Reads the database for each row it labels, so that the page shows a name. If the id does not
// parse, the read fails or the name is empty, the label falls back to the id's start.
std::string ApprovalRoutes::approvalResourceLabel(const Context& ctx, const ApprovalRequest& req) {
  if (req.ResourceType != "database") return req.ResourceID;
  if (auto id = UUID::parse(req.ResourceID); id.ok()) {
    if (auto db = core_.svc().databases().GetDatabaseForTenant(ctx, req.TenantID, *id); db.ok() && !db->Name.empty()) {
      return db->Name;
    }
  }
  // The first 8 characters are the first group of a UUID: 3f2a9c10 for an id beginning 3f2a9c10-.
  // A shorter id is returned whole, since substr from 0 does not throw.
  return req.ResourceID.substr(0, 8);
}

approvalRow ApprovalRoutes::toApprovalRow(const Context& ctx, std::string_view locale, const ApprovalRequest& req,
                                          const adminSession& s) {
  approvalRow row;
  row.ID = req.ID.str();
  row.Action = req.Action;
  row.ActionLabel = approvalActionLabel(locale, req.Action);
  row.ResourceType = req.ResourceType;
  row.ResourceID = req.ResourceID;
  row.ResourceLabel = approvalResourceLabel(ctx, req);
  row.Status = req.Status;
  std::tie(row.StatusTone, row.StatusLabel) = approvalStatusMarking(locale, req.Status);
  row.RequesterName = req.RequesterName;
  row.ApproverName = req.ApproverName;
  row.Reason = req.Reason.value_or("");
  row.CreatedAt = approvalTime(req.CreatedAt);
  row.DecidedAt = req.DecidedAt ? approvalTime(*req.DecidedAt) : "";
  row.Details = approvalDetailsSummary(locale, req.Details);
  row.SelfApproved = req.SelfApproved;
  row.ExecutionStatus = req.ExecutionStatus;
  // The execution fields are filled only for an approved request with a recorded run; otherwise
  // they keep their defaults. Any recorded status other than executed is shown as not executed.
  if (req.Status == "approved" && !req.ExecutionStatus.empty()) {
    const bool done = req.ExecutionStatus == authifadapter::kApprovalExecuted;
    row.ExecutionTone = done ? "success" : "danger";
    row.ExecutionLabel = T(locale, done ? "ausgeführt" : "nicht ausgeführt");
    row.ExecutionError = T(locale, req.ExecutionError);
  }
  // Only the user id is known here, so the viewer's rights stay at their defaults.
  // handleApprovalPage applies the flags again with the full viewer.
  applyApprovalFlags(row, req, approvalViewer{.UserID = s.UserID});
  return row;
}

// Only the list of pending requests is indispensable. If another read fails, the page still
// appears with less on it: no decided requests, no management rights or no self-approval.
void ApprovalRoutes::handleApprovalPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string locale = localeFromContext(r);
  pageChrome c = core_.chromeFor(
      w, r, "Freigaben", "Vier-Augen-Regel: destruktive Aktionen benötigen eine zweite Freigabe.", s, "approval");
  const Context& ctx = r.context();
  const std::string success = approvalSuccessText(locale, r.query().get("result"));
  std::string error = approvalErrorText(locale, r.query().get("error"));
  auto pending = core_.svc().approvals().ListPendingApprovals(ctx, s.TenantID);
  if (!pending.ok()) {
    log::printf("[approval] ListPendingApprovals: %v", pending.error());
    // This message takes the place of any error code from the address, and Listed tells the
    // template that the list is missing rather than empty.
    core_.render(r, w, "approval.html",
                 Value::record({Field::embed(c.value()),
                                {"Listed", false},
                                {"Success", success},
                                {"Error", T(locale, "Freigabe-Liste konnte nicht geladen werden.")}}));
    return;
  }
  auto all = core_.svc().approvals().ListAllApprovals(ctx, s.TenantID);
  if (!all.ok()) log::printf("[approval] ListAllApprovals: %v", all.error());
  // A member sees the requests it may decide: those of its scope's
  // databases, as mayActOn judges them.
  const authifadapter::DatabaseScope scope = core_.databaseScope(r, "approval");
  // A resource that is not a UUID maps to the nil id, as in mayActOn, so the page lists what the
  // forms would also accept.
  const auto resource = [](const ApprovalRequest& req) { return UUID::parse(req.ResourceID).value_or(UUID()); };
  scope.keepAllowed(*pending, resource);
  if (all.ok()) scope.keepAllowed(*all, resource);
  // False until proven otherwise: if the permission cannot be read, the page offers no decisions.
  bool canManage = false;
  if (auto p = core_.svc().permissions().HasPermission(ctx, s.Role, "approval.manage"); p.ok()) canManage = *p;
  bool solo = false;
  if (auto f = core_.svc().approvals().SoloSelfApprovalEnabled(ctx, s.TenantID); f.ok()) {
    solo = *f;
  } else {
    log::printf("[approval] SoloSelfApprovalEnabled: %v", f.error());
  }
  // Counts active owners and admins. If the members cannot be read it stays 0, which rules out
  // self-approval, as that needs exactly one.
  int64_t admins = 0;
  if (auto members = core_.svc().members().ListMembers(ctx, s.TenantID); members.ok()) {
    for (const auto& m : *members) {
      if (m.IsActive && (m.Role == "owner" || m.Role == "admin")) ++admins;
    }
  }
  // Self-approval takes three things at once: the right to manage, the tenant's setting and a
  // single active admin. As soon as a second admin is active, the other one has to decide.
  const approvalViewer viewer{
      .UserID = s.UserID, .CanManage = canManage, .SelfApprovalPossible = canManage && solo && admins == 1};
  std::vector<Value> pendingRows, decidedRows;
  for (const ApprovalRequest& req : *pending) {
    approvalRow row = toApprovalRow(ctx, locale, req, s);
    applyApprovalFlags(row, req, viewer);
    pendingRows.push_back(row.value());
  }
  if (all.ok()) {
    for (const ApprovalRequest& req : *all) {
      // The full list also holds pending requests, which already stand in the list above.
      if (req.Status == "pending") continue;
      approvalRow row = toApprovalRow(ctx, locale, req, s);
      applyApprovalFlags(row, req, viewer);
      decidedRows.push_back(row.value());
    }
  }
  // Tells the viewer that nobody can decide. One admin with the setting off and one open request
  // gives true; switching the setting on makes it false for that admin, and so does a second
  // active admin.
  const bool blocked = admins < 2 && !viewer.SelfApprovalPossible && !pending->empty();
  const std::string csrf = c.CSRFToken;
  core_.render(r, w, "approval.html",
               Value::record({
                   Field::embed(c.value()),
                   {"Listed", true},
                   {"CSRFToken", csrf},
                   {"Pending", Value::list(std::move(pendingRows))},
                   {"PendingCount", static_cast<int64_t>(pending->size())},
                   {"Decided", Value::list(std::move(decidedRows))},
                   {"ApprovalBlocked", blocked},
                   {"Success", success},
                   {"Error", error},
                   {"SoloSelfApprovalEnabled", solo},
                   {"CanManageSoloSetting", canManage},
               }));
}

// Judges a request by the database it names, before a form acts on it. Any read error except not
// found counts as a refusal.
bool ApprovalRoutes::mayActOn(const http::Request& r, const adminSession& s, const UUID& request) {
  auto req = core_.svc().approvals().GetApproval(r.context(), s.TenantID, request);
  if (!req.ok()) {
    // An unknown request passes, so that the store call which follows reports it in its own way
    // instead of as a scope error.
    if (is(req.error(), authifadapter::ErrApprovalNotFound)) return true;
    log::printf("[approval] GetApproval(%s): %v", request.str(), req.error());
    return false;
  }
  // A resource that names no database is open only to members without
  // database scopes: the nil id is in no member's scope list.
  return core_.mayActOnDatabase(r, UUID::parse(req->ResourceID).value_or(UUID()), "approval");
}

// The decision and the run are separate steps. DecideApproval settles the request first, and a run
// that then fails does not take the approval back; it can be repeated through
// handleApprovalExecute.
void ApprovalRoutes::handleApprovalDecide(http::ResponseWriter& w, http::Request& r) {
  const auto id = approvalRequestID(w, r);
  if (!id) return;
  const std::string decision = r.form_value("decision");
  if (decision != "approved" && decision != "rejected") {
    http::write_text(w, 400, "Ungültige Entscheidung.");
    return;
  }
  const adminSession& s = sessionFromRequest(r);
  if (!mayActOn(r, s, *id)) return redirectApproval(w, r, "error=scope");
  const std::string reason = r.form_value("reason");
  Status st = core_.svc().approvals().DecideApproval(r.context(), s.TenantID, *id, s.UserID, decision, reason);
  if (!st.ok()) {
    log::printf("[approval] DecideApproval: %v", st.error());
    // Refusals the user can do something about get their own code; the rest share the general one
    // and are told apart only in the log.
    if (is(st.error(), authifadapter::ErrSelfApprovalRequiresReason))
      return redirectApproval(w, r, "error=self_reason");
    if (is(st.error(), authifadapter::ErrSelfApprovalNotAllowed)) return redirectApproval(w, r, "error=self");
    if (is(st.error(), authifadapter::ErrApprovalNotPending)) return redirectApproval(w, r, "error=decided");
    return redirectApproval(w, r, "error=decide");
  }
  bool self = false;
  // DecideApproval returns only a status, so the request is read again to learn whether this was a
  // self-approval. If that read fails, the audit entry says false.
  if (auto req = core_.svc().approvals().GetApproval(r.context(), s.TenantID, *id); req.ok()) self = req->SelfApproved;
  // Written before the action runs, so the decision is on record whatever the run brings.
  core_.auditAdmin(r, "approval.decide",
                   {{"request_id", id->str()}, {"decision", decision}, {"reason", reason}, {"self_approved", self}}, s);
  if (decision != "approved") return redirectApproval(w, r, "result=rejected");
  switch (executeApprovedAction(r, s, *id)) {
    case approvalRun::Executed:
    case approvalRun::NotRunnable:  // another run has finished it meanwhile
      return redirectApproval(w, r, "result=approved");
    case approvalRun::Busy:
      return redirectApproval(w, r, "error=execute_busy");
    case approvalRun::Failed:
      return redirectApproval(w, r, "error=execute");
  }
}

// Runs the action of an approved request again, usually after a failed run. The permission and the
// scope are checked anew, since the member here need not be the one who approved.
void ApprovalRoutes::handleApprovalExecute(http::ResponseWriter& w, http::Request& r) {
  const auto id = approvalRequestID(w, r);
  if (!id) return;
  const adminSession& s = sessionFromRequest(r);
  if (!mayActOn(r, s, *id)) return redirectApproval(w, r, "error=scope");
  switch (executeApprovedAction(r, s, *id)) {
    case approvalRun::Executed:
      return redirectApproval(w, r, "result=executed");
    case approvalRun::Busy:
      return redirectApproval(w, r, "error=execute_busy");
    case approvalRun::Failed:
      return redirectApproval(w, r, "error=execute");
    // Unlike after a decision, where it means that another run has finished, not runnable here
    // means that the request is in no state to be executed, so it is answered with 409 instead of
    // a redirect.
    case approvalRun::NotRunnable:
      http::write_text(w, 409, "Antrag kann nicht ausgeführt werden.");
      return;
  }
}

void ApprovalRoutes::handleApprovalCancel(http::ResponseWriter& w, http::Request& r) {
  const auto id = approvalRequestID(w, r);
  if (!id) return;
  const adminSession& s = sessionFromRequest(r);
  // The session's user id goes along with the request, as the page offers cancelling only to the
  // requester. Whatever the store's reason for refusing, the page shows the same code; the audit
  // entry is written only after success.
  if (Status st = core_.svc().approvals().CancelApproval(r.context(), s.TenantID, *id, s.UserID); !st.ok()) {
    log::printf("[approval] CancelApproval: %v", st.error());
    return redirectApproval(w, r, "error=cancel");
  }
  core_.auditAdmin(r, "approval.cancel", {{"request_id", id->str()}}, s);
  redirectApproval(w, r, "result=cancelled");
}

// The form states the wanted value instead of flipping the stored one, so sending it twice has the
// same effect as once.
void ApprovalRoutes::handleApprovalSoloToggle(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const bool enabled = approvalEnabledValue(r.form_value("enabled"));
  if (Status st = core_.svc().approvals().SetSoloSelfApprovalEnabled(r.context(), s.TenantID, enabled); !st.ok()) {
    log::printf("[approval] SetSoloSelfApprovalEnabled: %v", st.error());
    return redirectApproval(w, r, "error=solo");
  }
  core_.auditAdmin(r, "approval.solo_self_approval", {{"enabled", enabled}}, s);
  redirectApproval(w, r, "result=solo");
}

// Picks the executor and prepares its database row. Each failure comes back as an outcome with a
// Line, so executeApprovedAction can record it like a failed run.
approvalOutcome ApprovalRoutes::runAction(const http::Request& r, const adminSession& s, const ApprovalRequest& req) {
  approvalOutcome out;
  auto exec = executors_.find(req.Action);
  if (exec == executors_.end()) {
    log::printf("[approval] unknown action %q for request %s", req.Action, req.ID.str());
    out.Line = "Aktion wird von dieser Version nicht ausgeführt.";
    return out;
  }
  auto dbID = UUID::parse(req.ResourceID);
  // An executor is handed a DatabaseRow, so a request about any other kind of resource cannot run,
  // even when its id is a valid UUID.
  if (req.ResourceType != "database" || !dbID.ok()) {
    log::printf("[approval] %s: invalid database ID %q", req.Action, req.ResourceID);
    out.Line = "Ungültige Ressource.";
    return out;
  }
  // The row is read at run time because the database may have gone since the request was made; the
  // tenant is the request's own.
  auto db = core_.svc().databases().GetDatabaseForTenant(r.context(), req.TenantID, *dbID);
  if (!db.ok()) {
    log::printf("[approval] %s: GetDatabaseForTenant(%s): %v", req.Action, req.ResourceID, db.error());
    out.Line = is(db.error(), authifadapter::ErrDatabaseNotFound) ? "Datenbank nicht gefunden."
                                                                  : "Datenbank konnte nicht gelesen werden.";
    return out;
  }
  return exec->second(r, s, req, *db);
}

// The store runs the callback under the request's execution lock, so two simultaneous clicks do
// not carry out the action twice. The callback leaves its verdict in result, which is read only if
// it ran.
approvalRun ApprovalRoutes::executeApprovedAction(const http::Request& r, const adminSession& s, const UUID& request) {
  approvalRun result = approvalRun::Failed;
  auto ran =
      core_.svc().approvals().WithExecutionLock(r.context(), s.TenantID, request, [&](const ApprovalRequest& req) {
        approvalOutcome out = runAction(r, s, req);
        // Recorded while the lock is still held, so the next run finds the outcome. If recording
        // fails, this is only logged, because the action has already taken place and the answer
        // must follow what it did.
        if (Status st = core_.svc().approvals().RecordApprovalExecution(r.context(), s.TenantID, request, out.Executed,
                                                                        out.Line);
            !st.ok()) {
          log::printf("[approval] RecordApprovalExecution(%s): %v", request.str(), st.error());
        }
        if (out.Executed) {
          // Starts from the executor's own audit details. The keys set below overwrite entries of
          // the same name, and a null value becomes an object at the first assignment.
          nlohmann::json details = out.Audit;
          details["request_id"] = request.str();
          details["database_id"] = req.ResourceID;
          details["status"] = "executed";
          // The action is part of the event name, such as approval.execute.retention_change, while
          // failures share one name and carry the action in their details.
          core_.auditAdmin(r, "approval.execute." + req.Action, details, s);
          result = approvalRun::Executed;
        } else {
          core_.auditAdmin(r, "approval.execute_failed",
                           {{"request_id", request.str()}, {"action", req.Action}, {"error", out.Line}}, s);
          result = approvalRun::Failed;
        }
      });
  if (!ran.ok()) {
    // Checked before logging, because a request that is not open for execution is an ordinary
    // outcome and not a fault.
    if (is(ran.error(), authifadapter::ErrApprovalNotPending)) return approvalRun::NotRunnable;
    log::printf("[approval] executeApprovedAction: %v", ran.error());
    return approvalRun::Failed;
  }
  // False means that the callback was not called because another run holds the lock; result then
  // still has its initial value and must not be returned.
  return *ran ? result : approvalRun::Busy;
}

}  // namespace pellomar::api
