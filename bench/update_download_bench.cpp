// The resident memory of an update check whose feed states the largest
// length for its installer and whose server sends a body far larger than
// any installer (256 MiB without a Content-Length), over the real HTTPS
// client and the tests' own server: the peak above where the check started,
// beside the body's size, as a ratio. A body held in memory makes the ratio
// 1 or more; one streamed into its file keeps the peak a few MiB above the
// start whatever the body's size.
//
// The check fails at the length check, before the signature check would map
// the file and so bring its pages in (file pages, released at the unmap):
// the measure is the download's alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "support/https_support.h"
#include "support/test_support.h"
#include "update/update_check.h"

namespace {

constexpr uint64_t kBody = uint64_t{256} << 20;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::optional<uint64_t> status_kib(const std::string &field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

// Starts a new peak (VmHWM) at the present resident size.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

void BM_EndlessInstallerMemory(benchmark::State &state) {
  const https_support::HttpsServer server;
  if (!server.listening()) return state.SkipWithError("the HTTPS server did not start");
  const test_support::TempDir cache;
  const test_support::ScopedEnv cache_home("XDG_CACHE_HOME", cache.path().string());
  const std::string feed = "<rss><channel><item><enclosure url=\"" + server.url("/long/" + std::to_string(kBody)) +
                           "\" sparkle:os=\"linux\" sparkle:version=\"8\" length=\"18446744073709551615\" "
                           "sparkle:edSignature=\"\"/></item></channel></rss>";
  server.put("feed.xml", {reinterpret_cast<const uint8_t *>(feed.data()), feed.size()});
  const UpdateEnv env{.config = {.host = "127.0.0.1",
                                 .feed_path = "/feed.xml",
                                 .os = "linux",
                                 .public_key = "",
                                 .ca_file = server.ca_file().string()},
                      .get = curl_get,
                      .dialogs = {.show_message = [](const std::string &) {},
                                  .ask_restart = [](const std::string &) { return false; }}};
  // The HTTP library and the TLS layer are loaded once before the measure.
  run_update_check(env, server.url("/missing.xml"), false);

  uint64_t growth_kib = 0;
  for (auto _ : state) {
    const std::optional<uint64_t> before = status_kib("VmRSS");
    if (!before || !reset_peak()) return state.SkipWithError("no /proc/self/status or clear_refs");
    run_update_check(env, server.url("/feed.xml"), false);
    const std::optional<uint64_t> peak = status_kib("VmHWM");
    if (!peak) return state.SkipWithError("no VmHWM");
    growth_kib = std::max(growth_kib, *peak - std::min(*peak, *before));
  }
  const double body_mib = static_cast<double>(kBody) / (1 << 20);
  const double growth_mib = static_cast<double>(growth_kib) / 1024;
  state.counters["body_MiB"] = body_mib;
  state.counters["peak_growth_MiB"] = growth_mib;
  state.counters["growth_per_body"] = growth_mib / body_mib;
}

BENCHMARK(BM_EndlessInstallerMemory)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
