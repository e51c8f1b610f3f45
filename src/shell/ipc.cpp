#include "ipc.h"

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
    if (too_long) {
      c.refusal = invalid_args_error(c.command, "args", "the message is longer than " +
                                                            std::to_string(max_bytes >> 20) + " MiB");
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
