/*
 * Tests the parsers and the sparkline on literal text, and the collector against a small imitation
 * of /proc in a temporary directory. A fake clock steps the collector across the edge of its
 * cache, while rewritten files show whether a call collected anew or returned the stored copy. One
 * heap test runs on the real /proc and clock, because its figures come from the allocator of the
 * running process.
 */
#include "internal/api/shell/sysinfo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace pellomar::api {
namespace {

namespace fs = std::filesystem;

TEST(Sparkline, TooFewValuesGiveEmptyFrame) {
  const std::string want =
      "<svg width=\"300\" height=\"40\" role=\"img\" aria-label=\"Sparkline (zu wenig Daten)\"><rect "
      "width=\"300\" height=\"40\" fill=\"none\" stroke=\"currentColor\" stroke-opacity=\"0.1\" "
      "rx=\"2\"/></svg>";
  // No value and a single value take the same branch, and the colour passed in does not appear in
  // that frame.
  EXPECT_EQ(sparklineSVG({}, 300, 40, "red"), want);
  EXPECT_EQ(sparklineSVG({5}, 300, 40, "red"), want);
}

TEST(Sparkline, TwoPointsExactMarkup) {
  // The polyline's points recur inside the area path, between the two bottom corners at y = 38.
  // The colour holds a comma and parentheses to show that it is copied unchanged into both fill
  // and stroke.
  EXPECT_EQ(sparklineSVG({1, 3}, 300, 40, "var(--c, #fff)"),
            "<svg width=\"300\" height=\"40\" viewBox=\"0 0 300 40\" role=\"img\" aria-label=\"Sparkline\">"
            "<path d=\"M2.0,38.0 L2.0,38.0 298.0,2.0 L298.0,38.0 Z\" fill=\"var(--c, #fff)\" "
            "fill-opacity=\"0.1\"/><polyline points=\"2.0,38.0 298.0,2.0\" fill=\"none\" "
            "stroke=\"var(--c, #fff)\" stroke-width=\"1.5\" stroke-linejoin=\"round\" "
            "stroke-linecap=\"round\"/></svg>");
}

TEST(Sparkline, FlatValuesLieAtBottom) {
  // With a span forced to 1, each y is 16 + 2 - 0 = 18; x is spread over 100 - 4 = 96 units,
  // giving 2, 50 and 98.
  const std::string svg = sparklineSVG({4, 4, 4}, 100, 20, "c");
  EXPECT_NE(svg.find("points=\"2.0,18.0 50.0,18.0 98.0,18.0\""), std::string::npos) << svg;
}

TEST(Sysinfo, DiskPaths) {
  struct Case {
    std::string env;
    std::vector<std::string> want;
  };
  // Parts are trimmed before the test for emptiness, so a lone space between colons is dropped as
  // well.
  const Case cases[] = {
      {"", {"/"}},
      {" : :", {"/"}},
      {": /var/lib :: ", {"/var/lib"}},
      {"/a:/b", {"/a", "/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultDiskPaths(c.env), c.want) << c.env;
}

TEST(Sysinfo, FieldReaders) {
  const std::string meminfo = "MemTotal:       16384 kB\nMemAvailable:    4096 kB\nSwapTotal: 0 kB\n";
  EXPECT_EQ(parseMeminfoField(meminfo, "MemTotal"), 16384u * 1024);
  EXPECT_EQ(parseMeminfoField(meminfo, "MemAvailable"), 4096u * 1024);
  // An absent key and an unreadable number, as in the next check, both give 0; callers cannot tell
  // them apart.
  EXPECT_EQ(parseMeminfoField(meminfo, "SwapFree"), 0u);
  EXPECT_EQ(parseMeminfoField("MemTotal: lots kB\n", "MemTotal"), 0u);
  EXPECT_EQ(parseMeminfoStyleField("processor\t: 0\nmodel name\t: Fancy CPU @ 3GHz\n", "Model Name"),
            "Fancy CPU @ 3GHz");
  EXPECT_EQ(parseKernelVersion("Linux version 6.1.0-18-amd64 (debian-kernel@lists) #1 SMP"), "6.1.0-18-amd64");
  // Two fields are too few for a release, so the trimmed text itself comes back.
  EXPECT_EQ(parseKernelVersion("  odd text \n"), "odd text");
  EXPECT_EQ(parseOSRelease("NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  // The unreadable second field becomes 0 and the third keeps its place.
  const auto la = parseLoadAvg("0.52 x 1.25 3/400 1234\n");
  EXPECT_DOUBLE_EQ(la[0], 0.52);
  EXPECT_DOUBLE_EQ(la[1], 0);
  EXPECT_DOUBLE_EQ(la[2], 1.25);
}

// Lays out the files the collector reads in a directory named after the process and the test, so
// that tests running at once do not share one.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sysinfo-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "self");
    write("loadavg", "1.90 1.00 0.50 1/100 42\n");
    // 250 of 1000 kB available is the source of the 75 % memory sample expected further down.
    write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\nSwapTotal: 100 kB\nSwapFree: 50 kB\n");
    write("self/status", "Name: x\nVmRSS:   2048 kB\nThreads:\t7\n");
    write("version", "Linux version 6.1.0 (b) #1\n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // collector reads it; writing a name again replaces the old content.
  void write(const std::string& name, const std::string& body) { std::ofstream(dir_ / name) << body; }
  fs::path dir_;
};

// Operators recognise the paths they configured: a path through a symbolic
// link (/var/run for /run) is shown as written, made absolute and cleaned
// but not resolved, while its file system is still the one measured.
TEST_F(FakeProc, DisksShowTheConfiguredPath) {
  fs::create_directories(dir_ / "data");
  fs::create_symlink(dir_ / "data", dir_ / "link");
  const std::string link = (dir_ / "link").string();
  struct Case {
    std::string path;
    std::optional<std::string> want;  // nullopt: left out
  };
  const Case cases[] = {
      {link, link},
      {link + "/", link},
      {link + "//", link},
      {(dir_ / "data" / ".." / "link" / ".").string(), link},
      {"/", "/"},
      {".", fs::current_path().string()},
      {(dir_ / "missing").string(), std::nullopt},
      {(dir_ / "dangling").string(), std::nullopt},
  };
  // The link itself exists but its target does not, so statvfs fails and the path is left out. The
  // table above holds only strings, so the link may be made after it.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const auto& c : cases) {
    auto r = statfsPath(c.path);
    // Once both sides agree, a present result implies a present expectation, which makes *c.want
    // below valid.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.path;
    if (!r) continue;
    EXPECT_EQ(r->path, *c.want) << c.path;
    EXPECT_GT(r->total, 0u) << c.path;
  }
}

// As df counts: a file system whose root reserve is large shows the share
// of what its users can use, not of its whole size.
TEST(DiskUsedPercent, CountsAsDfDoes) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  // 60 GiB used and 36 GiB available give 60 / 96 = 62.5 %, whatever the size of the whole file
  // system; the case of two zeros covers the 0 / 0 guard.
  struct Case {
    uint64_t used, available;
    double want;
  } cases[] = {{60 * GiB, 36 * GiB, 62.5}, {0, 0, 0}, {0, 10, 0}, {3, 1, 75}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(diskUsedPercent(c.used, c.available), c.want) << c.used;
}

TEST_F(FakeProc, CachesFiveSecondsAndSamplesOnce) {
  FakeClock clock(TimePoint(std::chrono::seconds(1'000'000)));
  // The second disk path does not exist, so the single disk expected below shows that it is
  // skipped. The missing os-release file brings out the "linux" fallback.
  sysinfoCollector c(clock.now(), "1.0", "abc1234", true, {"/", "/definitely/not/here"}, clock,
                     {dir_.string(), (dir_ / "os-release-missing").string()});
  auto s = c.snapshot();
  EXPECT_EQ(s.Static.OS, "linux");
  EXPECT_EQ(s.Static.Kernel, "6.1.0");
  EXPECT_EQ(s.Static.MemTotal, 1000u * 1024);
  EXPECT_TRUE(s.Static.AirGap);
  EXPECT_DOUBLE_EQ(s.Dynamic.LoadAvg1, 1.9);
  EXPECT_EQ(s.Dynamic.ProcessRSS, 2048u * 1024);
  EXPECT_EQ(s.Dynamic.TaskCount, 7);
  ASSERT_EQ(s.Dynamic.Disks.size(), 1u);
  EXPECT_EQ(s.Dynamic.Disks[0].Path, "/");
  EXPECT_EQ(c.sparklineLoad().size(), 1u);
  ASSERT_EQ(c.sparklineRAM().size(), 1u);
  EXPECT_DOUBLE_EQ(c.sparklineRAM()[0], 75.0);

  write("loadavg", "3.00 1.00 0.50 1/100 42\n");
  // The file now says 3.00, but at an age of 4 s the cached 1.9 must come back and no sample may
  // be added.
  clock.advance(std::chrono::seconds(4));
  EXPECT_DOUBLE_EQ(c.snapshot().Dynamic.LoadAvg1, 1.9);
  EXPECT_EQ(c.sparklineLoad().size(), 1u);
  // This makes the age exactly 5 s, the first moment at which the copy is stale. The collector's
  // start time was the clock's first reading, hence an uptime of 5 as well.
  clock.advance(std::chrono::seconds(1));
  auto s2 = c.snapshot();
  EXPECT_DOUBLE_EQ(s2.Dynamic.LoadAvg1, 3.0);
  EXPECT_EQ(s2.Dynamic.UptimeSeconds, 5);
  EXPECT_EQ(c.sparklineLoad(), (std::vector<double>{1.9, 3.0}));
}

TEST_F(FakeProc, NoMemAvailableMeansNoMemorySample) {
  // Replaced before the collector is built, because the constructor already reads MemTotal from
  // this file.
  write("meminfo", "MemTotal: 1000 kB\n");
  FakeClock clock(TimePoint(std::chrono::seconds(0)));
  sysinfoCollector c(clock.now(), "v", "c", false, {"/"}, clock, {dir_.string(), "/nonexistent"});
  c.snapshot();
  EXPECT_TRUE(c.sparklineRAM().empty());
  // The load is sampled independently of the memory figures.
  EXPECT_EQ(c.sparklineLoad().size(), 1u);
}

TEST(Sysinfo, HeapFiguresComeFromTheAllocatorInUse) {
  // Whatever allocator this build links (the C library's or a sanitizer's),
  // a process that holds memory reports it rather than zero.
  std::vector<char> held(8 << 20, 'x');
  sysinfoCollector c(real_clock().now(), "v", "c", false, {"/"});
  const sysinfoSnapshot s = c.snapshot();
  EXPECT_GE(s.Dynamic.HeapInuse, held.size());
  EXPECT_GE(s.Dynamic.HeapSys, s.Dynamic.HeapInuse);
  EXPECT_GE(s.Dynamic.TaskCount, 1);
}

TEST(RingBuffer, KeepsLastSixtyOldestFirst) {
  ringBuffer r;
  EXPECT_TRUE(r.values().empty());
  // Pushes 0 to 64; the last five writes replace 0 to 4, so 5 to 64 remain.
  for (int i = 0; i < 65; ++i) r.push(i);
  auto v = r.values();
  ASSERT_EQ(v.size(), 60u);
  EXPECT_EQ(v.front(), 5);
  EXPECT_EQ(v.back(), 64);
}

}  // namespace
}  // namespace pellomar::api

#include "internal/platform/json/writer.hpp"

namespace pellomar::api {
namespace {

TEST(SysinfoJSON, KeysInDeclaredOrderDisksOnlyWhenPresent) {
  sysinfoSnapshot s;
  s.Static.CPUModel = "cpu <x>";
  s.Static.CPUCores = 2;
  s.Static.OS = "linux";
  s.Dynamic.LoadAvg1 = 0.5;
  s.Dynamic.UptimeSeconds = 7;
  platform::json::Writer w;
  writeSysinfoSnapshot(w, s);
  const std::string out = w.take();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. It also pins the escaping of the angle brackets in the model name.
  EXPECT_EQ(out.rfind("{\"static\":{\"cpu_model\":\"cpu \\u003cx\\u003e\",\"cpu_cores\":2,\"mem_total_bytes\":0,", 0),
            0u)
      << out;
  EXPECT_EQ(out.find("\"disks\""), std::string::npos);
  EXPECT_NE(out.find("\"load_avg_1\":0.5,"), std::string::npos);
  // The figures deliberately need no agreement (20 + 75 is not 100): the writer copies them and
  // computes nothing.
  s.Dynamic.Disks.push_back(diskUsage{"/", 100, 20, 75, 80});
  platform::json::Writer w2;
  writeSysinfoSnapshot(w2, s);
  EXPECT_NE(w2.take().find(
                "\"disks\":[{\"path\":\"/\",\"total_bytes\":100,\"free_bytes\":20,\"used_bytes\":75,\"used_pct\":80}]"),
            std::string::npos);
}

}  // namespace
}  // namespace pellomar::api
