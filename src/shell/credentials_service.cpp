// Secrets the page keeps (API keys) in the system's Secret Service, under the
// application's own schema. A store that cannot be reached reads as absent;
// nothing ever falls back to plain storage.
#include <libsecret/secret.h>

#include "services.h"

namespace sorvio::shell {

namespace {

// The static is built once and outlives every call, so the returned pointer stays valid. A null
// name ends the attribute list. The schema name takes part in matching, so changing it or the
// "name" attribute would leave stored secrets unfound.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.sorvio.app",
                                 SECRET_SCHEMA_NONE,
                                 {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Accepts 1 to 128 bytes of letters, digits, _ - and dot.
bool valid_name(const std::string& n) {
  if (n.empty() || n.size() > 128) return false;
  for (unsigned char c : n)
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

// Takes ownership of err: the message is copied before the free, and the caller must not use err
// afterwards. Null gives a fallback text.
std::string take_error(GError* err) {
  std::string text = err ? err->message : "未知错误";
  if (err) g_error_free(err);
  return text;
}

class CredentialsService : public Service {
 public:
  std::string name() const override { return "credentials"; }
  std::optional<std::string> invalid_args(const std::string& command, const Json& args) const override {
    return check_args(command, args, {{"name", ArgType::Text}, {"value", ArgType::Text}});
  }

  bool handle(AppHandle& app, const std::string& command, const Json& args, ResponderPtr r) override {
    // Unknown commands leave before the name check, so they return false instead of a rejection.
    if (command != "get" && command != "set" && command != "delete") return false;
    auto it = args.find("name");
    if (it == args.end() || !it->is_string() || !valid_name(it->get<std::string>()))
      return r->reject(invalid_args_error(command, "name", "expected a key name")), true;
    std::string key = it->get<std::string>();
    std::string value;
    // Only set needs a value; an empty text is accepted.
    if (command == "set") {
      auto v = args.find("value");
      if (v == args.end() || !v->is_string()) return r->reject(invalid_args_error(command, "value", "expected a text")), true;
      value = v->get<std::string>();
    }
    // Secret Service calls go over D-Bus and may wait for the keyring.
    app.spawn_call(r, [command, key, value, r] {
      // The lambda works on its own copies of the command, key, value and responder, so it does
      // not depend on handle's locals.
      GError* err = nullptr;
      if (command == "get") {
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "name", key.c_str(), nullptr);
        if (err) g_error_free(err);
        // Null means either no such item or a failed lookup; the page gets null for both.
        if (!secret) return r->resolve(nullptr);
        std::string out = secret;
        secret_password_free(secret);
        r->resolve(out);
      } else if (command == "set") {
        std::string label = "灵序坊 Sorvio: " + key;
        // Attributes are passed as name and value pairs closed by a null. An item already stored
        // under the same key is replaced.
        if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                        &err, "name", key.c_str(), nullptr))
          return r->reject("无法保存到系统密钥环：" + take_error(err));
        r->resolve(nullptr);
      } else {
        // The return value is also false when nothing matched, so err alone decides: deleting an
        // absent key succeeds.
        secret_password_clear_sync(schema(), nullptr, &err, "name", key.c_str(), nullptr);
        if (err) return r->reject("无法从系统密钥环删除：" + take_error(err));
        r->resolve(nullptr);
      }
    });
    return true;
  }
};

}  // namespace

std::unique_ptr<Service> make_credentials_service() { return std::make_unique<CredentialsService>(); }

}  // namespace sorvio::shell
