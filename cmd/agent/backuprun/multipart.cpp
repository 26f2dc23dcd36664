/*
 * Sends one encrypted artifact to the console in parts and can pick up where a killed process
 * stopped. The upload derives a repeatable scratch path, looks there for an earlier encryption
 * with a matching resume file, and otherwise encrypts the dump and asks the console for a new
 * upload id. It then sends the parts not yet recorded, saving the resume file after each accepted
 * one, and finishes with the completion call. The scratch file and the resume file are the state
 * shared between runs, and they are only valid as a pair, which dictates the order in which they
 * are removed and written. The remaining functions encrypt, hash, read and write those two files
 * or make the single console calls.
 */
#include "cmd/agent/backuprun/multipart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "cmd/agent/backup/artifact_pipeline.hpp"
#include "cmd/agent/backuprun/limits.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/workdir/sweep.hpp"
#include "cmd/agent/workdir/temp_dir.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/io/pass_through.hpp"
#include "internal/platform/io/pipeline.hpp"
#include "internal/platform/json/indent.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/wire/agent_reports.hpp"
#include "internal/wire/backup.hpp"
#include "internal/wire/multipart.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::agent::road {

namespace io = platform::io;
namespace pjson = platform::json;

namespace {

// 16 MiB, the bound handed to the JSON parser so that a damaged or foreign file is not read
// without limit.
constexpr size_t kResumeFileLimit = size_t{16} << 20;

// Reads errno, so it must be called directly after the failed system call, before anything else
// can change the value.
Error sysError(std::string_view op, const std::string& path) {
  return Error(strf("%s %s: %s", op, path, base::errno_text(errno)));
}

std::string hexDigest(const platform::crypto::Digest& d) {
  return platform::text::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The encryption into the scratch file with the digest of what it holds,
// flushed when a later run may read it back.
Result<uploadResult> encryptReaderWithDigest(const link::AgentClient& a, io::Reader& plain,
                                             const std::string& encryptedPath, bool flush) {
  // Checked before the open below, because O_TRUNC would already have emptied an existing scratch
  // file by the time the missing key was noticed.
  if (!a.encryption) return Error("agent has no encryption configured");
  const int out = ::open(encryptedPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return sysError("open", encryptedPath);
  // The writer only borrows the descriptor, since fsync and fstat still need it after the pipeline
  // is closed. The guard below closes it on every return, after the error text for a failed call
  // has been built.
  io::FdWriter file(out, encryptedPath, io::FdMode::kBorrow);
  struct closeOnExit {
    int fd;
    ~closeOnExit() { ::close(fd); }
  } closer{out};
  PLM_ASSIGN_OR_RETURN(auto sealed, backup::artifactPipeline::open(a.encryption.get(), file));
  PLM_TRY(io::copy(plain, *sealed, kReadPiece));
  // Closing comes before the flush, the size and the sum, so that whatever the pipeline writes at
  // its end is included in all three.
  PLM_TRY(sealed->close());
  if (flush && ::fsync(out) != 0) return sysError("fsync", encryptedPath);
  struct stat st {};
  if (::fstat(out, &st) != 0) return sysError("stat", encryptedPath);
  return uploadResult{st.st_size, sealed->sums().sha256};
}

Result<uploadResult> encryptToTempWithDigest(const link::AgentClient& a, const std::string& plainPath,
                                             const std::string& encryptedPath, bool flush = true) {
  // Repeats the check of the stream version so that an agent without encryption fails before the
  // dump is opened.
  if (!a.encryption) return Error("agent has no encryption configured");
  const int in = ::open(plainPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open", plainPath);
  io::FdReader plain(in, plainPath, io::FdMode::kOwn);
  return encryptReaderWithDigest(a, plain, encryptedPath, flush);
}

// The digest of a scratch file that an earlier run encrypted.
Result<std::string> fileDigest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path);
  io::FdReader file(fd, path, io::FdMode::kOwn);
  // The resume file stores no digest, so a resumed upload has to read the whole scratch file again
  // to report the hash of the stored bytes.
  platform::crypto::Sha256 h;
  std::string buf(kReadPiece, '\0');
  while (true) {
    PLM_ASSIGN_OR_RETURN(size_t n, file.read(buf.data(), buf.size()));
    if (n == 0) break;
    h.update(std::string_view(buf.data(), n));
  }
  return hexDigest(h.finish());
}

Duration apiTimeout(const link::Config& cfg) { return link::apiRequestTimeout(cfg); }

// A failure is ignored on purpose: callers use this for files that may not exist.
void removeQuietly(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace

Result<size_t> sectionReader::read(char* buf, size_t n) {
  // A section is handed out in as many reads as the buffer needs. With offset 20, length 9 and a
  // 4-byte buffer the reads return 4, 4 and 1 bytes, then 0 for the end.
  if (pos_ >= end_) return size_t{0};
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end_ - pos_));
  // pread leaves the descriptor's own position alone, so one open file can serve every part and
  // every retry.
  const ssize_t got = ::pread(fd_, buf, want, pos_);
  if (got < 0) return Error(strf("read encrypted temp: %s", base::errno_text(errno)));
  // Zero bytes before the section's end means the file was cut short. Returning 0 would look like
  // a normal end of the body, although the request has announced the full part length.
  if (got == 0) return Error("read encrypted temp: file shorter than its parts");
  pos_ += got;
  return static_cast<size_t>(got);
}

std::string multipartScratchPath(const std::string& dir, const std::string& backupID, const std::string& dumpPath,
                                 std::string_view instanceTag) {
  std::string material = backupID;
  // The zero byte keeps the two fields apart: without it, id "ab" with path "c" would hash like id
  // "a" with path "bc". The name depends on nothing that varies between runs with the same
  // arguments, which is how a later run finds the file.
  material.push_back('\0');
  material += dumpPath;
  const std::string hex = platform::crypto::sha256_hex(material);
  return dir + "/" + workdir::scratchName("pellomar-multipart-encrypted-", instanceTag) + hex.substr(0, 16) + ".backup";
}

Result<int64_t> encryptToTemp(const link::AgentClient& a, const std::string& plainPath,
                              const std::string& encryptedPath) {
  PLM_ASSIGN_OR_RETURN(uploadResult r, encryptToTempWithDigest(a, plainPath, encryptedPath));
  return r.storedSize;
}

Result<uploadResult> encryptToScratch(const link::AgentClient& a, const std::string& plainPath,
                                      const std::string& encryptedPath) {
  return encryptToTempWithDigest(a, plainPath, encryptedPath, false);
}

Result<uploadResult> encryptToScratch(const link::AgentClient& a, io::Reader& plain, const std::string& encryptedPath) {
  return encryptReaderWithDigest(a, plain, encryptedPath, false);
}

// Every kind of unusable file, whether missing, malformed or belonging to another upload, gives
// the same empty answer, which the caller takes as a reason to start afresh.
std::optional<resumeState> loadResumeState(const std::string& path, const std::string& backupID, int64_t totalSize) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  io::FdReader file(fd, path, io::FdMode::kOwn);
  auto doc = pjson::parse_reader(file, kResumeFileLimit);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  resumeState s;
  try {
    const nlohmann::json& j = *doc;
    // A missing or null field becomes an empty string or 0. A field of the wrong type throws
    // instead and lands in the catch below, which rejects the whole state.
    auto text = [&](const char* k) { return j.contains(k) && !j[k].is_null() ? j[k].get<std::string>() : ""; };
    auto integer = [&](const char* k) -> int64_t { return j.contains(k) && !j[k].is_null() ? j[k].get<int64_t>() : 0; };
    s.backup_id = text("backup_id");
    s.upload_id = text("upload_id");
    s.server_url = text("server_url");
    s.total_size = integer("total_size");
    s.part_size = integer("part_size");
    if (j.contains("parts") && !j["parts"].is_null()) {
      for (const auto& p : j["parts"]) {
        completedPart cp;
        // The part number is the one required field: at() throws when it is absent, because a part
        // without a number could not be matched to its bytes.
        cp.part_number = p.at("part_number").get<int64_t>();
        cp.etag = p.contains("etag") && !p["etag"].is_null() ? p["etag"].get<std::string>() : "";
        s.parts.push_back(std::move(cp));
      }
    }
    if (const std::string at = text("started_at"); !at.empty()) {
      auto t = platform::text::parse_rfc3339(at);
      // An unreadable time is tolerated and leaves the default, since nothing in the upload
      // depends on it.
      if (t.ok()) s.started_at = *t;
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // The caller passes the scratch file's present size as the total, so a state is refused when the
  // file beside it has changed length.
  if (s.backup_id != backupID || s.total_size != totalSize) return std::nullopt;
  return s;
}

Status saveResumeState(const std::string& path, const resumeState& state) {
  platform::json::Writer w;
  w.begin_object();
  w.key("backup_id");
  w.string(state.backup_id);
  w.key("upload_id");
  w.string(state.upload_id);
  w.key("server_url");
  w.string(state.server_url);
  w.key("total_size");
  w.int64(state.total_size);
  w.key("part_size");
  w.int64(state.part_size);
  w.key("parts");
  // An empty list is written as null, which the loader reads back as no parts.
  if (state.parts.empty()) {
    w.null();
  } else {
    w.begin_array();
    for (const auto& p : state.parts) {
      w.begin_object();
      w.key("part_number");
      w.int64(p.part_number);
      w.key("etag");
      w.string(p.etag);
      w.end_object();
    }
    w.end_array();
  }
  w.key("started_at");
  w.string(platform::text::format_rfc3339_nano(state.started_at));
  w.end_object();
  PLM_ASSIGN_OR_RETURN(std::string compact, w.finish());
  std::string text;
  PLM_TRY(pjson::append_indented(text, compact, "", "  "));
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", tmp);
  io::FdWriter out(fd, tmp, io::FdMode::kOwn);
  Status st = out.write(text);
  // The first error is the one reported, but the file is closed in either case. With an error the
  // rename is not reached, so the previous state stays in place.
  if (st.ok() && ::fsync(fd) != 0) st = sysError("fsync", tmp);
  Status closed = out.close();
  if (st.ok()) st = closed;
  if (!st.ok()) return st;
  // The rename comes after fsync, so the final name refers either to the old state or to a
  // complete new one, never to a half-written file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError("rename", tmp);
  return Status();
}

std::vector<partSpan> multipartSpans(int64_t total, int64_t partSize) {
  std::vector<partSpan> out;
  // Guards the division below and yields no parts.
  if (partSize <= 0) return out;
  // Rounds up. For 31 bytes in parts of 10, (31 + 9) / 10 gives 4 parts; the fourth would end at
  // 40, past the total, so its length is 31 - 30 = 1. A total of 0 gives no parts.
  const int64_t n = (total + partSize - 1) / partSize;
  for (int64_t j = 1; j <= n; ++j) {
    const int64_t offset = (j - 1) * partSize;
    const int64_t length = j * partSize > total ? total - offset : partSize;
    out.push_back({offset, length});
  }
  return out;
}

Result<std::string> multipartInit(link::AgentClient& a, const std::string& backupID, int64_t encryptedSize,
                                  int* status) {
  const std::string body = link::mustJSON(wire::multipartInitRequest{.expected_total_size = encryptedSize});
  PLM_ASSIGN_OR_RETURN(auto resp, retriedConsoleCall(
                                      a, "multipart init", apiTimeout(a.cfg), "POST",
                                      wire::agentPath(wire::kAgentBackupUploadInitPattern, {backupID}),
                                      [&](platform::http::ClientRequest& r) {
                                        // The body is copied rather than moved, so the function
                                        // can prepare the request again for another attempt.
                                        r.body = body;
                                        r.headers.set("Content-Type", "application/json");
                                        return Status();
                                      },
                                      status));
  PLM_ASSIGN_OR_RETURN(wire::multipartInitAnswer init, wire::parseMultipartInitAnswer(resp.body));
  return std::move(init.upload_id);
}

Result<std::string> multipartUploadPart(link::AgentClient& a, const std::string& backupID, const std::string& uploadID,
                                        int64_t partNumber, int fd, int64_t offset, int64_t length) {
  // Declared outside the function that prepares the request, because the request keeps only a raw
  // pointer to it and reads from it after that function has returned.
  std::unique_ptr<sectionReader> section;
  PLM_ASSIGN_OR_RETURN(auto resp,
                       retriedConsoleCall(
                           a, strf("multipart part %d", partNumber), uploadTimeout(a.cfg), "PUT",
                           wire::agentPath(wire::kAgentBackupUploadPartPattern, {backupID, std::to_string(partNumber)}),
                           [&](platform::http::ClientRequest& r) {
                             // A new section for each call puts the reader back at the part's
                             // first byte, however far a failed attempt had read.
                             section = std::make_unique<sectionReader>(fd, offset, length);
                             r.headers.set("X-Upload-ID", uploadID);
                             r.headers.set("Content-Type", "application/octet-stream");
                             r.body_reader = section.get();
                             r.body_length = static_cast<uint64_t>(length);
                             return Status();
                           },
                           nullptr));
  PLM_ASSIGN_OR_RETURN(wire::multipartPartAnswer part, wire::parseMultipartPartAnswer(resp.body));
  return std::move(part.etag);
}

Result<std::string> multipartCompleteBody(const std::string& uploadID, const std::vector<completedPart>& parts) {
  return wire::encodeBody(wire::multipartCompleteRequest{.upload_id = uploadID, .parts = parts});
}

Status multipartComplete(link::AgentClient& a, const std::string& backupID, const std::string& uploadID,
                         const std::vector<completedPart>& parts) {
  PLM_ASSIGN_OR_RETURN(std::string body, multipartCompleteBody(uploadID, parts));
  auto resp = retriedConsoleCall(
      a, "multipart complete", apiTimeout(a.cfg), "POST",
      wire::agentPath(wire::kAgentBackupUploadCompletePattern, {backupID}),
      [&](platform::http::ClientRequest& r) {
        r.body = body;
        r.headers.set("Content-Type", "application/json");
        return Status();
      },
      nullptr);
  // The answer's body is not looked at; a successful call is enough.
  if (!resp.ok()) return resp.error();
  return Status();
}

Result<uploadResult> uploadBackupMultipart(link::AgentClient& a, const std::string& backupID, const std::string& path) {
  const std::string scratch = multipartScratchPath(workdir::effectiveTempDir(), backupID, path, a.scratchTag);
  const std::string resume = scratch + ".resume";
  // Runs on failed uploads as well, and also removes the temporary file that a failed save can
  // leave. The descriptor opened further down is declared later, so it is closed before these
  // removals.
  struct removeOnExit {
    std::string scratch, resume;
    ~removeOnExit() {
      removeQuietly(scratch);
      removeQuietly(resume);
      removeQuietly(resume + ".tmp");
    }
  } cleanup{scratch, resume};

  // An earlier run's state counts only with the scratch file it describes;
  // its parts then come from that encryption, and nothing is encrypted
  // again.
  std::optional<resumeState> state;
  uploadResult stored;
  struct stat st {};
  if (::stat(scratch.c_str(), &st) == 0) {
    state = loadResumeState(resume, backupID, st.st_size);
    // A part size of 0 or less would produce no spans, and the loop would then send nothing.
    if (state && state->part_size <= 0) state.reset();
  }
  if (state) {
    auto digest = fileDigest(scratch);
    if (digest.ok()) {
      stored = {state->total_size, *digest};
      log::printf("resuming multipart upload %s (%d parts already uploaded)", state->upload_id, state->parts.size());
    } else {
      // An unreadable scratch file is no reason to give up: the state is dropped and the next
      // block encrypts the dump again.
      state.reset();
    }
  }
  if (!state) {
    // Must come before the encryption. Both encryptions can have the same size, so if the process
    // ended after the scratch file was rewritten, an old resume file still beside it could pass
    // the size check and join old parts to new bytes.
    removeQuietly(resume);
    auto enc = encryptToTempWithDigest(a, path, scratch);
    if (!enc.ok()) return errorf("encrypt to temp: %w", enc.error());
    stored = *enc;
    int status = 0;
    auto uploadID = multipartInit(a, backupID, stored.storedSize, &status);
    if (!uploadID.ok()) {
      // These answers carry the sentinel that tells the caller to try the single PUT; other
      // failures end the upload as ordinary errors.
      if (status == 404 || status == 405 || status == 501) {
        return Error::wrap("multipart init: " + uploadID.error().message(), uploadID.error(), ErrMultipartNotServed);
      }
      return errorf("multipart init: %w", uploadID.error());
    }
    state =
        resumeState{backupID, *uploadID, a.cfg.ServerURL, stored.storedSize, a.cfg.PartSize, {}, real_clock().now()};
    // Saved before the first part is sent, so that the upload id is on disk early. A failed save
    // costs only the chance to resume, so it is a warning here and in the loop.
    if (Status saved = saveResumeState(resume, *state); !saved.ok()) {
      log::printf("warning: could not persist resume state: %v", saved.error());
    }
  }

  // Cut with the recorded part size, not the current setting. If 1 MiB was recorded and the
  // setting is now 2 MiB, part 2 must still start at 1 MiB, or the recorded parts would not fit
  // the new ones.
  const std::vector<partSpan> spans = multipartSpans(state->total_size, state->part_size);
  const int64_t n = static_cast<int64_t>(spans.size());
  std::set<int64_t> done;
  for (const auto& p : state->parts) done.insert(p.part_number);
  const int fd = ::open(scratch.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("open encrypted temp: %w", sysError("open", scratch));
  io::FdReader keepOpen(fd, scratch, io::FdMode::kOwn);
  for (int64_t j = 1; j <= n; ++j) {
    if (done.count(j) != 0) continue;
    const partSpan& s = spans[static_cast<size_t>(j - 1)];
    auto etag = multipartUploadPart(a, backupID, state->upload_id, j, fd, s.offset, s.length);
    if (!etag.ok()) return errorf("upload part %d/%d: %w", j, n, etag.error());
    // Recorded only once the console has returned the etag. If the process ends before the save,
    // the next run sends the same bytes again under the same part number.
    state->parts.push_back({j, *etag});
    if (Status saved = saveResumeState(resume, *state); !saved.ok()) {
      log::printf("warning: could not persist resume state: %v", saved.error());
    }
    log::printf("  part %d/%d uploaded (%s)", j, n, link::formatBytes(s.length));
  }
  if (Status st2 = multipartComplete(a, backupID, state->upload_id, state->parts); !st2.ok()) {
    return errorf("multipart complete: %w", st2.error());
  }
  return stored;
}

}  // namespace pellomar::agent::road
