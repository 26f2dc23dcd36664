// The claim token: asked again after no answer or a failure of the
// console, renewed after any other answer, never shared by two claims
// under way at once, and kept on disk so that the next instance asks
// with what this one left unsettled.
#include "cmd/agent/link/claim_token.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "cmd/agent/link/link_testing.hpp"
#include "internal/platform/base/log_testing.hpp"

namespace pellomar::agent::link {
namespace {

using testing::ScratchDir;

std::string tokenOf(ClaimToken& t, const std::string& dir, std::optional<int> status) {
  auto c = t.begin(dir);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return "";
  if (status) c->answered(*status);
  return c->token();
}

// Runs `run` in an instance of its own that dies without running a
// destructor once it is done (or, with `inOrder`, after its tokens'
// destructor ran); the token `run` names, seen through a file in `dir`
// since the instance's state dies with it.
std::string inEndedInstance(const ScratchDir& dir, const std::function<std::string(ClaimToken&)>& run,
                            bool inOrder = false) {
  testing::inDeadInstance([&] {
    auto* t = new ClaimToken("drill");
    dir.write("seen-token", run(*t));
    if (inOrder) delete t;
    return true;
  });
  std::string seen;
  std::ifstream in(dir.path() + "/seen-token");
  std::getline(in, seen);
  return seen;
}

TEST(ClaimToken, TheTokenOfAClaimWithoutAnAnswerIsSentAgainUntilAnAnswerSettlesIt) {
  ScratchDir dir;
  ClaimToken t("drill");
  const std::string first = tokenOf(t, dir.path(), std::nullopt);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(tokenOf(t, dir.path(), 503), first) << "after no answer";
  EXPECT_EQ(tokenOf(t, dir.path(), 500), first) << "after a failure of the console";
  EXPECT_EQ(tokenOf(t, dir.path(), 204), first) << "after a failure of the console";
  const std::string next = tokenOf(t, dir.path(), 409);
  EXPECT_NE(next, first) << "settled by an answer";
  EXPECT_NE(tokenOf(t, dir.path(), 200), next) << "settled by a refusal";
}

// Two claims with the one token could both be handed the job whose answer
// was lost, and run it twice.
TEST(ClaimToken, AClaimBesideOneUnderWayGetsATokenOfItsOwn) {
  ScratchDir dir;
  ClaimToken t("drill");
  const std::string lost = tokenOf(t, dir.path(), std::nullopt);
  std::string besideToken;
  {
    auto underWay = t.begin(dir.path());
    ASSERT_TRUE(underWay.ok());
    EXPECT_EQ(underWay->token(), lost);
    auto beside = t.begin(dir.path());
    ASSERT_TRUE(beside.ok());
    EXPECT_NE(beside->token(), lost);
    EXPECT_EQ(beside->token().size(), 32u);
    besideToken = beside->token();
    // Neither answered: both are asked again, each by one claim.
  }
  {
    auto first = t.begin(dir.path());
    auto second = t.begin(dir.path());
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ((std::set<std::string>{first->token(), second->token()}), (std::set<std::string>{lost, besideToken}));
    second->answered(204);
  }
  EXPECT_EQ(tokenOf(t, dir.path(), 204).size(), 32u);
  const std::string fresh = tokenOf(t, dir.path(), std::nullopt);
  EXPECT_NE(fresh, lost);
  EXPECT_NE(fresh, besideToken);
}

// A job handed out settles its token for every later claim of this
// instance: asked again, the console would hand out the running job twice.
TEST(ClaimToken, AJobHandedOutIsNeverAskedForAgainByTheSameInstance) {
  ScratchDir dir;
  ClaimToken t("drill");
  std::string handed;
  {
    auto c = t.begin(dir.path());
    ASSERT_TRUE(c.ok());
    handed = c->token();
    c->handedOut("job-1");
  }
  EXPECT_NE(tokenOf(t, dir.path(), 204), handed);
}

// What the next instance asks with, after this one ended at each point of
// a claim: killed (a child process that ends without running any
// destructor) or in order.
TEST(ClaimToken, TheNextInstanceAsksWithTheTokenTheLastOneLeftUnsettled) {
  struct Case {
    std::string name;
    std::function<void(ClaimToken&, const std::string&)> lastRun;
    bool killed;
    bool same;  // the next instance asks with the last run's token
  };
  const auto noAnswer = [](ClaimToken& t, const std::string& dir) { (void)t.begin(dir); };
  const auto answered = [](int status) {
    return [status](ClaimToken& t, const std::string& dir) { (void)tokenOf(t, dir, status); };
  };
  const auto handedOut = [](ClaimToken& t, const std::string& dir) {
    auto c = t.begin(dir);
    if (c.ok()) c->handedOut("job-1");
  };
  const auto recorded = [&](ClaimToken& t, const std::string& dir) {
    handedOut(t, dir);
    t.recorded("job-1");
  };
  const std::vector<Case> cases = {
      {"killed before the answer", noAnswer, true, true},
      {"ended in order before the answer", noAnswer, false, true},
      {"answered 204", answered(204), true, false},
      {"answered 409", answered(409), true, false},
      {"answered 503", answered(503), true, true},
      {"answered 500, ended in order", answered(500), false, true},
      {"answered with a job, killed before its record", handedOut, true, true},
      {"answered with a job, ended in order before its record", handedOut, false, true},
      {"answered with a job, its record written", recorded, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string last = inEndedInstance(
        dir,
        [&](ClaimToken& t) {
          std::string token;
          {
            auto first = t.begin(dir.path());
            if (first.ok()) token = first->token();
          }
          c.lastRun(t, dir.path());
          return token;
        },
        !c.killed);
    ASSERT_EQ(last.size(), 32u);
    ClaimToken next("drill");
    const std::string asked = tokenOf(next, dir.path(), 204);
    if (c.same) {
      EXPECT_EQ(asked, last);
    } else {
      EXPECT_NE(asked, last);
    }
    EXPECT_NE(tokenOf(next, dir.path(), std::nullopt), last) << "settled by the next instance's answer";
  }
}

// Claims of one kind under way at once (a request served by a long job's
// companion beside the loop's own) each leave their token: the next
// instance asks with every one of them before a fresh one, each in one
// claim.
TEST(ClaimToken, ClaimsBesideEachOtherEachLeaveTheirTokenForTheNextInstance) {
  ScratchDir dir;
  std::set<std::string> left;
  testing::inDeadInstance([&] {
    auto* t = new ClaimToken("drill");
    auto first = t->begin(dir.path());
    auto beside = t->begin(dir.path());
    auto handed = t->begin(dir.path());
    if (!first.ok() || !beside.ok() || !handed.ok()) return false;
    dir.write("seen-token", first->token() + "\n" + beside->token() + "\n" + handed->token());
    handed->handedOut("job-1");
    t->recorded("job-1");
    // Killed with the first two under way.
    ::_exit(0);
  });
  {
    std::ifstream in(dir.path() + "/seen-token");
    for (std::string line; std::getline(in, line);) left.insert(line);
  }
  ASSERT_EQ(left.size(), 3u);
  ClaimToken next("drill");
  auto a = next.begin(dir.path());
  auto b = next.begin(dir.path());
  auto c = next.begin(dir.path());
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  const std::set<std::string> asked = {a->token(), b->token(), c->token()};
  EXPECT_EQ(asked.size(), 3u) << "no two claims share a token";
  size_t fromTheDead = 0;
  for (const std::string& t : asked) fromTheDead += left.count(t);
  EXPECT_EQ(fromTheDead, 2u) << "the two unanswered tokens, never the one whose job was recorded";
}

TEST(ClaimToken, OnlyTheTokensOfItsOwnKindAreTakenOver) {
  ScratchDir dir;
  const std::string drill = inEndedInstance(dir, [&](ClaimToken& t) {
    auto c = t.begin(dir.path());
    return c.ok() ? c->token() : "";
  });
  ClaimToken restore("pitr-restore");
  EXPECT_NE(tokenOf(restore, dir.path(), 204), drill);
  ClaimToken drills("drill");
  EXPECT_EQ(tokenOf(drills, dir.path(), 204), drill);
}

// A token held by a living instance (a daemon beside a one-shot run) is
// its own: asked by the other, the daemon's job would run twice.
TEST(ClaimToken, ATokenALivingInstanceHoldsIsNotTakenOver) {
  ScratchDir dir;
  ClaimToken daemon("drill");
  auto held = daemon.begin(dir.path());
  ASSERT_TRUE(held.ok());
  ClaimToken oneShot("drill");
  EXPECT_NE(tokenOf(oneShot, dir.path(), 204), held->token());
}

// A token file that cannot be read is dropped with a warning; the claim
// goes on with a fresh token.
TEST(ClaimToken, AnUnreadableTokenFileIsDroppedAndNeverBlocksAClaim) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{\"claim_token\":"},
      {"another token than its name", R"({"claim_token":"fedcba9876543210fedcba9876543210","job_id":""})"},
      {"no token", R"({"job_id":"x"})"},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    const std::string file = dir.write("drill-" + token + ".json", text);
    platform::base::testing::LogCapture logs;
    ClaimToken t("drill");
    const std::string asked = tokenOf(t, dir.path(), std::nullopt);
    EXPECT_EQ(asked.size(), 32u);
    EXPECT_NE(asked, token);
    EXPECT_NE(asked, "fedcba9876543210fedcba9876543210");
    bool warned = false;
    for (const std::string& l : logs.lines()) {
      warned = warned || l.starts_with("warning: claim token drill-" + token + ".json unreadable, dropped");
    }
    EXPECT_TRUE(warned);
    EXPECT_NE(::access(file.c_str(), F_OK), 0) << "the unreadable file is removed";
  }
}

// The record of a job found at start settles the token that handed it
// out: the record's report closes the job, which must not run again.
TEST(ClaimToken, ATokenWhoseJobWasRecordedIsForgottenAtStart) {
  ScratchDir dir;
  const std::string token = inEndedInstance(dir, [&](ClaimToken& t) -> std::string {
    auto a = t.begin(dir.path());
    auto b = t.begin(dir.path());
    if (!a.ok() || !b.ok()) return "";
    a->handedOut("job-recorded");
    b->handedOut("job-unrecorded");
    return b->token();
  });
  ASSERT_EQ(token.size(), 32u);
  forgetClaimTokensOf(dir.path(), "job-recorded");
  ClaimToken next("drill");
  EXPECT_EQ(tokenOf(next, dir.path(), 204), token) << "the job without a record is asked for";
  EXPECT_NE(tokenOf(next, dir.path(), 204), token);
  auto left = recordFiles(dir.path());
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace pellomar::agent::link
