// Our desktop web-view shell: state management, services, the command table,
// events and the task runtime. The GTK window and web view live in
// gtk_shell.cpp; everything here runs without a display.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "../../config/app_config.h"
#include "own_storage.h"
#include "../../config/capability.h"
#include "assets.h"
#include "ipc.h"
#include "task_pool.h"

typedef struct _WebKitWebView WebKitWebView;

namespace sorvio::shell {

// Everything compiled in that the shell needs to build and run the application.
struct AppContext {
  config::AppConfig config;
  config::Capability capability;
  const AssetRegistry* assets = nullptr;
  config::PackageInfo package;
  config::Icon default_icon;
};

enum class RunEvent { Ready, WindowEvent, ExitRequested, Exit };

// A request of the page on the shell's binary path, /__sorvio/{service}/{route}.
struct BinaryRequest {
  std::string method;  // "GET", "POST"
  std::string route;   // the part after /__sorvio/{service}/
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::vector<uint8_t> body;
};

// A descriptor closed when the last holder lets go.
struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd();
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int fd;
};

struct BinaryResponse {
  int status = 200;
  std::string mime = "application/octet-stream";
  std::map<std::string, std::string> headers;
  std::vector<uint8_t> body;
  // A span of a file streamed without loading it (large reads, video),
  // from the descriptor the service opened and checked.
  struct FileSpan {
    std::string path;
    uint64_t offset = 0, length = 0;
    std::shared_ptr<OwnedFd> fd;
  };
  std::optional<FileSpan> file;

  static BinaryResponse error(int status, const std::string& text);
};

class AppHandle;

// Open files and other page-owned objects, by resource id ("rid"); the page
// releases them through resources|close.
class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  uint32_t add(std::shared_ptr<Resource> r);
  std::shared_ptr<Resource> get(uint32_t rid) const;
  template <class T>
  std::shared_ptr<T> get_as(uint32_t rid) const {
    return std::dynamic_pointer_cast<T>(get(rid));
  }
  bool close(uint32_t rid);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  uint32_t next_ = 1;
  std::map<uint32_t, std::shared_ptr<Resource>> items_;
};

// A page service ("fs", "dialog", …). A handler never checks permissions: the
// shell has done that against the capability before it is called.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string name() const = 0;
  virtual void init(AppHandle& /*app*/, const Json& /*settings*/) {}
  // Handles one command; false when the service has no such command.
  virtual bool handle(AppHandle& app, const std::string& command, const Json& args, ResponderPtr responder) = 0;
  // Serves one binary-path request; nullopt when the route is unknown.
  // Called on a worker thread.
  virtual std::optional<BinaryResponse> handle_binary(AppHandle& /*app*/, const BinaryRequest& /*req*/) {
    return std::nullopt;
  }
  // The binary route's command name for the capability check ("read_file").
  virtual std::optional<std::string> binary_command(const std::string& /*route*/) const { return std::nullopt; }
  // The command a request is judged as (capability and path scope): a
  // command that only prepares another one's work is granted exactly when
  // that one is.
  virtual std::string checked_command(const std::string& command, const Json& /*args*/) const { return command; }
  // Why a request's arguments are unusable (a text where a list belongs, …),
  // in the shell's invalid-args wording; checked before paths and handler.
  virtual std::optional<std::string> invalid_args(const std::string& /*command*/, const Json& /*args*/) const {
    return std::nullopt;
  }
  // The paths a request names, which the shell checks against the
  // capability's path scopes before the handler runs.
  virtual std::vector<std::string> scoped_paths(const std::string& /*command*/, const Json& /*args*/) const {
    return {};
  }
  // The paths whose whole tree a request moves or deletes: refused when a
  // denied folder lies below them.
  virtual std::vector<std::string> moved_trees(const std::string& /*command*/, const Json& /*args*/) const {
    return {};
  }
  virtual std::vector<std::string> scoped_binary_paths(const BinaryRequest& /*req*/) const { return {}; }
  // A service that reads files the page names judges their paths by a
  // file-system command's scopes ("read_file"); nullopt keeps its own.
  virtual std::optional<std::string> fs_scope_command(const std::string& /*command*/) const { return std::nullopt; }
  // The answer to a request whose path lies outside the scopes.
  virtual std::string forbidden_path_error(const std::string& path) const { return path; }
  virtual void on_exit(AppHandle& /*app*/) {}
};

// The application's own commands: true when the name is one of them (the
// request is then answered, now or later, through its responder).
using InvokeHandler = std::function<bool(AppHandle& app, InvokeRequest& request)>;
using RunCallback = std::function<void(AppHandle& app, RunEvent event)>;

class AppHandle {
 public:
  explicit AppHandle(AppContext context);
  ~AppHandle();

  const AppContext& context() const { return context_; }

  // State management: one value per type, registered once.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(state_mu_);
    return state_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lk(state_mu_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  bool manage_erased(std::type_index key, std::shared_ptr<void> value) {
    std::lock_guard lk(state_mu_);
    return state_.emplace(key, std::move(value)).second;
  }

  // Sends an event with a JSON payload to every listener of every page. Any thread.
  void emit(const std::string& event, const Json& payload);
  // The same with a payload already written as JSON text (kept byte for byte).
  void emit_json(const std::string& event, std::string payload_json);
  // Runs a job on the task runtime.
  void spawn(std::function<void()> job);
  // The same for a job that answers a page call: a fault inside it rejects
  // that call with the fault's text instead of leaving it unanswered.
  void spawn_call(ResponderPtr responder, std::function<void()> job);
  // Runs a function on the main loop (at once when called there).
  void run_on_main(std::function<void()> fn);
  // Ends the event loop; the exit sequence runs.
  void exit();
  // Asks for the application to be started again after the exit sequence.
  void request_restart();
  bool restart_requested() const { return restart_requested_; }

  // Services and commands, in registration order.
  void add_service(std::unique_ptr<Service> service);
  Service* service(const std::string& name) const;
  const std::vector<std::unique_ptr<Service>>& services() const { return services_; }
  void set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }

  // Judges and routes one page request; always answers it.
  void dispatch(const RequestOrigin& origin, InvokeRequest request);
  // Judges and serves one binary-path request ("/__sorvio/…" already stripped
  // to "{service}/{route}").
  BinaryResponse dispatch_binary(const RequestOrigin& origin, const std::string& service_and_route,
                                 BinaryRequest request);

  TaskPool& tasks() { return *tasks_; }
  ResourceTable& resources() { return resources_; }
  // The folders the capability's scope variables stand for.
  const config::ScopeVars& scope_vars() const { return scope_vars_; }
  void set_scope_vars(config::ScopeVars vars) { scope_vars_ = std::move(vars); }
  // The application's own folders, which no page request reaches but for
  // the page's own records.
  OwnStorage own_storage() const;

  // Hooks of the platform layer.
  std::function<void(std::function<void()>)> main_poster;
  std::function<bool()> on_main_thread;
  std::function<void(const std::string& event, const std::string& payload_json)> event_sink;
  std::function<void()> exit_requester;

 private:
  void route(const RequestOrigin& origin, InvokeRequest request);
  BinaryResponse route_binary(const RequestOrigin& origin, const std::string& service_and_route,
                              BinaryRequest request);
  AppContext context_;
  mutable std::mutex state_mu_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::vector<std::unique_ptr<Service>> services_;
  InvokeHandler invoke_handler_;
  std::unique_ptr<TaskPool> tasks_;
  ResourceTable resources_;
  config::ScopeVars scope_vars_;
  std::atomic<bool> restart_requested_{false};
};

// Start-up description of the application, as the shell builds it.
class Builder {
 public:
  Builder& plugin(std::unique_ptr<Service> service);
  // Registers a state value; a second value of one type is a fatal error.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    auto key = std::type_index(typeid(T));
    for (auto& [k, v] : pending_state_)
      if (k == key) fatal("state for this type is already managed");
    pending_state_.emplace_back(key, std::static_pointer_cast<void>(std::move(value)));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);

  // Platform-independent part of building; the GTK layer completes it.
  struct Built {
    std::unique_ptr<AppHandle> app;
    std::string error;  // non-empty when building failed
  };
  Built build(AppContext context);

  [[noreturn]] static void fatal(const std::string& message, const char* file = __builtin_FILE(),
                                 int line = __builtin_LINE());

 private:
  std::vector<std::unique_ptr<Service>> services_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> pending_state_;
  InvokeHandler invoke_handler_;
};

// What a test build adds to the windows (the harness of the window tests);
// the application passes none, so none of it is in the shipped program.
struct WindowHooks {
  // Serves the page in place of the embedded assets (any thread).
  std::function<std::optional<ServedAsset>(std::string_view path)> serve_page;
  // Page commands of its own, seen before the application's: true when it
  // took the call (and answers it through the responder).
  std::function<bool(AppHandle& app, WebKitWebView* view, const std::string& command, const Json& args,
                     ResponderPtr responder)>
      command;
  // Each window's first finished page load.
  std::function<void(AppHandle& app, WebKitWebView* view)> page_loaded;
  // The event loop is about to run.
  std::function<void(AppHandle& app)> loop_ready;
  // The event loop has ended; the exit sequence is next.
  std::function<void(AppHandle& app)> loop_ended;
  bool developer_extras = false;
};

// Creates the windows of the configuration and runs the event loop; calls
// run_callback for every run event. Returns the process exit status once the
// exit sequence has run (the caller exits with it).
// Initialises the platform (display, toolkit); false with a reason on failure.
bool platform_init(std::string& error);

int run_event_loop(AppHandle& app, const RunCallback& run_callback, const WindowHooks* hooks = nullptr);
// The status run_event_loop returns (0 unless set).
void set_exit_status(int status);

// One running application per user and data folder: the session bus's
// uniqueness for `app_id`, and a lock held for the process's life on a file
// in `data_dir` (for a missing bus, or two sessions sharing one home).
enum class InstanceClaim {
  First,    // this process runs the application; a later start presents its window
  Handed,   // another process on this session runs it and was asked to present its window
  Busy,     // another process holds the lock and could not be reached over the bus
};
// Called after platform_init, before anything reads or writes stored state.
InstanceClaim claim_instance(const std::string& app_id, const std::string& data_dir);
// Before the program starts itself again: the bus name and the lock are let
// go at once, so that the new program takes both.
void release_instance();
// Set in the environment of the program a restart starts: it waits a while
// for the lock a child of the old program may still hold.
inline constexpr const char* kRestartedEnv = "SORVIO_RESTARTED";
// Drives a window's drag and drop as the toolkit's signals would: step
// "motion", "data" (with the uri-list a drop carries), "leave" or "drop".
void drive_drag(WebKitWebView* view, const std::string& step, const std::string& uri_list);
void eval_in_page(WebKitWebView* view, const std::string& script);

}  // namespace sorvio::shell
