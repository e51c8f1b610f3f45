#include "ipc.h"

#include <algorithm>
#include <random>

namespace sorvio::shell {

Responder::~Responder() {
  if (claim() && sink_) sink_(false, "命令没有返回结果");
}

void Responder::resolve(const Json& value) {
  if (!claim()) return;
  if (sink_) sink_(true, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Responder::resolve_json(std::string json_text) {
  if (!claim()) return;
  if (sink_) sink_(true, std::move(json_text));
}

void Responder::reject(const std::string& error_text) {
  if (!claim()) return;
  if (sink_) sink_(false, error_text);
}

namespace {

bool has_type(const Json& v, ArgType type) {
  switch (type) {
    case ArgType::Text: return v.is_string();
    case ArgType::Bool: return v.is_boolean();
    case ArgType::Integer: return v.is_number_integer();
    case ArgType::Number: return v.is_number();
    case ArgType::Object: return v.is_object();
    case ArgType::Array: return v.is_array();
    case ArgType::TextList:
      if (!v.is_array()) return false;
      for (const Json& e : v)
        if (!e.is_string()) return false;
      return true;
  }
  return false;
}

const char* type_word(ArgType type) {
  switch (type) {
    case ArgType::Text: return "expected a text";
    case ArgType::Bool: return "expected true or false";
    case ArgType::Integer: return "expected a whole number";
    case ArgType::Number: return "expected a number";
    case ArgType::Object: return "expected an object";
    case ArgType::Array: return "expected a list";
    case ArgType::TextList: return "expected a list of texts";
  }
  return "unexpected type";
}

int hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Where a message's lone surrogates sit: by the calls they are in (their
// order among the objects of "calls"), or somewhere else.
struct LoneSurrogates {
  std::vector<size_t> calls;
  bool elsewhere = false;
};

// The page's JSON.stringify writes half a surrogate pair as a \uXXXX escape,
// and the parser refuses the whole text for it: every call of the message
// would be lost. Each such escape is rewritten in place as \ufffd (so the
// rest parses), and the call it stood in is noted, to be refused.
LoneSurrogates mend_lone_surrogates(std::string& text) {
  LoneSurrogates out;
  struct Level {
    bool object;
    bool calls;  // the message's "calls" list
  };
  std::vector<Level> stack;
  bool in_string = false, expect_key = false, key_is_calls = false, in_call = false;
  size_t string_start = 0, calls_seen = 0, call = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
        if (expect_key && stack.size() == 1)
          key_is_calls = std::string_view(text).substr(string_start, i - string_start) == "calls";
        continue;
      }
      if (c != '\\' || i + 1 >= text.size()) continue;
      if (text[i + 1] != 'u') {
        ++i;  // an escaped character, whatever it is
        continue;
      }
      int unit = hex4(text, i + 2);
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
        int low = hex4(text, i + 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 11;  // a whole pair
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        text.replace(i + 2, 4, "fffd");
        if (in_call) {
          if (out.calls.empty() || out.calls.back() != call) out.calls.push_back(call);
        } else if (!(stack.size() == 2 && stack.back().calls)) {
          out.elsewhere = true;  // a loose text in the calls list is no call and is dropped anyway
        }
      }
      if (unit >= 0) i += 5;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        string_start = i + 1;
        break;
      case '{':
      case '[': {
        bool calls_list = c == '[' && stack.size() == 1 && stack.back().object && key_is_calls;
        if (calls_list) {
          // A repeated "calls" replaces the earlier list, as in the parser.
          out.calls.clear();
          calls_seen = 0;
        }
        if (c == '{' && stack.size() == 2 && stack.back().calls) {
          call = calls_seen++;
          in_call = true;
        }
        stack.push_back({c == '{', calls_list});
        expect_key = c == '{';
        break;
      }
      case '}':
      case ']':
        if (!stack.empty()) stack.pop_back();
        if (stack.size() <= 2) in_call = false;
        expect_key = false;
        break;
      case ',':
        expect_key = !stack.empty() && stack.back().object;
        break;
      case ':':
        expect_key = false;
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> check_args(const std::string& command, const Json& args,
                                      std::initializer_list<ArgSpec> specs) {
  if (!args.is_object()) return invalid_args_error(command, "args", "expected an object");
  for (const ArgSpec& s : specs) {
    auto it = args.find(s.name);
    if (it == args.end() || it->is_null()) continue;
    if (!has_type(*it, s.type)) return invalid_args_error(command, s.name, type_word(s.type));
  }
  return std::nullopt;
}

std::optional<std::vector<PageCall>> parse_page_message(std::string_view text, std::string_view token,
                                                        size_t max_bytes, int max_depth) {
  // Depths as the parser counts them: the message 0, its members and the
  // calls list 1, a call 2, a call's members 3.
  const bool too_long = text.size() > max_bytes;
  std::vector<bool> deep;  // per call object, in order
  bool in_call = false;
  auto keep = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    if (event == E::object_start || event == E::array_start) {
      if (depth == 2) {
        in_call = event == E::object_start;
        if (in_call) deep.push_back(false);
      }
      if (depth > max_depth) {
        if (in_call) deep.back() = true;
        return false;  // skipped, never built
      }
    }
    // Of a message too long to take, only each call's id and command are kept.
    if (too_long && event == E::key && depth == 3) return parsed == "id" || parsed == "cmd";
    return true;
  };
  // Half a character refuses the call it is in, not the whole message.
  std::string mended;
  LoneSurrogates lone;
  auto maybe = [](std::string_view t) {
    for (size_t at = t.find("\\u"); at != std::string_view::npos; at = t.find("\\u", at + 1))
      if (at + 3 < t.size() && (t[at + 2] == 'd' || t[at + 2] == 'D')) return true;
    return false;
  };
  if (maybe(text)) {
    mended.assign(text);
    lone = mend_lone_surrogates(mended);
    text = mended;
  }
  Json msg = Json::parse(text.begin(), text.end(), keep, false);
  if (msg.is_discarded() || !msg.is_object()) return std::nullopt;
  auto tok = msg.find("token");
  if (tok == msg.end() || !tok->is_string() || tok->get_ref<const std::string&>() != token) return std::nullopt;
  auto batch = msg.find("calls");
  if (batch == msg.end() || !batch->is_array()) return std::nullopt;
  std::vector<PageCall> out;
  size_t n = 0;
  for (Json& call : *batch) {
    if (!call.is_object()) continue;
    bool too_deep = n < deep.size() && deep[n];
    ++n;
    auto id = call.find("id");
    auto cmd = call.find("cmd");
    if (id == call.end() || !id->is_number_integer() || cmd == call.end() || !cmd->is_string()) continue;
    PageCall c;
    c.id = id->get<int64_t>();
    c.command = cmd->get<std::string>();
    bool half_character = lone.elsewhere || std::find(lone.calls.begin(), lone.calls.end(), n - 1) != lone.calls.end();
    if (too_long) {
      c.refusal = invalid_args_error(c.command, "args", "the message is longer than " +
                                                            std::to_string(max_bytes >> 20) + " MiB");
    } else if (half_character) {
      c.refusal = invalid_args_error(c.command, "args", "a text holds half a character (an unpaired UTF-16 surrogate)");
    } else if (too_deep) {
      c.refusal = invalid_args_error(c.command, "args",
                                     "nested deeper than " + std::to_string(max_depth - 2) + " levels");
    } else {
      auto args = call.find("args");
      c.args = args == call.end() ? Json::object() : std::move(*args);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string random_hex(size_t digits) {
  std::random_device rd;  // the kernel's random source on Linux
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (size_t i = 0; i < digits; ++i) t.push_back(hex[rd() % 16]);
  return t;
}

std::string command_not_found_error(const std::string& command) { return "command " + command + " not found"; }

std::string invalid_args_error(const std::string& command, const std::string& param, const std::string& why) {
  return "invalid args `" + param + "` for command `" + command + "`: " + why;
}

std::string state_not_managed_error(const std::string& command, const std::string& param) {
  return "state not managed for field `" + param + "` on command `" + command + "`";
}

std::string not_allowed_error(const std::string& service, const std::string& command) {
  return service + "." + command + " not allowed";
}

}  // namespace sorvio::shell
