// pellomar-bench-alert-delivery webhook <url> <secret> <count> <dir>
//   Writes <dir>/curl.conf and <dir>/body-<i>.json: the <count> signed
//   payloads the console would post, as one curl --config, then delivers
//   the same <count> alerts one after another through a generic webhook
//   channel to <url> and prints "webhook_deliveries_per_s <rate>".
// pellomar-bench-alert-delivery mail <host> <port> <count>
//   Delivers <count> alert mails one after another through an e-mail
//   channel without TLS or login (the mail host is on this machine) and
//   prints "mails_per_s <rate>".
//
// Subjects and messages are "[Pellomar] Backup fehlgeschlagen: db-<i>" and
// "Backup von db-<i> fehlgeschlagen."; the sender alerts@bench.test, the
// recipient ops@bench.test. Payload times come from one fixed clock, so the
// bodies posted match the files byte for byte.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_timer.hpp"
#include "internal/api/alerts/delivery.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"

namespace {

using namespace pellomar;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

std::string subjectOf(int i) { return "[Pellomar] Backup fehlgeschlagen: db-" + std::to_string(i); }
std::string messageOf(int i) { return "Backup von db-" + std::to_string(i) + " fehlgeschlagen."; }

// A curl config value in double quotes.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int webhook(const std::string& url, const std::string& secret, int count, const std::string& dir) {
  const FakeClock clock(*platform::text::parse_rfc3339("2026-03-01T12:00:00Z"));
  std::ofstream conf(dir + "/curl.conf");
  for (int i = 0; i < count; ++i) {
    auto body = api::encodeWebhookBody(api::buildWebhookPayload("generic", subjectOf(i), messageOf(i), "", clock));
    if (!body.ok()) fail(body.error().message());
    const std::string file = dir + "/body-" + std::to_string(i) + ".json";
    std::ofstream(file, std::ios::binary) << *body;
    if (i > 0) conf << "next\n";
    conf << "url = " << quoted(url) << "\nrequest = \"POST\"\noutput = \"/dev/null\"\nsilent\nfail\n"
         << "header = \"Content-Type: application/json\"\n"
         << "header = "
         << quoted(std::string(api::kWebhookSignatureHeader) +
                   ": sha256=" + platform::text::hex_encode(platform::crypto::hmac_sha256(secret, *body)))
         << "\nuser-agent = " << quoted(std::string(api::kWebhookUserAgent)) << "\ndata-binary = " << quoted("@" + file)
         << "\n";
  }
  conf.close();
  if (!conf) fail("cannot write " + dir + "/curl.conf");

  api::alertChannel c;
  c.Type = "webhook";
  c.WebhookURL = url;
  c.WebhookSecret = secret;
  const Context ctx = Context::background();
  const auto t0 = bench::Clock::now();
  for (int i = 0; i < count; ++i) {
    if (Status st = api::deliverAlert(ctx, nullptr, subjectOf(i), messageOf(i), c, clock); !st.ok()) {
      fail(st.error().message());
    }
  }
  std::printf("webhook_deliveries_per_s %.1f\n", count / bench::seconds_since(t0));
  return 0;
}

int mail(const std::string& host, int port, int count) {
  api::alertChannel c;
  c.Type = "email";
  c.SMTPHost = host;
  c.SMTPPort = port;
  c.SMTPTLS = false;
  c.SMTPFrom = "alerts@bench.test";
  c.SMTPTo = "ops@bench.test";
  const Context ctx = Context::background();
  const auto t0 = bench::Clock::now();
  for (int i = 0; i < count; ++i) {
    if (Status st = api::deliverAlert(ctx, nullptr, subjectOf(i), messageOf(i), c); !st.ok()) {
      fail(st.error().message());
    }
  }
  std::printf("mails_per_s %.1f\n", count / bench::seconds_since(t0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "webhook" && argc == 6) return webhook(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  if (mode == "mail" && argc == 5) return mail(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: %s webhook <url> <secret> <count> <dir>\n"
               "       %s mail <host> <port> <count>\n",
               argv[0], argv[0]);
  return 2;
}
