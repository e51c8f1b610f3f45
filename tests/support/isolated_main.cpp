// Runs one command the way every window test and benchmark runs the
// application: with a D-Bus session bus and a runtime folder of its own (both
// in a temporary folder removed at the end) and no accessibility bus, and ends
// every process the run started once the command has ended: asked first, so
// that they clean up after themselves, then killed.
//   sorvio_isolated COMMAND [ARGS...]
// SIGTERM, SIGINT and SIGHUP are passed on to the command; SIGUSR1 (also sent
// when the caller dies) kills it. The exit status is the command's (128 + the
// signal when a signal ended it). With SORVIO_ISOLATED_LEFTOVERS=FILE set, the
// names of the processes the command left running when it ended (besides the
// bus) are written to FILE, one a line, before they are ended.
//
// This program is a child subreaper: whatever the command or the bus leave
// behind (daemons that fork away, services the bus starts, zombies) becomes
// its child, and it ends and reaps them all before it exits.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_command = 0;

void pass_on(int sig) {
  if (g_command > 0) ::kill(g_command, sig == SIGUSR1 ? SIGKILL : sig);
}

// Starts the session bus, listening in `dir`; its address, or "" when it cannot start.
std::string start_bus(pid_t& bus, const std::string& dir) {
  int p[2];
  if (::pipe(p) != 0) return "";
  bus = ::fork();
  if (bus == 0) {
    ::close(p[0]);
    if (p[1] != 3) {
      ::dup2(p[1], 3);
      ::close(p[1]);
    }
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);  // its notes on every service it starts are noise here
    std::string listen = "--address=unix:dir=" + dir;
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3", listen.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(p[1]);
  std::string address;
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  ::close(p[0]);
  return address;
}

// Our children, as the process table lists them.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    char path[64], buf[512];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char* close_paren = std::strrchr(buf, ')');  // the name may hold blanks and parentheses
    char state;
    long ppid;
    if (close_paren && std::sscanf(close_paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

std::string proc_text(pid_t pid, const char* what) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), what);
  std::string out;
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Still running: neither ended, nor ending, nor already hit by SIGKILL (a
// parent-death signal, say) that it has yet to act on.
bool still_running(pid_t pid) {
  std::string stat = proc_text(pid, "stat");
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return false;
  char state = 0;
  unsigned long flags = 0;
  if (std::sscanf(stat.c_str() + close_paren + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2) return false;
  const unsigned long kExiting = 0x4;  // PF_EXITING: on its way out
  if (state == 'Z' || state == 'X' || (flags & kExiting)) return false;
  std::string status = proc_text(pid, "status");
  auto field = [&](const char* name) -> unsigned long long {
    auto at = status.find(std::string("\n") + name + ":");
    if (at == std::string::npos) return 0;
    return std::strtoull(status.c_str() + at + std::strlen(name) + 2, nullptr, 16);
  };
  const unsigned long long kill_bit = 1ull << (SIGKILL - 1);
  return !((field("SigPnd") | field("ShdPnd")) & kill_bit);
}

void write_leftovers(const char* file, pid_t bus) {
  FILE* f = std::fopen(file, "w");
  if (!f) return;
  for (pid_t pid : children()) {
    if (pid == bus || !still_running(pid)) continue;
    std::string name = proc_text(pid, "comm");
    std::fputs(name.c_str(), f);
  }
  std::fclose(f);
}

// Asks every child to end (the bus and the sound server remove their sockets
// and folders then) and reaps them for up to three seconds; then kills every
// child until none is left, orphans of the killed ones coming to us in turn.
void end_everything() {
  for (pid_t pid : children()) ::kill(pid, SIGTERM);
  for (int i = 0; i < 150; ++i) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    bool left = false;
    for (pid_t pid : children()) left |= still_running(pid);
    if (!left) break;
    ::usleep(20000);
  }
  for (;;) {
    for (pid_t pid : children()) ::kill(pid, SIGKILL);
    pid_t r = ::waitpid(-1, nullptr, 0);
    if (r < 0 && errno == ECHILD) return;
  }
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

void remove_tree(const std::string& dir) { ::nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_PDEATHSIG, SIGUSR1);

  struct sigaction sa {};
  sa.sa_handler = pass_on;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) ::sigaction(sig, &sa, nullptr);

  // A folder of the run's own for the bus socket and the runtime folder (where a
  // sound server puts its own), removed at the end whatever was left in it.
  const char* tmp = std::getenv("TMPDIR");
  std::string own = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorvio-isolated-XXXXXX";
  if (!::mkdtemp(own.data())) {
    std::fprintf(stderr, "sorvio_isolated: cannot make a folder in %s: %s\n", tmp && *tmp ? tmp : "/tmp", std::strerror(errno));
    return 125;
  }
  std::string runtime = own + "/run";
  ::mkdir(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  pid_t bus = -1;
  std::string address = start_bus(bus, own);
  if (address.empty()) {
    std::fprintf(stderr, "sorvio_isolated: no session bus could be started\n");
    end_everything();
    remove_tree(own);
    return 125;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // No accessibility bus and no bridge to it (GTK 3 and 4).
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GTK_A11Y", "none", 1);

  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&block, sig);
  ::sigprocmask(SIG_BLOCK, &block, &old);
  pid_t command = ::fork();
  if (command == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) ::sigaction(sig, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "sorvio_isolated: cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  g_command = command;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);

  int status = 0, result = 125;
  if (command > 0) {
    // Other children (the bus, adopted orphans) may end first: reap them as
    // they come and wait for the command.
    for (;;) {
      pid_t r = ::waitpid(-1, &status, 0);
      if (r == command) break;
      if (r < 0 && errno == ECHILD) break;
    }
    result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  g_command = 0;
  if (const char* file = std::getenv("SORVIO_ISOLATED_LEFTOVERS")) write_leftovers(file, bus);
  end_everything();
  remove_tree(own);
  return result;
}
