// The one HTTP client of the native half (libcurl): a streamed GET whose
// caller sees the final answer's status and length before any byte of its
// body, then the body in chunks, and nothing is kept in memory. Serves the
// engine's downloads, the self-update service and the chat requests to the
// local engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy_env.h"

namespace sorvio::shell {

struct HttpClientSettings {
  std::string user_agent;
  long connect_timeout_ms = 20000;
  // Bounds the wait for the answer and every wait for more of the body.
  long read_timeout_s = 1800;
  // Bounds the whole transfer when above 0.
  long total_timeout_s = 0;
  long total_timeout_ms = 0;  // the same in milliseconds; wins when above 0
  // When set, every address the request reaches, the first and each
  // redirect, must pass: it returns why one is refused, and the request
  // ends there without contacting it.
  std::function<std::optional<std::string>(const std::string& url)> url_refused;
  // false: a redirect is not followed; its status is the answer (body dropped).
  bool follow_redirects = true;
  // Extra request header lines ("Name: value"), sent with every request.
  std::vector<std::string> headers;
};

struct HttpAnswer {
  long status = 0;
  int64_t content_length = -1;  // -1: not announced
};

struct HttpOutcome {
  bool answered = false;     // the final answer arrived (on_answer was called)
  bool stopped = false;      // a callback asked to stop
  bool refused = false;      // an address did not pass url_refused (`error` says why)
  bool timed_out = false;    // a time limit ended the request
  std::string error;         // what failed, in the user's words, with the client's own text after it
};

// Why a request could not be made, in the user's words, for a libcurl result
// (`os_errno` the system's error of the connection, 0 when none) and the host
// that was asked; the client's own text follows in brackets when given.
std::string network_failure_text(int curl_code, long os_errno, const std::string& host, const std::string& detail);

// "网络请求失败：" and what failed, the prefix said once: a reason that has no
// words of its own (network_failure_text's catch-all) already starts with it,
// and its bracketed detail becomes the reason. An empty reason is "没有回应".
std::string request_failure_text(const std::string& reason);

// True when the machine has no network interface up besides loopback.
bool no_network();

// The scheme and host of an address (host as written, "[::1]" with its
// brackets); nullopt when it does not parse.
struct UrlParts {
  std::string scheme, host;
};
std::optional<UrlParts> url_parts(const std::string& url);

class HttpClient {
 public:
  // nullptr with the reason in `error` when the client cannot be built.
  static std::unique_ptr<HttpClient> create(const HttpClientSettings& settings, std::string& error);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET url, with "Range: bytes={range_from}-" when given. on_answer returns
  // false to stop before the body; on_body false to stop mid-body.
  HttpOutcome get(const std::string& url, std::optional<uint64_t> range_from,
                  const std::function<bool(const HttpAnswer&)>& on_answer,
                  const std::function<bool(const char* data, size_t len)>& on_body);

  // A small body into memory (at most max_bytes); the status in `status`.
  HttpOutcome get_small(const std::string& url, size_t max_bytes, long& status, std::string& body);

  // POST a body with its content type; the answer's body into memory as get_small.
  HttpOutcome post_small(const std::string& url, const std::string& content_type, const std::string& request_body,
                         size_t max_bytes, long& status, std::string& body);

  // Connects to the address (TLS handshake included) and sends nothing; the
  // outcome's error says why it could not.
  HttpOutcome connect_only(const std::string& url);

 private:
  explicit HttpClient(void* handle, HttpClientSettings settings);
  struct Post {
    const std::string* content_type;
    const std::string* body;
  };
  HttpOutcome transfer(const std::string& url, std::optional<uint64_t> range_from, const Post* post,
                       const std::function<bool(const HttpAnswer&)>& on_answer,
                       const std::function<bool(const char* data, size_t len)>& on_body);
  // The whole answer's body into memory, refused past max_bytes.
  HttpOutcome small_transfer(const std::string& url, const Post* post, size_t max_bytes, long& status,
                             std::string& body);
  void* handle_;
  HttpClientSettings settings_;
};

}  // namespace sorvio::shell
