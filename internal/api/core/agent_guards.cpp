// The agent guard and the helpers of the agent routes.
#include "internal/api/core/agent_guards.hpp"

#include <limits.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "internal/api/core/respond.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/agent_database.hpp"
#include "internal/wire/agent_reports.hpp"
#include "internal/wire/archive_lists.hpp"
#include "internal/wire/heartbeat.hpp"

namespace pellomar::api {

namespace {

// Static storage lets agentFromRequest hand out a reference to it for a request without a caller.
// Its nil tenant and empty agent id are what the resolve helpers turn into a 401.
const agentCaller kNoAgent{};

void setCaller(http::Request& r, agentCaller c) {
  // The record is stored whole and const, so a caller once attached is not edited in place; a
  // change goes in as a new record.
  r.set_value<agentCaller>(std::make_shared<const agentCaller>(std::move(c)));
}

Result<std::string> consoleHostname() {
  // The last byte is kept from gethostname and stays zero, so the buffer ends in a terminator even
  // where the call fills everything it was given.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Error(std::string("gethostname failed"));
  return std::string(buf);
}

}  // namespace

const agentCaller& agentFromRequest(const http::Request& r) {
  const agentCaller* c = r.value<agentCaller>();
  return c ? *c : kNoAgent;
}

// Copies the record, sets one field and attaches the copy, so an agent id that is already there
// survives. withAgentIDCtx works the same way, which lets the guard attach the tenant first and
// the agent only after its key is settled.
void withAgentTenantID(http::Request& r, const platform::id::UUID& tenant) {
  agentCaller c = agentFromRequest(r);
  c.TenantID = tenant;
  setCaller(r, std::move(c));
}

void withAgentIDCtx(http::Request& r, std::string agentID) {
  agentCaller c = agentFromRequest(r);
  c.AgentID = std::move(agentID);
  setCaller(r, std::move(c));
}

// With 24 random bytes the hex part has 48 characters, so a key is 58 characters long with its
// prefix of 10. A failure of the random source is returned and no key is made.
Result<std::string> newAgentKey(platform::crypto::RandomSource& random) {
  PLM_ASSIGN_OR_RETURN(std::string raw, platform::crypto::random_hex(kKeyRandomBytes, random));
  return std::string(kAgentKeyPrefix) + raw;
}

std::string agentIdentity(std::string_view machineID, std::string_view hostname, const platform::id::UUID& tenant) {
  std::string id = tenant.str();
  id += '-';
  // With both values empty the identity ends in the hyphen and names no agent;
  // refuseUnknownAgentKey turns that case away before it calls this.
  id += machineID.empty() ? hostname : machineID;
  return id;
}

std::string agentErrorBody(std::string_view message) {
  platform::json::Writer j;
  j.begin_object();
  j.field("error", message);
  j.end_object();
  return j.take();
}

void writeAgentJSONError(http::ResponseWriter& w, int status, std::string_view message) {
  writeAgentJSON(w, status, agentErrorBody(message));
}

// The checks run in a fixed order and the first that fails supplies the text, so an empty id
// together with 0 days is answered "database_id is required". A body that cannot be read and one
// that cannot be decoded get the same 400.
std::optional<agentArchiveCleanup> readAgentArchiveCleanup(http::ResponseWriter& w, http::Request& r) {
  auto body = r.read_body(wire::kArchiveCleanupBodyLimit);
  auto request =
      body.ok() ? wire::decodeArchiveCleanupRequest(*body) : Result<wire::archiveCleanupRequest>(body.error());
  std::string_view refusal;
  // Starts as an error and is replaced only when the chain below reaches the parse. The order of
  // the branches also keeps the request's fields from being read before the request is known to
  // hold a value.
  Result<platform::id::UUID> id = Error("no database id");
  if (!request.ok()) {
    refusal = "invalid request body";
  } else if (request->database_id.empty()) {
    refusal = "database_id is required";
  } else if (id = platform::id::UUID::parse_any_form(request->database_id); !id.ok()) {
    refusal = "invalid database_id";
  } else if (request->retention_days <= 0) {
    refusal = "retention_days must be greater than 0";
  }
  if (!refusal.empty()) {
    writeAgentJSONError(w, 400, refusal);
    return std::nullopt;
  }
  // An empty refusal means that every condition in the chain was tried and passed, so both request
  // and id hold values here.
  return agentArchiveCleanup{std::move(request->database_id), *id, request->retention_days};
}

// Writes no answer itself: a body that cannot be read or parsed comes back as the error, for the
// handler to answer.
Result<std::string> agentClaimToken(http::Request& r) {
  auto body = r.read_body(wire::kAgentBodyLimit);
  if (!body.ok()) return body.error();
  PLM_ASSIGN_OR_RETURN(wire::claimRequest claim, wire::parseClaimRequest(*body, wire::kAgentBodyLimit));
  return std::move(claim.claim_token);
}

void writeAgentStorageWriteError(http::ResponseWriter& w, const Error& cause, int status, std::string_view message) {
  // A full file system overrides the status passed in: a 500 with "upload failed" goes out as a
  // 507 whose text starts with "upload failed: storage target is full".
  if (is(cause, platform::base::ErrNoSpace)) {
    return writeAgentJSONError(w, 507, std::string(message) + ": storage target is full (no space left on device)");
  }
  writeAgentJSONError(w, status, message);
}

void writeAgentError(http::ResponseWriter& w, int status, std::string_view message) {
  http::write_text(w, status, agentErrorBody(message));
}

void writeAgentJSON(http::ResponseWriter& w, int status, std::string_view encoded) {
  writeJSONAs(w, status, "application/json", encoded);
}

// The tenant is checked before the agent, so a request with neither is told about the installation
// key. The caller is returned as a copy and does not depend on the request's record afterwards.
std::optional<agentCaller> resolveAgentAuth(http::ResponseWriter& w, const http::Request& r) {
  const agentCaller& c = agentFromRequest(r);
  if (c.TenantID.is_nil()) {
    writeAgentError(w, 401, "X-API-Key header is required");
    return std::nullopt;
  }
  if (c.AgentID.empty()) {
    writeAgentError(w, 401, "agent key required");
    return std::nullopt;
  }
  return c;
}

std::optional<agentCaller> resolveAgentTenantAuth(http::ResponseWriter& w, const http::Request& r) {
  const agentCaller& c = agentFromRequest(r);
  if (c.TenantID.is_nil()) {
    writeAgentError(w, 401, "X-API-Key header is required");
    return std::nullopt;
  }
  return c;
}

bool isAgentRemoteFrom(std::string_view hostnameHeader, const Result<std::string>& consoleHost) {
  const std::string_view agent = platform::text::trim_ascii_space(hostnameHeader);
  if (agent.empty()) return true;
  if (!consoleHost.ok() || platform::text::trim_ascii_space(*consoleHost).empty()) return true;
  // For the header " CONSOLE-1\t" and the console "Console-1" both sides become "console-1", so
  // the agent is local.
  return platform::text::ascii_lower(agent) != platform::text::ascii_lower(*consoleHost);
}

bool isAgentRemote(const http::Request& r) {
  return isAgentRemoteFrom(r.header("X-Agent-Hostname"), consoleHostname());
}

// The returned handler captures this, so the core must outlive the routes built from it. The
// installation key is settled first, then the agent key, and h is called only at the very end;
// each refusal returns before that.
http::Handler ServerCore::withAgentAPIKey(agentKeyRule rule, http::Handler h) {
  return [this, rule, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    const std::string_view apiKey = r.header("X-API-Key");
    if (apiKey.empty()) return writeAgentError(w, 401, "X-API-Key header is required");
    const std::string apiHash = platform::crypto::sha256_hex(apiKey);
    // Stays empty both when no agent key came and when the rule is TenantOnly. On a tenant route
    // the agent steps below are therefore skipped, and a key sent along is neither refused nor
    // confirmed.
    std::optional<std::string> agentHash;
    if (const std::string_view agentKey = r.header("X-Agent-Key");
        !agentKey.empty() && rule != agentKeyRule::TenantOnly) {
      agentHash = platform::crypto::sha256_hex(agentKey);
    }
    // Both hashes go into one lookup. An unknown installation key comes back as an error, an
    // unknown agent key as a success without AgentID, which is why the two are told apart in
    // different places below.
    auto m = svc_->agents().ResolveAgentKeys(r.context(), apiHash, agentHash);
    if (!m.ok()) {
      if (is(m.error(), authifadapter::ErrInstallationKeyNotFound)) {
        // The hash prefix tells keys apart in the log; the key itself never
        // appears.
        log::printf("[agent-auth] invalid API key (hash prefix %s)", apiHash.substr(0, 8));
        return writeAgentError(w, 401, "invalid API key");
      }
      // Not the agent's fault: it retries, where a 401 would end its start.
      log::printf("[agent-auth] key lookup: %v", m.error());
      return writeAgentError(w, 503, "authentication unavailable");
    }
    withAgentTenantID(r, m->TenantID);
    if (agentHash) {
      if (!m->AgentID) {
        log::printf("[agent-auth] invalid agent key (hash prefix %s)", agentHash->substr(0, 8));
        return refuseUnknownAgentKey(w, r, m->TenantID);
      }
      // From the first request that carries it on, the key alone speaks for
      // the agent; a request that goes on must have recorded that.
      if (!m->Confirmed) {
        if (Status st = svc_->agents().ConfirmAgentKey(r.context(), *agentHash); !st.ok()) {
          log::printf("[agent-auth] confirm agent key (agent=%s): %v", *m->AgentID, st.error());
          return writeAgentError(w, 503, "authentication unavailable");
        }
      }
      withAgentIDCtx(r, std::move(*m->AgentID));
    } else if (rule == agentKeyRule::Required) {
      // A FirstContact request without a key does not stop here: it reaches its handler with the
      // tenant attached and an empty AgentID.
      return writeAgentError(w, 401, "agent key required");
    }
    h(w, r);
  };
}

void ServerCore::refuseUnknownAgentKey(http::ResponseWriter& w, const http::Request& r,
                                       const platform::id::UUID& tenant) {
  const std::string_view machineID = r.header("X-Agent-Machine-ID");
  const std::string_view hostname = r.header("X-Agent-Hostname");
  if (machineID.empty() && hostname.empty()) return writeAgentError(w, 401, "invalid agent key");
  // An agent that was deleted, or whose key was reset, still sends the key
  // it was given. Told so, it makes first contact again, which issues a new
  // key only where a keyless heartbeat is let through anyway; an identity
  // whose key is in use elsewhere keeps the plain refusal.
  const std::string id = agentIdentity(machineID, hostname, tenant);
  auto open = svc_->agents().AgentMayRegisterAgain(r.context(), id, tenant);
  if (!open.ok()) {
    log::printf("[agent-auth] agent lookup (agent=%s): %v", id, open.error());
    return writeAgentError(w, 503, "authentication unavailable");
  }
  if (!*open) return writeAgentError(w, 401, "invalid agent key");
  http::write_text(w, wire::kRegisterAgainStatus, wire::encodeRegisterAgain());
}

bool ServerCore::requireActiveAgent(http::ResponseWriter& w, const http::Request& r, std::string_view agentID,
                                    const platform::id::UUID& tenant) {
  // There are three outcomes: an error, a success without a row, and a row. The tenant is part of
  // the lookup, so another tenant's agent counts as not found.
  auto found = svc_->agents().GetAgent(r.context(), agentID, tenant);
  if (!found.ok()) {
    // Not the agent's fault: it asks again, where a 401 tells it that it
    // is gone.
    log::printf("[agent-auth] agent lookup (agent=%s): %v", agentID, found.error());
    writeAgentJSONError(w, 503, "agent lookup unavailable");
    return false;
  }
  const std::optional<authifadapter::Agent>& a = *found;
  if (!a) {
    writeAgentJSONError(w, 401, "agent not found");
    return false;
  }
  // Any status other than "active" is refused, "paused" for one, so a new status stays shut out
  // until it is let through here.
  if (a->LifecycleStatus != "active") {
    writeAgentJSONError(w, 403, "agent not active");
    return false;
  }
  return true;
}

Result<platform::id::UUID> ServerCore::resolveTenantID(const Context& ctx) const {
  return svc_->agents().InstallationTenantID(ctx);
}

}  // namespace pellomar::api
