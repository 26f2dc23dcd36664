// Four-eyes approval requests over a migrated database: who may decide,
// solo mode, tenant scope, races between deciders and the requester, and
// one run at a time of an approved action.
#include "internal/authifadapter/approval_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::SeededUser;

// Runs the store against a real database with two seeded tenants, reached as `admin.tenant` and
// `other.tenant`. Tests file a request, act on it through the store and then read the row back, so
// they check what was stored and not just what a call returned.
class Approvals : public testing::TwoTenants {
 protected:
  ApprovalStore store() { return ApprovalStore(pool()); }

  // Uses EXPECT because ASSERT_ macros need a void function. On failure the test goes on with a
  // default UUID, and the later look-ups then fail as well.
  UUID file(const UUID& tenant, const UUID& requester, nlohmann::json details = nlohmann::json::object()) {
    auto r = store().CreateApprovalRequest(ctx(), tenant, requester, "retention_change", "database",
                                           "0b6b2c1e-8f7a-4d2e-9c1a-3f5e7d9b1a2c", details);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->ID : UUID();
  }
  // A member of the admin's tenant.
  SeededUser member(const std::string& email, const std::string& role) {
    return seed_user({.tenant = admin.tenant, .email = email, .role = role});
  }
  // Reaches states the tests cannot set through the store; `id` is bound to $1. The ASSERT leaves
  // only this helper, so a failed statement is reported while the calling test continues.
  void sql(const std::string& statement, const UUID& id) {
    auto n = pool().exec_params(ctx(), statement, id);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  // After a failed read the default request has Status "", so a caller's check for "pending" or
  // "approved" fails too and cannot pass by accident.
  ApprovalRequest get(const UUID& tenant, const UUID& id) {
    auto r = store().GetApproval(ctx(), tenant, id);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : ApprovalRequest();
  }
};

TEST_F(Approvals, CreateReturnsThePendingRowAndRefusesBadInput) {
  // A braced list of pairs whose first elements are strings becomes a JSON object, which is what
  // the store demands of `details`.
  auto r = store().CreateApprovalRequest(ctx(), admin.tenant, admin.id, "retention_change", "database", "db-1",
                                         {{"retention_days", 14}, {"gfs_daily", 7}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Status, "pending");
  EXPECT_FALSE(r->ID.is_nil());
  EXPECT_EQ(r->TenantID, admin.tenant);
  EXPECT_EQ(r->RequesterID, admin.id);
  const ApprovalRequest stored = get(admin.tenant, r->ID);
  // Compared as parsed values, so key order and spacing in the stored text do not matter.
  EXPECT_EQ(nlohmann::json::parse(stored.Details), (nlohmann::json{{"retention_days", 14}, {"gfs_daily", 7}}));
  // Exact equality holds because CreatedAt is handed back from the insert; a time taken separately
  // from the client's clock would not match.
  EXPECT_EQ(stored.CreatedAt, r->CreatedAt);
  EXPECT_EQ(stored.ExecutionStatus, "");

  // [1,2] is valid JSON but not an object, so it is refused.
  auto array = store().CreateApprovalRequest(ctx(), admin.tenant, admin.id, "drill", "database", "x",
                                             nlohmann::json::array({1, 2}));
  ASSERT_FALSE(array.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // wrapped cause open.
  EXPECT_EQ(array.error().message().rfind("marshal details: ", 0), 0u) << array.error().message();
  // A random id belongs to no user, so this fails at the insert and not while the details are
  // encoded.
  auto stranger = store().CreateApprovalRequest(ctx(), admin.tenant, *UUID::random(), "drill", "database", "x",
                                                nlohmann::json::object());
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error().message().rfind("create approval request: ", 0), 0u) << stranger.error().message();
  // Only the first request counts: neither refused call left a row behind.
  EXPECT_EQ(*store().CountPendingApprovals(ctx(), admin.tenant), 1);
}

// Who counts as an active administrator, and what a decision then does.
TEST_F(Approvals, DecisionOutcomes) {
  // Who joins the requester in the tenant. The count of active administrators stays 1 for None,
  // NotCounted and Operator and becomes 2 for SecondAdmin and Owner. Operator also hands the
  // decision to the new user.
  enum class Extra { None, SecondAdmin, NotCounted, Owner, Operator };
  struct Case {
    const char* name;
    bool solo;
    Extra extra;
    bool byRequester;
    const char* decision;
    const char* reason;
    const Sentinel* sentinel;  // expected sentinel (is() compares identity)
    const char* text;          // expected error text when no sentinel; "" for success
    const char* status;        // the row's status afterwards
    bool selfApproved;
  };
  // Self-decisions need the flag on and a count of 1 before the reason matters: " \t " with count
  // 1 fails on the reason, while "x" with count 2 fails as not allowed. A self-rejection passes
  // with an empty reason. The "approve" case uses another user as decider, so only the misspelt
  // decision can cause its error.
  const Case cases[] = {
      {"solo, one admin, blank reason", true, Extra::None, true, "approved", " \t ", &ErrSelfApprovalRequiresReason, "",
       "pending", false},
      {"solo, one admin, reason", true, Extra::None, true, "approved", "nur ich", nullptr, "", "approved", true},
      {"solo, second active admin", true, Extra::SecondAdmin, true, "approved", "x", &ErrSelfApprovalNotAllowed, "",
       "pending", false},
      {"solo, inactive, fixture and foreign admins not counted", true, Extra::NotCounted, true, "approved", "x",
       nullptr, "", "approved", true},
      {"solo, an owner counts", true, Extra::Owner, true, "approved", "x", &ErrSelfApprovalNotAllowed, "", "pending",
       false},
      {"solo off, one admin", false, Extra::None, true, "approved", "x", &ErrSelfApprovalNotAllowed, "", "pending",
       false},
      {"solo, self-rejection without reason", true, Extra::None, true, "rejected", "", nullptr, "", "rejected", true},
      {"another member approves", false, Extra::Operator, false, "approved", "", nullptr, "", "approved", false},
      {"decision approve", true, Extra::Operator, false, "approve", "", nullptr, "invalid status: approve", "pending",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a tenant of its own, with its requester as the admin.
    const SeededUser requester = seed_user({.email = std::string("req-") + c.name, .role = "admin"});
    ASSERT_TRUE(store().SetSoloSelfApprovalEnabled(ctx(), requester.tenant, c.solo).ok());
    SeededUser decider = requester;
    // The address carries both tag and case name, so users added within one case or across cases
    // do not collide in the shared database.
    auto add = [&](const std::string& tag, const std::string& role) {
      return seed_user({.tenant = requester.tenant, .email = tag + "-" + c.name, .role = role});
    };
    switch (c.extra) {
      case Extra::None:
        break;
      case Extra::SecondAdmin:
        add("second", "admin");
        break;
      // Each of the three users misses exactly one condition of the count: active, not a fixture,
      // or at home in this tenant. If one of them were counted, the total would be 2 and the
      // self-approval would be refused.
      case Extra::NotCounted: {
        sql("UPDATE users SET is_active = false WHERE id = $1", add("inactive", "admin").id);
        sql("UPDATE users SET is_fixture = true WHERE id = $1", add("fixture", "admin").id);
        // A user of another tenant with an admin membership here.
        const SeededUser foreign = seed_user({.email = std::string("foreign-") + c.name});
        seed_membership(foreign.id, requester.tenant, "admin");
        break;
      }
      case Extra::Owner:
        add("owner", "owner");
        break;
      case Extra::Operator:
        decider = add("operator", "operator");
        break;
    }
    // Guards the table: a case with `byRequester` false but no added operator would otherwise test
    // a self-decision unnoticed.
    if (!c.byRequester) {
      ASSERT_NE(decider.id, requester.id);
    }
    const UUID id = file(requester.tenant, requester.id);
    Status st = store().DecideApproval(ctx(), requester.tenant, id, c.byRequester ? requester.id : decider.id,
                                       c.decision, c.reason);
    // The sentinel is looked at first, then the text; a case with neither expects success. The
    // failure branches ASSERT first because error() is only meaningful on a failed status.
    if (c.sentinel) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(is(st.error(), *c.sentinel)) << st.error().message();
    } else if (*c.text != '\0') {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.text);
    } else {
      EXPECT_TRUE(st.ok()) << st.error().message();
    }
    // Read back after refusals too, since a refused decision must leave the row pending, with no
    // approver and no decision time.
    const ApprovalRequest r = get(requester.tenant, id);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.SelfApproved, c.selfApproved);
    if (r.Status == "pending") {
      EXPECT_FALSE(r.ApproverID.has_value());
      EXPECT_FALSE(r.DecidedAt.has_value());
    } else {
      EXPECT_EQ(r.ApproverID, c.byRequester ? requester.id : decider.id);
      // The reason is stored as given: "" comes back as a present, empty string and not as an
      // absent value.
      EXPECT_EQ(r.Reason, std::optional<std::string>(c.reason));
      EXPECT_TRUE(r.DecidedAt.has_value());
    }
  }
}

TEST_F(Approvals, ADecidedOrWithdrawnRequestIsNoLongerPending) {
  const SeededUser b = member("b@example.com", "admin");
  const SeededUser c = member("c@example.com", "admin");
  const UUID decided = file(admin.tenant, admin.id);
  ASSERT_TRUE(store().DecideApproval(ctx(), admin.tenant, decided, b.id, "approved", "ok").ok());
  const UUID withdrawn = file(admin.tenant, admin.id);
  // Only the requester withdraws, and only while pending.
  Status notMine = store().CancelApproval(ctx(), admin.tenant, withdrawn, b.id);
  ASSERT_FALSE(notMine.ok());
  EXPECT_EQ(notMine.error().message(), "request not found or not owned by requester");
  ASSERT_TRUE(store().CancelApproval(ctx(), admin.tenant, withdrawn, admin.id).ok());
  // Here the requester is right but the request is already approved. The message is the same as
  // for a stranger, so a caller cannot tell the two apart.
  Status again = store().CancelApproval(ctx(), admin.tenant, decided, admin.id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "request not found or not owned by requester");

  // Approved, withdrawn and unknown ids all give the same sentinel. The decider c is not the
  // requester, so the solo rules play no part.
  for (const UUID& id : {decided, withdrawn, *UUID::random()}) {
    Status st = store().DecideApproval(ctx(), admin.tenant, id, c.id, "rejected", "zu spät");
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(is(st.error(), ErrApprovalNotPending)) << st.error().message();
  }
  // The late rejection by c must not overwrite the approval or the approver b.
  const ApprovalRequest d = get(admin.tenant, decided);
  EXPECT_EQ(d.Status, "approved");
  EXPECT_EQ(d.ApproverID, b.id);
  const ApprovalRequest w = get(admin.tenant, withdrawn);
  EXPECT_EQ(w.Status, "cancelled");
  EXPECT_FALSE(w.ApproverID.has_value());
  EXPECT_FALSE(w.Reason.has_value());
  // A withdrawal also sets the decision time, so DecidedAt alone does not show that someone
  // approved or rejected; the missing approver does.
  EXPECT_TRUE(w.DecidedAt.has_value());
}

TEST_F(Approvals, AnotherTenantsRequestIsNotFound) {
  const UUID id = file(admin.tenant, admin.id);
  auto got = store().GetApproval(ctx(), other.tenant, id);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(is(got.error(), ErrApprovalNotFound));
  // The decider is not the requester and the request is still pending, so the tenant scope alone
  // turns this down.
  Status decided = store().DecideApproval(ctx(), other.tenant, id, other.id, "approved", "fremd");
  ASSERT_FALSE(decided.ok());
  EXPECT_TRUE(is(decided.error(), ErrApprovalNotPending));
  // Even the requester cannot withdraw it through another tenant.
  EXPECT_FALSE(store().CancelApproval(ctx(), other.tenant, id, admin.id).ok());
  EXPECT_TRUE(store().ListAllApprovals(ctx(), other.tenant)->empty());
  EXPECT_EQ(*store().CountPendingApprovals(ctx(), other.tenant), 0);
  EXPECT_EQ(get(admin.tenant, id).Status, "pending");
}

// Both orders of each race are legal; either way exactly one change lands.
TEST_F(Approvals, RacesEndWithExactlyOneChange) {
  const SeededUser b = member("b@example.com", "admin");
  const SeededUser c = member("c@example.com", "admin");
  // The scheduler picks the winner, so repeating gives both orders a chance to occur. The checks
  // hold for either one.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    {
      const UUID id = file(admin.tenant, admin.id);
      Status sb, sc;
      // Start gate: each thread counts itself in and spins until both have arrived. Without it the
      // first call could finish before the second thread exists, and nothing would overlap.
      std::atomic<int> ready{0};
      auto decide = [&](const UUID& who, Status& out, const char* decision) {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        out = store().DecideApproval(ctx(), admin.tenant, id, who, decision, "");
      };
      // std::thread copies its arguments, so std::ref is needed for the result to land in `sb`.
      // Each thread writes its own Status, read only after the joins.
      std::thread tb(decide, b.id, std::ref(sb), "approved");
      std::thread tc(decide, c.id, std::ref(sc), "rejected");
      tb.join();
      tc.join();
      // Differing flags mean exactly one call succeeded; two successes or two failures both stop
      // the test.
      ASSERT_NE(sb.ok(), sc.ok()) << (sb.ok() ? "" : sb.error().message()) << (sc.ok() ? "" : sc.error().message());
      const Status& loser = sb.ok() ? sc : sb;
      EXPECT_TRUE(is(loser.error(), ErrApprovalNotPending)) << loser.error().message();
      const ApprovalRequest r = get(admin.tenant, id);
      // The row must match the call that reported success, so a winner whose change was
      // overwritten would show here.
      EXPECT_EQ(r.Status, sb.ok() ? "approved" : "rejected");
      EXPECT_EQ(r.ApproverID, sb.ok() ? b.id : c.id);
    }
    {
      const UUID id = file(admin.tenant, admin.id);
      Status decided, cancelled;
      std::atomic<int> ready{0};
      std::thread td([&] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        decided = store().DecideApproval(ctx(), admin.tenant, id, b.id, "approved", "");
      });
      std::thread tw([&] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        cancelled = store().CancelApproval(ctx(), admin.tenant, id, admin.id);
      });
      td.join();
      tw.join();
      ASSERT_NE(decided.ok(), cancelled.ok());
      if (decided.ok()) {
        // The loser's error depends on its call: a late withdrawal gets this plain text, a late
        // decision gets ErrApprovalNotPending.
        EXPECT_EQ(cancelled.error().message(), "request not found or not owned by requester");
      } else {
        EXPECT_TRUE(is(decided.error(), ErrApprovalNotPending)) << decided.error().message();
      }
      EXPECT_EQ(get(admin.tenant, id).Status, decided.ok() ? "approved" : "cancelled");
    }
  }
}

TEST_F(Approvals, ListsCarryNamesNewestFirst) {
  // The empty display name makes the lists fall back to the email address, both as requester and
  // as approver.
  const SeededUser unnamed =
      seed_user({.tenant = admin.tenant, .email = "leer@example.com", .display_name = "", .role = "operator"});
  const UUID first = file(admin.tenant, unnamed.id);
  const UUID second = file(admin.tenant, admin.id);
  const UUID third = file(admin.tenant, admin.id);
  // Creation times apart by more than the clock's resolution, set outright.
  sql("UPDATE approval_requests SET created_at = now() - interval '3 hours' WHERE id = $1", first);
  sql("UPDATE approval_requests SET created_at = now() - interval '2 hours' WHERE id = $1", second);
  // Decided so that the middle request appears in the full list but drops out of the pending one.
  ASSERT_TRUE(store().DecideApproval(ctx(), admin.tenant, second, unnamed.id, "rejected", "").ok());

  auto all = store().ListAllApprovals(ctx(), admin.tenant);
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  // Creation times are now, two hours ago and three hours ago, which gives third, second, first:
  // the reverse of filing order.
  EXPECT_EQ((*all)[0].ID, third);
  EXPECT_EQ((*all)[1].ID, second);
  EXPECT_EQ((*all)[2].ID, first);
  EXPECT_EQ((*all)[2].RequesterName, "leer@example.com");
  EXPECT_EQ((*all)[2].ApproverName, "");
  EXPECT_EQ((*all)[1].RequesterName, "Name of admin@example.com");
  EXPECT_EQ((*all)[1].ApproverName, "leer@example.com");

  auto pending = store().ListPendingApprovals(ctx(), admin.tenant);
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].ID, third);
  EXPECT_EQ((*pending)[1].ID, first);
  EXPECT_EQ(*store().CountPendingApprovals(ctx(), admin.tenant), 2);
}

TEST_F(Approvals, SoloFlagIsReadAndWrittenPerTenant) {
  // Read before anything is written: a freshly seeded tenant has solo mode off.
  EXPECT_FALSE(*store().SoloSelfApprovalEnabled(ctx(), admin.tenant));
  ASSERT_TRUE(store().SetSoloSelfApprovalEnabled(ctx(), admin.tenant, true).ok());
  EXPECT_TRUE(*store().SoloSelfApprovalEnabled(ctx(), admin.tenant));
  EXPECT_FALSE(*store().SoloSelfApprovalEnabled(ctx(), other.tenant));
  const UUID nobody = *UUID::random();
  Status set = store().SetSoloSelfApprovalEnabled(ctx(), nobody, true);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message(), "tenant not found");
  auto read = store().SoloSelfApprovalEnabled(ctx(), nobody);
  // An unknown tenant is an error and does not read as "off".
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message().rfind("read solo self-approval setting: ", 0), 0u) << read.error().message();
}

TEST_F(Approvals, AnApprovedActionRunsOnceAtATime) {
  const SeededUser b = member("b@example.com", "admin");
  const UUID pendingID = file(admin.tenant, admin.id);
  // Passed wherever the action must not run; being called at all fails the test.
  auto never = [](const ApprovalRequest&) { ADD_FAILURE() << "ran a request that is not approved"; };
  auto notApproved = store().WithExecutionLock(ctx(), admin.tenant, pendingID, never);
  ASSERT_FALSE(notApproved.ok());
  EXPECT_TRUE(is(notApproved.error(), ErrApprovalNotPending));

  const UUID id = file(admin.tenant, admin.id);
  ASSERT_TRUE(store().DecideApproval(ctx(), admin.tenant, id, b.id, "approved", "").ok());
  // Another tenant cannot run it.
  EXPECT_FALSE(store().WithExecutionLock(ctx(), other.tenant, id, never).ok());

  // A failed run leaves the request open to another run.
  int runs = 0;
  // The callback returns nothing, so it must record the outcome itself. An advisory lock does not
  // lock rows, so that write goes through while the lock is held.
  auto fail = store().WithExecutionLock(ctx(), admin.tenant, id, [&](const ApprovalRequest& r) {
    ++runs;
    EXPECT_EQ(r.ID, id);
    ASSERT_TRUE(store().RecordApprovalExecution(ctx(), admin.tenant, id, false, "Datenbank nicht gefunden.").ok());
  });
  ASSERT_TRUE(fail.ok()) << fail.error().message();
  // True means that the action was run, not that it succeeded; the outcome is in the row.
  EXPECT_TRUE(*fail);
  ApprovalRequest failed = get(admin.tenant, id);
  EXPECT_EQ(failed.ExecutionStatus, "failed");
  EXPECT_EQ(failed.ExecutionError, "Datenbank nicht gefunden.");
  // executed_at marks success only, so a failed run leaves it empty.
  EXPECT_FALSE(failed.ExecutedAt.has_value());

  // While one run holds the request a second is turned away without running.
  auto ok = store().WithExecutionLock(ctx(), admin.tenant, id, [&](const ApprovalRequest&) {
    ++runs;
    // Nesting makes the overlap certain without timing. PostgreSQL grants an advisory lock again
    // to the session already holding it, so the refusal depends on the inner call using a second
    // connection; the pool must be able to supply one.
    auto busy = store().WithExecutionLock(ctx(), admin.tenant, id, never);
    ASSERT_TRUE(busy.ok()) << busy.error().message();
    // Being busy is an ok result holding false, distinct from the error given for a request that
    // may not run.
    EXPECT_FALSE(*busy);
    ASSERT_TRUE(store().RecordApprovalExecution(ctx(), admin.tenant, id, true, "").ok());
  });
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(*ok);
  // Once executed it never runs again.
  auto after = store().WithExecutionLock(ctx(), admin.tenant, id, never);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(is(after.error(), ErrApprovalNotPending));
  // The failed run and the successful one; the refused attempts add nothing.
  EXPECT_EQ(runs, 2);
  const ApprovalRequest done = get(admin.tenant, id);
  EXPECT_EQ(done.ExecutionStatus, "executed");
  // Success clears the line left by the earlier failure.
  EXPECT_EQ(done.ExecutionError, "");
  EXPECT_TRUE(done.ExecutedAt.has_value());
  // Only an approved request takes an outcome.
  EXPECT_TRUE(
      is(store().RecordApprovalExecution(ctx(), admin.tenant, pendingID, true, "").error(), ErrApprovalNotFound));
}

TEST(ApprovalRequestJSON, LeavesOutWhatIsAbsent) {
  ApprovalRequest r;
  r.ID = *UUID::parse("11111111-1111-4111-8111-111111111111");
  r.TenantID = *UUID::parse("22222222-2222-4222-8222-222222222222");
  r.RequesterID = *UUID::parse("33333333-3333-4333-8333-333333333333");
  r.Action = "retention_change";
  r.ResourceType = "database";
  r.ResourceID = "db";
  // The space after the colon is deliberate input: the expected output has none, so the details
  // are re-encoded compactly and embedded as an object, not as a quoted string.
  r.Details = R"({"retention_days": 14})";
  r.Status = "pending";
  r.CreatedAt = TimePoint(std::chrono::seconds(1700000000));
  // Comparing the whole string pins the key order as well as the absence of the optional keys.
  EXPECT_EQ(approvalRequestJSON(r),
            R"({"id":"11111111-1111-4111-8111-111111111111","tenant_id":"22222222-2222-4222-8222-222222222222",)"
            R"("requester_id":"33333333-3333-4333-8333-333333333333","action":"retention_change",)"
            R"("resource_type":"database","resource_id":"db","details":{"retention_days":14},"status":"pending",)"
            R"("created_at":"2023-11-14T22:13:20Z"})");
  r.ApproverID = r.RequesterID;
  // A reason that is present but empty is still written as "reason":"", whereas an empty name is
  // left out.
  r.Reason = "";
  r.DecidedAt = r.CreatedAt;
  r.SelfApproved = true;
  r.RequesterName = "A";
  r.ApproverName = "A";
  const std::string full = approvalRequestJSON(r);
  for (const char* key : {"\"approver_id\":", "\"reason\":\"\"", "\"decided_at\":", "\"self_approved\":true",
                          "\"requester_name\":\"A\"", "\"approver_name\":\"A\""}) {
    EXPECT_NE(full.find(key), std::string::npos) << key << " in " << full;
  }
}

}  // namespace
}  // namespace pellomar::authifadapter
