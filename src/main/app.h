// The whole life of the native process.
#pragma once

#include "../shell/shell.h"

namespace sorvio::app {

// Called once by the process entry on the main thread; never returns.
[[noreturn]] void app_main(const shell::WindowHooks* hooks = nullptr,
                           std::function<void(shell::AppContext&)> adjust_context = nullptr);

// Runs on the context-creation thread; only forwards to generate_app_context.
shell::AppContext app_context(const shell::AssetRegistry& assets);
// Pure construction of the compiled-in application context.
shell::AppContext generate_app_context(const shell::AssetRegistry& assets);
// Runs `make` on a thread of its own with an 8 MiB stack and returns what it
// built; a failure there ends the process with status 101.
shell::AppContext build_context_on_big_stack(
    const shell::AssetRegistry& assets,
    const std::function<shell::AppContext(const shell::AssetRegistry&)>& make = app_context);

// The run loop's callback: stops the engine on the exit event.
void on_run_event(shell::AppHandle& app, shell::RunEvent event);

}  // namespace sorvio::app
