#include "common/service_notify.h"

#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace peerlet {
namespace {

// How long a report waits for the manager to confirm it.
constexpr std::uint64_t kConfirmMicroseconds = 5'000'000;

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

// A report the manager did not get, or did not confirm in time, is nobody's
// to act on: the service goes on (or ends) as it would without a manager.
void send(const std::string& state, bool confirm) {
  if (sd_notify(0, state.c_str()) > 0 && confirm) sd_notify_barrier(0, kConfirmMicroseconds);
}

}  // namespace

void notifyMainProcess(pid_t pid) {
  if (managerListens()) send("MAINPID=" + std::to_string(pid), true);
}

void notifyReady() {
  if (managerListens()) send("READY=1\nMAINPID=" + std::to_string(::getpid()), false);
}

void notifyStopping() {
  if (managerListens()) send("STOPPING=1", false);
}

void notifyStartFailed(std::string_view line) {
  if (!managerListens()) return;
  // The status is one line of the notification: a line feed would end it.
  std::string text(line);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  // A line the journal did not take stays in the log and the status.
  if (!standardErrorIsJournal()) {
    sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", LOG_ERR, "SYSLOG_IDENTIFIER=peerlet",
                    nullptr);
  }
  send("STATUS=" + text, true);
}

}  // namespace peerlet
