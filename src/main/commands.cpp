#include "commands.h"

namespace sorvio::app {

bool handle_invoke(shell::AppHandle&, shell::InvokeRequest&) { return false; }

bool handle_invoke_once(shell::AppHandle& app, shell::InvokeRequest& request) { return handle_invoke(app, request); }

}  // namespace sorvio::app
