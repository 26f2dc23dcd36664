/*
 * Cuts input into blocks on the caller's thread, filters them on workers and writes the results in
 * input order. process() fills a block and submit() queues it; a worker takes the first untaken
 * one and marks it done, and drain() writes from the front. The queue and block states are shared
 * under mu_, while filling_ and err_ belong to the caller's thread.
 */
#include "internal/platform/io/parallel_filter.hpp"

#include <algorithm>
#include <utility>

#include "internal/platform/io/pass_through.hpp"

namespace pellomar::platform::io {

ParallelFilter::ParallelFilter(Factory make, int workers, size_t block_size)
    : make_(std::move(make)),
      block_size_(std::max<size_t>(block_size, 1)),
      limit_(static_cast<size_t>(std::max(workers, 1)) + 1) {
  filling_.reserve(block_size_);
  const int n = std::max(workers, 1);
  workers_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

ParallelFilter::~ParallelFilter() {
  {
    // Set under mu_, so that a worker between its check and its wait cannot miss the wakeup.
    std::lock_guard l(mu_);
    stop_ = true;
  }
  work_ready_.notify_all();
  workers_.clear();  // joins
}

void ParallelFilter::work() {
  for (;;) {
    std::shared_ptr<Block> b;
    {
      std::unique_lock l(mu_);
      work_ready_.wait(l, [&] {
        if (stop_) return true;
        return std::any_of(blocks_.begin(), blocks_.end(), [](const auto& x) { return !x->taken; });
      });
      if (stop_) return;
      for (auto& x : blocks_) {
        if (!x->taken) {
          b = x;
          break;
        }
      }
      b->taken = true;
    }
    StringWriter made;
    Status st = [&]() -> Status {
      // Runs without mu_ held: several workers may call make_ at once, so it must allow that.
      PLM_ASSIGN_OR_RETURN(std::unique_ptr<Filter> f, make_());
      PLM_TRY(f->process(b->in, made));
      return f->finish(made);
    }();
    {
      std::lock_guard l(mu_);
      b->in = std::string();
      if (st.ok()) {
        b->out = made.str();
      } else {
        b->err = st.error();
      }
      b->done = true;
    }
    block_done_.notify_all();
  }
}

Status ParallelFilter::fail(Error e) {
  err_ = e;
  return e;
}

Status ParallelFilter::drain(Writer& out, bool all) {
  for (;;) {
    std::shared_ptr<Block> front;
    {
      std::unique_lock l(mu_);
      if (blocks_.empty()) return Status();
      // With 3 workers limit_ is 4: at 4 blocks this waits for the front one, so the push in
      // submit() makes at most 4 again.
      if (all || blocks_.size() >= limit_) {
        block_done_.wait(l, [&] { return blocks_.front()->done; });
      } else if (!blocks_.front()->done) {
        return Status();
      }
      front = std::move(blocks_.front());
      blocks_.pop_front();
    }
    // Blocks ahead of the failed one are already written; those behind it never are.
    if (front->err) return fail(*front->err);
    if (!front->out.empty()) {
      if (Status st = out.write(front->out); !st.ok()) return fail(st.error());
    }
  }
}

Status ParallelFilter::submit(Writer& out) {
  PLM_TRY(drain(out, false));
  auto b = std::make_shared<Block>();
  b->in = std::exchange(filling_, std::string());
  filling_.reserve(block_size_);
  any_ = true;
  {
    std::lock_guard l(mu_);
    blocks_.push_back(std::move(b));
    peak_ = std::max(peak_, blocks_.size());
  }
  work_ready_.notify_one();
  return Status();
}

Status ParallelFilter::process(std::string_view in, Writer& out) {
  if (err_) return *err_;
  if (finished_) return Error(ErrFilterFinished);
  while (!in.empty()) {
    // With blocks of 1000 bytes and 900 filled, a 300-byte piece gives 100 to this block and 200
    // to the next.
    const size_t take = std::min(in.size(), block_size_ - filling_.size());
    filling_.append(in.substr(0, take));
    in.remove_prefix(take);
    if (filling_.size() == block_size_) PLM_TRY(submit(out));
  }
  return Status();
}

Status ParallelFilter::finish(Writer& out) {
  if (err_) return *err_;
  if (finished_) return Status();
  finished_ = true;
  // Empty input still makes one (empty) stream, so the output is valid.
  if (!filling_.empty() || !any_) PLM_TRY(submit(out));
  return drain(out, true);
}

size_t ParallelFilter::peak_blocks() const {
  std::lock_guard l(mu_);
  return peak_;
}

}  // namespace pellomar::platform::io
