// Test harness: the application itself, plus a script run in its page after
// load whose report (harness_done) is printed on standard output.
//   sorvio_harness --eval script.js [--assets dir] [--timeout ms]
//                  [--update-endpoint url --update-pubkey base64]
//                  [--engine-hub url --engine-package url --engine-pubkey base64]
// The update and engine options aim the self-update service and the engine
// downloads at test servers, as a build with other deployment settings would.
#include <cstring>
#include <string>

#include "src/main/app.h"

int main(int argc, char** argv) {
  static sorvio::shell::HarnessOptions opts;
  static std::string update_endpoint, update_pubkey, engine_hub, engine_package, engine_pubkey;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--eval") opts.eval_script = argv[i + 1];
    else if (k == "--assets") opts.assets_dir = argv[i + 1];
    else if (k == "--arg") opts.arg = argv[i + 1];
    else if (k == "--timeout") opts.timeout_ms = std::stoi(argv[i + 1]);
    else if (k == "--update-endpoint") update_endpoint = argv[i + 1];
    else if (k == "--update-pubkey") update_pubkey = argv[i + 1];
    else if (k == "--engine-hub") engine_hub = argv[i + 1];
    else if (k == "--engine-package") engine_package = argv[i + 1];
    else if (k == "--engine-pubkey") engine_pubkey = argv[i + 1];
  }
  if (update_endpoint.empty() && engine_hub.empty()) sorvio::app::app_main(&opts);
  sorvio::app::app_main(&opts, [](sorvio::shell::AppContext& ctx) {
    if (!update_endpoint.empty())
      ctx.config.plugins["updater"] = {{"endpoints", {update_endpoint}}, {"pubkey", update_pubkey}};
    if (!engine_hub.empty())
      ctx.config.plugins["engine"] = {{"primaryHub", engine_hub},
                                      {"fallbackHub", engine_hub},
                                      {"packageUrl", engine_package},
                                      {"packagePubkey", engine_pubkey}};
  });
}
