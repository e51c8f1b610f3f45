#include "commands.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "../engine/downloads.h"
#include "../engine/engine_launch.h"
#include "../engine/engine_state.h"
#include "../shell/http_client.h"
#include "../shell/task_pool.h"

namespace sorvio::app {

namespace {

using engine::EngineEnv;
using engine::EngineState;
using shell::ResponderPtr;

// Runs a command body on the task runtime; whatever happens, the call is answered.
// `body` with whatever it throws turned into the command's rejection.
std::function<void()> guarded(ResponderPtr responder, std::function<void()> body) {
  return [responder = std::move(responder), body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      responder->reject(std::string("命令执行失败：") + e.what());
    } catch (...) {
      responder->reject("命令执行失败");
    }
  };
}

void run_task(shell::AppHandle& app, ResponderPtr responder, std::function<void()> body) {
  app.spawn(guarded(std::move(responder), std::move(body)));
}

void answer_job(const ResponderPtr& responder, const engine::JobError& result) {
  if (result)
    responder->reject(*result);
  else
    responder->resolve(nullptr);
}

// The largest chat answer taken in; llama-server's answers are a few kB.
constexpr size_t kMaxChatAnswerBytes = 8u << 20;

// A chat request to the running engine, sent by the native half: the page's
// own request would be cross-origin, and the engine need not answer the
// preflight a browser sends first. Only the recorded engine's port is reached.
void engine_chat(EngineState& st, const shell::Json& args, const ResponderPtr& responder) {
  auto port = args.is_object() ? args.find("port") : args.end();
  auto body = args.is_object() ? args.find("body") : args.end();
  auto limit = args.is_object() ? args.find("timeoutMs") : args.end();
  if (port == args.end() || !port->is_number_integer()) {
    responder->reject(shell::invalid_args_error("engine_chat", "port", "expected an integer"));
    return;
  }
  if (body == args.end() || !body->is_string()) {
    responder->reject(shell::invalid_args_error("engine_chat", "body", "expected a string"));
    return;
  }
  long timeout_ms = 180000;
  if (limit != args.end() && limit->is_number() && limit->get<double>() >= 1)
    timeout_ms = static_cast<long>(std::min(limit->get<double>(), 3600000.0));
  // An engine that has ended is forgotten here: whatever listens on its old
  // port now gets nothing.
  engine::forget_ended_engine(st);
  const engine::EngineEndpoint recorded = st.get_endpoint();
  if (recorded.port == 0 || port->get<int64_t>() != recorded.port) {
    responder->resolve({{"failure", "connect"}, {"message", "AI 引擎没在运行"}});
    return;
  }
  shell::HttpClientSettings settings;
  settings.user_agent = "sorvio";
  // The engine answers itself or not at all: an answer that sends the
  // request elsewhere is an error, never followed.
  settings.follow_redirects = false;
  if (!recorded.key.empty()) settings.headers.push_back("Authorization: Bearer " + recorded.key);
  settings.connect_timeout_ms = std::min(timeout_ms, 20000L);
  settings.read_timeout_s = 3600;
  settings.total_timeout_ms = timeout_ms;
  std::string error;
  auto client = shell::HttpClient::create(settings, error);
  if (!client) {
    responder->resolve({{"failure", "connect"}, {"message", error}});
    return;
  }
  long status = 0;
  std::string text;
  const std::string url = "http://127.0.0.1:" + std::to_string(recorded.port) + "/v1/chat/completions";
  auto outcome = client->post_small(url, "application/json", body->get<std::string>(), kMaxChatAnswerBytes, status, text);
  if (outcome.timed_out) {
    responder->resolve({{"failure", "timeout"}, {"message", outcome.error}});
    return;
  }
  if (!outcome.answered || !outcome.error.empty()) {
    responder->resolve({{"failure", "connect"}, {"message", outcome.error}});
    return;
  }
  if (status >= 300 && status < 400) {
    // Whatever it carried came from wherever it points; none of it reaches the page.
    responder->resolve({{"status", status}, {"text", "请求被转向别处，灵序坊没有跟随"}});
    return;
  }
  // Lossy UTF-8 decoding of the body as fetch's text() does.
  shell::Json answer = {{"status", status}, {"text", shell::Json(text).dump(-1, ' ', false, shell::Json::error_handler_t::replace)}};
  answer["text"] = shell::Json::parse(answer["text"].get<std::string>());
  responder->resolve(answer);
}

// Why an address cannot be reached, in the user's words ("" when it can):
// the page's own requests fail with one undescriptive text.
void network_check(const shell::Json& args, const ResponderPtr& responder, long time_left_ms) {
  auto url = args.is_object() ? args.find("url") : args.end();
  if (url == args.end() || !url->is_string()) {
    responder->reject(shell::invalid_args_error("network_check", "url", "expected a string"));
    return;
  }
  auto parts = shell::url_parts(url->get<std::string>());
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    responder->resolve("服务地址不对：" + url->get<std::string>());
    return;
  }
  if (time_left_ms <= 0) {
    constexpr int kTimedOut = 28;  // libcurl's CURLE_OPERATION_TIMEDOUT: said as the server's time-out
    responder->resolve(shell::network_failure_text(kTimedOut, 0, parts->host, "no connection check could start in time"));
    return;
  }
  shell::HttpClientSettings settings;
  settings.user_agent = "sorvio";
  settings.connect_timeout_ms = time_left_ms;
  settings.total_timeout_s = (time_left_ms + 999) / 1000;
  std::string error;
  auto client = shell::HttpClient::create(settings, error);
  if (!client) {
    responder->resolve(shell::request_failure_text(error));
    return;
  }
  responder->resolve(client->connect_only(url->get<std::string>()).error);
}

// Network checks run on workers of their own, a few at a time, each within a
// deadline counted from the call: a host that drops packets keeps a check
// waiting for its time-out, and a burst of them must never hold the workers
// that file commands need. The rest wait in the queue without a thread.
struct NetworkChecks {
  static constexpr int kAtOnce = 4;
  static constexpr auto kDeadline = std::chrono::seconds(8);
  shell::TaskPool pool{kAtOnce};
};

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
  if (cmd == "engine_chat") {
    shell::AppHandle* handle = &app;
    shell::Json args = request.args;
    run_task(app, responder, [handle, responder, args] {
      auto st = handle->try_state<EngineState>();
      if (!st) {
        responder->reject(shell::state_not_managed_error("engine_chat", "st"));
        return;
      }
      engine_chat(*st, args, responder);
    });
    return true;
  }
  if (cmd == "network_check") {
    auto checks = app.try_state<NetworkChecks>();
    if (!checks) {
      app.manage(std::make_shared<NetworkChecks>());
      checks = app.try_state<NetworkChecks>();
    }
    auto deadline = std::chrono::steady_clock::now() + NetworkChecks::kDeadline;
    checks->pool.spawn(guarded(responder, [args = request.args, responder, deadline] {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      network_check(args, responder, static_cast<long>(left.count()));
    }));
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
      cmd != "engine_download" && cmd != "engine_chat" && cmd != "network_check")
    return false;
  return handle_engine_command(app, request, engine::engine_env(app));
}

bool handle_invoke_once(shell::AppHandle& app, shell::InvokeRequest& request) { return handle_invoke(app, request); }

}  // namespace sorvio::app
