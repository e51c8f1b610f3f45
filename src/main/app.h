// The whole life of the native process.
#pragma once

#include "../shell/shell.h"

namespace sorvio::app {

// Called once by the process entry on the main thread; never returns.
[[noreturn]] void app_main(const shell::HarnessOptions* harness = nullptr,
                           std::function<void(shell::AppContext&)> adjust_context = nullptr);

// Runs on the context-creation thread; only forwards to generate_app_context.
shell::AppContext app_context(const shell::AssetRegistry& assets);
// Pure construction of the compiled-in application context.
shell::AppContext generate_app_context(const shell::AssetRegistry& assets);
// The run loop's callback: stops the engine on the exit event.
void on_run_event(shell::AppHandle& app, shell::RunEvent event);

}  // namespace sorvio::app
