// Pipeline: a chain of filters that ends in a Writer (the upload, the file)
// and is itself a Writer, so the producer of a stream writes to one object
// and the owner reads every stage's result from it afterwards:
//
//   io::Pipeline p(upload);
//   const auto& plain = p.add<io::CountFilter>();
//   const auto& seal = p.add(std::move(encrypt_filter));
//   const auto& stored = p.add<io::CountFilter>();
//   const auto& digest = p.add<io::Sha256Filter>();
//   ... p.write(bytes) ...; p.close();
//   // plain.bytes(), stored.bytes(), digest.digest(), seal.chunks()
//
// The pipeline owns its stages; add() hands back the stage as its own type,
// so two stages of one kind (the counts before and after encryption) stay
// apart and no result needs a second pass over the data. Every stage is
// added before the first write; adding one later fails the pipeline.
//
// write() pushes the bytes through each stage in order into the sink;
// nothing is buffered here, only inside the stages that need to. close()
// finishes the stages in order (what one emits while finishing still passes
// through those after it), then closes the sink; a second close() does
// nothing. The first failure is kept: every later write() and close()
// returns it, no further stage is finished and the sink is not closed, so a
// sink that owns a file or an object discards it. The sink must outlive the
// pipeline. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/filter.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::io {

class Pipeline final : public Writer {
 public:
  explicit Pipeline(Writer& sink);
  ~Pipeline() override;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Appends a stage made from `args`.
  template <class F, class... Args>
  F& add(Args&&... args) {
    return add(std::make_unique<F>(std::forward<Args>(args)...));
  }
  // Appends `filter` (not null).
  template <class F>
  F& add(std::unique_ptr<F> filter) {
    static_assert(std::is_base_of_v<Filter, F>, "a pipeline stage is a Filter");
    F& stage = *filter;
    append(std::move(filter));
    return stage;
  }

  Status write(std::string_view data) override;
  Status close() override;

 private:
  class Link;

  void append(std::unique_ptr<Filter> filter);
  // Hands `data` to stage `i`, or to the sink when `i` is past the last.
  Status push(size_t i, std::string_view data);
  Status fail(Error e);

  Writer& sink_;
  std::vector<std::unique_ptr<Filter>> stages_;
  std::vector<std::unique_ptr<Link>> links_;  // links_[i] takes stages_[i]'s output
  bool started_ = false;
  bool closed_ = false;
  std::optional<Error> err_;
};

}  // namespace pellomar::platform::io
