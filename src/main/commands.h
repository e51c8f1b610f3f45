// The application's own commands, as the shell hands them over.
#pragma once

#include "../engine/engine_env.h"
#include "../shell/shell.h"

namespace sorvio::app {

// True when the name is one of the application's commands; the request is
// then answered, now or later, through its responder.
bool handle_invoke(shell::AppHandle& app, shell::InvokeRequest& request);
bool handle_invoke_once(shell::AppHandle& app, shell::InvokeRequest& request);

// The same with the engine's folders and hosts given (handle_invoke passes
// the compiled-in ones).
bool handle_engine_command(shell::AppHandle& app, shell::InvokeRequest& request, const engine::EngineEnv& env);

}  // namespace sorvio::app
