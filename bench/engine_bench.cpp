// Engine manager benchmarks: download throughput against curl, unpacking
// against `tar xzf`, and peak memory for small and large files.
//   engine_bench            runs everything and prints ratios
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "src/engine/downloads.h"
#include "tests/engine/engine_test_util.h"

using namespace sorvio::engine;
using namespace enginetest;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Writes one 1 MiB block again and again, so a file of 512 MiB needs only 1 MiB of memory here.
void make_data_file(const fs::path& p, size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::string block = pattern(1 << 20, 11);
  // The last write is cut to what is left: for 2.5 MiB the loop writes 1 MiB, 1 MiB and 0.5 MiB,
  // and then done passes bytes and ends it.
  for (size_t done = 0; done < bytes; done += block.size()) out.write(block.data(), std::min(block.size(), bytes - done));
}

// The catalogue size has to match the file the local server is sending, so callers pass the size
// along with the server's address.
EngineEnv bench_env(const fs::path& root, const std::string& hub, uint64_t size) {
  EngineEnv env = test_env(root);
  env.endpoints.primary_hub = hub;
  env.catalogue.main.size = size;
  return env;
}

// Runs this program again in a mode of its own; returns the child's peak RSS in KiB.
long child_peak_rss_kib(const std::vector<std::string>& args) {
  // Peak RSS is a high-water mark that does not fall when memory is freed, so each workload gets a
  // process of its own.
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    static std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    // Reached only when execv fails. _exit leaves the stdio buffers copied from the parent
    // unflushed, and the non-zero status turns into -1 below.
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  // wait4 reports the usage of this one child, where getrusage with RUSAGE_CHILDREN would mix in
  // the curl and tar runs.
  wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_maxrss;
}

// Keeps the fastest run, since noise from the rest of the system only ever adds time.
double best_of(int n, const std::function<double()>& run) {
  double best = 1e100;
  for (int i = 0; i < n; ++i) best = std::min(best, run());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // Child modes for the memory figures.
  if (argc == 5 && std::string(argv[1]) == "--download") {
    EngineEnv env = bench_env(argv[2], argv[3], std::stoull(argv[4]));
    // The call returns an optional error text, so a set value means failure and becomes exit
    // status 1, which child_peak_rss_kib reports as -1.
    return download_model(env, "main") ? 1 : 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--unpack") {
    int fd = ::open(argv[2], O_RDONLY);
    return unpack_tar_gz(fd, argv[3]) ? 1 : 0;
  }

  TempDir tmp;
  // The sizes differ by a factor of 8: memory that grew with the file would push the ratios in
  // part 3 towards 8, while a fixed buffer keeps them near 1.
  const size_t kBig = 512ull << 20, kSmall = 64ull << 20;
  fs::path big = tmp.path / "big.bin", small = tmp.path / "small.bin";
  make_data_file(big, kBig);
  make_data_file(small, kSmall);

  HttpServer server;
  const std::string path = "/api/v1/models/unsloth/Qwen3-VL-4B-Instruct-GGUF/repo";
  // The handler captures this string by reference, so part 3 switches the served file by assigning
  // to it.
  std::string current = big.string();
  server.get(path, [&](const HttpRequest&, HttpResponse& res) {
    // The stream callback runs after the handler has set it up, so it shares ownership of the open
    // file through the pointer it captures.
    auto file = std::make_shared<std::ifstream>(current, std::ios::binary);
    res.length = fs::file_size(current);
    res.stream = [file](HttpSink& sink) {
      std::vector<char> chunk(1 << 20);
      // A short final read sets the fail state yet still delivers bytes, so gcount keeps the loop
      // going for that last piece. The read after it yields 0 and ends the loop.
      while (file->read(chunk.data(), chunk.size()) || file->gcount() > 0)
        if (!sink.write(std::string_view(chunk.data(), static_cast<size_t>(file->gcount())))) return false;
      return true;
    };
  });

  // 1. Download throughput against curl, same server, same file.
  double ours = best_of(3, [&] {
    // Clears the previous run's result so that each run downloads from nothing; this and the
    // environment set-up stay outside the timed span.
    fs::remove_all(tmp.path / "dl");
    EngineEnv env = bench_env(tmp.path / "dl", server.url(), kBig);
    auto t0 = Clock::now();
    auto err = download_model(env, "main");
    double s = seconds_since(t0);
    if (err) std::fprintf(stderr, "download failed: %s\n", err->c_str());
    return s;
  });
  double curl = best_of(3, [&] {
    fs::remove(tmp.path / "curl.out");
    auto t0 = Clock::now();
    std::string cmd = "curl -s -o " + (tmp.path / "curl.out").string() + " '" + server.url() + path + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
    return seconds_since(t0);
  });
  // Throughput is the inverse of time, so the ratio is curl's time over ours: 0.5 s against 0.4 s
  // gives 1024 and 1280 MiB/s, a ratio of 0.80.
  std::printf("download 512 MiB: ours %.0f MiB/s, curl %.0f MiB/s, ratio %.2f (bar >= 0.80)\n", 512 / ours,
              512 / curl, curl / ours);
  fs::remove_all(tmp.path / "dl");
  fs::remove(tmp.path / "curl.out");

  // 2. Unpacking against tar xzf: a package of mixed compressible and incompressible files.
  fs::path stage = tmp.path / "stage";
  fs::create_directories(stage / "lib");
  // Forty libraries of 2 MiB, each from its own seed, make 80 MiB; the text files below add 40 MB
  // of single repeated letters, which gzip shrinks to very little.
  for (int i = 0; i < 40; ++i) testsupport::spit(stage / "lib" / ("lib" + std::to_string(i) + ".so"), pattern(2 << 20, i));
  for (int i = 0; i < 200; ++i)
    testsupport::spit(stage / ("text" + std::to_string(i) + ".txt"), std::string(200000, static_cast<char>('a' + i % 26)));
  testsupport::spit(stage / "llama-server", pattern(30 << 20, 99));
  fs::path pkg = tmp.path / "pkg.tar.gz";
  std::system(("tar -czf " + pkg.string() + " -C " + stage.string() + " .").c_str());
  double unpack = best_of(3, [&] {
    fs::path dest = tmp.path / "ours";
    fs::remove_all(dest);
    fs::create_directories(dest);
    // Opened before the clock starts, so only the unpacking is timed. The tar figure below also
    // includes starting a shell and the tar process.
    int fd = ::open(pkg.c_str(), O_RDONLY);
    auto t0 = Clock::now();
    auto err = unpack_tar_gz(fd, dest.string());
    double s = seconds_since(t0);
    ::close(fd);
    if (err) std::fprintf(stderr, "unpack failed: %s\n", err->c_str());
    return s;
  });
  double tar = best_of(3, [&] {
    fs::path dest = tmp.path / "tar";
    fs::remove_all(dest);
    fs::create_directories(dest);
    auto t0 = Clock::now();
    std::system(("tar -xzf " + pkg.string() + " -C " + dest.string()).c_str());
    return seconds_since(t0);
  });
  // This ratio compares times directly, so lower is better, the reverse of the download ratio.
  std::printf("unpack %.0f MiB package: ours %.3f s, tar xzf %.3f s, ratio %.2f (bar <= 1.50)\n",
              fs::file_size(pkg) / 1048576.0, unpack, tar, unpack / tar);

  // 3. Peak memory of a download and of an unpacking, small against large.
  long rss[2];
  size_t sizes[2] = {kSmall, kBig};
  fs::path files[2] = {small, big};
  for (int i = 0; i < 2; ++i) {
    // Must be set before the child starts: the server lives in this process and opens whatever
    // file current names when the request arrives.
    current = files[i].string();
    fs::remove_all(tmp.path / "mem");
    rss[i] = child_peak_rss_kib({"--download", (tmp.path / "mem").string(), server.url(), std::to_string(sizes[i])});
  }
  std::printf("peak RSS of a download: 64 MiB file %ld KiB, 512 MiB file %ld KiB, ratio %.2f (flat: ~1.0)\n", rss[0],
              rss[1], static_cast<double>(rss[1]) / rss[0]);
  fs::path small_pkg = tmp.path / "small.tar.gz", big_pkg = tmp.path / "big.tar.gz";
  // With -C the archive stores the bare name small.bin, so it unpacks straight into the
  // destination folder.
  std::system(("tar -czf " + small_pkg.string() + " -C " + tmp.path.string() + " small.bin").c_str());
  std::system(("tar -czf " + big_pkg.string() + " -C " + tmp.path.string() + " big.bin").c_str());
  fs::path pkgs[2] = {small_pkg, big_pkg};
  for (int i = 0; i < 2; ++i) {
    fs::path dest = tmp.path / ("unpack" + std::to_string(i));
    fs::create_directories(dest);
    rss[i] = child_peak_rss_kib({"--unpack", pkgs[i].string(), dest.string()});
  }
  std::printf("peak RSS of an unpacking: 64 MiB content %ld KiB, 512 MiB content %ld KiB, ratio %.2f (flat: ~1.0)\n",
              rss[0], rss[1], static_cast<double>(rss[1]) / rss[0]);
  return 0;
}
