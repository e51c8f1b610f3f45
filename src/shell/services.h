// Factories of the page services the application registers, and of the
// shell's own core services.
#pragma once

#include <memory>

#include "shell.h"

namespace sorvio::shell {

std::unique_ptr<Service> make_dialog_service();
std::unique_ptr<Service> make_fs_service();
std::unique_ptr<Service> make_updater_service();
std::unique_ptr<Service> make_process_service();

// The shell's own services (app, path, event, resources, …), registered by
// the shell itself when the application is built.
void register_core_services(AppHandle& app);

}  // namespace sorvio::shell
