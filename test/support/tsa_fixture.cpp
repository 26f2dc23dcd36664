/*
 * Answers time-stamp queries over HTTP by handing each one to the openssl program. start() makes
 * the directory, the certificates, the serial file and the configuration, then binds the server
 * and starts its thread. For each request the handler looks at the mode, may change the query,
 * writes it to a file, runs openssl on it and sends back the reply file. The handler holds a plain
 * pointer to the TestTSA, so the destructor stops the server and joins its thread before it
 * removes the directory.
 */
#include "test/support/tsa_fixture.hpp"

#include <openssl/asn1.h>
#include <openssl/ts.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/platform/base/format.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/proc/proc.hpp"

namespace pellomar::test {

namespace http = platform::http;
namespace proc = platform::proc;
namespace base = platform::base;

// The thread runs the server's serve(), so the server has to stay alive until the thread is
// joined.
struct TestTSA::Serving {
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

namespace {

Status write_file(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so a write that fails only then still shows in the check below.
  f.close();
  if (!f) return Error(base::strf("write %s failed", path));
  return Status();
}

Result<std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error(base::strf("read %s failed", path));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The same query with another nonce: what a TSA answering someone else's
// (or a replayed) request would sign.
Result<std::string> with_other_nonce(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_TS_REQ moves the pointer it is given past the parsed bytes, so it gets p, a copy.
  TS_REQ* req = d2i_TS_REQ(nullptr, &p, static_cast<long>(der.size()));
  if (req == nullptr) return Error("test tsa: query does not parse");
  ASN1_INTEGER* nonce = ASN1_INTEGER_new();
  ASN1_INTEGER_set_int64(nonce, 4242424242);
  // TS_REQ_set_nonce stores a duplicate, so the local integer is freed whether or not it succeeds.
  const int set = TS_REQ_set_nonce(req, nonce);
  ASN1_INTEGER_free(nonce);
  unsigned char* out = nullptr;
  // With `out` null, i2d_TS_REQ allocates the buffer, which OPENSSL_free releases below. A failed
  // set gives -1, so both failures free the request and share one error return.
  const int len = set == 1 ? i2d_TS_REQ(req, &out) : -1;
  TS_REQ_free(req);
  if (len <= 0) return Error("test tsa: query cannot be re-encoded");
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return s;
}

// strf fills in the %s, while openssl itself expands $dir. The default policy applies to a query
// that names none; a query may also ask for the other one.
constexpr const char* kTsaConfig = R"([ tsa ]
default_tsa = tsa_config

[ tsa_config ]
dir = %s
serial = $dir/serial
crypto_device = builtin
signer_cert = $dir/tsa.crt
certs = $dir/ca.crt
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1
other_policies = 1.3.6.1.4.1.55555.2
digests = sha256, sha384, sha512
accuracy = secs:1
clock_precision_digits = 0
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
)";

// openssl accepts a time-stamp signer only if its extended key usage is critical and names
// timeStamping alone.
constexpr const char* kTsaExtensions =
    "basicConstraints = CA:FALSE\n"
    "keyUsage = critical, digitalSignature\n"
    "extendedKeyUsage = critical, timeStamping\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid\n";

}  // namespace

Status run_openssl(const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.argv.push_back("openssl");
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.stdout_mode = proc::Stdio::Null;
  cmd.stderr_mode = proc::Stdio::Pipe;
  PLM_ASSIGN_OR_RETURN(proc::Process p, proc::Process::start(cmd));
  // Reads stderr before waiting: a child that fills the pipe would block on its write and never
  // exit.
  auto err = platform::io::read_all(*p.stderr_pipe(), 1 << 20);
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(60));
  PLM_ASSIGN_OR_RETURN(proc::Exit e, p.wait(ctx));
  if (!e.ok()) {
    return Error(
        base::strf("openssl %s: %s: %s", args.empty() ? "" : args[0], e.text(), err.ok() ? *err : std::string()));
  }
  return Status();
}

Result<std::unique_ptr<TestTSA>> TestTSA::start() {
  // The constructor is private, so make_unique cannot call it. Owning the object from here on
  // means that each early return below runs the destructor, which removes the directory.
  std::unique_ptr<TestTSA> t(new TestTSA());
  char tmpl[] = "/tmp/plm-tsa-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error("test tsa: mkdtemp failed");
  t->dir_ = tmpl;
  const std::string& d = t->dir_;

  // -nodes leaves the key unencrypted, so openssl asks for no passphrase, neither here nor when it
  // signs.
  PLM_TRY(run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       d + "/ca.key", "-out", d + "/ca.crt", "-subj", "/CN=Pellomar Test CA", "-days", "3", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
  PLM_TRY(run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       d + "/tsa.key", "-out", d + "/tsa.csr", "-subj", "/CN=Pellomar Test TSA"}));
  PLM_TRY(write_file(d + "/tsa.ext", kTsaExtensions));
  PLM_TRY(
      run_openssl({"x509", "-req", "-in", d + "/tsa.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key", "-set_serial",
                   "2", "-days", "3", "-sha256", "-extfile", d + "/tsa.ext", "-out", d + "/tsa.crt"}));
  PLM_TRY(write_file(d + "/serial", "01\n"));
  PLM_TRY(write_file(d + "/ts.cnf", base::strf(kTsaConfig, d)));

  TestTSA* self = t.get();
  http::Router router;
  PLM_TRY(router.handle("POST /tsa", [self](http::ResponseWriter& w, http::Request& r) {
    // Counted before the mode is looked at, so requests answered with an error count too. The
    // number also names the request's files, q-1.der and r-1.der for the first, so that requests
    // served at once do not share them.
    const int n = ++self->requests_;
    if (self->mode_.load() == Mode::HttpError) {
      http::write_text(w, 500, "test tsa: failing on purpose");
      return;
    }
    auto body = r.read_body(64 * 1024);
    if (!body.ok()) {
      http::write_text(w, 400, body.error().message());
      return;
    }
    std::string query = *body;
    if (self->mode_.load() == Mode::WrongNonce) {
      auto other = with_other_nonce(query);
      if (!other.ok()) {
        http::write_text(w, 400, other.error().message());
        return;
      }
      query = *other;
    }
    const std::string qfile = base::strf("%s/q-%d.der", self->dir_, n);
    const std::string rfile = base::strf("%s/r-%d.der", self->dir_, n);
    Status st = write_file(qfile, query);
    // `openssl ts -reply` updates the serial file; one at a time.
    static std::mutex reply_mu;
    // The mutex is static, so replies of all TestTSA instances in the process take turns, although
    // each has a serial file of its own.
    if (st.ok()) {
      std::lock_guard<std::mutex> lock(reply_mu);
      st = run_openssl({"ts", "-reply", "-config", self->dir_ + "/ts.cnf", "-queryfile", qfile, "-out", rfile});
    }
    // A failed write or openssl run skips the read and carries its error into the same 500 answer.
    auto reply = st.ok() ? read_file(rfile) : Result<std::string>(st.error());
    if (!reply.ok()) {
      http::write_text(w, 500, reply.error().message());
      return;
    }
    w.set("Content-Type", "application/timestamp-reply");
    w.write_header(200);
    (void)w.write(*reply);
  }));

  http::ServerOptions opts;
  opts.address = "127.0.0.1:0";
  t->serving_ = std::make_unique<Serving>();
  t->serving_->server = std::make_unique<http::Server>(opts, router.handler());
  // Port 0 asks the system for a free port, so the URL can only be built after listen() has bound
  // one.
  PLM_TRY(t->serving_->server->listen());
  t->url_ = "http://" + t->serving_->server->local_address() + "/tsa";
  http::Server* server = t->serving_->server.get();
  t->serving_->thread = std::thread([server] { (void)server->serve(); });
  return t;
}

// After a start() that failed early there may be no server or no running thread, and joining a
// thread that is not joinable would throw.
TestTSA::~TestTSA() {
  if (serving_) {
    if (serving_->server) serving_->server->shutdown(base::seconds(2));
    if (serving_->thread.joinable()) serving_->thread.join();
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace pellomar::test
