// The loopback server of the binary path, spoken to over real sockets: the
// page's reads and writes, and what any other local process might send.
#include <poll.h>

#include <cstring>
#include <future>
#include <thread>

#include <httplib.h>

#include "../support/bytes.h"
#include "../support/http_client.h"
#include "service_support.h"
#include "src/shell/binary_server.h"

using namespace svtest;
using testsupport::pattern_bytes;
namespace fs = std::filesystem;

namespace {

constexpr const char* kOrigin = "app://localhost";

std::string url_encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') out.push_back(static_cast<char>(c));
    else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

struct Server {
  std::unique_ptr<AppHandle> app = make_app();
  BinaryServer server;
  int port = 0;
  std::string secret;
  explicit Server(BinaryServer::Limits limits = {}) {
    EXPECT_TRUE(server.start(*app, kOrigin, limits));
    std::string base = server.base_url();  // http://127.0.0.1:{port}/{secret}
    auto colon = base.rfind(':'), slash = base.find('/', colon);
    port = std::stoi(base.substr(colon + 1, slash - colon - 1));
    secret = base.substr(slash + 1);
  }
  std::string path(const std::string& route, const std::string& file) const {
    return "/" + secret + "/__sorvio/fs/" + route + "?path=" + url_encode(file);
  }
};

int64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  return -1;
}
int64_t rss_kib() { return status_kib("VmRSS:"); }
// The most this process has held at once.
int64_t peak_rss_kib() { return status_kib("VmHWM:"); }

// A raw client: what a hostile local process can do.
struct Raw : testsupport::LoopbackConnection {
  explicit Raw(int port) : LoopbackConnection(port) { EXPECT_TRUE(connected()); }
  // Reads on until the server ends the connection: true when it did, false
  // when it kept it open (nothing came for 20 s). `seen` gets what came.
  bool ended_by_server(std::string* seen = nullptr) {
    char buf[4096];
    for (;;) {
      pollfd p{fd(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return false;
      ssize_t n = ::recv(fd(), buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (seen) seen->append(buf, static_cast<size_t>(n));
    }
  }
};

}  // namespace

TEST(BinaryServer, ThePageReadsRangesAndWritesBodiesOnOneConnection) {
  Server s;
  fs::path dir = fs::path(test_home()) / "binsrv";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string bytes = pattern_bytes(9u << 20);
  spit(dir / "big.bin", bytes);

  httplib::Client cli("127.0.0.1", s.port);
  cli.set_keep_alive(true);
  httplib::Headers from_page = {{"Origin", kOrigin}};
  struct Case {
    const char* range;
    int status;
    size_t start, length;
  } cases[] = {
      {nullptr, 200, 0, bytes.size()},
      {"bytes=0-99", 206, 0, 100},
      {"bytes=-10", 206, bytes.size() - 10, 10},
      {"bytes=5000000-", 206, 5000000, bytes.size() - 5000000},
      {"bytes=999999999-", 416, 0, 0},
  };
  for (auto& c : cases) {
    httplib::Headers h = from_page;
    if (c.range) h.emplace("Range", c.range);
    auto res = cli.Get(s.path("read_file", (dir / "big.bin").string()), h);
    ASSERT_TRUE(res) << (c.range ? c.range : "none");
    EXPECT_EQ(res->status, c.status) << (c.range ? c.range : "none");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), kOrigin);
    if (c.status != 416) EXPECT_TRUE(res->body == bytes.substr(c.start, c.length)) << (c.range ? c.range : "none");
  }
  std::string written = pattern_bytes(3u << 20);
  auto post = cli.Post(s.path("write_file", (dir / "out.bin").string()), from_page, written, "application/octet-stream");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, std::to_string(written.size()));
  EXPECT_TRUE(slurp(dir / "out.bin") == written);

  auto pre = cli.Options(s.path("read_file", "/x"), {{"Origin", kOrigin}, {"Access-Control-Request-Method", "GET"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  auto head = cli.Head(s.path("read_file", (dir / "big.bin").string()), from_page);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(bytes.size()));

  // Two requests written at once on one connection are both answered.
  Raw raw(s.port);
  std::string get = "GET " + s.path("read_file", (dir / "out.bin").string()) + " HTTP/1.1\r\nRange: bytes=0-3\r\n";
  ASSERT_TRUE(raw.send_text(get + "\r\n" + get + "Connection: close\r\n\r\n"));
  std::string both = raw.read_all();
  size_t first = both.find("HTTP/1.1 206"), second = both.find("HTTP/1.1 206", first + 1);
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos) << both.size();
}

TEST(BinaryServer, RequestsAreRefusedBeforeTheirBodyIsRead) {
  Server s;
  fs::path never = fs::path(test_home()) / "binsrv-refused" / "never-written";
  fs::create_directories(never.parent_path());
  std::string good = s.path("write_file", never.string());
  std::string wrong = "/" + std::string(40, '0') + "/__sorvio/fs/write_file?path=" + url_encode(never.string());
  const std::string two_gib = "Content-Length: 2147483648\r\n";
  struct Case {
    const char* what;
    std::string head;
    int status;
  } cases[] = {
      {"no secret", "POST /__sorvio/fs/write_file HTTP/1.1\r\n" + two_gib + "\r\n", 404},
      {"wrong secret", "POST " + wrong + " HTTP/1.1\r\n" + two_gib + "\r\n", 404},
      {"foreign origin", "POST " + good + " HTTP/1.1\r\nOrigin: https://evil.example\r\n" + two_gib + "\r\n", 403},
      {"unknown route", "POST /" + s.secret + "/__sorvio/fs/../x HTTP/1.1\r\n" + two_gib + "\r\n", 404},
      {"body over the cap", "POST " + good + " HTTP/1.1\r\nOrigin: app://localhost\r\n" + two_gib + "\r\n", 413},
      {"no length", "POST " + good + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"other method", "PUT " + good + " HTTP/1.1\r\n" + two_gib + "\r\n", 405},
  };
  int64_t before = rss_kib();
  for (auto& c : cases) {
    Raw raw(s.port);
    ASSERT_TRUE(raw.send_text(c.head)) << c.what;
    // The answer comes with no body byte sent...
    EXPECT_EQ(raw.status(), c.status) << c.what;
    // ...and the connection is over: the body has nowhere to go.
    EXPECT_LT(raw.push(2ull << 30, 'x'), 64ull << 20) << c.what;
  }
  EXPECT_LT(rss_kib() - before, 64 * 1024);
  EXPECT_FALSE(fs::exists(never));
}

TEST(BinaryServer, EndlessHeadsAreCutOff) {
  Server s;
  struct Case {
    const char* what;
    std::string start;
    char fill;
  } cases[] = {
      {"request line", "GET /", 'A'},
      {"header line", "GET /" + s.secret + "/__sorvio/fs/read_file HTTP/1.1\r\nX-Long: ", 'B'},
      {"header count", "GET /" + s.secret + "/__sorvio/fs/read_file HTTP/1.1\r\n", '\n'},
  };
  int64_t before = rss_kib();
  for (auto& c : cases) {
    Raw raw(s.port);
    ASSERT_TRUE(raw.send_text(c.start)) << c.what;
    uint64_t taken = c.fill == '\n' ? 0 : raw.push(1ull << 30, c.fill);
    if (c.fill == '\n') {
      std::string many;
      for (int i = 0; i < 100000 && many.size() < (8u << 20); ++i) many += "X-" + std::to_string(i) + ": y\r\n";
      while (taken < (1ull << 30) && raw.send_text(many)) taken += many.size();
    }
    EXPECT_LT(taken, 64ull << 20) << c.what;
  }
  EXPECT_LT(rss_kib() - before, 64 * 1024);
}

TEST(BinaryServer, SlowClientsHoldUpNobodyAndAreDropped) {
  BinaryServer::Limits limits;
  limits.head_deadline = std::chrono::milliseconds(1500);
  Server s(limits);
  fs::path f = fs::path(test_home()) / "binsrv-slow.txt";
  spit(f, "quick answer");
  std::string head = "GET " + s.path("read_file", f.string()) + " HTTP/1.1\r\nOrigin: app://localhost\r\n\r\n";

  // Twelve clients that send their heads a byte at a time, until told to stop.
  std::atomic<bool> stop{false}, dribbled_all{false};
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 12; ++i) slow.push_back(std::make_unique<Raw>(s.port));
  std::thread dribble([&] {
    for (size_t i = 0; i < head.size() - 1 && !stop; ++i) {
      for (auto& r : slow) r->send_text(std::string(1, head[i]));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));  // a slow client's pace
    }
    dribbled_all = true;
  });
  // A request of the page is answered while they are still at it.
  auto answered = std::async(std::launch::async, [&] {
    Raw page(s.port);
    page.send_text(head.substr(0, head.size() - 2) + "Connection: close\r\n\r\n");
    return page.read_all();
  });
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_FALSE(dribbled_all);
  std::string answer = answered.get();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("quick answer"), std::string::npos);
  // The slow ones are dropped once their head is overdue.
  for (auto& r : slow) EXPECT_EQ(r->status(30000), 408);
  stop = true;
  dribble.join();
}

TEST(BinaryServer, SlowBodiesHoldNeitherMemoryNorWorkers) {
  BinaryServer::Limits limits;
  // Long enough that the slow bodies are all still open when the read is
  // answered: only the server's own scheduling can answer it.
  limits.body_stall = std::chrono::minutes(10);
  limits.body_deadline = std::chrono::minutes(10);
  Server s(limits);
  fs::path dir = fs::path(test_home()) / "binsrv-bodies";
  fs::remove_all(dir);
  fs::create_directories(dir);
  spit(dir / "page.txt", "answered");
  int64_t peak_before = peak_rss_kib();

  // As many as there are workers, each announcing the largest body allowed
  // and sending one byte of it.
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < limits.workers; ++i) {
    slow.push_back(std::make_unique<Raw>(s.port));
    std::string head = "POST " + s.path("write_file", (dir / ("slow-" + std::to_string(i))).string()) +
                       " HTTP/1.1\r\nOrigin: app://localhost\r\nContent-Length: " + std::to_string(limits.max_body_bytes) +
                       "\r\n\r\nx";
    ASSERT_TRUE(slow.back()->send_text(head));
  }
  // A read of the page, meanwhile.
  Raw page(s.port);
  ASSERT_TRUE(page.send_text("GET " + s.path("read_file", (dir / "page.txt").string()) +
                             " HTTP/1.1\r\nOrigin: app://localhost\r\nConnection: close\r\n\r\n"));
  std::string answer = page.read_all();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("answered"), std::string::npos);
  // And a body that does arrive is written whole, beside the slow ones.
  httplib::Client cli("127.0.0.1", s.port);
  std::string bytes = pattern_bytes(5u << 20);
  auto post = cli.Post(s.path("write_file", (dir / "whole.bin").string()), {{"Origin", kOrigin}}, bytes,
                       "application/octet-stream");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_TRUE(slurp(dir / "whole.bin") == bytes);

  // Sixteen announced 256 MiB bodies cost what arrived of them, not 4 GiB.
  EXPECT_LT(peak_rss_kib() - peak_before, 64 * 1024) << "peak " << peak_rss_kib() << " KiB";
  // Still waiting for their bodies: nothing was written for them.
  for (auto& r : slow) EXPECT_TRUE(r->send_text("y"));
  for (int i = 0; i < limits.workers; ++i) EXPECT_FALSE(fs::exists(dir / ("slow-" + std::to_string(i))));
}

TEST(BinaryServer, StalledBodiesAreDropped) {
  BinaryServer::Limits limits;
  limits.body_stall = std::chrono::milliseconds(1500);
  Server s(limits);
  fs::path target = fs::path(test_home()) / "binsrv-stalled" / "never.bin";
  fs::create_directories(target.parent_path());
  Raw raw(s.port);
  ASSERT_TRUE(raw.send_text("POST " + s.path("write_file", target.string()) +
                            " HTTP/1.1\r\nOrigin: app://localhost\r\nContent-Length: 1000\r\n\r\nabc"));
  std::string seen;
  EXPECT_TRUE(raw.ended_by_server(&seen));
  EXPECT_EQ(seen.rfind("HTTP/1.1 408", 0), 0u) << seen;
  EXPECT_FALSE(fs::exists(target));
}

TEST(BinaryServer, AmbiguousHeadsAreRefusedAndTheConnectionEnded) {
  Server s;
  fs::path dir = fs::path(test_home()) / "binsrv-framing";
  fs::remove_all(dir);
  fs::create_directories(dir);
  spit(dir / "a.txt", "0123456789");
  const std::string write = "POST " + s.path("write_file", (dir / "w.txt").string()) + " HTTP/1.1\r\nOrigin: app://localhost\r\n";
  const std::string read = "GET " + s.path("read_file", (dir / "a.txt").string()) + " HTTP/1.1\r\nOrigin: app://localhost\r\n";
  // What a second reader would take for a request of its own.
  const std::string smuggled = read + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"two lengths", write + "Content-Length: " + std::to_string(smuggled.size()) + "\r\nContent-Length: 0\r\n\r\n" + smuggled, 400},
      {"two equal lengths", write + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n" + smuggled, 400},
      {"a blank before the colon", write + "Content-Length : " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled, 400},
      {"a folded line", write + "X-Note: a\r\n b\r\nContent-Length: 0\r\n\r\n" + smuggled, 400},
      {"a folded length", write + "Content-Length:\r\n " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled, 400},
      {"a bare line feed", write + "X-Note: a\nContent-Length: 0\r\n\r\n" + smuggled, 400},
      {"two origins", read + "Origin: app://localhost\r\n\r\n" + smuggled, 400},
      {"two ranges", read + "Range: bytes=0-1\r\nRange: bytes=2-3\r\n\r\n", 400},
      {"a long request line, whole", "GET /" + s.secret + "/__sorvio/fs/read_file?path=" + std::string(9000, 'a') +
                                         " HTTP/1.1\r\n\r\n" + smuggled, 414},
  };
  for (auto& c : cases) {
    Raw raw(s.port);
    ASSERT_TRUE(raw.send_text(c.request)) << c.what;
    std::string seen;
    EXPECT_TRUE(raw.ended_by_server(&seen)) << c.what;
    EXPECT_EQ(seen.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.what << ": " << seen;
    // One answer, and it is the refusal: nothing after it was taken for a request.
    EXPECT_EQ(seen.find("HTTP/1.1", 1), std::string::npos) << c.what << ": " << seen;
  }
  EXPECT_FALSE(fs::exists(dir / "w.txt"));

  // Ranges past what 64 bits can hold name no byte: 416, never a failure of the server.
  httplib::Client cli("127.0.0.1", s.port);
  for (const char* range : {"bytes=0-18446744073709551616", "bytes=0-99999999999999999999999",
                            "bytes=18446744073709551616-", "bytes=-18446744073709551616"}) {
    auto res = cli.Get(s.path("read_file", (dir / "a.txt").string()), {{"Origin", kOrigin}, {"Range", range}});
    ASSERT_TRUE(res) << range;
    EXPECT_EQ(res->status, 416) << range;
    EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */10") << range;
  }
  // The largest end that fits is an end past the file: the rest of it.
  auto res = cli.Get(s.path("read_file", (dir / "a.txt").string()),
                     {{"Origin", kOrigin}, {"Range", "bytes=4-18446744073709551615"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "456789");
}
