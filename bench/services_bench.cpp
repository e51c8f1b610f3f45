// Page services against their bars: a 100 MB file read into the page (every
// 4 KiB page touched) at least half as fast as `cat`; 5,000 entries listed and stat-ed through the
// bridge in under 200 ms. Run under an X display (xvfb-run).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../tests/support/process_util.h"

namespace fs = std::filesystem;

int main() {
  std::string home = testproc::fresh_home("bench-services");
  fs::path file = fs::path(home) / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    // The char cast keeps the low 8 bits of i * 7, so the content runs through all 256 byte values
    // instead of staying zero.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
    // 100 chunks of 1 MiB are 104,857,600 bytes, the exact amount the check on mb and http_mb
    // expects.
    for (int i = 0; i < 100; ++i) out << chunk;
  }
  fs::path folder = fs::path(home) / "many";
  fs::create_directories(folder);
  // Each temporary stream closes at the end of its statement, so no more than one of the 5,000
  // files is open at a time.
  for (int i = 0; i < 5000; ++i) std::ofstream(folder / ("IMG_" + std::to_string(10000 + i) + ".jpg")) << i;

  double cat_ms = 1e9;
  // The fastest of three runs counts, which sets the stricter bar for the page.
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::string cmd = "cat '" + file.string() + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) return 1;
    cat_ms = std::min(cat_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }

  nlohmann::json arg = {{"file", file.string()}, {"folder", folder.string()}};
  // The harness gets 120 s and the wait below 150 s, so the harness can time out by itself and
  // still leave its output to print.
  auto child = testproc::start({SORVIO_HARNESS_BIN, "--eval", std::string(SORVIO_BENCH_SCRIPTS) + "/services_bench.js",
                                "--timeout", "120000", "--arg", arg.dump()},
                               home);
  // A wait that ends without an exit status becomes -1 and is handled like a failed run.
  if (child.wait_exit(150000).value_or(-1) != 0) {
    std::fprintf(stderr, "harness failed:\n%s\n", child.output().c_str());
    return 1;
  }
  nlohmann::json r;
  std::string out = child.output();
  // The output may mix log lines with the result, so each line is parsed without exceptions and
  // the last one holding a JSON object wins.
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    auto j = nlohmann::json::parse(out.substr(pos, nl - pos), nullptr, false);
    if (!j.is_discarded() && j.is_object()) r = j;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  double read_ms = r.value("readMs", 0.0), http_ms = r.value("httpMs", 0.0), list_ms = r.value("listMs", 0.0);
  double mb = r.value("bytes", 0.0) / 1048576.0, http_mb = r.value("httpBytes", 0.0) / 1048576.0;
  // Both reads touch one byte per 4 KiB page; their sums must agree.
  if (r.value("sum", -1) != r.value("httpSum", -2) || mb != 100 || http_mb != 100) {
    std::fprintf(stderr, "the page read different bytes: %s\n", r.dump().c_str());
    return 1;
  }
  // Speed is the inverse of time, so cat's time goes on top: 20 ms for cat and 40 ms for the page
  // give 0.50, just on the bar.
  std::printf("100 MB read into the page (%s): %.1f ms (%.0f MB/s); cat: %.1f ms (%.0f MB/s); speed ratio page/cat = %.2f (bar >= 0.50)\n",
              r.value("fast", false) ? "web extension" : "binary path, no extension", read_ms,
              mb / (read_ms / 1000), cat_ms, 100 / (cat_ms / 1000), cat_ms / read_ms);
  std::printf("  the same over the binary path alone: %.1f ms (%.0f MB/s); ratio page/cat = %.2f\n", http_ms,
              http_mb / (http_ms / 1000), cat_ms / http_ms);
  std::printf("read_dir + stat of %d entries through the bridge: %.1f ms; ratio to the 200 ms bar = %.2f (bar <= 1.00)\n",
              r.value("count", 0), list_ms, list_ms / 200.0);
  fs::remove_all(home);
  return 0;
}
