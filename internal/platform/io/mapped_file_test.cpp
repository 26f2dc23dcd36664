/*
 * Checks that a mapping shows a file's exact bytes, outlives its descriptor, its name and a move,
 * and that a descriptor of another kind is refused.
 */
#include "internal/platform/io/mapped_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/platform/io/io_testing.hpp"

namespace pellomar::platform::io {
namespace {

TEST(MappedFile, MapsAFileAsItIsAndRefusesWhatIsNoFile) {
  // No bytes, one byte, 4096 bytes, and 3145735 bytes, whose last page is only partly filled.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{3 << 20} + 7}) {
    SCOPED_TRACE(size);
    const std::string content = testing::pattern(size);
    char path[] = "/tmp/plm-mapped-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    auto mapped = MappedFile::map(fd, path);
    ::close(fd);
    ::unlink(path);
    ASSERT_TRUE(mapped.ok()) << mapped.error().message();
    // Moved, the mapping stays readable after the file is gone.
    MappedFile kept = std::move(*mapped);
    EXPECT_TRUE(kept.bytes() == content);
  }

  // fstat succeeds on a pipe, so the refusal comes from the file type check, before any mmap.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto pipe = MappedFile::map(fds[0], "the pipe");
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().message(), "map the pipe: not a regular file");
}

}  // namespace
}  // namespace pellomar::platform::io
