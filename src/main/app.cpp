#include "app.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../config/app_config.h"
#include "../../config/capability.h"
#include "../engine/engine_state.h"
#include "../shell/app_dirs.h"
#include "../shell/services.h"
#include "commands.h"

namespace sorvio::app {

shell::AppContext generate_app_context(const shell::AssetRegistry& assets) {
  shell::AppContext ctx;
  ctx.config = config::app_config();
  ctx.capability = config::app_capability();
  ctx.assets = &assets;
  ctx.package = config::package_info();
  ctx.default_icon = config::default_window_icon();
  return ctx;
}

shell::AppContext app_context(const shell::AssetRegistry& assets) { return generate_app_context(assets); }

void on_run_event(shell::AppHandle& app, shell::RunEvent event) {
  if (event == shell::RunEvent::Exit) engine::stop_engine_on_exit(app);
}

namespace {

struct ContextJob {
  const shell::AssetRegistry* assets;
  const std::function<shell::AppContext(const shell::AssetRegistry&)>* make;
  shell::AppContext result;
  bool ok = false;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = (*job->make)(*job->assets);
    job->ok = true;
  } catch (...) {
    job->ok = false;
  }
  return nullptr;
}

}  // namespace

shell::AppContext build_context_on_big_stack(
    const shell::AssetRegistry& assets, const std::function<shell::AppContext(const shell::AssetRegistry&)>& make) {
  ContextJob job{&assets, &make, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) shell::Builder::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(job.result);
}

void app_main(const shell::WindowHooks* hooks, std::function<void(shell::AppContext&)> adjust_context) {
  // Taken now: once an update has replaced the program, /proc/self/exe names
  // the old, deleted file ("… (deleted)") and the restart must start the new one.
  char exe_path[4096];
  ssize_t exe_len = readlink("/proc/self/exe", exe_path, sizeof exe_path - 1);
  exe_path[exe_len > 0 ? exe_len : 0] = '\0';
  shell::Builder builder;
  builder.plugin(shell::make_dialog_service());
  builder.plugin(shell::make_fs_service());
  builder.plugin(shell::make_updater_service());
  builder.plugin(shell::make_process_service());
  builder.manage(std::make_shared<engine::EngineState>());
  builder.invoke_handler(handle_invoke);

  shell::AppContext context = build_context_on_big_stack(shell::embedded_assets());
  if (adjust_context) adjust_context(context);

  std::string error;
  if (!shell::platform_init(error)) shell::Builder::fatal("error while building the application: " + error);
  // Before any service reads or writes what is stored: a second process
  // would write the history and the state over the first one's.
  switch (shell::claim_instance(context.config.identifier, shell::app_dirs(context.config.identifier).data)) {
    case shell::InstanceClaim::First:
      break;
    case shell::InstanceClaim::Handed:
    case shell::InstanceClaim::Busy:
      std::fflush(nullptr);
      std::_Exit(0);
  }
  auto built = builder.build(std::move(context));
  if (!built.app) shell::Builder::fatal("error while building the application: " + built.error);

  int status = shell::run_event_loop(*built.app, on_run_event, hooks);
  // The handle is not torn down: running download jobs must not hold up the exit.
  bool restart = built.app->restart_requested();
  (void)built.app.release();
  if (restart && exe_path[0]) {
    shell::release_instance();
    setenv(shell::kRestartedEnv, "1", 1);
    char* argv[] = {exe_path, nullptr};
    execv(exe_path, argv);
  }
  // Jobs of the task pool (a download, say) may still be running: end without
  // tearing down what they use.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace sorvio::app
