#include "engine_state.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "../shell/shell.h"

namespace sorvio::engine {

void ChildProcess::kill() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
}

void ChildProcess::wait() {
  if (reaped_ || pid_ <= 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool ChildProcess::try_wait() {
  if (reaped_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

void stop_engine(EngineState& st) {
  std::lock_guard child_lock(st.child_mu);
  std::unique_ptr<ChildProcess> child = std::move(st.child);
  if (child) {
    child->kill();
    child->wait();
    child.reset();
  }
  st.set_port(0);
  st.set_device("");
}

void stop_engine_on_exit(shell::AppHandle& app) {
  if (auto st = app.try_state<EngineState>()) stop_engine(*st);
}

}  // namespace sorvio::engine
