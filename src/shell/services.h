// Factories of the page services the application registers, and of the
// shell's own core services.
#pragma once

#include <memory>

#include "shell.h"

namespace sorvio::shell {

std::unique_ptr<Service> make_dialog_service();
std::unique_ptr<Service> make_fs_service();
std::unique_ptr<Service> make_process_service();

// The self-update service. Its feed and key come from the configuration's
// "updater" settings (init). `executable` is the file an update replaces;
// empty means the running program.
struct UpdaterOptions {
  std::string executable;
};
std::unique_ptr<Service> make_updater_service(UpdaterOptions options = {});

// The application's own services beyond the shell's: the secure credential
// store (libsecret, schema "com.sorvio.app"), clipboard text, mailto.
std::unique_ptr<Service> make_credentials_service();
std::unique_ptr<Service> make_clipboard_service();
std::unique_ptr<Service> make_opener_service();

// The shell's own services (app, path, event, resources, …), registered by
// the shell itself when the application is built.
void register_core_services(AppHandle& app);

}  // namespace sorvio::shell
