#include "services.h"

namespace sorvio::shell {

namespace {

// Facts about the application itself.
class AppInfoService : public Service {
 public:
  std::string name() const override { return "app"; }
  bool handle(AppHandle& app, const std::string& command, const Json&, ResponderPtr r) override {
    const auto& ctx = app.context();
    if (command == "version") r->resolve(ctx.package.version.to_string());
    else if (command == "name") r->resolve(ctx.package.name);
    else if (command == "identifier") r->resolve(ctx.config.identifier);
    else if (command == "shell_version") r->resolve("1.0.0");
    else if (command == "bundle_type") r->resolve(nullptr);
    else if (command == "supports_multiple_windows") r->resolve(true);
    else return false;
    return true;
  }
};

// A service registered by name whose commands are not built.
class EmptyService : public Service {
 public:
  explicit EmptyService(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool handle(AppHandle&, const std::string&, const Json&, ResponderPtr) override { return false; }

 private:
  std::string name_;
};

}  // namespace

std::unique_ptr<Service> make_dialog_service() { return std::make_unique<EmptyService>("dialog"); }
std::unique_ptr<Service> make_fs_service() { return std::make_unique<EmptyService>("fs"); }
std::unique_ptr<Service> make_updater_service() { return std::make_unique<EmptyService>("updater"); }
std::unique_ptr<Service> make_process_service() { return std::make_unique<EmptyService>("process"); }

void register_core_services(AppHandle& app) { app.add_service(std::make_unique<AppInfoService>()); }

}  // namespace sorvio::shell
