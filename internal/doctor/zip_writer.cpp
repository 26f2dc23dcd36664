#include "internal/doctor/zip_writer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <optional>

#include "internal/platform/base/format.hpp"

namespace pellomar::doctor {

namespace {

// Data is handed to the archive in pieces of this size, so a stream of
// short lines costs few compressor calls.
constexpr size_t kBuffer = 256 << 10;

}  // namespace

struct zipWriter::Impl {
  platform::io::Writer& out;
  archive* a = nullptr;
  std::optional<Error> failure;  // the output's own error, kept for the caller
  std::string pending;
  bool open = false;
  bool closed = false;

  explicit Impl(platform::io::Writer& w) : out(w) {}

  // A failing output is remembered and the rest is dropped here: the
  // archive itself never sees a failed write, so it always finishes and
  // frees its compressor; the caller learns of the failure from the next
  // call.
  static la_ssize_t on_write(archive*, void* user, const void* buf, size_t n) {
    auto* self = static_cast<Impl*>(user);
    if (self->failure) return static_cast<la_ssize_t>(n);
    Status st = self->out.write(std::string_view(static_cast<const char*>(buf), n));
    if (!st.ok()) self->failure = st.error();
    return static_cast<la_ssize_t>(n);
  }

  Error fail(std::string_view what) const {
    if (failure) return errorf("zip: %s: %w", what, *failure);
    const char* msg = a != nullptr ? archive_error_string(a) : nullptr;
    return Error(strf("zip: %s: %s", what, msg != nullptr ? msg : "unknown error"));
  }

  Status start() {
    if (a != nullptr) return Status();
    a = archive_write_new();
    // No blocking: the archive is written as it is made, with no padding.
    if (a == nullptr) return Error("zip: cannot create the archive writer");
    if (archive_write_set_format_zip(a) != ARCHIVE_OK || archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK) {
      return fail("set up");
    }
    if (archive_write_open2(a, this, nullptr, &Impl::on_write, nullptr, nullptr) != ARCHIVE_OK) return fail("open");
    open = true;
    return Status();
  }

  Status flush() {
    size_t off = 0;
    while (off < pending.size()) {
      const la_ssize_t k = archive_write_data(a, pending.data() + off, pending.size() - off);
      if (k < 0) return fail("write");
      off += static_cast<size_t>(k);
    }
    pending.clear();
    if (failure) return fail("write");
    return Status();
  }
};

zipWriter::zipWriter(platform::io::Writer& out) : impl_(std::make_unique<Impl>(out)) {}

zipWriter::~zipWriter() {
  if (impl_->a != nullptr) archive_write_free(impl_->a);
}

Status zipWriter::begin(std::string_view name) {
  if (impl_->closed) return Error("zip: archive already closed");
  PLM_TRY(impl_->start());
  PLM_TRY(impl_->flush());
  archive_entry* e = archive_entry_new();
  if (e == nullptr) return Error("zip: cannot create an entry");
  const std::string path(name);
  archive_entry_set_pathname(e, path.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  const int rc = archive_write_header(impl_->a, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK || impl_->failure) return impl_->fail(strf("entry %s", path));
  return Status();
}

Status zipWriter::write(std::string_view data) {
  if (impl_->a == nullptr || impl_->closed) return Error("zip: no open entry");
  if (impl_->failure) return impl_->fail("write");
  impl_->pending.append(data);
  if (impl_->pending.size() >= kBuffer) return impl_->flush();
  return Status();
}

Status zipWriter::close() {
  if (impl_->closed) return Status();
  PLM_TRY(impl_->start());
  impl_->closed = true;
  PLM_TRY(impl_->flush());
  if (archive_write_close(impl_->a) != ARCHIVE_OK || impl_->failure) return impl_->fail("close");
  return Status();
}

}  // namespace pellomar::doctor
