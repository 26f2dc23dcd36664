// Uploads in numbered parts, kept on the active storage target until they
// are completed or aborted.
//
// On a local or mounted target (the base is its root, dest the artifact
// key below it) an upload is a private directory next to the destination:
// base/dest ".parts"/<upload id>. Parts sent in order (1, 2, 3, ...) are
// appended to one file of that directory, "run", and each is recorded in
// "run.idx" only after its bytes were flushed; any other part (out of
// order, written again, or while another request of the upload appends) is
// a file of its own named by its number written with at least five digits
// ("00001"), written to a temporary file, flushed and renamed into place.
// A completion never reads half a part, and the last write of a number wins
// (a file of its own outranks the run's copy). A part's etag is the
// lowercase hex SHA-256 of its bytes. Completion joins the listed parts in
// part-number order: when the list starts with the whole run, the remaining
// parts are appended to the run, which is flushed and renamed over the
// destination (the bytes sent in order are written once); otherwise they
// are copied into a temporary file beside the destination, flushed and
// renamed over it. The destination's directory is flushed, then the upload
// directory removed: a failed completion leaves the parts and the previous
// destination as they were, and a completion repeated after success (or
// after a crash between the rename and the removal) answers the
// destination's size.
//
// The upload id reaches the console from agents, so it is accepted only as
// 32 lowercase hex digits ("invalid upload id" otherwise), and every
// directory from the base down to the upload directory is opened relative to
// its parent without following symbolic links; the part files are created,
// read and removed relative to the upload directory's descriptor. No upload
// id or planted link can steer a write or a removal outside the upload
// directory.
//
// On an S3 target the upload is the service's native multipart upload; its
// id and etags are the service's and nothing is stored between calls.
//
// No state; safe from any thread. Different parts of one upload may be
// written at once; a part renamed into place while a completion copies is
// included only if the completion has not yet reached its number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/storage/s3ops.hpp"

namespace pellomar::storage {

// One entry of a completion list.
struct Part {
  int PartNumber = 0;
  std::string ETag;
};

inline constexpr platform::base::Sentinel ErrInvalidUploadID{"invalid upload id", Code::InvalidArgument};

// True for exactly 32 lowercase hex digits.
bool validUploadID(std::string_view id);

// Creates the upload directory (group rules of MkdirAllGroup) under a new
// id. "init multipart id: %w", "create parts dir: %w".
Result<std::string> FilesystemMultipartInit(const std::string& base, const std::string& dest);
// Stores part `partNumber` (>= 1) from `content`; its etag.
// "part number must be >= 1", "upload not initialized: %w",
// "create part tmp: %w", "write part: %w", "sync part: %w",
// "finalize part: %w".
Result<std::string> FilesystemMultipartWritePart(const std::string& base, const std::string& dest,
                                                 std::string_view uploadID, int partNumber,
                                                 platform::io::Reader& content);
// Assembles the listed parts (etags not compared) into the destination;
// the bytes written. "upload not initialized: %w", "create dest dir: %w",
// "create dest tmp: %w", "open part %d: %w", "copy part %d: %w",
// "sync dest: %w", "rename dest: %w".
Result<int64_t> FilesystemMultipartComplete(const std::string& base, const std::string& dest, std::string_view uploadID,
                                            const std::vector<Part>& parts);
// Removes the upload directory; an unknown upload is success.
// "remove parts dir: %w".
Status FilesystemMultipartAbort(const std::string& base, const std::string& dest, std::string_view uploadID);

// `options` may be null; object lock only when in effect.
// "s3 multipart init: %w".
Result<std::string> S3MultipartInit(const Context& ctx, const S3Config& cfg, std::string_view key,
                                    const S3WriteOptions* options);
// "s3 multipart part %d: %w".
Result<std::string> S3MultipartWritePart(const Context& ctx, const S3Config& cfg, std::string_view key,
                                         std::string_view uploadID, int partNumber, platform::io::Reader& content,
                                         int64_t size);
// The parts in the order given; the object's size (from its status when
// the service reports none). "s3 multipart complete: %w",
// "s3 stat after complete: %w".
Result<int64_t> S3MultipartComplete(const Context& ctx, const S3Config& cfg, std::string_view key,
                                    std::string_view uploadID, const std::vector<Part>& parts);
// "s3 multipart abort: %w".
Status S3MultipartAbort(const Context& ctx, const S3Config& cfg, std::string_view key, std::string_view uploadID);

}  // namespace pellomar::storage
