/*
 * Bytes fill a fixed head first and then a sliding tail, under one lock, so what is kept stays
 * bounded; text() joins the two, and a separate helper lower-cases ASCII letters.
 */
#include "cmd/agent/pitr/output_window.hpp"

#include <algorithm>

namespace pellomar::agent::pitr {

Status outputWindow::write(std::string_view d) {
  std::lock_guard lock(mu_);
  if (head_.size() < each_) {
    const size_t take = std::min(d.size(), each_ - head_.size());
    head_.append(d.substr(0, take));
    d.remove_prefix(take);
  }
  if (d.empty()) return Status();
  // With each_ at 4, "abcdefghij" leaves head "abcd" and tail "ghij"; "ef" is lost, and cut_ then
  // stays set.
  cut_ = cut_ || tail_.size() + d.size() > each_;
  tail_.append(d);
  if (tail_.size() > each_) tail_.erase(0, tail_.size() - each_);
  return Status();
}

std::string outputWindow::text() const {
  std::lock_guard lock(mu_);
  if (!cut_) return head_ + tail_;
  return head_ + "\n...\n" + tail_;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace pellomar::agent::pitr
