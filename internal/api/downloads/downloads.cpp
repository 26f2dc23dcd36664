/*
 * Answers an operator's request for a stored backup with the artifact as a named attachment. The
 * handler is a row of steps, each needing the one before it: session, backup id, database row,
 * artifact location, key provider, opened file. A step that fails answers at once with a JSON body
 * sent as plain text, and nothing after it runs. The attachment's own headers are set only once
 * all of these steps have passed.
 */
#include "internal/api/core/backup_download.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/downloads/downloads_routes.hpp"
#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/download_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/file_server.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/serve.hpp"

namespace pellomar::api {

using platform::id::UUID;

namespace {

// Bounds the stem alone. With "-", the 36-character id and ".backup" the longest name is 64 + 1 +
// 36 + 7 = 108 bytes.
constexpr size_t kFilenameStemBytes = 64;

bool filenameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// {"error": message} (and "hint") as the body of a plain-text answer.
void answerPlain(http::ResponseWriter& w, int status, std::string_view message, std::string_view hint = "") {
  platform::json::Writer j;
  j.begin_object();
  j.field("error", message);
  if (!hint.empty()) j.field("hint", hint);
  j.end_object();
  http::write_text(w, status, j.take());
}

}  // namespace

std::string backupFilename(std::string_view databaseName, const UUID& backupID) {
  // Trimmed before the characters are replaced, so that a name that begins
  // with a replaced character keeps its "_" ("ümlaut" gives "_mlaut").
  const size_t first = databaseName.find_first_not_of("._-");
  // When first is found, find_last_not_of finds something too, so the length is at least 1:
  // "__x__" has first and last at 2 and gives "x".
  const std::string_view name = first == std::string_view::npos
                                    ? std::string_view()
                                    : databaseName.substr(first, databaseName.find_last_not_of("._-") - first + 1);
  std::string stem;
  for (size_t i = 0; i < name.size();) {
    const char c = name[i];
    // Where char is signed, bytes from 0x80 up are negative and would pass this test without the
    // cast.
    if (static_cast<unsigned char>(c) < 0x80) {
      stem.push_back(filenameChar(c) ? c : '_');
      ++i;
      continue;
    }
    // One "_" stands for the whole decoded sequence, so the six bytes of two euro signs give "__".
    stem.push_back('_');
    i += platform::text::decode_rune(name, i).size;
  }
  if (stem.empty()) stem = "backup";
  // The stem is pure ASCII by now, so the cut cannot split a character. Nothing is trimmed again:
  // 63 letters and "/x" end in "_".
  if (stem.size() > kFilenameStemBytes) stem.resize(kFilenameStemBytes);
  return stem + "-" + backupID.str() + ".backup";
}

void DownloadRoutes::handleBackupDownload(http::ResponseWriter& w, http::Request& r) {
  const adminSession& session = sessionFromRequest(r);
  // The session comes back as a reference, so a missing one shows as a nil id.
  if (session.SessionID.is_nil()) return answerPlain(w, 401, "no session");
  const UUID tenant = session.TenantID;
  auto id = UUID::parse_any_form(r.path_param("id"));
  if (!id.ok()) return answerPlain(w, 400, "invalid backup id");
  const std::string t = tenant.str(), b = id->str();
  const Context& ctx = r.context();

  // The tenant comes from the session, so another tenant's backup gets the same 404 as an unknown
  // id.
  auto info =
      core_.svc().downloads().LoadBackupForDownload(ctx, tenant, *id, core_.databaseScope(r, "backup.download"));
  if (!info.ok()) {
    if (is(info.error(), authifadapter::ErrBackupNotFound)) {
      return answerPlain(w, statusOf(info.error()), "backup not found");
    }
    if (is(info.error(), authifadapter::ErrBackupNotSuccessful)) {
      return answerPlain(w, statusOf(info.error()), "backup has no successful artifact to serve");
    }
    log::printf("[backup.download] load failed tenant=%s backup=%s: %v", t, b, info.error());
    return answerPlain(w, 500, "backup lookup failed");
  }
  auto found = core_.svc().storageTargets().ResolveBackupArtifact(ctx, tenant, *id, core_.cfg().StorageBasePath);
  if (!found.ok()) {
    const Error& err = found.error();
    if (is(err, storage::ErrArtifactNotFound)) {
      log::printf("[backup.download] artifact missing tenant=%s backup=%s: %v", t, b, err);
      return answerPlain(w, statusOf(err), "backup artifact not found in readable storage location");
    }
    if (is(err, storage::ErrStorageLocationUnreadable)) {
      log::printf("[backup.download] storage unreadable tenant=%s backup=%s: %v", t, b, err);
      return answerPlain(w, 409, "storage target is not readable from the console host",
                         "the backup lives in the customer storage target on the agent host; serve it there or "
                         "mount the target on the console host");
    }
    if (is(err, storage::ErrNoStorageLocation)) {
      return answerPlain(w, 409, "no storage location configured", "set a storage target under /admin/storage");
    }
    log::printf("[backup.download] resolve failed tenant=%s backup=%s: %v", t, b, err);
    return answerPlain(w, 500, "artifact resolution failed");
  }
  // An ok result may still hold no provider; the log line at the end reports that as kms being
  // false.
  auto keys = resolveBackupReadProvider(core_.svc(), ctx, tenant, *id);
  if (!keys.ok()) {
    log::printf("[backup.download] kms provider tenant=%s backup=%s: %v", t, b, keys.error());
    return answerPlain(w, 500, "backup is KMS-encrypted but cannot be decrypted: " + keys.error().message());
  }
  // The bucket it was found in, which need not be the active target's.
  const std::optional<storage::S3Config>& s3 = found->S3;
  // The pointer reaches into found, and the descriptor served below belongs to opened, so both
  // must outlive their use.
  auto opened = storage::openBackupArtifactForServe(ctx, *found, s3 ? &*s3 : nullptr, *keys, storage::systemTempDir());
  if (!opened.ok()) {
    if (is(opened.error(), storage::errArtifactDecryptFailed)) {
      log::printf("[backup.download] decrypt failed tenant=%s backup=%s: %v", t, b, opened.error());
      return answerPlain(w, statusOf(opened.error()), "backup artifact could not be decrypted (KMS)");
    }
    log::printf("[backup.download] open failed tenant=%s backup=%s path-set source=%s: %v", t, b, found->Source,
                opened.error());
    return answerPlain(w, 404, "backup artifact not readable on the console host");
  }
  w.set("Content-Disposition", "attachment; filename=\"" + backupFilename(info->DatabaseName, *id) + "\"");
  w.set("X-Backup-Id", b);
  w.set("X-Backup-Source", found->Source);
  // Written before the bytes go out, so it records the start of a transfer, not its completion.
  log::printf("[backup.download] served tenant=%s backup=%s source=%s object_key=%s kms=%t", t, b, found->Source,
              found->ObjectKey, static_cast<bool>(*keys));
  // The completion time is preferred to the file's own because a temporary copy is dated anew on
  // each request, which would defeat If-Modified-Since.
  http::serve_open_file(w, r, opened->fd(), opened->size(), info->CompletedAt.value_or(opened->modified()),
                        kBackupContentType);
}

}  // namespace pellomar::api
