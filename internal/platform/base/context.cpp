/*
 * Keeps contexts as a tree of shared nodes that point up to their parents. Deriving a context
 * copies the tighter deadline into the new node and lists it with its parent, so a cancel runs
 * down through the children while done() and err() look up through the ancestors. Deadlines are
 * not pushed to anyone: they are compared with the steady clock when somebody asks. Each node has
 * its own mutex for its cancelled flag, callbacks and children, and callbacks run with no node
 * mutex held by the cancelling code.
 */
#include "internal/platform/base/context.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace pellomar::platform::base {

struct Context::Node : std::enable_shared_from_this<Context::Node> {
  // Owning pointers go up and weak ones go down: a context keeps its ancestors alive, while a
  // parent does not keep dropped children alive.
  std::shared_ptr<Node> parent;
  // The background root is never cancelled, so nothing registers with it:
  // deriving from it takes no shared lock, which hot paths do per request.
  bool never_cancelled = false;
  bool has_deadline = false;
  MonoTime deadline{};  // effective: already the minimum with the parent's
  // Set on a value node only (with_value); never changed afterwards.
  const void* value_key = nullptr;
  std::shared_ptr<const void> value;

  std::mutex mu;
  bool cancelled = false;
  // Starts at 1 because id 0 marks a Registration that holds nothing.
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  std::vector<std::weak_ptr<Node>> children;
  size_t prune_at = 16;

  // Sets the flag and takes both lists in one locked step, so a callback or child is either in the
  // lists taken here or finds the flag set. The calls come after the unlock, because a callback
  // may drop a Registration on this node, which locks mu again.
  void cancel() {
    std::vector<std::pair<uint64_t, std::function<void()>>> fns;
    std::vector<std::weak_ptr<Node>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cancelled) return;
      cancelled = true;
      fns.swap(callbacks);
      kids.swap(children);
    }
    for (auto& f : fns) f.second();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->cancel();
    }
  }

  // Looks at the ancestors too, because cancel() runs a node's callbacks before it reaches the
  // children, so a descendant's own flag can lag behind. The walk may stop at a never_cancelled
  // node, as such a node has only never_cancelled ones above it. One mutex is held at a time.
  bool cancelled_chain() {
    for (Node* n = this; n != nullptr && !n->never_cancelled; n = n->parent.get()) {
      std::lock_guard<std::mutex> lock(n->mu);
      if (n->cancelled) return true;
    }
    return false;
  }
};

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Unregisters what this handle held; running the destructor on *this
    // instead would end node_'s lifetime and release it a second time below.
    { Registration old(std::move(*this)); }
    node_ = std::move(o.node_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!node_ || id_ == 0) return;
  auto* n = static_cast<Node*>(node_.get());
  std::lock_guard<std::mutex> lock(n->mu);
  // After a cancel the list has been swapped out and the id is not found. The destructor does not
  // wait for a callback already under way on another thread, so what fn captures may have to
  // outlive the handle.
  for (auto it = n->callbacks.begin(); it != n->callbacks.end(); ++it) {
    if (it->first == id_) {
      n->callbacks.erase(it);
      break;
    }
  }
  id_ = 0;
}

Context Context::background() {
  static const std::shared_ptr<Node> root = [] {
    auto n = std::make_shared<Node>();
    n->never_cancelled = true;
    return n;
  }();
  return Context(root);
}

namespace {

std::shared_ptr<Context::Node> make_child(const std::shared_ptr<Context::Node>& parent, bool has_deadline,
                                          MonoTime deadline);

}  // namespace

std::pair<Context, Canceler> Context::with_cancel() const {
  auto child = make_child(node_, false, MonoTime{});
  return {Context(child), Canceler(child)};
}

std::pair<Context, Canceler> Context::with_deadline(MonoTime deadline) const {
  auto child = make_child(node_, true, deadline);
  return {Context(child), Canceler(child)};
}

std::pair<Context, Canceler> Context::with_timeout(Duration timeout) const {
  return with_deadline(std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

namespace {

std::shared_ptr<Context::Node> make_child(const std::shared_ptr<Context::Node>& parent, bool has_deadline,
                                          MonoTime deadline) {
  auto child = std::make_shared<Context::Node>();
  child->parent = parent;
  // The earlier deadline wins: under a parent with 20 ms left, a child asking for 60 s gets the
  // parent's time point.
  if (parent->has_deadline && (!has_deadline || parent->deadline < deadline)) {
    child->has_deadline = true;
    child->deadline = parent->deadline;
  } else if (has_deadline) {
    child->has_deadline = true;
    child->deadline = deadline;
  }
  if (parent->never_cancelled) return child;
  bool parent_cancelled = false;
  {
    std::lock_guard<std::mutex> lock(parent->mu);
    if (parent->cancelled) {
      parent_cancelled = true;
    } else {
      // Expired entries are swept only when the list reaches prune_at, which then becomes twice
      // the survivors but at least 16. With 12 left of 16 the next sweep comes at 24, so the cost
      // of sweeping stays spread over many insertions.
      if (parent->children.size() >= parent->prune_at) {
        std::erase_if(parent->children, [](const std::weak_ptr<Context::Node>& w) { return w.expired(); });
        parent->prune_at = std::max<size_t>(16, parent->children.size() * 2);
      }
      parent->children.push_back(child);
    }
  }
  // No lock is needed, as no other thread can reach the child yet: it was not added to the
  // parent's list.
  if (parent_cancelled) child->cancelled = true;
  return child;
}

}  // namespace

Context Context::with_raw_value(const void* key, std::shared_ptr<const void> value) const {
  auto child = make_child(node_, false, MonoTime{});
  // Nothing can cancel a value node itself; under a root that is never
  // cancelled it stays as cheap as the root.
  child->never_cancelled = node_->never_cancelled;
  child->value_key = key;
  child->value = std::move(value);
  return Context(child);
}

const void* Context::raw_value(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->value_key == key) return n->value.get();
  }
  return nullptr;
}

bool Context::done() const {
  // The deadline is tested first because it needs no lock; node_->deadline already covers the
  // ancestors.
  if (node_->has_deadline && std::chrono::steady_clock::now() >= node_->deadline) return true;
  return node_->cancelled_chain();
}

Status Context::err() const {
  // Cancellation is asked first, so a context both cancelled and past its deadline reports
  // ErrCanceled, whichever came first.
  if (node_->cancelled_chain()) return Error(ErrCanceled);
  if (node_->has_deadline && std::chrono::steady_clock::now() >= node_->deadline) {
    return Error(ErrDeadlineExceeded);
  }
  return Status();
}

bool Context::has_deadline() const { return node_->has_deadline; }
MonoTime Context::deadline() const { return node_->deadline; }

Duration Context::remaining() const {
  if (!node_->has_deadline) return Duration::max();
  const auto left = node_->deadline - std::chrono::steady_clock::now();
  if (left.count() <= 0) return Duration(0);
  return std::chrono::duration_cast<Duration>(left);
}

Context::Registration Context::on_cancel(std::function<void()> fn) const {
  // A callback must fire when any ancestor is cancelled; ancestors propagate
  // to their children, so registering on this node suffices, provided no
  // ancestor was cancelled before we registered.
  Registration reg;
  if (node_->never_cancelled) return reg;
  bool run_now = false;
  {
    std::lock_guard<std::mutex> lock(node_->mu);
    if (node_->cancelled) {
      run_now = true;
    } else {
      reg.node_ = node_;
      reg.id_ = node_->next_id++;
      node_->callbacks.emplace_back(reg.id_, fn);
    }
  }
  // The check comes after registering. An ancestor may have its flag set while its cancel has not
  // yet come down to this node; cancelling here does not wait for it, and the later arrival finds
  // the flag set and returns.
  if (!run_now && node_->parent && node_->parent->cancelled_chain()) {
    // Cancelled between our child's creation and now: propagate.
    node_->cancel();
    return Registration();
  }
  // Runs after the lock is released, so fn may use this context; the handle returned is empty.
  if (run_now) fn();
  return reg;
}

bool Context::sleep_for(Duration d) const {
  return sleep_until(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

bool Context::sleep_until(MonoTime t) const {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  // Shared with the callback, which may still be running on a cancelling thread after this
  // function has returned.
  auto w = std::make_shared<Waiter>();
  auto reg = on_cancel([w] {
    std::lock_guard<std::mutex> lock(w->mu);
    w->woken = true;
    w->cv.notify_all();
  });
  const bool deadline_first = node_->has_deadline && node_->deadline < t;
  const MonoTime until = deadline_first ? node_->deadline : t;
  std::unique_lock<std::mutex> lock(w->mu);
  w->cv.wait_until(lock, until, [&] { return w->woken; });
  if (w->woken) return false;
  if (deadline_first) return false;
  // A last look catches a cancel that came as the time ran out, and a deadline equal to t, which
  // deadline_first does not count.
  return !done();
}

void Canceler::cancel() const {
  // A default-constructed Canceler has no node and does nothing.
  if (node_) node_->cancel();
}

}  // namespace pellomar::platform::base
