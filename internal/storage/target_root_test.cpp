// Which directories may be the root of a directory target: the system's,
// the console's own and another tenant's are refused, also when a link or
// ".." leads there.
#include "internal/storage/target_root.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/storage/storage_testing.hpp"

namespace pellomar::storage {
namespace {

TEST(CheckTargetRoot, RefusesSystemConsoleAndForeignDirectories) {
  testing::TempDir base;
  const std::string config = base / "config", keys = base / "config/keys", logs = base / "logs";
  const std::string other = base / "other", shared = base / "shared", mine = base / "mine";
  for (const auto& d : {keys, logs, other, shared, mine}) std::filesystem::create_directories(d);
  std::filesystem::create_directory_symlink("/etc", base / "to-etc");
  std::filesystem::create_directory_symlink(keys, base / "to-keys");
  const TargetRootRules rules{{config, keys, logs}, {other, shared}, shared};

  const std::string system = "liegt im Systemverzeichnis";
  const std::string console = "Verzeichnis der Konsole";
  const std::string foreign = "Speicherziel eines anderen Mandanten";
  struct Case {
    std::string path;
    std::string refusal;  // a part of the message; empty: accepted
  } cases[] = {
      {mine, ""},
      {mine + "/", ""},
      {base / "mine/deeper/not-yet", ""},
      // The usual homes of backups stay open.
      {"/var/lib/pellomar-backups", ""},
      {"/srv/backups", ""},
      {"/mnt/nas/pellomar", ""},
      {"/home/backup/pellomar", ""},
      {"relative/dir", "Pfad muss absolut sein"},
      {"/", "Wurzelverzeichnis"},
      {"//", "Wurzelverzeichnis"},
      {base / "../../../..", "Wurzelverzeichnis"},
      {"/etc", system},
      {"/etc/pellomar-console", system},
      {"/usr/lib/x", system},
      {"/bin", system},
      {"/lib/modules", system},
      {"/proc/self", system},
      {"/sys", system},
      {"/dev/shm", system},
      {"/run/x", system},
      {"/boot", system},
      {"/var/lib", system},
      {"/var/lib/", system},
      {"/var", system},
      {"/tmp", system},
      {"/home", system},
      {"/srv/../etc", system},
      {base / "to-etc", system},
      {base / "to-etc/ssl", system},
      {config, console},
      // Below one of them, a target's tenant directories cannot reach the
      // console's files.
      {keys + "/sub", ""},
      {base / "to-keys", console},
      {base.path(), console},  // holds the console's directories
      {logs + "/../logs", console},
      {other, foreign},
      {other + "/below", foreign},
      {base / "mine/../other", foreign},
      // The console storage directory is every tenant's to use.
      {shared, ""},
      {shared + "/sub", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto st = CheckTargetRoot(c.path, rules);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("path: ", 0), 0u) << st.error().message();
    EXPECT_NE(st.error().message().find(c.refusal), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace pellomar::storage
