#include "common/service_notify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/owned_fd.h"
#include "common/retry.h"

namespace peerlet {
namespace {

// How long a report waits for the manager, or the journal, to confirm it.
constexpr std::chrono::seconds kConfirmWait{5};

bool managerListens() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0';
}

// Whether standard error is the journal stream the manager connected
// ($JOURNAL_STREAM names its device and inode): then the line written there
// reaches the journal already.
bool standardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st;
  if (stream == nullptr || ::fstat(STDERR_FILENO, &st) != 0) return false;
  return std::string(stream) == std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Writes `line` to the journal, as an error of "peerlet", over a stream of
// its own. The journal learns the sender's unit from the sender's process,
// when it takes the line: so this waits (at most a few seconds) until the
// journal has taken everything up to the stream's end, which it shows by
// closing its side. A line the journal did not take stays in the log and the
// status.
void writeToJournal(const std::string& line) {
  const OwnedFd stream(sd_journal_stream_fd("peerlet", LOG_ERR, 0));
  if (!stream) return;
  const std::string text = line + "\n";
  if (retryOnEintr([&] { return ::send(stream.get(), text.data(), text.size(), MSG_NOSIGNAL); }) !=
          static_cast<ssize_t>(text.size()) ||
      ::shutdown(stream.get(), SHUT_WR) != 0) {
    return;
  }
  pollfd closed{stream.get(), POLLIN, 0};
  char ignored[64];
  while (retryOnEintr([&] {
           return ::poll(&closed, 1,
                         static_cast<int>(std::chrono::milliseconds(kConfirmWait).count()));
         }) > 0 &&
         retryOnEintr([&] { return ::read(stream.get(), ignored, sizeof ignored); }) > 0) {
  }
}

// A report the manager did not get, or did not confirm in time, is nobody's
// to act on: the service goes on (or ends) as it would without a manager.
void report(const std::string& state, bool confirm) {
  if (sd_notify(0, state.c_str()) > 0 && confirm)
    sd_notify_barrier(0, std::chrono::microseconds(kConfirmWait).count());
}

}  // namespace

void notifyMainProcess(pid_t pid) {
  if (managerListens()) report("MAINPID=" + std::to_string(pid), true);
}

void notifyReady() {
  if (managerListens()) report("READY=1\nMAINPID=" + std::to_string(::getpid()), false);
}

void notifyStopping() {
  if (managerListens()) report("STOPPING=1", false);
}

void notifyStartFailed(std::string_view line) {
  if (!managerListens()) return;
  // The status is one line of the notification: a line feed would end it.
  std::string text(line);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  if (!standardErrorIsJournal()) writeToJournal(text);
  report("STATUS=" + text, true);
}

}  // namespace peerlet
