// Page requests and their answers.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvio::shell {

using Json = nlohmann::json;

// Answers one page call exactly once, from any thread. The sink delivers the
// answer to the page (on the main loop in the real shell). A responder that
// is dropped unanswered rejects, so the page never waits forever.
class Responder {
 public:
  // ok: true → value_json is the JSON answer; false → it is the error text.
  using Sink = std::function<void(bool ok, std::string payload)>;

  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve(const Json& value);
  // Resolves with JSON text written by the caller (kept byte for byte, key order included).
  void resolve_json(std::string json_text);
  void reject(const std::string& error_text);
  bool answered() const { return answered_.load(); }

 private:
  bool claim() { return !answered_.exchange(true); }
  Sink sink_;
  std::atomic<bool> answered_{false};
};

using ResponderPtr = std::shared_ptr<Responder>;

// One request of the page for a command of the application or a service.
struct InvokeRequest {
  std::string command;  // "engine_info" or "plugin:{service}|{command}"
  Json args;            // always a JSON object or null
  ResponderPtr responder;
};

// Where a request came from, as the shell sees it.
struct RequestOrigin {
  std::string window_label;
  bool local_page = false;  // the page is served from the embedded assets
};

// A text argument of a page request, or nullopt when absent or not a string.
inline std::optional<std::string> str_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The JSON type a page argument must have.
enum class ArgType { Text, Bool, Integer, Number, Object, Array, TextList };
struct ArgSpec {
  const char* name;
  ArgType type;
};

// Checks the arguments a request carries: `args` must be an object and each
// listed argument, when present and not null, of its type. Returns the
// shell's invalid-args text for the first mismatch, or nullopt.
std::optional<std::string> check_args(const std::string& command, const Json& args,
                                      std::initializer_list<ArgSpec> specs);

// One call of a page message, as the bridge script sends it: its id, the
// command and its arguments, or the reason it is refused unread.
struct PageCall {
  int64_t id = 0;
  std::string command;
  Json args;
  std::string refusal;
};

// Limits of one bridge message: its text, and how deeply it may nest (the
// message's own three levels included). Deeper arguments would make every
// later walk over them (copies, answers) recurse without bound.
inline constexpr size_t kMaxPageMessageBytes = 128u << 20;
inline constexpr int kMaxPageMessageDepth = 64;

// Parses {"token": …, "calls": [{"id", "cmd", "args"}, …]} without ever
// building more than the limits allow: a call whose arguments nest too
// deeply, or every call of a message that is too long, comes back with a
// refusal and without arguments. nullopt for text that is not a message of
// the bridge (bad JSON, another token); calls without an id or command are
// left out.
std::optional<std::vector<PageCall>> parse_page_message(std::string_view text, std::string_view token,
                                                        size_t max_bytes = kMaxPageMessageBytes,
                                                        int max_depth = kMaxPageMessageDepth);

// A secret of `digits` hex digits from the system's random source.
std::string random_hex(size_t digits);

// The shell's standard error texts.
std::string command_not_found_error(const std::string& command);
std::string invalid_args_error(const std::string& command, const std::string& param, const std::string& why);
std::string state_not_managed_error(const std::string& command, const std::string& param);
std::string not_allowed_error(const std::string& service, const std::string& command);

}  // namespace sorvio::shell
