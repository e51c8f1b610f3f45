// A copy cut short by the window being killed leaves nothing behind in the
// target folder: the copy has no name until it is complete.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../support/process_util.h"

namespace fs = std::filesystem;

namespace {

// True once `pid` holds an open file inside `dir` that has bytes in it.
bool writing_into(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  // Goes through /proc because the unfinished copy has no name to look for in the folder. If the
  // process has ended, the error code leaves the loop empty and the answer is false.
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec || target.rfind(dir.string() + "/", 0) != 0) continue;
    struct stat st;
    // stat follows the fd link to the open file itself, so it gives the size even of a file
    // without a name.
    if (stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return true;
  }
  return false;
}

}  // namespace

TEST(WindowCopy, KilledMidCopyLeavesNothingBehind) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_TRUE(fs::is_directory("/dev/shm")) << "needs /dev/shm as a second file system";
  std::string home = testproc::fresh_home("copykill");
  // Source and target lie on different file systems, so the copy must move real bytes and cannot
  // be a rename or a hard link. The pid keeps parallel runs apart.
  fs::path src_dir = fs::path("/dev/shm") / ("sorvio-copykill-" + std::to_string(getpid()));
  fs::path target = fs::path(home) / "target";
  fs::create_directories(src_dir);
  fs::create_directories(target);
  struct Cleanup {
    std::vector<fs::path> dirs;
    ~Cleanup() {
      for (auto& d : dirs) fs::remove_all(d);
    }
  } cleanup{{src_dir, home}};
  {
    std::ofstream out(src_dir / "big.bin", std::ios::binary);
    std::string chunk(1 << 20, '\x5a');
    for (int i = 0; i < 512; ++i) out << chunk;
  }
  nlohmann::json arg = {{"from", (src_dir / "big.bin").string()}, {"to", (target / "big.bin").string()}};
  auto child = testproc::start({SORVIO_HARNESS_BIN, "--eval", std::string(SORVIO_TEST_SCRIPTS) + "/copy_forever.js",
                                "--timeout", "60000", "--arg", arg.dump()},
                               home);
  pid_t program = child.wait_program(30000);
  ASSERT_GT(program, 0) << child.output();
  // Polls without sleeping, to catch the copy while it is under way. The loop also ends when the
  // child exits, and the assertion below then prints its output.
  bool caught = false;
  while (!caught && !child.wait_exit(0)) caught = writing_into(program, target);
  ASSERT_TRUE(caught) << "the copy was never seen running\n" << child.output();
  kill(program, SIGKILL);
  // The folder is listed only after this wait, so that the killed program's files are closed by
  // then.
  child.wait_exit(10000);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(target)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
  EXPECT_EQ(fs::file_size(src_dir / "big.bin"), 512u << 20);
}
