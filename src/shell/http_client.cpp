/*
 * Runs HTTP transfers over one reusable libcurl handle and words their failures in Chinese for the
 * user. get, get_small and post_small all end in transfer(), which follows redirects itself and
 * settles the proxy of each address before contacting it. While curl_easy_perform runs, on_header
 * and on_write share one Transfer on transfer()'s stack, so that the caller's on_answer runs once
 * and before any on_body call. connect_only uses the same handle without those callbacks, to test
 * whether a host can be reached. Since the handle is shared, calls on one client must not overlap,
 * nor may a callback start another request on it.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <mutex>

namespace sorvio::shell {

namespace {

// libcurl's global setup has to come before the first easy handle and is run once for the process,
// however many clients are created.
std::once_flag g_curl_once;

constexpr long kMaxRedirects = 10;

// State of one transfer() call, kept across all its redirect hops. The two function pointers refer
// to the caller's arguments, so a Transfer must not outlive that call.
struct Transfer {
  CURL* h = nullptr;
  bool redirect = false;  // the answer being read is a redirect: its body is not the caller's
  std::string location;   // its Location header
  const std::function<bool(const HttpAnswer&)>* on_answer = nullptr;
  const std::function<bool(const char*, size_t)>* on_body = nullptr;
  HttpOutcome outcome;
};

// True once the headers of the answer that carries the body have ended:
// interim answers and redirects are skipped.
bool final_headers_ended(Transfer* t, const char* line, size_t len) {
  // One hop can bring several header blocks, such as a 100 before the 200. Clearing here keeps a
  // Location from one block from being taken for that of the next.
  if (len >= 5 && std::memcmp(line, "HTTP/", 5) == 0) {  // a new answer begins
    t->redirect = false;
    t->location.clear();
  }
  // Header names are case-insensitive. The value is kept without its padding and line end:
  // "Location: /a\r\n" becomes "/a".
  if (len > 9 && strncasecmp(line, "location:", 9) == 0) {
    t->location.assign(line + 9, len - 9);
    while (!t->location.empty() && (t->location.front() == ' ' || t->location.front() == '\t')) t->location.erase(0, 1);
    while (!t->location.empty() && (t->location.back() == '\r' || t->location.back() == '\n' || t->location.back() == ' '))
      t->location.pop_back();
  }
  // Only the blank line, as CRLF or a bare LF, closes a header block; until then the status and
  // Location cannot be judged together.
  if (!(len == 2 && line[0] == '\r' && line[1] == '\n') && !(len == 1 && line[0] == '\n')) return false;
  long code = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return false;
  // A 3xx counts as a redirect only if it names a target. A 304 without Location falls through and
  // is handed to the caller as the final answer.
  if (code >= 300 && code < 400) {
    char* redirect = nullptr;
    curl_easy_getinfo(t->h, CURLINFO_REDIRECT_URL, &redirect);
    if (redirect || !t->location.empty()) {
      t->redirect = true;
      return false;
    }
  }
  return true;
}

// libcurl calls this once for each header line. Returning the full length means "go on"; returning
// less makes curl_easy_perform fail with a write error, which is how a caller's "no" ends the
// transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Once the answer has been reported, later header lines, such as the trailers of a chunked body,
  // must not report it a second time.
  if (t->outcome.answered || !final_headers_ended(t, data, len)) return len;
  HttpAnswer a;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_off_t cl = -1;
  if (curl_easy_getinfo(t->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK) a.content_length = cl;
  t->outcome.answered = true;
  if (!(*t->on_answer)(a)) {
    t->outcome.stopped = true;
    return 0;
  }
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The body of a redirect is swallowed by claiming it was consumed. Returning 0 instead would
  // turn the hop into a write error and the redirect would not be followed.
  if (t->redirect) return len;
  if (!t->outcome.answered) {
    // A body without a header block (HTTP/0.9 is refused by the client) never
    // reaches here; keep the order answer → body anyway.
    HttpAnswer a;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &a.status);
    t->outcome.answered = true;
    if (!(*t->on_answer)(a)) {
      t->outcome.stopped = true;
      return 0;
    }
  }
  // For an empty chunk 0 is also the full length, so libcurl takes it as success, and on_body is
  // not called with nothing.
  if (len == 0) return 0;
  if (!(*t->on_body)(data, len)) {
    t->outcome.stopped = true;
    return 0;
  }
  return len;
}

// The absolute address a redirect leads to.
std::optional<std::string> redirect_target(CURL* h, const std::string& from, const std::string& location) {
  char* next = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) return std::string(next);
  if (location.empty()) return std::nullopt;
  std::optional<std::string> out;
  if (CURLU* u = curl_url()) {
    char* joined = nullptr;
    if (curl_url_set(u, CURLUPART_URL, from.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &joined, 0) == CURLUE_OK)
      out = joined;
    curl_free(joined);
    curl_url_cleanup(u);
  }
  return out;
}

std::string host_of(const std::string& url) {
  auto parts = url_parts(url);
  return parts ? parts->host : std::string();
}

// Where a request goes is decided by the one reading of the proxy variables
// that the web view's settings come from too, hop by hop: libcurl is told
// the proxy, or none, and never reads the environment itself. The host is
// the one libcurl's own parser finds, the one it connects to. Requests to
// this machine always go straight to it. False, with the reason in `error`,
// when the proxy set for it cannot be read: nothing is sent then.
bool proxy_for(CURL* h, const std::string& url, std::string& error, const ProxyServer** chosen = nullptr) {
  const ProxyEnvironment& env = ProxyEnvironment::process();
  auto parts = url_parts(url);
  ProxyRoute route = parts ? env.route(parts->scheme, parts->host) : env.route(url);
  // Filled in before the unreadable check, so the caller learns the chosen proxy even when this
  // returns false. It is null for a direct connection.
  if (chosen) *chosen = route.proxy;
  if (route.proxy && route.proxy->unreadable) {
    error = "代理设置无法识别（" + route.proxy->variable + "），请求没有发出";
    return false;
  }
  std::string uri = route.proxy ? route.proxy->uri() : "";
  // An empty string is not the same as leaving the option unset: it turns proxies off, while an
  // unset option would let libcurl look at the environment. libcurl copies the string, so the
  // local may go.
  curl_easy_setopt(h, CURLOPT_PROXY, uri.c_str());
  // An empty list overrides any no_proxy variable, which could otherwise make libcurl bypass the
  // proxy just chosen.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  return true;
}

}  // namespace

// True only if the interfaces could be listed and none but loopback is up and running with an IPv4
// or IPv6 address. If listing fails the answer is false, so that the user is not told the network
// is gone without evidence.
bool no_network() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool up = false;
  for (ifaddrs* a = list; a && !up; a = a->ifa_next) {
    // ifa_addr may be null for an interface without an address, so it is tested before the family
    // is read below.
    if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_RUNNING))
      continue;
    up = a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6;
  }
  freeifaddrs(list);
  return !up;
}

constexpr const char* kRequestFailed = "网络请求失败";

// Maps a libcurl result to a sentence, with `detail` appended in full-width brackets if there is
// any. os_errno only refines a failed connection; with 0 that case ends in the general "连不上"
// wording. For a timeout with host "example.org" the text is "服务器 example.org 响应超时", and with no
// host "服务器响应超时".
std::string network_failure_text(int curl_code, long os_errno, const std::string& host, const std::string& detail) {
  // A host name stands apart from the words around it; at the end it takes no space.
  const std::string bare = host.empty() ? "服务器" : "服务器 " + host;
  const std::string server = host.empty() ? bare : bare + " ";
  std::string said;
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      said = no_network() ? "没有网络连接" : "找不到" + bare;
      break;
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED)
        said = server + "拒绝连接";
      else if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH)
        said = no_network() ? "没有网络连接" : "网络不通，到不了" + bare;
      else if (os_errno == ETIMEDOUT)
        said = "连接" + server + "超时";
      else
        said = "连不上" + bare;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      said = server + "响应超时";
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      said = server + "的安全证书无效";
      break;
    case CURLE_SSL_CONNECT_ERROR:
      said = "和" + server + "建立加密连接失败";
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      said = "和" + server + "的连接中断了";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      said = server + "转跳次数太多";
      break;
    default:
      said = kRequestFailed;
  }
  return detail.empty() ? said : said + "（" + detail + "）";
}

// Gives any reason the form prefix, colon, reason, without doubling a prefix that
// network_failure_text already put there. "网络请求失败（timeout）" loses the prefix, then the brackets,
// and becomes "网络请求失败：timeout". An empty reason becomes "网络请求失败：没有回应", and the bare prefix stays
// as it is.
std::string request_failure_text(const std::string& reason) {
  const std::string prefix = kRequestFailed, open = "（", close = "）", colon = "：";
  if (reason.empty()) return prefix + colon + "没有回应";
  if (reason.rfind(prefix, 0) != 0) return prefix + colon + reason;
  std::string rest = reason.substr(prefix.size());
  if (rest.rfind(open, 0) == 0 && rest.size() >= open.size() + close.size() &&
      rest.compare(rest.size() - close.size(), close.size(), close) == 0)
    rest = rest.substr(open.size(), rest.size() - open.size() - close.size());
  else if (rest.rfind(colon, 0) == 0)
    rest = rest.substr(colon.size());
  return rest.empty() ? prefix : prefix + colon + rest;
}

// Uses libcurl's own parser, so the host found here agrees with the one a request connects to. No
// scheme is guessed: "example.org" alone gives nullopt.
std::optional<UrlParts> url_parts(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
    out = UrlParts{scheme, host};
  // Both pointers start as null and curl_free accepts null, so this cleanup also serves when
  // parsing stopped halfway.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

// Returns null with the reason in `error` if libcurl cannot be set up. On success the client owns
// the handle and its destructor releases it.
std::unique_ptr<HttpClient> HttpClient::create(const HttpClientSettings& settings, std::string& error) {
  CURLcode init_rc = CURLE_OK;
  std::call_once(g_curl_once, [&] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_rc != CURLE_OK) {
    error = curl_easy_strerror(init_rc);
    return nullptr;
  }
  CURL* h = curl_easy_init();
  if (!h) {
    error = "curl_easy_init failed";
    return nullptr;
  }
  return std::unique_ptr<HttpClient>(new HttpClient(h, settings));
}

HttpClient::HttpClient(void* handle, HttpClientSettings settings) : handle_(handle), settings_(std::move(settings)) {}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

HttpOutcome HttpClient::get(const std::string& url, std::optional<uint64_t> range_from,
                            const std::function<bool(const HttpAnswer&)>& on_answer,
                            const std::function<bool(const char*, size_t)>& on_body) {
  return transfer(url, range_from, nullptr, on_answer, on_body);
}

// Runs one request through all its redirects. `error` stays empty when the caller stopped the
// transfer, and an HTTP status such as 404 is an answer, not an error. `refused` marks an address
// turned down by url_refused.
HttpOutcome HttpClient::transfer(const std::string& url, std::optional<uint64_t> range_from, const Post* post,
                                 const std::function<bool(const HttpAnswer&)>& on_answer,
                                 const std::function<bool(const char*, size_t)>& on_body) {
  CURL* h = static_cast<CURL*>(handle_);
  // Drops all options of the previous call but keeps open connections and the DNS cache, so a
  // further request to the same host can reuse its connection. The reset is needed because old
  // options may still point to that call's locals, such as its Transfer and header list.
  curl_easy_reset(h);
  Transfer t;
  t.h = h;
  t.on_answer = &on_answer;
  t.on_body = &on_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Redirects are followed here, one by one, so that no refused address is
  // ever contacted and each hop takes the proxy its own address calls for.
  const bool judged = static_cast<bool>(settings_.url_refused);
  curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (settings_.total_timeout_s > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, settings_.total_timeout_s);
  // Both options set the same libcurl limit and the last one set wins, so a positive
  // total_timeout_ms overrides total_timeout_s.
  if (settings_.total_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, settings_.total_timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, settings_.connect_timeout_ms);
  // No byte for read_timeout_s seconds, answer or body, ends the transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, settings_.read_timeout_s);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 262144L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_slist* headers = nullptr;
  for (const auto& line : settings_.headers) headers = curl_slist_append(headers, line.c_str());
  if (!settings_.headers.empty()) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (post) {
    headers = curl_slist_append(headers, ("Content-Type: " + *post->content_type).c_str());
    // No "Expect: 100-continue" pause before the body.
    headers = curl_slist_append(headers, "Expect:");
    // Set again because, without settings headers, the list got its first node only just now and
    // the option above was skipped.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the data, so the body must stay alive and
    // unchanged until the last hop is done. The explicit size below lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post->body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->body->size()));
  }
  // Frees the list on every way out of the function, including the early returns inside the loop.
  // It must not be freed sooner, since libcurl reads it during each hop.
  struct HeaderList {
    curl_slist* list;
    ~HeaderList() { curl_slist_free_all(list); }
  } header_guard{headers};
  std::string range;
  if (range_from) {
    // An open-ended range: 500 becomes "500-", everything from byte 500 on. Whether the server
    // honoured it shows in the status given to on_answer.
    range = std::to_string(*range_from) + "-";
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  }
  std::string at = url;
  CURLcode rc = CURLE_OK;
  // Each pass is one request: judge the address, choose the proxy, perform, then find the next
  // address. Handle options set above stay in force for all hops.
  for (long hop = 0;; ++hop) {
    if (judged) {
      if (auto why = settings_.url_refused(at)) {
        t.outcome.refused = true;
        t.outcome.error = *why;
        // errbuf lives in this stack frame while the handle lives on, so each return first takes
        // the buffer away from libcurl.
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        return t.outcome;
      }
    }
    curl_easy_setopt(h, CURLOPT_URL, at.c_str());
    if (!proxy_for(h, at, t.outcome.error)) {
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
      return t.outcome;
    }
    t.redirect = false;
    rc = curl_easy_perform(h);
    if (!settings_.follow_redirects || rc != CURLE_OK || !t.redirect || t.outcome.answered) break;
    auto next = redirect_target(h, at, t.location);
    if (!next) break;
    // Hop 0 is the original request. With a limit of 10, the tenth redirect is still followed (9 +
    // 1 is not above 10), and one more redirect at hop 10 ends in the error.
    if (hop + 1 > kMaxRedirects) {
      t.outcome.error = network_failure_text(CURLE_TOO_MANY_REDIRECTS, 0, host_of(at),
                                             "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
      return t.outcome;
    }
    at = *next;
  }
  // A redirect that was not followed also ends here, for example a 302 with follow_redirects off:
  // on_header held it back, so its status is reported now and its body has been dropped.
  if (rc == CURLE_OK && !t.outcome.answered) {
    // An answer without body or blank line seen (should not happen); report what we have.
    HttpAnswer a;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    curl_off_t cl = -1;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK) a.content_length = cl;
    t.outcome.answered = true;
    if (!on_answer(a)) t.outcome.stopped = true;
  }
  // When a callback returned false, libcurl reports a write error, but that was the caller's
  // choice and gets no failure text. Otherwise the text names the host of the last hop, which may
  // differ from that of the original URL.
  if (rc != CURLE_OK && !t.outcome.stopped) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    t.outcome.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    t.outcome.error =
        network_failure_text(rc, os_errno, host_of(at), errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  return t.outcome;
}

// Collects a whole body in memory, up to max_bytes. `status` stays 0 if no answer came, and after
// a failure `body` may hold the part received so far.
HttpOutcome HttpClient::small_transfer(const std::string& url, const Post* post, size_t max_bytes, long& status,
                                      std::string& body) {
  body.clear();
  status = 0;
  bool too_big = false;
  auto outcome = transfer(
      url, std::nullopt, post,
      [&](const HttpAnswer& a) {
        status = a.status;
        return true;
      },
      [&](const char* data, size_t len) {
        // Checked before appending, so the body never grows past the limit. With max_bytes 10 and
        // 8 bytes held, a chunk of 4 is rejected and the 8 remain; a body of exactly 10 passes.
        if (body.size() + len > max_bytes) {
          too_big = true;
          return false;
        }
        body.append(data, len);
        return true;
      });
  // transfer() leaves the error empty for a stopped transfer, so the reason has to be filled in
  // here.
  if (too_big) outcome.error = "too large";
  return outcome;
}

HttpOutcome HttpClient::get_small(const std::string& url, size_t max_bytes, long& status, std::string& body) {
  return small_transfer(url, nullptr, max_bytes, status, body);
}

HttpOutcome HttpClient::post_small(const std::string& url, const std::string& content_type,
                                   const std::string& request_body, size_t max_bytes, long& status, std::string& body) {
  // Post only holds pointers to the caller's strings; they outlive the request because
  // small_transfer returns after the transfer has ended.
  Post post{&content_type, &request_body};
  return small_transfer(url, &post, max_bytes, status, body);
}

// Tests the way to a host without fetching a page. Success is an empty `error`; `answered` alone
// is not enough, since it is also set when the proxy replied with a refusal.
HttpOutcome HttpClient::connect_only(const std::string& url) {
  CURL* h = static_cast<CURL*>(handle_);
  curl_easy_reset(h);
  HttpOutcome outcome;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  const ProxyServer* proxy = nullptr;
  if (!proxy_for(h, url, outcome.error, &proxy)) return outcome;
  auto parts = url_parts(url);
  // Plain http through an HTTP proxy goes as the page's requests go, as a
  // request for the address (many proxies refuse tunnels to port 80): the
  // proxy answering for the host is the check. Anything else asks the proxy
  // for a tunnel to the host, as for https: a bare connection would only
  // show that the proxy is there.
  const bool asks_proxy = proxy && parts && parts->scheme == "http" && (proxy->scheme == "http" || proxy->scheme == "https");
  if (asks_proxy) {
    // Sends a HEAD request, so there is no body to receive.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    // libcurl stops once the connection stands, with the proxy tunnel and, for https, the TLS
    // handshake done; no HTTP request goes to the host itself.
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  }
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, settings_.connect_timeout_ms);
  if (settings_.total_timeout_s > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, settings_.total_timeout_s);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    outcome.error = network_failure_text(rc, os_errno, host_of(url), errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  } else {
    outcome.answered = true;
    long status = 0;
    // Only the HEAD request through a proxy has a status to judge. A 404 there still shows the
    // host was reached, while a 502 is worded as a failed connection.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The proxy's own refusals: its credentials, or no way to the host.
    if (asks_proxy && (status == 407 || status == 502 || status == 503 || status == 504))
      outcome.error = network_failure_text(CURLE_COULDNT_CONNECT, 0, host_of(url),
                                           "the proxy answered HTTP " + std::to_string(status));
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_reset(h);
  return outcome;
}

}  // namespace sorvio::shell
