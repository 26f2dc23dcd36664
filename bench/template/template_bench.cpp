// Renders a cockpit-sized shell page (sidebar of ~30 entries behind ifs, a
// table of 50 rows, URL attributes, a script block with a JSON value, and
// translation calls through a stand-in `t`) many times, first on one thread,
// then on one thread per core sharing the parsed set and the data, and
// prints "name value" lines.
//
//   plm_bench_template [renders [threads]]   (defaults: 100000, one per core)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "embedded/bench_template_pages.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/template/template.hpp"

namespace tmpl = pellomar::platform::tmpl;
using pellomar::Result;
using tmpl::Field;
using tmpl::Value;

namespace {

// A stand-in for the translation table: a hash lookup, the table's own text
// returned without copying, printf for texts with arguments.
const std::unordered_map<std::string_view, std::string_view>& table() {
  // Built once on the first call, which C++ guards against concurrent initialisation, and only
  // read afterwards, so rendering threads can look texts up without a lock. Keys and texts are
  // views of string literals, which live as long as the program; an entry made from a temporary
  // string would dangle.
  static const std::unordered_map<std::string_view, std::string_view> t = {
      {"Cockpit", "Cockpit"},
      {"Datenbanken", "Databases"},
      {"Speicherziel", "Storage target"},
      {"Jobs", "Jobs"},
      {"Aufbewahrung", "Retention"},
      {"Benutzer", "Users"},
      {"Abmelden", "Sign out"},
      {"Menü", "Menu"},
      {"Erfolgreich", "Succeeded"},
      {"Fehlgeschlagen", "Failed"},
      {"Sofort-Backup für %s anfordern?", "Request an immediate backup of %s?"},
      {"Jetzt sichern", "Back up now"},
      {"Seite %d von %d", "Page %d of %d"},
      {"Letzte Sicherung", "Last backup"},
      {"Aktuelle Fehler", "Current failures"},
  };
  return t;
}

// Looks up the first argument as key and falls back to the key itself when the table has no entry,
// so an unknown text still renders. With the key alone the text is returned as it stands, percent
// signs included. Further arguments go through the printf step: "Seite %d von %d" with 2 and 4
// gives "Page 2 of 4".
Result<Value> translate(std::span<const Value> args) {
  PLM_ASSIGN_OR_RETURN(std::string_view key, tmpl::string_arg(args, 0));
  auto it = table().find(key);
  const std::string_view text = it == table().end() ? key : it->second;
  if (args.size() == 1) return Value::external(text);
  return Value(tmpl::sprintf_values(text, args.subspan(1)));
}

// Percentage of a in b, rounded to one decimal by scaling to tenths of a percent, adding a half
// and cutting off the fraction. The half rounds correctly for non-negative input only. 40 of 62 is
// 645.16 tenths, cut from 645.66 to 645, so 64.5. A zero or negative b gives 0 instead of a
// division by zero.
double ratio(double a, double b) {
  return b <= 0 ? 0 : static_cast<double>(static_cast<int64_t>(a / b * 1000 + 0.5)) / 10;
}

// Builds the functions the templates call by name. main hands them to the set before it parses the
// pages. Each takes its arguments by position and returns an error Result when a typed argument
// can't be read, which the caller must tell apart from a value. They keep no changing state, so
// the threads in main can run them at the same time.
tmpl::FuncMap funcs() {
  tmpl::FuncMap f;
  f.add("t", translate);
  f.add("dict", [](std::span<const Value> a) -> Result<Value> {
    std::vector<tmpl::MapEntry> e;
    // Arguments are read as key, value, key, value. The bound i + 1 leaves out a last key that has
    // no value, and a pair whose key is not a string is skipped without an error.
    for (size_t i = 0; i + 1 < a.size(); i += 2) {
      if (a[i].is_string()) e.emplace_back(a[i].as_string(), a[i + 1]);
    }
    return Value::map(std::move(e));
  });
  f.add("ring", [](std::span<const Value> a) -> Result<Value> {
    PLM_ASSIGN_OR_RETURN(double v, tmpl::float_arg(a, 0));
    PLM_ASSIGN_OR_RETURN(std::string_view tone, tmpl::string_arg(a, 1));
    PLM_ASSIGN_OR_RETURN(std::string_view text, tmpl::string_arg(a, 2));
    // c is the circumference of the circle drawn below, 2 * pi * 28, so a changed radius needs a
    // new c. The dash pattern draws fill and leaves the rest open: v = 87.5 gives "153.94 21.99".
    // The rotation by -90 degrees moves the start of the arc from the right to the top.
    const double c = 175.92918860102841, fill = c * v / 100;
    return Value::html(pellomar::strf(
        "<svg class=\"widget-ring\" width=\"72\" height=\"72\" viewBox=\"0 0 72 72\" role=\"img\" aria-label=\"%s: "
        "%.0f%%\">"
        "<circle class=\"widget-ring-bg\" cx=\"36\" cy=\"36\" r=\"28\"/><circle class=\"widget-ring-fg\" cx=\"36\" "
        "cy=\"36\" r=\"28\" "
        "fill=\"none\" stroke=\"var(--%s)\" stroke-width=\"8\" stroke-linecap=\"round\" stroke-dasharray=\"%.2f %.2f\" "
        "transform=\"rotate(-90 36 36)\"/><text class=\"widget-ring-value\" x=\"36\" y=\"38\">%s</text></svg>",
        text, v, tone, fill, c - fill, text));
  });
  f.add("formatBytes", [](std::span<const Value> a) -> Result<Value> {
    PLM_ASSIGN_OR_RETURN(uint64_t n, tmpl::uint_arg(a, 0));
    if (n < 1024) return Value(pellomar::strf("%d B", n));
    static const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    // The first division already brings the value to KiB, which is units[0]. 734003200000 bytes
    // become 716800000 KiB, 700000 MiB and then 683.59 GiB, printed as "683,6 GiB".
    double d = static_cast<double>(n) / 1024;
    int u = 0;
    // The limit of 4 keeps u inside the five units; larger values stay in PiB, even at 1024 and
    // above.
    while (d >= 1024 && u < 4) {
      d /= 1024;
      ++u;
    }
    std::string s = pellomar::strf("%.1f %s", d, units[u]);
    // Decimal comma as in German text. The units hold no dot, so the first one found is the
    // decimal point.
    if (auto p = s.find('.'); p != std::string::npos) s[p] = ',';
    return Value(s);
  });
  f.add("diskPct", [](std::span<const Value> a) -> Result<Value> {
    PLM_ASSIGN_OR_RETURN(uint64_t used, tmpl::uint_arg(a, 0));
    PLM_ASSIGN_OR_RETURN(uint64_t total, tmpl::uint_arg(a, 1));
    return Value(ratio(static_cast<double>(used), static_cast<double>(total)));
  });
  f.add("barHeight", [](std::span<const Value> a) -> Result<Value> {
    PLM_ASSIGN_OR_RETURN(int64_t n, tmpl::int_arg(a, 0));
    PLM_ASSIGN_OR_RETURN(int64_t max, tmpl::int_arg(a, 1));
    return Value(ratio(static_cast<double>(n), static_cast<double>(max)));
  });
  f.add("formatChartDate", [](std::span<const Value> a) -> Result<Value> {
    PLM_ASSIGN_OR_RETURN(std::string_view d, tmpl::string_arg(a, 0));
    // Cuts by position and expects YYYY-MM-DD: "2024-04-18" becomes "18.04.". Text of any other
    // length passes through unchanged; the ten characters themselves are not checked.
    if (d.size() != 10) return Value(d);
    return Value(pellomar::strf("%s.%s.", d.substr(8, 2), d.substr(5, 2)));
  });
  f.add("inc", [](std::span<const Value> a) -> Result<Value> {
    PLM_ASSIGN_OR_RETURN(int64_t n, tmpl::int_arg(a, 0));
    return Value(n + 1);
  });
  f.add("dec", [](std::span<const Value> a) -> Result<Value> {
    PLM_ASSIGN_OR_RETURN(int64_t n, tmpl::int_arg(a, 0));
    return Value(n - 1);
  });
  return f;
}

// Builds the whole page model from fixed values and loop counters, with no clock or random source,
// so that each run renders the same data and the byte comparisons in main hold. Field names must
// match what the templates look up. The vectors are moved into the final record and must not be
// used after that.
Value page_data() {
  const char* nav[] = {"NavAgents",    "NavDatabases",      "NavStorage", "NavKMS",         "NavKeys",      "NavJobs",
                       "NavRetention", "NavRecoverability", "NavAudit",   "NavAuditExport", "NavActivity",  "NavUsers",
                       "NavIDP",       "NavBranding",       "NavAlerts",  "NavCompliance",  "NavAPITokens", "NavSystem",
                       "NavApproval",  "NavScopes"};
  std::vector<Field> chrome = {{"PageTitle", "Cockpit"},
                               {"PageSubline", "Zustand aller Sicherungen auf einen Blick"},
                               {"ActiveNav", "cockpit"},
                               {"UserName", "Erika Mustermann"},
                               {"UserEmail", "erika@example.org"},
                               {"Role", "admin"},
                               {"RolePill", Value::record({{"Tone", "success"}, {"Label", "admin"}})},
                               {"HasLogo", false},
                               {"CSRFToken", "q8Zl3k0v2cW9xYtR5mN1pB7dF4hJ6sA0eU3iO8gK2zQ"},
                               {"OrgName", "Beispiel GmbH & Co. KG"},
                               {"InstanceLabel", "rz-nord"},
                               {"Environment", "produktion"},
                               {"AccentColor", "#0b7a4b"}};
  // Turns off every fifth entry from index 3 on (NavKMS, NavAudit, NavBranding, NavApproval), so
  // the 20 flags take both values.
  for (size_t i = 0; i < std::size(nav); ++i) chrome.emplace_back(nav[i], i % 5 != 3);
  for (const char* g : {"NavGroupBetrieb", "NavGroupNachweise", "NavGroupOrganisation", "NavGroupEinstellungen"}) {
    chrome.emplace_back(g, true);
  }
  chrome.emplace_back(
      "PrimaryAction",
      Value::record({{"Label", "Datenbank hinzufügen"}, {"Href", "/admin/databases/new"}, {"Variant", ""}}));
  chrome.emplace_back("Lang", "de");
  chrome.emplace_back("AppVersion", "1.8.2");
  chrome.emplace_back("AppCommit", "3f9c2ab");
  chrome.emplace_back("SchemaVersion", "75");

  std::vector<Value> rows;
  const char* engines[] = {"postgres", "mysql", "mariadb"};
  const char* tones[] = {"success", "danger", "warning", "info"};
  const char* status[] = {"Gesichert", "Fehlgeschlagen", "Überfällig", "Läuft"};
  // The different moduli spread the special cases over the rows: row 0 has labels, no agent, no
  // last backup and is paused, row 11 lacks only the agent. Engine and EngineLabel both follow i %
  // 3, Tone and StatusLabel both follow i % 4; each pair has to keep its common modulus to stay
  // consistent. Size runs from 1 MiB to 512 GiB, hence the 64-bit shift operand.
  for (int i = 0; i < 50; ++i) {
    const std::string id = pellomar::strf("7c1e%04d-2b9a-4f1e-9a63-%012d", i, 880000 + i);
    std::vector<Value> labels;
    if (i % 3 == 0) labels = {"prod", "kritisch"};
    rows.push_back(Value::record({
        {"ID", id},
        {"Name", pellomar::strf("kunden_db_%02d", i)},
        {"Engine", engines[i % 3]},
        {"EngineLabel", i % 3 == 0   ? "PostgreSQL 15"
                        : i % 3 == 1 ? "MySQL 8.0"
                                     : "MariaDB 10.11"},
        {"AgentID", pellomar::strf("a%03d", i % 7)},
        {"AgentName", i % 11 == 0 ? "" : pellomar::strf("db-host-%02d", i % 7)},
        {"AgentHost", pellomar::strf("db-host-%02d.rz-nord.example.org", i % 7)},
        {"LastBackup", i % 13 == 0 ? "" : "01.05.2024 03:15"},
        {"LastBackupISO", "2024-05-01T03:15:00Z"},
        {"Size", uint64_t{1} << (20 + i % 20)},
        {"Tone", tones[i % 4]},
        {"StatusLabel", status[i % 4]},
        {"Paused", i % 17 == 0},
        {"Labels", Value::list(std::move(labels))},
    }));
  }
  std::vector<Value> history, chart_points;
  for (int d = 0; d < 14; ++d) {
    // The modulus keeps the day between 18 and 30, valid for April; the 14th entry wraps round to
    // the 18th again.
    const std::string date = pellomar::strf("2024-04-%02d", 18 + d % 13);
    // Counts lie between 40 and 62, and the last entry reaches 62 (13 * 7 % 23 is 22). HistoryMax
    // and the chart's max below repeat that peak and must follow a change of this formula.
    history.push_back(Value::record({{"Date", date}, {"Count", 40 + (d * 7) % 23}}));
    chart_points.push_back(Value::record({{"date", date}, {"ok", 40 + (d * 7) % 23}, {"failed", d % 4}}));
  }
  std::vector<Value> failures;
  for (int i = 0; i < 3; ++i) {
    // The names are kunden_db_01, 05 and 09, the same rows that carry "Fehlgeschlagen" in the
    // table above, as their index leaves 1 when divided by 4.
    failures.push_back(Value::record({
        {"ObjectName", pellomar::strf("kunden_db_%02d", i * 4 + 1)},
        {"ObjectMeta", "PostgreSQL 15"},
        {"AgentName", "db-host-02"},
        {"ErrorText", "pg_dump: error: connection to server failed: FATAL: password authentication failed"},
        {"SinceLabel", "vor 2 Stunden"},
        {"AttemptsLabel", "3 Versuche"},
        {"DetailHref", pellomar::strf("/admin/jobs/%d", 9000 + i)},
        {"Actions", Value::list({Value::record({{"Label", "Wiederholen"},
                                                {"Href", pellomar::strf("/admin/jobs/%d/retry", 9000 + i)},
                                                {"Variant", ""}}),
                                 Value::record({{"Label", "Abbrechen"},
                                                {"Href", pellomar::strf("/admin/jobs/%d/cancel", 9000 + i)},
                                                {"Variant", "danger"}})})},
    }));
  }
  std::vector<Value> events;
  for (int i = 0; i < 10; ++i) {
    events.push_back(Value::record({{"Time", pellomar::strf("03:%02d", i * 5)},
                                    {"ObjectName", pellomar::strf("kunden_db_%02d", i)},
                                    {"ActionLabel", "Sicherung abgeschlossen"},
                                    {"AgentName", i % 2 ? "db-host-01" : ""}}));
  }
  return Value::record({
      Field::embed(Value::record(std::move(chrome))),
      {"Health",
       Value::record({{"Score", 87.5}, {"ScoreInt", 87}, {"Tone", "success"}, {"Protected", 44}, {"Total", 50}})},
      {"Stats", Value::record({{"Succeeded", 412}, {"Failed", 3}, {"Running", 2}, {"Bytes", uint64_t{734003200000}}})},
      {"Disk", Value::record({{"Used", uint64_t{1288490188800}}, {"Total", uint64_t{4398046511104}}})},
      {"Failures", Value::list(std::move(failures))},
      {"History", Value::list(std::move(history))},
      {"HistoryMax", 62},
      {"Engines", Value::list({Value::record({{"Value", ""}, {"Label", "Alle"}, {"Selected", true}}),
                               Value::record({{"Value", "postgres"}, {"Label", "PostgreSQL"}, {"Selected", false}}),
                               Value::record({{"Value", "mysql"}, {"Label", "MySQL/MariaDB"}, {"Selected", false}})})},
      {"Query", ""},
      {"Rows", Value::list(std::move(rows))},
      {"Page", 2},
      {"Pages", 4},
      {"Events", Value::list(std::move(events))},
      {"Chart",
       Value::record({{"points", Value::list(std::move(chart_points))}, {"max", 62}, {"unit", "Sicherungen"}})},
  });
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long renders = argc > 1 ? std::atol(argv[1]) : 100000;
  tmpl::Set set(funcs());
  auto t0 = std::chrono::steady_clock::now();
  if (auto st = set.parse_files(pellomar::embedded::bench_template_pages(), "*.html"); !st.ok()) {
    std::fprintf(stderr, "web: parse templates: %s\n", st.error().message().c_str());
    return 1;
  }
  const double parse_s = seconds_since(t0);
  const tmpl::Template page = set.lookup("cockpit.html");
  const Value data = page_data();
  // This first render, outside the timed loops, is the reference that both runs compare their
  // output with, and its size is the basis of the MB rate.
  std::string want;
  if (auto st = page.execute(want, data); !st.ok()) {
    std::fprintf(stderr, "render: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("parse_ms %.3f\n", parse_s * 1000);
  std::printf("page_bytes %zu\n", want.size());

  {
    std::string out;
    t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < renders; ++i) {
      // Empties the string before each render so that pages don't pile up in it; the string itself
      // is reused, so its buffer can be too.
      out.clear();
      if (!page.execute(out, data).ok()) return 1;
    }
    const double s = seconds_since(t0);
    // Compared after the time is taken, and for the last render only, so the check costs the
    // measurement nothing.
    if (out != want) return 1;
    std::printf("single_thread_pages_per_s %.0f\n", static_cast<double>(renders) / s);
    std::printf("single_thread_us_per_page %.2f\n", s * 1e6 / static_cast<double>(renders));
    std::printf("single_thread_mb_per_s %.1f\n",
                static_cast<double>(renders) * static_cast<double>(want.size()) / s / 1e6);
  }

  // hardware_concurrency may return 0 when the count is unknown; at least one thread keeps the
  // division below valid.
  const unsigned cores = argc > 2 ? static_cast<unsigned>(std::max(1, std::atoi(argv[2])))
                                  : std::max(1u, std::thread::hardware_concurrency());
  {
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // The remainder is dropped: 100000 renders on 12 threads are 8333 each, 99996 in all. renders
    // must be no smaller than the thread count, since a thread with no render keeps an empty
    // string, which counts as a difference.
    const long each = renders / static_cast<long>(cores);
    t0 = std::chrono::steady_clock::now();
    for (unsigned c = 0; c < cores; ++c) {
      // The threads share page and data by reference and only read them; out is each thread's own
      // and bad is atomic. They must be joined before this block ends, as bad lives in it. The
      // time includes starting the threads and their final comparison.
      threads.emplace_back([&] {
        std::string out;
        for (long i = 0; i < each; ++i) {
          out.clear();
          if (!page.execute(out, data).ok()) ++bad;
        }
        if (out != want) ++bad;
      });
    }
    for (auto& t : threads) t.join();
    const double s = seconds_since(t0);
    if (bad.load() != 0) {
      std::fprintf(stderr, "multi-threaded rendering differed or failed\n");
      return 1;
    }
    // Counts the renders actually made, each * cores, and not the number asked for.
    const double total = static_cast<double>(each) * cores / s;
    std::printf("threads %u\n", cores);
    std::printf("all_cores_pages_per_s %.0f\n", total);
    std::printf("all_cores_pages_per_s_per_core %.0f\n", total / cores);
  }
  return 0;
}
