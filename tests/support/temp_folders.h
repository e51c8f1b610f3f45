// Temporary folders a test process makes are removed when it ends.
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

namespace testsupport {

class MadeFolders {
 public:
  void add(const std::filesystem::path& dir) {
    std::lock_guard lk(mu_);
    dirs_.push_back(dir);
  }
  ~MadeFolders() {
    for (auto& d : dirs_) {
      std::error_code ec;
      std::filesystem::permissions(d, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
      std::filesystem::remove_all(d, ec);
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::filesystem::path> dirs_;
};

// Registers `dir` for removal at the end of the process; returns it.
inline const std::filesystem::path& remove_at_exit(const std::filesystem::path& dir) {
  static MadeFolders made;
  made.add(dir);
  return dir;
}

}  // namespace testsupport
