#include "commands.h"

#include <exception>

#include "../engine/downloads.h"
#include "../engine/engine_launch.h"
#include "../engine/engine_state.h"

namespace sorvio::app {

namespace {

using engine::EngineEnv;
using engine::EngineState;
using shell::ResponderPtr;

// Runs a command body on the task runtime; whatever happens, the call is answered.
void run_task(shell::AppHandle& app, ResponderPtr responder, std::function<void()> body) {
  app.spawn([responder, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      responder->reject(std::string("命令执行失败：") + e.what());
    } catch (...) {
      responder->reject("命令执行失败");
    }
  });
}

void answer_job(const ResponderPtr& responder, const engine::JobError& result) {
  if (result)
    responder->reject(*result);
  else
    responder->resolve(nullptr);
}

}  // namespace

bool handle_engine_command(shell::AppHandle& app, shell::InvokeRequest& request, const EngineEnv& env) {
  const std::string& cmd = request.command;
  ResponderPtr responder = request.responder;

  if (cmd == "engine_info") {
    auto st = app.try_state<EngineState>();
    if (!st) {
      responder->reject(shell::state_not_managed_error(cmd, "st"));
      return true;
    }
    responder->resolve_json(engine::serialize_engine_info(engine::collect_engine_info(env, *st)));
    return true;
  }
  if (cmd == "engine_stop") {
    auto st = app.try_state<EngineState>();
    if (!st) {
      responder->reject(shell::state_not_managed_error(cmd, "st"));
      return true;
    }
    engine::stop_engine(*st);
    responder->resolve(nullptr);
    return true;
  }
  if (cmd == "engine_start") {
    shell::AppHandle* handle = &app;
    run_task(app, responder, [handle, responder, env] {
      auto st = handle->try_state<EngineState>();
      if (!st) {
        responder->reject(shell::state_not_managed_error("engine_start", "st"));
        return;
      }
      engine::EngineInfo info = engine::collect_engine_info(env, *st);
      if (info.running) {
        responder->resolve_json(engine::serialize_engine_info(engine::collect_engine_info(env, *st)));
        return;
      }
      engine::JobError failed = engine::start_engine(env, *st);
      info = engine::collect_engine_info(env, *st);
      if (failed) info.error = *failed;
      responder->resolve_json(engine::serialize_engine_info(info));
    });
    return true;
  }
  if (cmd == "model_download") {
    shell::Json args = request.args;
    run_task(app, responder, [responder, env, args] {
      auto it = args.is_object() ? args.find("which") : args.end();
      if (!args.is_object() || it == args.end()) {
        responder->reject(shell::invalid_args_error("model_download", "which", "missing field `which`"));
        return;
      }
      if (!it->is_string()) {
        responder->reject(shell::invalid_args_error("model_download", "which",
                                                    std::string("invalid type: ") + it->type_name() +
                                                        ", expected a string"));
        return;
      }
      answer_job(responder, engine::download_model(env, it->get<std::string>()));
    });
    return true;
  }
  if (cmd == "engine_download") {
    run_task(app, responder, [responder, env] { answer_job(responder, engine::download_engine(env)); });
    return true;
  }
  return false;
}

bool handle_invoke(shell::AppHandle& app, shell::InvokeRequest& request) {
  const std::string& cmd = request.command;
  if (cmd != "engine_info" && cmd != "engine_stop" && cmd != "engine_start" && cmd != "model_download" &&
      cmd != "engine_download")
    return false;
  return handle_engine_command(app, request, engine::engine_env(app));
}

bool handle_invoke_once(shell::AppHandle& app, shell::InvokeRequest& request) { return handle_invoke(app, request); }

}  // namespace sorvio::app
