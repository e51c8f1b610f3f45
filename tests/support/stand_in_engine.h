// The built-in engine as installed, for tests that start the application:
// the stand-in llama-server where the application looks for it, and the two
// model files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

// The application's data folder for `home`.
inline std::filesystem::path app_data(const std::string& home) {
  return std::filesystem::path(home) / ".local/share/com.sorvio.app";
}

// Puts the stand-in server in `data`'s engine folder, answering in `mode`, and
// both model files in its models folder: a GGUF header (all the application
// and the stand-in read of them), grown with sparse zeros to the catalogue's
// sizes when `catalogue_sizes`, so that the model counts as downloaded.
// Returns the server's folder.
inline std::filesystem::path install_stand_in_engine(const std::filesystem::path& data, const std::string& mode,
                                                     bool catalogue_sizes = true) {
  namespace fs = std::filesystem;
  fs::path server = data / "engine/llama";
  fs::create_directories(server);
  fs::copy_file(FAKE_LLAMA_SERVER_BIN, server / "llama-server");
  std::ofstream(server / "fake-mode") << mode << "\n";
  fs::create_directories(data / "models");
  for (auto [file, size] : {std::pair{"Qwen3-VL-4B-Instruct-UD-Q4_K_XL.gguf", 2546342176ull},
                            std::pair{"mmproj-F16.gguf", 836180640ull}}) {
    std::ofstream(data / "models" / file) << std::string("GGUF\x03\0\0\0", 8);
    if (catalogue_sizes) fs::resize_file(data / "models" / file, size);
  }
  return server;
}

}  // namespace testsupport
