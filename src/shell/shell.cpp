/*
 * Carries the page's calls to the services that answer them. A JSON call enters through dispatch
 * and a binary one through dispatch_binary; both turn exceptions into an error answer around a
 * private routing method, which finds the service, judges the capability grant, then the paths,
 * and only then calls the handler. Events and exit leave through hooks the platform layer sets,
 * and a missing hook is tolerated. Builder assembles the handle: state, services and handler go in
 * before a service is initialised.
 */
#include "shell.h"

#include "app_dirs.h"
#include "name_bytes.h"
#include "services.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace sorvio::shell {

OwnedFd::~OwnedFd() {
  if (fd >= 0) ::close(fd);
}

BinaryResponse BinaryResponse::error(int status, const std::string& text) {
  BinaryResponse r;
  r.status = status;
  r.mime = "text/plain;charset=utf-8";
  r.body.assign(text.begin(), text.end());
  return r;
}

// Ids count up from 1, so a closed id is not handed out again while the 32-bit counter has not
// wrapped.
uint32_t ResourceTable::add(std::shared_ptr<Resource> r) {
  std::lock_guard lk(mu_);
  uint32_t rid = next_++;
  items_.emplace(rid, std::move(r));
  return rid;
}

// The caller shares ownership, so a resource in use outlives a close from another thread.
std::shared_ptr<Resource> ResourceTable::get(uint32_t rid) const {
  std::lock_guard lk(mu_);
  auto it = items_.find(rid);
  return it == items_.end() ? nullptr : it->second;
}

bool ResourceTable::close(uint32_t rid) {
  // Locals die in reverse order, so this must stand before the guard: declared after it, the
  // resource's destructor would run with mu_ held, and one that came back to the table would
  // deadlock.
  std::shared_ptr<Resource> dropped;  // released outside the lock
  std::lock_guard lk(mu_);
  auto it = items_.find(rid);
  if (it == items_.end()) return false;
  dropped = std::move(it->second);
  items_.erase(it);
  return true;
}

size_t ResourceTable::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

config::ScopeVars scope_vars_for(const std::string& identifier) {
  AppDirs d = app_dirs(identifier);
  return {{"$APPCONFIG", d.config},      {"$APPDATA", d.data},          {"$APPLOCALDATA", d.local_data},
          {"$APPCACHE", d.cache},        {"$APPLOG", d.log},            {"$WEBVIEWDATA", d.webview_data},
          {"$WEBVIEWCACHE", d.webview_cache}};
}

// Built afresh on each call, so it follows set_scope_vars. Variables that are missing or empty add
// no folder.
OwnStorage AppHandle::own_storage() const {
  std::vector<std::string> folders;
  for (const char* var : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG", "$WEBVIEWDATA", "$WEBVIEWCACHE"})
    if (auto it = scope_vars_.find(var); it != scope_vars_.end() && !it->second.empty()) folders.push_back(it->second);
  auto data = scope_vars_.find("$APPDATA");
  return OwnStorage(std::move(folders), data == scope_vars_.end() ? std::string() : data->second);
}

// Members are initialised in declaration order, context_ before scope_vars_, so the identifier is
// read from the member and not from the moved-from parameter.
AppHandle::AppHandle(AppContext context)
    : context_(std::move(context)),
      tasks_(std::make_unique<TaskPool>()),
      scope_vars_(scope_vars_for(context_.config.identifier)) {}

AppHandle::~AppHandle() = default;

void AppHandle::emit(const std::string& event, const Json& payload) {
  if (!event_sink) return;
  // Written out on the calling thread, so the payload need not outlive the call. Invalid UTF-8
  // becomes the replacement character; the default handler would throw.
  std::string json = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  run_on_main([this, event, json = std::move(json)] {
    // Tested again because the job may run later, when the sink may have been taken away.
    if (event_sink) event_sink(event, json);
  });
}

void AppHandle::emit_json(const std::string& event, std::string payload_json) {
  if (!event_sink) return;
  run_on_main([this, event, json = std::move(payload_json)] {
    if (event_sink) event_sink(event, json);
  });
}

void AppHandle::spawn(std::function<void()> job) { tasks_->spawn(std::move(job)); }

namespace {

// Rethrows the stored exception to learn its type: a std::exception adds its what() after the
// prefix, anything else gives the bare text.
std::string fault_text(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return std::string("命令执行失败：") + e.what();
  } catch (...) {
    return "命令执行失败";
  }
}

}  // namespace

// Catches only what is thrown while the job itself runs; work the job hands on elsewhere must
// answer the responder on its own.
void AppHandle::spawn_call(ResponderPtr responder, std::function<void()> job) {
  tasks_->spawn([responder = std::move(responder), job = std::move(job)] {
    try {
      job();
    } catch (...) {
      responder->reject(fault_text(std::current_exception()));
    }
  });
}

void AppHandle::run_on_main(std::function<void()> fn) {
  // A fault in a job of the main loop must not end the window.
  auto guarded = [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      std::fprintf(stderr, "main-loop job failed: %s\n", fault_text(std::current_exception()).c_str());
    }
  };
  // Without a poster the job runs on the calling thread, whichever that is. With a poster but no
  // on_main_thread hook it is always posted.
  if (!main_poster || (on_main_thread && on_main_thread())) {
    guarded();
    return;
  }
  main_poster(std::move(guarded));
}

void AppHandle::exit() {
  if (exit_requester) exit_requester();
}

// Only sets the flag; the event loop runs on until exit is called.
void AppHandle::request_restart() { restart_requested_ = true; }

void AppHandle::add_service(std::unique_ptr<Service> service) { services_.push_back(std::move(service)); }

Service* AppHandle::service(const std::string& name) const {
  for (auto& s : services_)
    if (s->name() == name) return s.get();
  return nullptr;
}

// A fault in a handler (a page argument it did not expect) fails this one
// call; the process and every other call go on.
void AppHandle::dispatch(const RequestOrigin& origin, InvokeRequest request) {
  // Kept as a copy because the request is moved into route, and the catch below still needs a
  // responder to answer through.
  ResponderPtr responder = request.responder;
  try {
    route(origin, std::move(request));
  } catch (...) {
    responder->reject(fault_text(std::current_exception()));
  }
}

BinaryResponse AppHandle::dispatch_binary(const RequestOrigin& origin, const std::string& service_and_route,
                                          BinaryRequest request) {
  try {
    return route_binary(origin, service_and_route, std::move(request));
  } catch (...) {
    return BinaryResponse::error(500, fault_text(std::current_exception()));
  }
}

void AppHandle::route(const RequestOrigin& origin, InvokeRequest request) {
  const std::string& cmd = request.command;
  if (cmd.rfind("plugin:", 0) == 0) {
    // Drops the 7 characters of the prefix: "plugin:fs|read_file" leaves "fs|read_file", which
    // splits at the bar into service "fs" and command "read_file".
    std::string rest = cmd.substr(7);
    auto bar = rest.find('|');
    if (bar == std::string::npos) {
      request.responder->reject(command_not_found_error(cmd));
      return;
    }
    std::string svc = rest.substr(0, bar), command = rest.substr(bar + 1);
    Service* s = service(svc);
    // A call without arguments counts as an empty object, so it passes the object test below.
    Json args = request.args.is_null() ? Json::object() : request.args;
    // Paths are checked and used as the bytes they stand for.
    namebytes::args_to_native(args);
    // The object test comes later, so checked_command may be given arguments of any JSON type. For
    // an unknown service the plain name is judged: ungranted it is answered as not allowed,
    // granted as not found.
    const std::string checked = s ? s->checked_command(command, args) : command;
    if (!config::capability_grants(context_.capability, origin.window_label, origin.local_page, svc, checked)) {
      request.responder->reject(not_allowed_error(svc, checked));
      return;
    }
    if (!args.is_object()) {
      request.responder->reject(invalid_args_error(command, "args", "expected an object"));
      return;
    }
    if (auto bad = s ? s->invalid_args(command, args) : std::nullopt) {
      request.responder->reject(*bad);
      return;
    }
    if (s) {
      // When the service names a file-system command, its paths are judged by the "fs" scopes of
      // that command instead of its own.
      auto fs_scope = s->fs_scope_command(checked);
      for (const std::string& p : s->scoped_paths(command, args)) {
        if (!config::capability_allows_path(context_.capability, scope_vars_, fs_scope ? "fs" : svc,
                                            fs_scope.value_or(checked), p)) {
          request.responder->reject(s->forbidden_path_error(namebytes::to_page(p)));
          return;
        }
      }
      const OwnStorage own = own_storage();
      if (auto paths = s->scoped_paths(command, args); !own.allows(svc, checked, paths)) {
        // The paths are judged together, so the answer has to pick one: the first that is not
        // outside the application's folders, or else the first of the list.
        std::string named = paths.front();
        for (const std::string& p : paths)
          if (own.place(p) != OwnPlace::Outside) {
            named = p;
            break;
          }
        request.responder->reject(s->forbidden_path_error(namebytes::to_page(named)));
        return;
      }
      // A path can be allowed while something below it is not: with /a allowed and /a/b denied,
      // moving /a would take /a/b along.
      for (const std::string& p : s->moved_trees(command, args)) {
        if (config::capability_path_holds_denied(context_.capability, scope_vars_, p) || own.holds_own(p)) {
          request.responder->reject(s->forbidden_path_error(namebytes::to_page(p)));
          return;
        }
      }
    }
    // A handler that returns false must not have answered, since the call is rejected here.
    if (!s || !s->handle(*this, command, args, request.responder)) {
      request.responder->reject(command_not_found_error(cmd));
    }
    return;
  }
  // The application's own commands need no grant, but only the local page of
  // a window may reach the native side at all.
  if (!origin.local_page) {
    request.responder->reject(command_not_found_error(cmd));
    return;
  }
  if (!invoke_handler_ || !invoke_handler_(*this, request)) request.responder->reject(command_not_found_error(cmd));
}

BinaryResponse AppHandle::route_binary(const RequestOrigin& origin, const std::string& service_and_route,
                                       BinaryRequest request) {
  // "image/size" gives service "image" and route "size"; without a slash the whole text is the
  // service and the route is empty.
  auto slash = service_and_route.find('/');
  std::string svc = service_and_route.substr(0, slash);
  request.route = slash == std::string::npos ? "" : service_and_route.substr(slash + 1);
  Service* s = service(svc);
  auto command = s ? s->binary_command(request.route) : std::nullopt;
  if (!s || !command) return BinaryResponse::error(404, command_not_found_error("plugin:" + svc + "|" + request.route));
  if (!config::capability_grants(context_.capability, origin.window_label, origin.local_page, svc, *command))
    return BinaryResponse::error(403, not_allowed_error(svc, *command));
  // Rewritten inside the request, so the scope checks and the handler see the same bytes.
  if (auto path = request.query.find("path"); path != request.query.end()) path->second = namebytes::to_native(path->second);
  auto fs_scope = s->fs_scope_command(*command);
  for (const std::string& p : s->scoped_binary_paths(request))
    if (!config::capability_allows_path(context_.capability, scope_vars_, fs_scope ? "fs" : svc,
                                        fs_scope.value_or(*command), p))
      return BinaryResponse::error(403, s->forbidden_path_error(namebytes::to_page(p)));
  for (const std::string& p : s->scoped_binary_paths(request))
    if (!own_storage().allows(svc, *command, {p}))
      return BinaryResponse::error(403, s->forbidden_path_error(namebytes::to_page(p)));
  auto answer = s->handle_binary(*this, request);
  if (!answer) return BinaryResponse::error(404, command_not_found_error("plugin:" + svc + "|" + *command));
  return std::move(*answer);
}

Builder& Builder::plugin(std::unique_ptr<Service> service) {
  services_.push_back(std::move(service));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

// Core services are added before the first init, so an init can look up any registered service and
// any state. The services move into the handle, while state and handler are copied and stay in the
// builder.
Builder::Built Builder::build(AppContext context) {
  Built out;
  auto app = std::make_unique<AppHandle>(std::move(context));
  for (auto& [key, value] : pending_state_) app->manage_erased(key, value);
  for (auto& s : services_) app->add_service(std::move(s));
  services_.clear();
  app->set_invoke_handler(invoke_handler_);
  register_core_services(*app);
  // Services are initialised in registration order, each with its settings.
  for (auto& s : app->services()) {
    const Json& plugins = app->context().config.plugins;
    auto it = plugins.find(s->name());
    // A service without an entry in the configuration gets a null value as its settings.
    s->init(*app, it == plugins.end() ? Json(nullptr) : *it);
  }
  out.app = std::move(app);
  return out;
}

[[noreturn]] void Builder::fatal(const std::string& message, const char* file, int line) {
  std::fprintf(stderr, "fatal error at %s:%d: %s\n", file, line, message.c_str());
  // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
  // flushed first.
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace sorvio::shell
