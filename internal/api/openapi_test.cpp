// The OpenAPI document against the console itself: served as compiled in to
// anyone, every token route of the real route table documented with the
// permission its guard names, every documented operation a real route,
// every $ref resolving inside the document, and the served bytes passing the OpenAPI linter.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/api/openapi/openapi_routes.hpp"
#include "internal/api/server_testing.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/proc/proc.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;

// Parses the compiled-in text afresh on each call, so every caller gets a node tree of its own.
// The copy into a std::string is there because the document comes as a string_view.
YAML::Node parsedDocument() { return YAML::Load(std::string(openAPIDocument())); }

// One operation as the tests see it: the parsed node, and whether it lifts the document-wide
// security by an empty list. A missing security key is not an override, as the operation then
// inherits the document's setting.
struct documentedOperation {
  YAML::Node node;
  bool publicOverride = false;  // security: []
};

// "GET /path" for every operation of the document.
std::map<std::string, documentedOperation> operationsOf(const YAML::Node& doc) {
  std::map<std::string, documentedOperation> out;
  // Each key below a path is taken as a method, so a path-level key such as "parameters" would
  // show up as an operation and fail the comparison with the route table.
  for (const auto& path : doc["paths"]) {
    for (const auto& op : path.second) {
      std::string method = op.first.as<std::string>();
      // The document writes methods in lower case and route patterns in upper case: "get" below
      // "/api/v1/openapi.json" becomes "GET /api/v1/openapi.json". The cast to unsigned char is
      // needed because toupper is undefined for negative values.
      for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const YAML::Node security = op.second["security"];
      // The key must exist and be an empty sequence; testing the size alone would also count
      // operations that leave security out.
      out[method + " " + path.first.as<std::string>()] = {op.second,
                                                          security && security.IsSequence() && security.size() == 0};
    }
  }
  return out;
}

// Checks the shape only: a lower-case first letter, then letters and digits. "listBackups" passes;
// "ListBackups", "list_backups" and the empty string do not.
bool isLowerCamel(const std::string& s) {
  if (s.empty() || !std::islower(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Whether `description` begins with "Permission: " and exactly `permission`.
bool namesPermission(const std::string& description, const std::string& permission) {
  const std::string head = "Permission: " + permission;
  // rfind with position 0 tries only the start of the string, which makes it a prefix test.
  if (description.rfind(head, 0) != 0) return false;
  if (description.size() == head.size()) return true;
  const unsigned char next = static_cast<unsigned char>(description[head.size()]);
  // The permission must end where the match ends. For "db.read", "Permission: db.read. Lists ..."
  // passes because a space follows the dot, while "db.reader" and "db.read.all" fail as longer
  // names.
  return !std::isalnum(next) && next != '_' &&
         !(next == '.' && head.size() + 1 < description.size() &&
           std::isalnum(static_cast<unsigned char>(description[head.size() + 1])));
}

// Adds nothing of its own; routes_ and server_, which the tests below use, come from the base
// fixture.
class OpenAPIDocument : public testing::ConsoleTest {};

TEST_F(OpenAPIDocument, ServedAsCompiledInWithOrWithoutAToken) {
  // Three callers: no credentials, a bearer token that is not valid, and a scheme other than
  // Bearer. The last two show that a bad Authorization header is ignored here and not answered
  // with a refusal.
  for (const std::map<std::string, std::string>& headers : std::vector<std::map<std::string, std::string>>{
           {}, {{"Authorization", "Bearer pmt_not_a_token"}}, {{"Authorization", "Basic Zm9vOmJhcg=="}}}) {
    Browser anyone(routes_);
    Answer a = anyone.get("/api/v1/openapi.json", headers);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/yaml; charset=utf-8");
    EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(a.body, openAPIDocument());
  }
}

TEST_F(OpenAPIDocument, AgreesWithTheRouteTable) {
  const YAML::Node doc = parsedDocument();
  ASSERT_EQ(doc["openapi"].as<std::string>(), "3.1.0");
  const std::map<std::string, documentedOperation> documented = operationsOf(doc);

  // Keyed by pattern so that both directions can be looked up. emplace copies the pattern into the
  // key before the route is moved into the value, and a repeated pattern would keep its first
  // route.
  std::map<std::string, Route> table;
  for (Route& r : server_->routeTable()) table.emplace(r.pattern, std::move(r));

  // Every token route is documented with the permission its guard checks.
  for (const auto& [pattern, route] : table) {
    // Only these two guards mark a token route; routes behind other guards need no entry in the
    // document.
    const bool token = route.guard == Guard::APIToken || route.guard == Guard::APITokenBulk;
    if (!token) continue;
    auto it = documented.find(pattern);
    if (it == documented.end()) {
      ADD_FAILURE() << pattern << " is a token route but not documented";
      continue;
    }
    // A missing description reads as the empty string, which then fails the prefix checks below
    // with the pattern in the message.
    const std::string description = it->second.node["description"].as<std::string>("");
    if (route.guard == Guard::APIToken) {
      EXPECT_TRUE(namesPermission(description, route.permission))
          << pattern << " needs " << route.permission << " but is described as: " << description;
    } else {
      // The handler decides per request; the description names each case.
      EXPECT_EQ(description.rfind("Permission: ", 0), 0u) << pattern << ": " << description;
    }
    EXPECT_FALSE(it->second.publicOverride) << pattern << " is guarded but documented without security";
  }

  // Every documented operation is a route, or waits for one on a list.
  std::set<std::string> operationIDs;
  for (const auto& [pattern, op] : documented) {
    // An operation without an operationId yields "", which isLowerCamel rejects; insert reports
    // false in second for an id already seen.
    const std::string id = op.node["operationId"].as<std::string>("");
    EXPECT_TRUE(isLowerCamel(id)) << pattern << ": operationId " << id;
    EXPECT_TRUE(operationIDs.insert(id).second) << pattern << ": operationId " << id << " twice";
    auto it = table.find(pattern);
    if (it == table.end()) {
      ADD_FAILURE() << pattern << " is documented but not in the route table";
      continue;
    }
    // The counterpart of the publicOverride check above: a public route must say "security: []",
    // or generated clients would ask for a token it does not need.
    if (it->second.guard == Guard::Public) {
      EXPECT_TRUE(op.publicOverride) << pattern << " is public but documented as needing a token";
    } else {
      EXPECT_TRUE(it->second.guard == Guard::APIToken || it->second.guard == Guard::APITokenBulk)
          << pattern << " is documented but is no token route";
    }
  }

  // The path parameters are the uuid ids the handlers parse.
  const YAML::Node id = doc["components"]["parameters"]["IDParam"];
  // The fallbacks differ from the expected values, so a field missing from the parameter fails its
  // expectation.
  EXPECT_EQ(id["in"].as<std::string>(""), "path");
  EXPECT_TRUE(id["required"].as<bool>(false));
  EXPECT_EQ(id["schema"]["format"].as<std::string>(""), "uuid");
}

// The node a local reference names ("#/components/schemas/Error"), or an
// undefined node.
YAML::Node resolve(const YAML::Node& doc, const std::string& ref) {
  // Only references into this same document are followed; one that starts with a file name ends
  // here.
  if (ref.rfind("#/", 0) != 0) return YAML::Node(YAML::NodeType::Undefined);
  YAML::Node at(doc);  // shares doc's node; reset() below rebinds, never writes
  size_t start = 2;
  while (start <= ref.size()) {
    size_t end = ref.find('/', start);
    if (end == std::string::npos) end = ref.size();
    std::string part = ref.substr(start, end - start);
    // "~1" is decoded before "~0", as JSON Pointer requires. The other way round "~01" would turn
    // into "~1" and then wrongly into "/"; in this order it ends as the literal "~1".
    for (size_t p; (p = part.find("~1")) != std::string::npos;) part.replace(p, 2, "/");
    for (size_t p; (p = part.find("~0")) != std::string::npos;) part.replace(p, 2, "~");
    // Only maps are walked, so a pointer that goes on below a scalar or into a sequence by index
    // counts as unresolved.
    if (!at.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    // The lookup goes through a const reference because yaml-cpp's non-const operator[] may create
    // an entry for a missing key, here in the caller's document.
    const YAML::Node next = static_cast<const YAML::Node&>(at)[part];
    if (!next) return YAML::Node(YAML::NodeType::Undefined);
    // Plain assignment would overwrite the shared node with its child and so change doc for later
    // lookups.
    at.reset(next);
    start = end + 1;
  }
  return at;
}

// Walks the whole tree depth first and records each scalar "$ref" value. References are noted but
// not followed, so schemas that refer to each other cause no endless recursion.
void collectRefs(const YAML::Node& n, std::vector<std::string>& out) {
  if (n.IsMap()) {
    for (const auto& kv : n) {
      if (kv.first.as<std::string>() == "$ref" && kv.second.IsScalar()) out.push_back(kv.second.as<std::string>());
      collectRefs(kv.second, out);
    }
  } else if (n.IsSequence()) {
    for (const auto& v : n) collectRefs(v, out);
  }
}

TEST(OpenAPIDocumentRefs, EveryRefResolvesInsideTheDocument) {
  const YAML::Node doc = parsedDocument();
  std::vector<std::string> refs;
  collectRefs(doc, refs);
  // Without this the loop below would pass on an empty list, for instance if collectRefs stopped
  // finding anything.
  ASSERT_FALSE(refs.empty());
  for (const std::string& ref : refs) EXPECT_TRUE(resolve(doc, ref).IsDefined()) << ref;

  // The check itself tells a broken reference from a good one.
  EXPECT_TRUE(resolve(doc, "#/components/schemas/Error").IsMap());
  EXPECT_FALSE(resolve(doc, "#/components/schemas/Nope").IsDefined());
  EXPECT_FALSE(resolve(doc, "other.yaml#/components/schemas/Error").IsDefined());
  EXPECT_TRUE(resolve(doc, "#/paths/~1api~1v1~1openapi.json/get").IsMap());
}

TEST_F(OpenAPIDocument, ServedBytesPassTheLinter) {
  Browser anyone(routes_);
  const Answer a = anyone.get("/api/v1/openapi.json");
  ASSERT_EQ(a.status, 200);
  test::TempDir dir("plm-openapi");
  ASSERT_FALSE(dir.path().empty());
  test::writeFile(dir / "openapi.yaml", a.body);

  const std::string cli = std::string(PELLOMAR_REDOCLY_DIR) + "/node_modules/.bin/redocly";
  // A missing linter fails the test instead of skipping it, so the check cannot silently drop out.
  ASSERT_EQ(::access(cli.c_str(), X_OK), 0) << cli << " is missing: run scripts/setup-deps";
  platform::proc::Command cmd;
  cmd.argv = {cli, "lint", dir / "openapi.yaml"};
  std::vector<std::string> env = platform::proc::environ_copy();
  // No reports home and no update checks: the test runs offline.
  env = platform::proc::env_with(env, "REDOCLY_TELEMETRY", "off");
  env = platform::proc::env_with(env, "REDOCLY_SUPPRESS_UPDATE_NOTICE", "true");
  cmd.env = env;
  cmd.dir = dir.path();
  // Both output streams land in out, so a failure message shows everything the linter printed.
  cmd.stderr_mode = platform::proc::Stdio::Stdout;
  platform::io::StringWriter out;
  auto [lintCtx, cancel] = Context::background().with_timeout(base::seconds(180));
  const platform::proc::StreamedRun run = platform::proc::run_streaming(lintCtx, cmd, out);
  EXPECT_TRUE(run.status.ok()) << out.str();
  // The exit status alone is not relied on: the linter must also say that it found the description
  // valid.
  EXPECT_NE(out.str().find("Your API description is valid"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace pellomar::api
