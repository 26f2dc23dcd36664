// Test support for the storage and KMS pages: a console core over a
// migrated database whose route table holds the feature's routes behind the
// real guards, a signed-in administrator, and a scratch directory for
// storage targets and key files. The console's key directory is its
// configuration directory, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/core/core_testing.hpp"
#include "internal/api/storage/storage_routes.hpp"

namespace pellomar::api::testing {

class StorageTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/plm-storage-page-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    admin = seed("admin@example.com", "admin");
    tenant = admin.tenant;
    rebuild();
  }
  void TearDown() override {
    routes_ = nullptr;
    storage_.reset();
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
    std::filesystem::remove_all(configDir_, ec);
    CoreTest::TearDown();
  }
  // The route object anew over the current core.
  void rebuild() {
    routes_ = nullptr;
    storage_ = std::make_unique<StorageRoutes>(core());
    routes_ = routesOf({storage_->routes()});
  }
  // A signed-in administrator who has seen `page` (and so holds its form
  // token).
  Browser browser(const std::string& page) {
    Browser b = signedIn(routes_, admin);
    b.get(page);
    return b;
  }
  static http::Values form(const std::vector<std::pair<std::string, std::string>>& fields) {
    http::Values v;
    for (const auto& [k, val] : fields) v.add(k, val);
    return v;
  }
  std::string text(const std::string& sql) {
    auto v = pool().query_value<std::string>(ctx(), sql);
    return v.ok() ? *v : "error: " + v.error().message();
  }
  static bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }
  static std::string plain(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

  std::string scratch_;
  std::unique_ptr<StorageRoutes> storage_;
  http::Handler routes_;
  authifadapter::testing::SeededUser admin;
  platform::id::UUID tenant;
};

}  // namespace pellomar::api::testing
