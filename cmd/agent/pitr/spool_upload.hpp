// The upload of one finished file of an archive spool (a WAL segment, a
// binlog file): encrypted once into "<file>.enc" beside it, then sent by
// one PUT bound to the caller's context. The encrypted file is removed on
// every way out but a kill, whose copy the next pass removes
// (removeLeftEncryptedCopies); the plain one stays for the caller to drop
// once the console has answered. Safe to run for different files at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/http/client.hpp"

namespace pellomar::agent::pitr {

// PUTs the file `name` of `spool` to `url` for the database, with
// `headers` beside the content type and the database id, within the
// agent's upload timeout (4 h when unset). The console's answer, at most
// 1 MiB of it; "encrypt: %w" or "open %s: %s" before anything is sent.
Result<platform::http::ClientResponse> putSpooledFile(link::AgentClient& a, const Context& ctx,
                                                      const std::string& spool, const std::string& name,
                                                      const std::string& url, const std::string& databaseID,
                                                      const std::vector<std::pair<std::string, std::string>>& headers);

// Removes from `spool` the encrypted copy ("<file>.enc") of every file
// whose name `uploadable` accepts: one is left only by a process killed
// while it uploaded that file, and nothing else would ever take it away.
// Logged under `tag`. Only the one task that uploads from the spool may
// call it, before a pass: no copy of its own is being made then.
void removeLeftEncryptedCopies(const std::string& spool, const std::function<bool(std::string_view)>& uploadable,
                               std::string_view tag);

}  // namespace pellomar::agent::pitr
