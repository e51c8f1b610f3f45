/*
 * Answers the page's basic commands: application facts, path arithmetic, event broadcast, release
 * of resources, and restart or exit. Each class is a Service whose handle compares the command
 * with those it knows. It returns true once it has taken a command and answered through the
 * responder, rejections included, and false with the responder untouched for an unknown command.
 * register_core_services adds four of these classes and four factory-built services to the
 * AppHandle; the process service is left out there and has its own factory.
 */
#include <unistd.h>

#include <atomic>

#include "name_bytes.h"
#include "path_ops.h"
#include "services.h"

namespace sorvio::shell {

namespace {

// Facts about the application itself.
class AppInfoService : public Service {
 public:
  std::string name() const override { return "app"; }
  bool handle(AppHandle& app, const std::string& command, const Json&, ResponderPtr r) override {
    const auto& ctx = app.context();
    if (command == "version") r->resolve(ctx.package.version.to_string());
    else if (command == "name") r->resolve(ctx.package.name);
    else if (command == "identifier") r->resolve(ctx.config.identifier);
    else if (command == "shell_version") r->resolve("1.0.0");
    else if (command == "bundle_type") r->resolve(nullptr);
    else if (command == "supports_multiple_windows") r->resolve(true);
    else return false;
    // Reached only after one branch has resolved, since the final else has already returned false.
    return true;
  }
};

// Native path rules and the application's folders.
class PathService : public Service {
 public:
  std::string name() const override { return "path"; }
  std::optional<std::string> invalid_args(const std::string& command, const Json& args) const override {
    return check_args(command, args,
                      {{"paths", ArgType::TextList}, {"path", ArgType::Text}, {"directory", ArgType::Text}, {"ext", ArgType::Text}});
  }
  bool handle(AppHandle& app, const std::string& command, const Json& args, ResponderPtr r) override {
    // Nothing is returned unless "paths" is an array holding only texts: ["a", 1] fails as a whole
    // rather than yielding "a". An empty array passes as an empty list.
    auto paths = [&]() -> std::optional<std::vector<std::string>> {
      auto it = args.find("paths");
      if (it == args.end() || !it->is_array()) return std::nullopt;
      std::vector<std::string> out;
      for (auto& p : *it) {
        if (!p.is_string()) return std::nullopt;
        out.push_back(p.get<std::string>());
      }
      return out;
    };
    auto path = str_arg(args, "path");
    // Rejects by itself when "path" is missing, so callers just skip their work on false. handle
    // still returns true then, because the command has been answered.
    auto need_path = [&] {
      if (!path) r->reject(invalid_args_error(command, "path", "expected a text"));
      return path.has_value();
    };
    // Here "path" is optional: when absent or empty, the base folder alone is the answer.
    if (command == "resolve_directory") {
      auto dir = str_arg(args, "directory");
      if (!dir) return r->reject(invalid_args_error(command, "directory", "expected a folder name")), true;
      auto base = pathops::base_directory(*dir, app.context().config.identifier);
      if (!base) return r->reject("找不到系统文件夹：" + *dir), true;
      r->resolve(namebytes::to_page(path && !path->empty() ? pathops::join({*base, *path}) : *base));
    } else if (command == "join" || command == "resolve") {
      auto ps = paths();
      if (!ps) return r->reject(invalid_args_error(command, "paths", "expected a list of texts")), true;
      if (command == "join") {
        r->resolve(namebytes::to_page(pathops::join(*ps)));
      } else {
        char cwd[4096];
        // resolve also needs a starting folder, the process's working directory. getcwd gives null
        // when it fails or the path does not fit the buffer, and "/" stands in.
        r->resolve(namebytes::to_page(pathops::resolve(*ps, getcwd(cwd, sizeof cwd) ? cwd : "/")));
      }
    } else if (command == "normalize") {
      if (need_path()) r->resolve(namebytes::to_page(pathops::normalize(*path)));
    } else if (command == "dirname") {
      if (need_path()) r->resolve(namebytes::to_page(pathops::dirname(*path)));
    } else if (command == "basename") {
      // "ext" is optional and becomes an empty text when absent.
      if (need_path()) r->resolve(namebytes::to_page(pathops::basename(*path, str_arg(args, "ext").value_or(""))));
    } else if (command == "extname") {
      if (need_path()) r->resolve(namebytes::to_page(pathops::extname(*path)));
    } else if (command == "is_absolute") {
      if (need_path()) r->resolve(pathops::is_absolute(*path));
    } else {
      return false;
    }
    return true;
  }
};

// Accepts 1 to 256 bytes of letters, digits and - / : _ . so "sync:done" passes and "sync done"
// does not. The bytes are read as unsigned char because isalnum is undefined for negative values.
bool valid_event_name(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_' && c != '.') return false;
  return true;
}

// Events: listeners live in the page's bridge; emit broadcasts to all of them.
class EventService : public Service {
 public:
  std::string name() const override { return "event"; }
  std::optional<std::string> invalid_args(const std::string& command, const Json& args) const override {
    return check_args(command, args, {{"event", ArgType::Text}});
  }
  bool handle(AppHandle& app, const std::string& command, const Json& args, ResponderPtr r) override {
    if (command == "listen") {
      auto ev = str_arg(args, "event");
      if (!ev || !valid_event_name(*ev)) return r->reject(invalid_args_error(command, "event", "invalid event name")), true;
      // The counter is atomic, so concurrent calls get distinct ids, starting at 1. No listener is
      // recorded here.
      r->resolve(next_id_++);
    } else if (command == "unlisten") {
      // Nothing was stored by listen, so there is nothing to remove and any call succeeds.
      r->resolve(nullptr);
    } else if (command == "emit" || command == "emit_to") {
      auto ev = str_arg(args, "event");
      if (!ev || !valid_event_name(*ev)) return r->reject(invalid_args_error(command, "event", "invalid event name")), true;
      // One window: emitting to a target reaches the same listeners.
      app.emit(*ev, args.value("payload", Json(nullptr)));
      r->resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }

 private:
  std::atomic<int64_t> next_id_{1};
};

// Releases page-owned objects (open files, line readers, pending updates).
class ResourcesService : public Service {
 public:
  std::string name() const override { return "resources"; }
  std::optional<std::string> invalid_args(const std::string& command, const Json& args) const override {
    return check_args(command, args, {{"rid", ArgType::Integer}});
  }
  bool handle(AppHandle& app, const std::string& command, const Json& args, ResponderPtr r) override {
    if (command != "close") return false;
    auto it = args.find("rid");
    // The tests run in order and stop at the first failure, so close sees only a positive integer.
    // The sign is checked before the cast, since -1 would otherwise turn into 4294967295. A failed
    // close gives the page the same rejection as a malformed rid.
    if (it == args.end() || !it->is_number_integer() || it->get<int64_t>() <= 0 ||
        !app.resources().close(static_cast<uint32_t>(it->get<int64_t>())))
      return r->reject(invalid_args_error(command, "rid", "no such resource")), true;
    r->resolve(nullptr);
    return true;
  }
};

// Restart after the exit sequence; exit itself is withheld by the capability.
class ProcessService : public Service {
 public:
  std::string name() const override { return "process"; }
  bool handle(AppHandle& app, const std::string& command, const Json&, ResponderPtr r) override {
    if (command == "restart") {
      // The page is answered before the exit is asked for, and the restart is requested before
      // exit() is called. Keep this order when adding steps.
      r->resolve(nullptr);
      app.request_restart();
      app.exit();
    } else if (command == "exit") {
      r->resolve(nullptr);
      app.exit();
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

// The class is local to this file, so this function is the way for other code to create it.
std::unique_ptr<Service> make_process_service() { return std::make_unique<ProcessService>(); }

void register_core_services(AppHandle& app) {
  app.add_service(std::make_unique<AppInfoService>());
  app.add_service(std::make_unique<PathService>());
  app.add_service(std::make_unique<EventService>());
  app.add_service(std::make_unique<ResourcesService>());
  app.add_service(make_credentials_service());
  app.add_service(make_clipboard_service());
  app.add_service(make_opener_service());
  app.add_service(make_image_service());
}

}  // namespace sorvio::shell
