/*
 * Chains filters in front of a sink. write() hands data to stage 0, whose output goes through its
 * Link to push() for the next index, until the index equals the stage count and the sink gets the
 * data. The first error is kept in err_ and returned by later calls to write() and close().
 */
#include "internal/platform/io/pipeline.hpp"

namespace pellomar::platform::io {

// What stage i writes goes to stage i + 1 (or the sink).
class Pipeline::Link final : public Writer {
 public:
  Link(Pipeline& p, size_t next) : p_(p), next_(next) {}
  Status write(std::string_view data) override { return p_.push(next_, data); }

 private:
  Pipeline& p_;
  size_t next_;
};

Pipeline::Pipeline(Writer& sink) : sink_(sink) {}

Pipeline::~Pipeline() = default;

void Pipeline::append(std::unique_ptr<Filter> filter) {
  // append() returns nothing, so the error waits for the next write() or close().
  if (started_ && !err_) err_ = Error("pipeline: stage added after the first write");
  links_.push_back(std::make_unique<Link>(*this, stages_.size() + 1));
  stages_.push_back(std::move(filter));
}

Status Pipeline::push(size_t i, std::string_view data) {
  if (i == stages_.size()) return sink_.write(data);
  return stages_[i]->process(data, *links_[i]);
}

Status Pipeline::fail(Error e) {
  err_ = e;
  return e;
}

Status Pipeline::write(std::string_view data) {
  if (err_) return *err_;
  if (closed_) return Error("write on closed pipeline");
  started_ = true;
  if (data.empty()) return Status();
  if (auto s = push(0, data); !s.ok()) return fail(std::move(s).error());
  return Status();
}

Status Pipeline::close() {
  if (err_) return *err_;
  if (closed_) return Status();
  started_ = closed_ = true;
  // Front to back, since a finish() may still write a tail, which the later stages must take
  // before they are finished themselves.
  for (size_t i = 0; i < stages_.size(); ++i) {
    if (auto s = stages_[i]->finish(*links_[i]); !s.ok()) return fail(std::move(s).error());
  }
  // Reached only if every stage finished without error, so a failed stream does not close its sink
  // here.
  if (auto s = sink_.close(); !s.ok()) return fail(std::move(s).error());
  return Status();
}

}  // namespace pellomar::platform::io
