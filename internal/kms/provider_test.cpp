#include "internal/kms/provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/kms/envelope.hpp"
#include "internal/platform/text/encoding.hpp"
#include "test/support/kms_standin.hpp"
#include "test/support/vault_standin.hpp"

namespace pellomar::kms {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// These characters are also hex digits and base64 letters, but 32 of them would decode to only 16
// or 24 bytes. As file content they make a 32-byte key only when taken raw.
const std::string kKey = "0123456789abcdef0123456789ABCDEF";  // 32 bytes

// A scratch key directory that lives as long as the object. Keep it a plain local and do not copy
// it: the destructor deletes the tree, so a copy going out of scope would take the files from
// under the original.
class KeyDir {
 public:
  KeyDir() {
    // mkdtemp writes the chosen name over the six X, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/pellomar-kms-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // remove_all deletes symbolic links themselves and does not go through them. The tests rely on
  // this, as some place links to a second directory or back to this one.
  ~KeyDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string at(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  // Replaces a file that is already there, so table tests can reuse one name. The stream is a
  // temporary, closed at the end of the statement, so the content is readable as soon as put
  // returns.
  void put(std::string_view rel, std::string_view content) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << content;
  }
  // A missing file reads as an empty string, not as an error; where absence itself matters the
  // tests ask fs::exists.
  std::string get(std::string_view rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

std::string hex_of(std::string_view s) { return platform::text::hex_encode(s); }

TEST(MasterKeyFile, OnlyAFullStrengthKeyIsTaken) {
  KeyDir dir;
  const std::string b64 = platform::text::base64_encode(kKey);
  std::string upper = hex_of(kKey);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The refused rows sit close to the accepted ones. The base64 of 31 bytes has 44 characters,
  // just as that of 32 bytes has, so only the decoded length tells them apart; 63 hex digits and
  // 33 raw bytes miss their form by one character.
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  } cases[] = {
      {"hex and newline", hex_of(kKey) + "\n", true},
      {"upper-case hex in blanks", "  " + upper + "\r\n", true},
      {"base64", b64 + "\n", true},
      {"32 raw bytes", kKey, true},
      {"empty", "", false},
      {"only white space", " \n\t", false},
      {"pass phrase", "correct horse battery staple\n", false},
      {"63 hex digits", hex_of(kKey).substr(1), false},
      {"base64 of 31 bytes", platform::text::base64_encode(kKey.substr(1)), false},
      {"33 raw bytes", kKey + "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.put("master.key", c.content);
    auto k = readMasterKeyFile(dir.path(), "master.key");
    if (c.ok) {
      ASSERT_TRUE(k.ok()) << k.error().message();
      EXPECT_EQ(k->view(), kKey);
    } else {
      ASSERT_FALSE(k.ok());
      // The message names the file in full but nothing of its content, which may be a mistyped
      // key.
      EXPECT_EQ(k.error().message(),
                "kms: master-key-datei " + dir.at("master.key") + ": kein gültiger 256-Bit-Schlüssel");
    }
  }
}

TEST(MasterKeyFile, PathsStayBelowTheKeyDirectory) {
  KeyDir dir;
  dir.put("sub/master.key", hex_of(kKey));
  dir.put("../pellomar-kms-outside.key", hex_of(kKey));
  ::symlink(dir.at("sub/master.key").c_str(), dir.at("link.key").c_str());
  ::symlink(dir.at("sub").c_str(), dir.at("linkdir").c_str());

  // The check goes by path segments. "sub/../sub/master.key" is refused although it would end at a
  // file inside, while "//" and "/./" are merely tidied away. The "-other" row begins with the
  // same characters as the directory, so a plain prefix comparison would let it through. The
  // directory itself names no file and is refused.
  struct Below {
    std::string key_id;
    const char* rel;  // null: refused
  } below[] = {
      {dir.at("sub/master.key"), "sub/master.key"},
      {"sub/master.key", "sub/master.key"},
      {dir.path() + "//sub/./master.key", "sub/master.key"},
      {dir.at("sub/../sub/master.key"), nullptr},
      {"../x.key", nullptr},
      {dir.path(), nullptr},
      {dir.path() + "-other/master.key", nullptr},
      {"/etc/passwd", nullptr},
      {"", nullptr},
  };
  for (const Below& c : below) {
    auto r = KeyPathBelow(dir.path(), c.key_id);
    if (c.rel != nullptr) {
      ASSERT_TRUE(r.ok()) << c.key_id;
      EXPECT_EQ(*r, c.rel);
    } else {
      ASSERT_FALSE(r.ok()) << c.key_id;
      EXPECT_EQ(r.error().message(), "key_id muss unterhalb von " + dir.path() + " liegen");
    }
  }

  // A link below the directory is not followed, neither as the file nor as
  // a directory on the way.
  for (const char* rel : {"link.key", "linkdir/master.key"}) {
    auto k = readMasterKeyFile(dir.path(), rel);
    ASSERT_FALSE(k.ok()) << rel;
    // Only the text up to the path is compared; the system's reason after it is left open, as it
    // need not be the same for a linked file and a linked directory.
    EXPECT_THAT(k.error().message(), StartsWith("kms: master-key-datei lesen: open " + dir.at(rel) + ": "));
  }
  auto missing = readMasterKeyFile(dir.path(), "none.key");
  EXPECT_EQ(missing.error().message(),
            "kms: master-key-datei lesen: open " + dir.at("none.key") + ": No such file or directory");
}

// A key named anew lies in its own directory below the one keys are read
// below; the id stored names the file to those readers.
TEST(MasterKeyFile, NewKeysLieInTheirOwnDirectory) {
  KeyDir dir;
  // The test never creates this directory: a key id has to be judged before its file exists.
  const std::string fresh = dir.at("kms");
  // A relative id comes back absolute when the directories differ. Stored as plain "master.key" it
  // would later be looked up below the key directory and reach <dir>/master.key instead of
  // <dir>/kms/master.key.
  struct Case {
    std::string newDir, key_id;
    std::string stored;  // empty: refused
  } cases[] = {
      {fresh, "master.key", fresh + "/master.key"},
      {fresh, "sub/master.key", fresh + "/sub/master.key"},
      {fresh, fresh + "/master.key", fresh + "/master.key"},
      {fresh + "/", fresh + "//./master.key", fresh + "/master.key"},
      {fresh, dir.at("master.key"), ""},
      {fresh, "../master.key", ""},
      {fresh, fresh + "/../secretbox.key", ""},
      {fresh, fresh + "-other/master.key", ""},
      {fresh, "", ""},
      // One directory for both: ids keep the form they were given.
      {dir.path(), "master.key", "master.key"},
      {dir.path() + "/", dir.at("master.key"), dir.at("master.key")},
      {dir.path(), "../master.key", ""},
      // A directory for new keys that readers cannot reach takes none.
      {dir.path() + "-elsewhere", "master.key", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newDir + " " + c.key_id);
    auto r = NewKeyIDBelow(dir.path(), c.newDir, c.key_id);
    if (c.stored.empty()) {
      // The message after << is evaluated only when the assertion fails, which is when r holds a
      // value, so reading *r here is valid.
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_THAT(r.error().message(), StartsWith("key_id muss unterhalb von "));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.stored);
    // Whatever is stored must also pass the wider check against the key directory, or the key
    // could be named but not read afterwards.
    EXPECT_TRUE(KeyPathBelow(dir.path(), *r).ok());
  }
  // The directory in the message is the one for new keys, although the file named does lie below
  // the key directory.
  EXPECT_EQ(NewKeyIDBelow(dir.path(), fresh, dir.at("master.key")).error().message(),
            "key_id muss unterhalb von " + fresh + " liegen");
}

TEST(MasterKeyFile, TheConsolesOwnKeysAreRefused) {
  KeyDir dir;
  KeyDir elsewhere;
  // All these files hold the same key bytes, master.key included. Since master.key must pass, the
  // refusal has to depend on which file is named and not on what it contains.
  for (const char* name : {"secretbox.key", "csrf.key", "audit-anchor.key", "master.key"}) dir.put(name, hex_of(kKey));
  elsewhere.put("upgrade-signing.key", hex_of(kKey));
  dir.put("sub/keep.key", hex_of(kKey));
  ::symlink(dir.at("secretbox.key").c_str(), dir.at("alias.key").c_str());
  ::symlink(dir.path().c_str(), dir.at("sub/up").c_str());
  // A hard link has no target to resolve, so its path stays "hard.key" however it is normalised;
  // only the device and inode show that it is the CSRF key's file. The result is asserted because
  // that row means nothing without the link.
  ASSERT_EQ(::link(dir.at("csrf.key").c_str(), dir.at("hard.key").c_str()), 0);
  ::symlink(elsewhere.at("upgrade-signing.key").c_str(), dir.at("upgrade.key").c_str());
  // The console names its files as it was configured: with "." and "..",
  // or through a link to the directory.
  ::symlink(dir.path().c_str(), elsewhere.at("config").c_str());
  // Each spelling leads to a file under another name: "config" is a link to the key directory, so
  // "config/csrf.key" there is the same file as csrf.key here. The upgrade key really lies outside
  // and is reachable from the key directory only through upgrade.key.
  const std::vector<std::string> console = {
      dir.path() + "/./secretbox.key",
      elsewhere.at("config/csrf.key"),
      dir.at("sub/../audit-anchor.key"),
      elsewhere.at("upgrade-signing.key"),
      "",
  };

  struct Case {
    std::string key_id;
    bool refused;
  };
  // The ids vary in spelling on their side just as the console's list does on its own, so both
  // sides must be resolved before they are compared. "secretbox.key.v1" shares only its beginning
  // with a console key and passes.
  const Case cases[] = {
      {"secretbox.key", true},
      {dir.at("secretbox.key"), true},
      {dir.path() + "//./csrf.key", true},
      {"audit-anchor.key", true},
      {"alias.key", true},             // a link to the secret box key
      {"sub/up/secretbox.key", true},  // through a link to the directory
      {"hard.key", true},              // a second name of the CSRF key's file
      {"upgrade.key", true},           // a link out to the upgrade key
      {"master.key", false},
      {"secretbox.key.v1", false},
      {"sub/keep.key", false},
      {"new.key", false},  // not there yet: the rotation would create it
  };
  for (const Case& c : cases) {
    const Status st = RefuseConsoleKeyFile(dir.path(), c.key_id, console);
    if (!c.refused) {
      EXPECT_TRUE(st.ok()) << c.key_id << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.key_id;
    EXPECT_TRUE(is(st.error(), ErrConsoleKeyFile)) << c.key_id;
    EXPECT_EQ(st.error().message(), "key_id darf keine Schluesseldatei der Konsole sein") << c.key_id;
  }
  // What is not below the key directory stays refused as such.
  const Status outside = RefuseConsoleKeyFile(dir.path(), "../x.key", console);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "key_id muss unterhalb von " + dir.path() + " liegen");
}

TEST(LocalFileProvider, VersionFilesAndWrapping) {
  KeyDir dir;
  LocalFileProvider p(dir.path(), "master.key", 3);
  // The current version and anything of 0 or less mean the plain path. Any other number gets the
  // suffix, even one above the current version: at version 3, asking for 4 names "master.key.v4"
  // and does not fall back to the current key.
  struct Case {
    int64_t version;
    const char* file;
  } files[] = {{3, "master.key"}, {0, "master.key"}, {-1, "master.key"}, {2, "master.key.v2"}, {4, "master.key.v4"}};
  for (const Case& c : files) EXPECT_EQ(p.keyFile(c.version), c.file) << c.version;
  EXPECT_EQ(LocalFileProvider(dir.path(), "k", 0).currentVersion(), 1);

  const std::string old_key(32, 'o');
  dir.put("master.key", hex_of(kKey));
  dir.put("master.key.v2", hex_of(old_key));
  Context ctx = Context::background();
  const std::string dek(32, 'd');
  auto wrapped = p.Wrap(ctx, dek);
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().message();
  // 12 bytes of nonce, 32 of encrypted data key and 16 of GCM tag.
  EXPECT_EQ(wrapped->size(), 60u);
  auto back = p.Unwrap(ctx, 3, *wrapped);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->view(), dek);

  // Version 2 reads its archive: a key wrapped under it opens only as
  // version 2.
  LocalFileProvider archived(dir.path(), "master.key.v2", 1);
  // This provider treats the archive as its current file, which is how the test gets a key wrapped
  // under version 2's master key; p itself wraps with version 3's.
  auto old_wrapped = archived.Wrap(ctx, dek);
  ASSERT_TRUE(old_wrapped.ok());
  EXPECT_TRUE(p.Unwrap(ctx, 2, *old_wrapped).ok());
  // The 60 bytes carry no version, so a wrong one shows up only as a failed GCM tag. Callers must
  // therefore keep the key version next to the wrapped key.
  auto wrong = p.Unwrap(ctx, 3, *old_wrapped);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "message authentication failed");

  // 11 bytes are one short of the nonce, so there is nothing to split off and the length is
  // reported instead of a failed tag.
  auto tiny = p.Unwrap(ctx, 3, wrapped->substr(0, 11));
  EXPECT_EQ(tiny.error().message(), "kms: ciphertext zu kurz");
  auto no_archive = p.Unwrap(ctx, 4, *wrapped);
  EXPECT_THAT(no_archive.error().message(), StartsWith("kms: master-key-datei lesen: open " + dir.at("master.key.v4")));
}

TEST(RotateLocalMasterKey, ArchivesThenReplacesAndNeverOverwritesAnArchive) {
  KeyDir dir;
  dir.put("master.key", kKey);
  Context ctx = Context::background();
  LocalFileProvider before(dir.path(), "master.key", 1);
  auto wrapped = before.Wrap(ctx, std::string(32, 'd'));
  ASSERT_TRUE(wrapped.ok());

  // Covers two leniencies at once: the path may be absolute, and a current version of 0 counts as
  // 1. The archive thus becomes ".v1" and the version returned is 2.
  auto v = RotateLocalMasterKey(dir.path(), dir.at("master.key"), 0);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, 2);
  // The key went in as 32 raw bytes and the archive holds hex digits with a newline: the rotation
  // parses the key and writes it out anew instead of copying the file.
  EXPECT_EQ(dir.get("master.key.v1"), hex_of(kKey) + "\n");
  const std::string fresh = dir.get("master.key");
  // 64 hex digits and the newline.
  ASSERT_EQ(fresh.size(), 65u);
  EXPECT_NE(fresh, hex_of(kKey) + "\n");
  for (const char* f : {"master.key", "master.key.v1"}) {
    // The first master.key was written by put with whatever mode the umask gave, so 0600 on the
    // current file has to come from the rotation. The mask drops the file type and keeps the
    // permission and special bits.
    struct stat st {};
    ASSERT_EQ(::stat(dir.at(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }
  // No temporary file is left beside the keys.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // What was wrapped before still opens as version 1; new wraps use the new key.
  LocalFileProvider after(dir.path(), "master.key", 2);
  // At current version 2, version 1 resolves to "master.key.v1", the archive just written; the
  // next line tries the same bytes against the new random key.
  EXPECT_TRUE(after.Unwrap(ctx, 1, *wrapped).ok());
  EXPECT_FALSE(after.Unwrap(ctx, 2, *wrapped).ok());

  // Rotating from 1 again would overwrite the archive of 1: refused, and
  // both files stay as they are.
  auto again = RotateLocalMasterKey(dir.path(), "master.key", 1);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "kms: master-key-datei schreiben: create " + dir.at("master.key.v1") + ": file already exists");
  // The exclusive creation of the archive comes before the current key is touched, so failing
  // there loses nothing. In the other order the only copy of the current key could be gone by the
  // time the archive is refused.
  EXPECT_EQ(dir.get("master.key"), fresh);
  EXPECT_EQ(dir.get("master.key.v1"), hex_of(kKey) + "\n");

  // A caller that could not record version 2 takes the rotation back.
  ASSERT_TRUE(UndoLocalRotation(dir.path(), "master.key", 1).ok());
  EXPECT_EQ(dir.get("master.key"), hex_of(kKey) + "\n");
  // The archive is moved, not copied, which also frees the name ".v1" for a later rotation from
  // version 1.
  EXPECT_FALSE(fs::exists(dir.at("master.key.v1")));
  // This provider was built before the rotation and still works after it has been undone, since it
  // holds only a path and reads the key file at each call.
  EXPECT_TRUE(before.Unwrap(ctx, 1, *wrapped).ok());

  struct Bad {
    std::string path;
    const char* want;
  } bad[] = {
      {"/etc/pellomar-none.key", "key_id muss unterhalb von "},
      {"none.key", "kms: master-key-datei lesen: open "},
  };
  for (const Bad& b : bad) {
    auto r = RotateLocalMasterKey(dir.path(), b.path, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith(b.want));
  }
  dir.put("weak.key", "passphrase");
  auto weak = RotateLocalMasterKey(dir.path(), "weak.key", 1);
  EXPECT_THAT(weak.error().message(), HasSubstr("kein gültiger 256-Bit-Schlüssel"));
  // The key is checked before anything is written, so a refused one leaves no archive that would
  // block a later rotation.
  EXPECT_FALSE(fs::exists(dir.at("weak.key.v1")));
}

TEST(NewProvider, NamesAndRequiredFields) {
  KeyDir dir;
  struct Case {
    const char *provider, *endpoint, *key_id;
    const char* want;  // "" builds a provider, null builds none
  } cases[] = {
      {"", "x", "y", nullptr},
      {"off", "x", "y", nullptr},
      {"local", "", "", "kms: local provider braucht key_id (Master-Key-Dateipfad)"},
      {"local", "", "/etc/shadow", "kms: key_id muss unterhalb von "},
      {"local", "", "master.key", ""},
      {"vault", "", "k", "kms: vault provider braucht endpoint und key_id"},
      {"vault", "https://vault:8200", "", "kms: vault provider braucht endpoint und key_id"},
      {"vault", "http://vault.internal:8200", "k", "kms: endpoint http://vault.internal:8200 muss https verwenden"},
      {"vault", "vault.internal:8200", "k", "kms: endpoint vault.internal:8200 muss https verwenden"},
      {"vault", "https://vault.internal:8200/", "k", ""},
      {"vault", "http://127.0.0.1:8200", "k", ""},
      {"vault", "http://[::1]:8200", "k", ""},
      {"vault", "http://localhost:8200", "k", ""},
      {"aws", "eu-central-1", "", "kms: aws provider braucht key_id"},
      {"aws", "", "alias/x", ""},
      {"aws", "http://kms.internal", "alias/x", "kms: endpoint http://kms.internal muss https verwenden"},
      {"aws", "http://127.0.0.2:4566", "alias/x", ""},
      {"AWS", "", "alias/x", "kms: unbekannter provider \"AWS\""},
      {"gcp", "", "k", "kms: unbekannter provider \"gcp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.endpoint + " " + c.key_id);
    // Building a provider contacts nobody: the https hosts in the table need not exist for their
    // rows to pass.
    auto p = NewProvider(c.provider, c.endpoint, c.key_id, 1, {}, dir.path());
    if (c.want == nullptr) {
      ASSERT_TRUE(p.ok());
      // Success with a null pointer is how "no provider" is told, so a caller has to test the
      // pointer as well as the result.
      EXPECT_EQ(*p, nullptr);
    } else if (*c.want == '\0') {
      ASSERT_TRUE(p.ok()) << p.error().message();
      EXPECT_NE(*p, nullptr);
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_THAT(p.error().message(), StartsWith(c.want));
    }
  }
}

// Builds options whose environment is just the given map, so credentials or regions set on the
// machine cannot change a result. The clock is kept as a bare pointer and must outlive the
// provider; null means the real one.
NetOptions env_of(std::map<std::string, std::string> vars, const platform::base::Clock* clock = nullptr) {
  NetOptions o;
  // The map is captured by value because the lookup is called long after this function and its
  // parameter are gone.
  o.Env = [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  o.Clock = clock;
  return o;
}

TEST(VaultTransitProvider, URLs) {
  // Slashes at the end of the endpoint are dropped, but a path within it stays. The key name is
  // escaped as a single path segment: an unescaped "/" would add a segment, and "?" or "#" would
  // cut the name short by starting a query or fragment.
  struct Case {
    const char *endpoint, *key, *want;
  } cases[] = {
      {"https://vault:8200", "pellomar", "https://vault:8200/v1/transit/encrypt/pellomar"},
      {"https://vault:8200/", "pellomar", "https://vault:8200/v1/transit/encrypt/pellomar"},
      {"https://vault:8200///", "pellomar", "https://vault:8200/v1/transit/encrypt/pellomar"},
      {"https://vault/ns/a", "team/backups", "https://vault/ns/a/v1/transit/encrypt/team%2Fbackups"},
      {"https://vault", "a b?c#d", "https://vault/v1/transit/encrypt/a%20b%3Fc%23d"},
  };
  for (const Case& c : cases) EXPECT_EQ(VaultTransitProvider(c.endpoint, c.key).url("encrypt"), c.want);
}

TEST(VaultTransitProvider, WrapsAndUnwrapsThroughTransit) {
  test::FakeVault::Options vo;
  vo.keys = {"team/backups"};
  test::FakeVault vault(vo);
  Context ctx = Context::background();
  VaultTransitProvider p(vault.endpoint() + "/", "team/backups", env_of({{"VAULT_TOKEN", vo.token}}));
  const std::string dek(32, '\x07');
  auto wrapped = p.Wrap(ctx, dek);
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().message();
  EXPECT_THAT(*wrapped, StartsWith("vault:v1:"));
  // The version 99 matches nothing and the key still opens: the ciphertext names its own key
  // version in the "vault:v1:" prefix, and the argument is not used to choose one.
  auto back = p.Unwrap(ctx, 99, *wrapped);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->view(), dek);
  auto seen = vault.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The raw path is compared because "%2F" would look like an ordinary slash once decoded.
  EXPECT_EQ(seen[0].raw_path, "/v1/transit/encrypt/team%2Fbackups");
  EXPECT_EQ(seen[0].body, R"({"plaintext":")" + platform::text::base64_encode(dek) + "\"}");
  EXPECT_EQ(seen[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].raw_path, "/v1/transit/decrypt/team%2Fbackups");

  // The whole stream through Vault.
  Metadata m;
  auto rt = Roundtrip(ctx, &p, "team/backups", 1, "pellomar-kms-roundtrip-probe", &m);
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  EXPECT_EQ(*rt, "pellomar-kms-roundtrip-probe");

  // A missing VAULT_TOKEN is not caught beforehand; the request goes out and the service's 403 is
  // what the caller sees.
  VaultTransitProvider no_token(vault.endpoint(), "team/backups", env_of({}));
  EXPECT_EQ(no_token.Wrap(ctx, dek).error().message(), "kms: vault transit encrypt: status 403");
  VaultTransitProvider other_key(vault.endpoint(), "other", env_of({{"VAULT_TOKEN", vo.token}}));
  EXPECT_EQ(other_key.Unwrap(ctx, 1, *wrapped).error().message(), "kms: vault transit decrypt: status 400");

  // An absent member and an empty one give the same error. 2 << 20 makes a 2 MiB value, over the 1
  // MiB read limit, so the JSON arrives cut off and fails to parse instead of raising a size
  // error. A 204 is refused like other statuses that are not 200.
  struct Answer {
    int status;
    std::string body;
    bool decrypt;
    std::string want;
  } answers[] = {
      {200, R"({"data":{"ciphertext":""}})", false, "kms: vault transit: leerer ciphertext"},
      {200, R"({"data":{}})", true, "kms: vault transit: leerer plaintext"},
      {200, "<html>", false, "kms: vault transit encrypt: antwort parsen: json: "},
      {200, R"({"data":{"ciphertext":7}})", false, "kms: vault transit encrypt: antwort parsen: "},
      {200, R"({"data":{"plaintext":"@@@"}})", true, "illegal base64"},
      {200, R"({"data":{"ciphertext":")" + std::string(2 << 20, 'a') + "\"}}", false,
       "kms: vault transit encrypt: antwort parsen: json: "},
      {204, "", false, "kms: vault transit encrypt: status 204"},
  };
  for (const Answer& a : answers) {
    // Cut to 40 characters, since one body is 2 MiB long and would flood the output of a failing
    // test.
    SCOPED_TRACE(a.body.substr(0, 40));
    vault.fail_next(a.status, a.body);
    auto r = a.decrypt ? p.Unwrap(ctx, 1, *wrapped).error() : p.Wrap(ctx, dek).error();
    EXPECT_THAT(r.message(), HasSubstr(a.want));
    // The service did answer, however badly, so none of these may look like an outage to a caller
    // that tells the two apart.
    EXPECT_FALSE(is(r, ErrUnreachable));
  }
}

TEST(NetworkProviders, AnUnreachableServiceIsReportedSo) {
  Context ctx = Context::background();
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // without leaving the machine.
  VaultTransitProvider vault("http://127.0.0.1:1", "k", env_of({}));
  auto v = vault.Wrap(ctx, std::string(32, 'd'));
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(is(v.error(), ErrUnreachable));
  EXPECT_THAT(v.error().message(), StartsWith("kms: KMS nicht erreichbar: vault transit encrypt: "));

  // Credentials are needed here even though nobody checks them: without them the call would stop
  // at the missing-credentials error and not try to connect.
  AWSKMSProvider aws("http://127.0.0.1:1", "k", env_of({{"AWS_ACCESS_KEY_ID", "a"}, {"AWS_SECRET_ACCESS_KEY", "s"}}));
  auto a = aws.Unwrap(ctx, 1, "blob");
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(is(a.error(), ErrUnreachable));
  EXPECT_THAT(a.error().message(), StartsWith("kms: KMS nicht erreichbar: aws kms TrentService.Decrypt: "));
}

TEST(AWSKMSProvider, EndpointAndRegionRules) {
  struct Case {
    const char* endpoint;
    std::map<std::string, std::string> env;
    const char* url;  // null: refused
    const char* region;
  } cases[] = {
      {"", {}, "https://kms.us-east-1.amazonaws.com", "us-east-1"},
      {"", {{"AWS_REGION", "eu-west-1"}}, "https://kms.us-east-1.amazonaws.com", "eu-west-1"},
      {"eu-central-1", {}, "https://kms.eu-central-1.amazonaws.com", "eu-central-1"},
      {"eu-central-1", {{"AWS_REGION", "eu-west-1"}}, "https://kms.eu-central-1.amazonaws.com", "eu-west-1"},
      {"eu-central-1", {{"AWS_DEFAULT_REGION", "ap-south-1"}}, "https://kms.eu-central-1.amazonaws.com", "ap-south-1"},
      {"eu-central-1",
       {{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "ap-south-1"}},
       "https://kms.eu-central-1.amazonaws.com",
       "eu-west-1"},
      {"https://kms.internal:8443/", {}, "https://kms.internal:8443", "us-east-1"},
      {"https://kms.internal//", {{"AWS_DEFAULT_REGION", "eu-north-1"}}, "https://kms.internal", "eu-north-1"},
      {"http://127.0.0.1:4566/", {}, "http://127.0.0.1:4566", "us-east-1"},
      // A region name ends up in a host name: nothing else may.
      {"evil.example/#", {}, nullptr, "evil.example/#"},
      {"https://", {}, nullptr, "us-east-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    AWSKMSProvider p(c.endpoint, "k", env_of(c.env));
    auto url = p.baseURL();
    if (c.url != nullptr) {
      ASSERT_TRUE(url.ok()) << url.error().message();
      EXPECT_EQ(*url, c.url);
    } else {
      ASSERT_FALSE(url.ok());
      EXPECT_THAT(url.error().message(), StartsWith("kms: aws endpoint: "));
    }
    // region() returns its text even in the rows where baseURL() refuses the endpoint, so the
    // check of the name belongs to baseURL() and not to region().
    EXPECT_EQ(p.region(), c.region);
  }
}

TEST(AWSKMSProvider, SignsAsTheReferenceSignerDoes) {
  // Expected values: internal/kms/testdata/sigv4_expected.py (python3-botocore)
  // signing the same requests at the same time.
  platform::base::FakeClock clock(TimePoint(std::chrono::seconds(1767323045)));  // 2026-01-02T03:04:05Z
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  // An empty region or token leaves its variable unset. The signed header list is sorted and grows
  // with the token: x-amz-security-token appears between x-amz-date and x-amz-target only in the
  // row that has one. The region in the credential scope follows region(), so the loopback row is
  // signed for eu-west-3.
  struct Case {
    const char *endpoint, *region, *token, *target, *body, *authorization;
  } cases[] = {
      {"eu-central-1", "", "", "TrentService.Encrypt",
       R"({"KeyId":"alias/pellomar","Plaintext":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260102/eu-central-1/kms/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-target, "
       "Signature=d2faf2bf06cac24200c734ccf36723f05c7f60476edbb777c21d5a784710d17f"},
      {"", "", "FwoGZXIvYXdzEJr//token==", "TrentService.Decrypt", R"({"CiphertextBlob":"AQIDBAUGBwgJ"})",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260102/us-east-1/kms/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token;x-amz-target, "
       "Signature=d5dda1d2a088b5693f7e502e2536a4384be281a6c0d86ed87a4858b204376bf7"},
      {"http://127.0.0.1:4599/", "eu-west-3", "", "TrentService.Decrypt", R"({"CiphertextBlob":"AQIDBAUGBwgJ"})",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260102/eu-west-3/kms/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-target, "
       "Signature=e80ba27ab19c3595f24b11513b264442b4201e137720d389ca0816f0697b6a00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    std::map<std::string, std::string> env = {{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", secret}};
    if (*c.token) env["AWS_SESSION_TOKEN"] = c.token;
    if (*c.region) env["AWS_REGION"] = c.region;
    AWSKMSProvider p(c.endpoint, "alias/pellomar", env_of(env, &clock));
    // The request is built and signed but not sent, so the real service hosts in the table are not
    // contacted.
    auto req = p.request(c.target, c.body);
    ASSERT_TRUE(req.ok()) << req.error().message();
    EXPECT_EQ(req->headers.get("Authorization"), c.authorization);
    EXPECT_EQ(req->headers.get("X-Amz-Date"), "20260102T030405Z");
    // For the rows without a token this expects an empty string, which is what get returns for a
    // header that was not set.
    EXPECT_EQ(req->headers.get("X-Amz-Security-Token"), c.token);
  }

  // No credentials, only the id, only the secret: half a pair is as bad as none. The empty
  // endpoint stands for the public service, so the error has to come before a request is sent.
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {}, {{"AWS_ACCESS_KEY_ID", "a"}}, {{"AWS_SECRET_ACCESS_KEY", "s"}}}) {
    AWSKMSProvider p("", "k", env_of(env));
    EXPECT_EQ(p.Wrap(Context::background(), "dek").error().message(),
              "kms: aws credentials fehlen (AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY)");
  }
}

TEST(AWSKMSProvider, WrapsAndUnwrapsThroughAVerifyingService) {
  for (const bool token : {false, true}) {
    SCOPED_TRACE(token);
    test::FakeKms::Options o;
    if (token) o.session_token = "session/token==";
    test::FakeKms kms(o);
    std::map<std::string, std::string> env = {
        {"AWS_ACCESS_KEY_ID", o.access_key}, {"AWS_SECRET_ACCESS_KEY", o.secret_key}, {"AWS_REGION", o.region}};
    if (token) env["AWS_SESSION_TOKEN"] = o.session_token;
    AWSKMSProvider p(kms.endpoint(), o.key_id, env_of(env));
    Context ctx = Context::background();
    const std::string dek(32, '\x2a');
    auto wrapped = p.Wrap(ctx, dek);
    ASSERT_TRUE(wrapped.ok()) << wrapped.error().message();
    // Version 5 has no effect: the Decrypt body checked below holds only the blob, neither a
    // version nor a key id.
    auto back = p.Unwrap(ctx, 5, *wrapped);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->view(), dek);
    auto seen = kms.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "TrentService.Encrypt");
    EXPECT_EQ(seen[0].body,
              R"({"KeyId":")" + o.key_id + R"(","Plaintext":")" + platform::text::base64_encode(dek) + "\"}");
    // The wrapped key is kept as the raw bytes of the blob; base64 is used only on the wire, so it
    // is decoded after Encrypt and encoded again here.
    EXPECT_EQ(seen[1].body, R"({"CiphertextBlob":")" + platform::text::base64_encode(*wrapped) + "\"}");
    for (const auto& s : seen) EXPECT_EQ(s.refusal, "");

    // Encrypt looks for CiphertextBlob and Decrypt for Plaintext, so an answer with only a KeyId
    // counts as empty. A member of the wrong type is a parse error, while a string that is not
    // base64 fails one step later with the decoder's own message.
    struct Answer {
      int status;
      std::string body;
      bool decrypt;
      std::string want;
    } answers[] = {
        {400, R"({"__type":"NotFoundException"})", false, "kms: aws TrentService.Encrypt: status 400"},
        {200, R"({"CiphertextBlob":""})", false, "kms: aws TrentService.Encrypt: leeres ergebnis"},
        {200, R"({"KeyId":"k"})", true, "kms: aws TrentService.Decrypt: leeres ergebnis"},
        {200, "nope", true, "kms: aws TrentService.Decrypt: antwort parsen: json: "},
        {200, R"({"Plaintext":["x"]})", true, "kms: aws TrentService.Decrypt: antwort parsen: "},
        {200, R"({"Plaintext":"***"})", true, "illegal base64"},
        {200, R"({"CiphertextBlob":")" + std::string(2 << 20, 'A') + "\"}", false,
         "kms: aws TrentService.Encrypt: antwort parsen: json: "},
    };
    for (const Answer& a : answers) {
      SCOPED_TRACE(a.body.substr(0, 40));
      kms.fail_next(a.status, a.body);
      auto err = a.decrypt ? p.Unwrap(ctx, 1, *wrapped).error() : p.Wrap(ctx, dek).error();
      EXPECT_THAT(err.message(), HasSubstr(a.want));
      // The service's refusal text is not passed on.
      EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("NotFoundException")));
    }
  }
}

}  // namespace
}  // namespace pellomar::kms
