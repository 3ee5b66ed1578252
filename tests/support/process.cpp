/*
 * Starts programs with posix_spawn, collects their output through pipes and reaps them under a
 * deadline. runProcess chains the two halves: spawnProcess hands back a pid and the parent's pipe
 * ends, and waitProcess reads those ends, closes them and resets the pid. waitForExit only reaps,
 * so it also suits orphans adopted after becomeSubreaper. A descriptor of -1 means closed or
 * absent throughout, which lets the same cleanup run on a half-built state.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace peerlet::test {
namespace {

using Clock = std::chrono::steady_clock;

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Drains whatever is readable on the fd into `into`; closes it at end of file.
void drain(int& fd, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    closeIfOpen(fd);
    return;
  }
}

}  // namespace

Spawned spawnProcess(const SpawnOptions& options, std::string* error) {
  Spawned child;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // Reads errno before closing anything, since close may overwrite it. The -1 initial values make
  // it usable after any number of pipes.
  auto fail = [&](const char* what) {
    *error = std::string(what) + ": " + std::strerror(errno);
    for (int* p : {in, out, err}) {
      closeIfOpen(p[0]);
      closeIfOpen(p[1]);
    }
    return Spawned{};
  };
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies below lose that
  // flag and survive. Otherwise the child would hold the write end of its own stdin and never see
  // end of file.
  if (!options.stdinFromNull && ::pipe2(in, O_CLOEXEC) != 0) return fail("pipe2");
  if (options.captureOutput && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) {
    return fail("pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdinFromNull) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  if (options.captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<char*> argv;
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const std::string& e : options.extraEnv) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  const int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, which fail reads.
    errno = rc;
    return fail("posix_spawn");
  }
  // The parent must drop the child's ends: while it held a write end, reading the output would
  // never reach end of file.
  closeIfOpen(in[0]);
  closeIfOpen(out[1]);
  closeIfOpen(err[1]);
  child.stdinFd = in[1];
  child.stdoutFd = out[0];
  child.stderrFd = err[0];
  for (int fd : {child.stdoutFd, child.stderrFd}) {
    // Lets drain return on an empty pipe. A blocking read on a silent child would hold up the
    // deadline check in waitProcess.
    if (fd >= 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  error->clear();
  return child;
}

Finished waitProcess(Spawned& process, std::chrono::milliseconds deadline) {
  Finished result;
  const auto until = Clock::now() + deadline;
  // The child sees end of file on a piped stdin, so the caller must have written all its input by
  // now.
  closeIfOpen(process.stdinFd);
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    pollfd fds[2];
    nfds_t n = 0;
    for (int fd : {process.stdoutFd, process.stderrFd}) {
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    }
    // Output is drained before each exit check, so a child stuck on a full pipe can go on. The 20
    // ms limit keeps exit and deadline checks running while the pipes stay silent.
    if (n > 0) ::poll(fds, n, 20);
    if (process.stdoutFd >= 0) drain(process.stdoutFd, result.out);
    if (process.stderrFd >= 0) drain(process.stderrFd, result.err);
    const pid_t w = ::waitpid(process.pid, &status, WNOHANG);
    if (w == process.pid) {
      reaped = true;
    } else if (Clock::now() > until) {
      ::kill(process.pid, SIGKILL);
      ::waitpid(process.pid, &status, 0);
      reaped = true;
    } else if (n == 0) {
      // With no pipe left to poll, this pause keeps the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Whatever is left in the pipes after the exit.
  for (int* fd : {&process.stdoutFd, &process.stderrFd}) {
    if (*fd >= 0) {
      ::fcntl(*fd, F_SETFL, 0);
      std::string& into = fd == &process.stdoutFd ? result.out : result.err;
      char buf[4096];
      ssize_t r;
      while ((r = ::read(*fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(r));
      closeIfOpen(*fd);
    }
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  process.pid = -1;
  return result;
}

Finished runProcess(const SpawnOptions& options, std::chrono::milliseconds deadline) {
  std::string error;
  Spawned child = spawnProcess(options, &error);
  if (child.pid < 0) {
    // A failed start looks like a run that never exited: status stays -1 and err carries the
    // reason.
    Finished f;
    f.err = error;
    return f;
  }
  return waitProcess(child, deadline);
}

void becomeSubreaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

Exit waitForExit(pid_t pid, std::chrono::milliseconds deadline) {
  Exit e;
  const auto until = Clock::now() + deadline;
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    // A waitpid error and a passed deadline both return ended as false. Unlike waitProcess,
    // nothing is killed here, so a process still running can be waited for again.
    if (w < 0 || Clock::now() > until) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  e.ended = true;
  if (WIFEXITED(status)) {
    e.exited = true;
    e.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  return e;
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(std::string(path != nullptr ? path : "") +
                          ":/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An unset PATH leaves a leading colon and thus an empty first piece. Skipping it avoids
    // trying "/name" in the root directory.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace peerlet::test
