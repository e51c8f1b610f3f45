// The loopback server of the binary path, spoken to over real sockets: the
// page's reads and writes, and what any other local process might send.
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

int64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// A raw client: what a hostile local process can do.
struct Raw : testsupport::LoopbackConnection {
  explicit Raw(int port) : LoopbackConnection(port) { EXPECT_TRUE(connected()); }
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
  std::string good = "/" + s.secret + "/__sorvio/fs/write_file?path=/tmp/sorvio-never-written";
  std::string wrong = "/" + std::string(40, '0') + "/__sorvio/fs/write_file?path=/tmp/sorvio-never-written";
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
  EXPECT_FALSE(fs::exists("/tmp/sorvio-never-written"));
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
