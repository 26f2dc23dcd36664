// How the GoogleTest programs of this folder run a page script: node's test
// runner on one .mjs file of this folder against a running console, with
// the administrator's sign-in, the screenshot folder and the script's own
// settings in its environment (read there through browser.mjs).
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "internal/platform/proc/proc.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {

// Whether `npm ci` installed the browser driver; the message when it did not.
inline bool playwrightInstalled() {
  return std::filesystem::exists(std::string(PELLOMAR_BROWSER_DIR) + "/node_modules/playwright-core");
}
inline constexpr const char* kPlaywrightMissing =
    "playwright-core is not installed (run: npm ci --prefix " PELLOMAR_BROWSER_DIR ")";

// Runs `script` against the console at `baseURL` with
// PELLOMAR_BROWSER_BASE_URL, _EMAIL, _PASSWORD and _ARTIFACTS set, then
// `extra`. node applies its limit of `budgetSeconds` to the file as a whole;
// the run itself is cut a minute later, so node reports its own time-out.
inline Status runPageScript(const std::string& script, const std::string& baseURL,
                            const std::map<std::string, std::string>& extra, int budgetSeconds) {
  namespace proc = platform::proc;
  const std::string dir = PELLOMAR_BROWSER_DIR;
  std::vector<std::string> env = proc::environ_copy();
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_BASE_URL", baseURL);
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_EMAIL", Installation::kAdminEmail);
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_PASSWORD", Installation::kAdminPassword);
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_ARTIFACTS", PELLOMAR_BROWSER_ARTIFACTS);
  for (const auto& [name, value] : extra) env = proc::env_with(std::move(env), name, value);
  proc::Command node;
  node.argv = {"node", "--test", "--test-reporter=spec", "--test-timeout=" + std::to_string(budgetSeconds * 1000),
               dir + "/" + script};
  node.env = std::move(env);
  node.dir = dir;
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(budgetSeconds + 60));
  return proc::run(ctx, node);
}

}  // namespace pellomar::e2e
