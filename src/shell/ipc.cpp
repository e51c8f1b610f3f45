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
