// Test harness: the application itself, plus a script run in its page after
// load whose report (harness_done) is printed on standard output.
//   sorvio_harness --eval script.js [--assets dir] [--timeout ms]
//                  [--page "index.html?flags"] [--size WIDTHxHEIGHT]
#include <cstdio>
#include <cstring>
#include <string>

#include "src/main/app.h"

int main(int argc, char** argv) {
  static sorvio::shell::HarnessOptions opts;
  static std::string page;
  static int width = 0, height = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--eval") opts.eval_script = argv[i + 1];
    else if (k == "--assets") opts.assets_dir = argv[i + 1];
    else if (k == "--arg") opts.arg = argv[i + 1];
    else if (k == "--timeout") opts.timeout_ms = std::stoi(argv[i + 1]);
    else if (k == "--page") page = argv[i + 1];
    else if (k == "--size") std::sscanf(argv[i + 1], "%dx%d", &width, &height);
  }
  sorvio::app::app_main(&opts, [](sorvio::shell::AppContext& ctx) {
    for (auto& w : ctx.config.windows) {
      if (!page.empty()) w.url = page;
      if (width > 0 && height > 0) {
        w.width = width;
        w.height = height;
      }
    }
  });
}
