#pragma once
// Telling the service manager that started the service how its start and
// stop go, through the notification socket the manager names in
// $NOTIFY_SOCKET. Where that variable is unset (a start from a shell) every
// call here does nothing. The variable stays in the environment, so the
// background instance, which inherits it, reports to the same manager.

#include <sys/types.h>

#include <string_view>

namespace peerlet {

// The launching instance, before the background instance can go on: names
// `pid` as the service's main process, and waits (at most a few seconds)
// until the manager has taken it, so the launcher's own exit, right after,
// is never taken for the service's.
void notifyMainProcess(pid_t pid);

// The background instance once it serves: every loop set up, the listener
// bound.
void notifyReady();

// The background instance as its stop begins.
void notifyStopping();

// A start that cannot go on: `line`, the error line the log gets too, goes
// to the journal (unless standard error goes there already) and becomes the
// service's status; the journal and the manager have taken it before this
// returns (each waited for at most a few seconds), so the exit that follows
// comes after it.
void notifyStartFailed(std::string_view line);

}  // namespace peerlet
