/*
 * Pins down two pure decisions behind the agents' base-backup routes, with no server, database or
 * storage involved. One table feeds completion reports to decideBasebackupCompletion and compares
 * the resulting action, refusal text, success flag, size and end position. The other feeds raw
 * path text to parseBasebackupPartNumber and expects a number or nothing.
 */
#include <gtest/gtest.h>

#include "internal/api/pitr/pitr_routes.hpp"

namespace pellomar::api {
namespace {

using Kind = basebackupCompletion::Action;

TEST(BasebackupCompletion, Decision) {
  const std::string sum(64, 'a');
  struct Case {
    std::string name;
    basebackupReport report;
    // A failed report is split by its bytes: with none it expects Release, with some it expects
    // Complete and success false.
    Kind kind;
    // Compared for every row, so a decision that refuses nothing must leave its text empty.
    std::string refusal;
    bool success = false;
    // SizeBytes, or BytesUploaded where SizeBytes is 0: 0 and 42 give 42.
    int64_t size = 0;
  };
  // Passes every check by itself, so a row's outcome comes from the fields its lambda changes on a
  // fresh copy.
  const basebackupReport ok{.Status = "success", .SizeBytes = 10, .LSNStart = "0/2000028", .LSNEnd = "0/2000138"};
  auto with = [&](auto f) {
    basebackupReport r = ok;
    f(r);
    return r;
  };
  const Case cases[] = {
      {"success", ok, Kind::Complete, "", true, 10},
      {"SUCCESS in capitals", with([](auto& r) { r.Status = "SUCCESS"; }), Kind::Complete, "", true, 10},
      {"empty status, success true", with([](auto& r) { r.Status = "", r.Success = true; }), Kind::Complete, "", true,
       10},
      {"failed wins over success true", with([](auto& r) { r.Status = "failed", r.Success = true; }), Kind::Complete,
       "", false, 10},
      {"failure without bytes", with([](auto& r) { r.Status = "failed", r.SizeBytes = 0; }), Kind::Release, "", false,
       0},
      {"failure with bytes_uploaded", with([](auto& r) { r.Status = "failed", r.SizeBytes = 0, r.BytesUploaded = 42; }),
       Kind::Complete, "", false, 42},
      {"bytes_uploaded as the size", with([](auto& r) { r.SizeBytes = 0, r.BytesUploaded = 7; }), Kind::Complete, "",
       true, 7},
      {"no lsn_start", with([](auto& r) { r.LSNStart = ""; }), Kind::Refuse,
       "lsn_start is required for successful basebackup completion"},
      {"malformed lsn_end", with([](auto& r) { r.LSNEnd = "0/xyz"; }), Kind::Refuse,
       "lsn_end is required for successful basebackup completion"},
      {"no size", with([](auto& r) { r.SizeBytes = 0; }), Kind::Refuse,
       "size_bytes is required for successful basebackup completion"},
      {"negative size", with([](auto& r) { r.SizeBytes = -5; }), Kind::Refuse,
       "size_bytes is required for successful basebackup completion"},
      {"end equal to start", with([](auto& r) { r.LSNEnd = "0/2000028"; }), Kind::Refuse,
       "lsn_end must be greater than lsn_start"},
      {"end before start", with([](auto& r) { r.LSNEnd = "0/1000000"; }), Kind::Refuse,
       "lsn_end must be greater than lsn_start"},
      {"checksum in capitals", with([&](auto& r) { r.Checksum = std::string(64, 'A'); }), Kind::Refuse,
       "checksum must be 64 lowercase hex digits"},
      {"short checksum", with([](auto& r) { r.Checksum = "abc"; }), Kind::Refuse,
       "checksum must be 64 lowercase hex digits"},
      {"good checksum", with([&](auto& r) { r.Checksum = sum; }), Kind::Complete, "", true, 10},
      {"a failure skips every check", with([](auto& r) { r.Status = "failed", r.LSNEnd = "", r.Checksum = "x"; }),
       Kind::Complete, "", false, 10},
  };
  for (const Case& c : cases) {
    const basebackupCompletion d = decideBasebackupCompletion(c.report);
    EXPECT_EQ(d.Kind, c.kind) << c.name;
    EXPECT_EQ(d.Refusal, c.refusal) << c.name;
    // Refuse rows leave success and size at their defaults, which say nothing about the decision.
    if (c.kind == Kind::Refuse) continue;
    EXPECT_EQ(d.Success, c.success) << c.name;
    EXPECT_EQ(d.Size, c.size) << c.name;
    // "0/2000138" is a high half of 0 and a low half of 0x2000138, both hexadecimal. A failed
    // report expects 0 even when it carries a valid lsn_end.
    EXPECT_EQ(d.LSNEnd, c.success ? 0x2000138u : 0u) << c.name;
  }
}

TEST(BasebackupPartNumber, Parsing) {
  struct Case {
    std::string raw;
    std::optional<int> want;
  };
  // Leading zeros are accepted, a sign is not, even "+3". 99999999999 does not fit a 32-bit int
  // and must give nothing, not a wrapped number.
  for (const Case& c : {Case{"1", 1}, Case{"10000", 10000}, Case{"007", 7}, Case{"0", {}}, Case{"-1", {}},
                        Case{"x", {}}, Case{"", {}}, Case{"1.5", {}}, Case{"+3", {}}, Case{"99999999999", {}}}) {
    EXPECT_EQ(parseBasebackupPartNumber(c.raw), c.want) << c.raw;
  }
}

}  // namespace
}  // namespace pellomar::api
