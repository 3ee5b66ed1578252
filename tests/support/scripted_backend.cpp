#include "support/scripted_backend.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>

namespace peerlet::test {

using server::Await;
using server::BackendEvent;
using server::Channel;
using server::Received;

namespace {

std::string_view nameOf(Await what) {
  switch (what) {
    case Await::Input:
      return "Input";
    case Await::InputAndRoom:
      return "InputAndRoom";
    case Await::Room:
      return "Room";
    case Await::LastRoom:
      return "LastRoom";
  }
  return "?";
}

}  // namespace

std::vector<std::string> ScriptedBackend::callsOn(int c) const {
  const std::string suffix = " " + std::to_string(c);
  std::vector<std::string> calls;
  for (const std::string& call : calls_) {
    // "<call> <c>" or "<call> <c> <details>"
    const std::size_t space = call.find(' ');
    if (space == std::string::npos) continue;
    const std::size_t end = call.find(' ', space + 1);
    if (call.substr(space, end - space) != suffix) continue;
    std::string bare = call.substr(0, space);
    if (end != std::string::npos) bare += call.substr(end);
    calls.push_back(std::move(bare));
  }
  return calls;
}

bool ScriptedBackend::descriptorOpen(int c) const {
  return ::fcntl(connections_.at(c).fd, F_GETFD) != -1;
}

Error ScriptedBackend::setUp(int, int, int) {
  record("setUp");
  return {};
}

bool ScriptedBackend::unwatchListener() {
  record("unwatchListener");
  return true;
}

bool ScriptedBackend::watchListener() {
  record("watchListener");
  return true;
}

Error ScriptedBackend::wait(const server::WaitLimit&) {
  checkReleased();
  record("wait");
  beforeSends();  // as a backend that submits its sends here
  current_.clear();
  at_ = 0;
  if (stopGiven_) {
    fault("a wait after the stop");
    return Error{"the loop waits again after the stop"};  // ends it
  }
  if (turns_.empty()) {
    current_.push_back(stopSignal());
    return {};
  }
  current_ = std::move(turns_.front());
  turns_.pop_front();
  return {};
}

bool ScriptedBackend::next(BackendEvent& event) {
  receiveBuffer_.clear();  // valid until this call
  if (at_ == current_.size()) return false;
  const Event& scripted = current_[at_++];
  event = BackendEvent{};
  event.kind = scripted.kind;
  if (scripted.kind == BackendEvent::Kind::Stop) stopGiven_ = true;
  if (scripted.kind != BackendEvent::Kind::Channel &&
      scripted.kind != BackendEvent::Kind::Released) {
    return true;
  }
  Connection& connection = of(scripted.connection);
  if (connection.channel == nullptr || connection.released) {
    fault("the script names connection " + std::to_string(scripted.connection) +
          ", which is not open");
    return next(event);
  }
  event.channel = connection.channel;
  if (scripted.kind == BackendEvent::Kind::Released) {
    if (!connection.closed) fault("a release of an open connection scripted");
    if (!descriptorOpen(scripted.connection)) {
      fault("connection " + std::to_string(scripted.connection) +
            " lost its descriptor before its release");
    }
    connection.released = true;
    return true;
  }
  if (connection.closed) {
    fault("the script names connection " + std::to_string(scripted.connection) +
          ", which is closed");
    return next(event);
  }
  event.readable = scripted.readable;
  event.writable = scripted.writable;
  event.failed = scripted.failed;
  if (!scripted.received.empty()) {
    receiveBuffer_ = scripted.received;
    event.received = Received{static_cast<ssize_t>(receiveBuffer_.size()), receiveBuffer_.data()};
  } else if (scripted.end) {
    event.received = Received{0, nullptr};
  } else if (scripted.receiveFailed) {
    event.received = Received{-1, nullptr};
  }
  return true;
}

void ScriptedBackend::stop() {
  record("stop");
  // The loop frees its records after this: each still held has its descriptor.
  for (const auto& [number, connection] : connections_) {
    const bool held = connection.channel != nullptr && !connection.released &&
                      (!connection.closed || connection.keptOnClose);
    if (held && !descriptorOpen(number)) {
      fault("connection " + std::to_string(number) + " lost its descriptor before the stop");
    }
  }
}

bool ScriptedBackend::open(Channel& channel) {
  const int number = opened_++;
  Connection& connection = of(number);
  connection.channel = &channel;
  connection.fd = channel.fd.get();
  record("open " + std::to_string(number));
  return true;
}

int ScriptedBackend::numberOf(Channel& channel, std::string_view call) {
  // A record freed and taken again brings the same channel back: the newest
  // connection on it is the one meant.
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
    if (it->second.channel != &channel) continue;
    if (it->second.closed) {
      fault(std::string(call) + " on connection " + std::to_string(it->first) + " after its close");
    }
    return it->first;
  }
  fault(std::string(call) + " on a channel never opened");
  return -1;
}

Received ScriptedBackend::receiveNow(Channel& channel) {
  const int c = numberOf(channel, "receive");
  record("receive " + std::to_string(c));
  if (c < 0) return Received{};
  std::deque<Receive>& receives = of(c).receives;
  if (receives.empty()) return Received{};
  Receive& front = receives.front();
  if (front.n != 1) {
    const ssize_t n = front.n;
    receives.pop_front();
    return Received{n, nullptr};
  }
  // As the kernel does, at most a chunk at a time.
  const std::size_t size = std::min(front.bytes.size(), traits().receiveChunk);
  receiveBuffer_.assign(front.bytes, 0, size);
  front.bytes.erase(0, size);
  if (front.bytes.empty()) receives.pop_front();
  return Received{static_cast<ssize_t>(size), receiveBuffer_.data()};
}

bool ScriptedBackend::await(Channel& channel, Await what) {
  const int c = numberOf(channel, "await");
  record("await " + std::to_string(c) + " " + std::string(nameOf(what)));
  if (c >= 0) of(c).awaiting = nameOf(what);
  return true;
}

ssize_t ScriptedBackend::send(Channel& channel, std::string_view bytes, server::SendKind kind) {
  beforeSends();
  const int c = numberOf(channel, "send");
  std::string call = "send " + std::to_string(c);
  if (kind.last) call += " last";
  if (kind.queued) call += " queued";
  record(std::move(call));
  if (c < 0) return -1;
  Connection& connection = of(c);
  connection.offered.push_back(bytes.size());
  ssize_t take = static_cast<ssize_t>(bytes.size());
  if (!connection.takes.empty()) {
    take = std::min(take, connection.takes.front());
    connection.takes.pop_front();
  }
  if (take < 0) return -1;
  connection.sent.append(bytes.substr(0, static_cast<std::size_t>(take)));
  return take;
}

bool ScriptedBackend::close(Channel& channel) {
  const int c = numberOf(channel, "close");
  record("close " + std::to_string(c));
  if (c < 0) return true;
  Connection& connection = of(c);
  connection.closed = true;
  return !connection.keptOnClose;
}

void ScriptedBackend::sendAside(Channel& channel, std::string_view bytes) {
  const int c = numberOf(channel, "aside");
  record("aside " + std::to_string(c));
  if (c >= 0) of(c).sent.append(bytes);
}

bool ScriptedBackend::shutdownWrite(Channel& channel) {
  const int c = numberOf(channel, "shutdown");
  record("shutdown " + std::to_string(c));
  return true;
}

void ScriptedBackend::checkReleased() {
  // Freed with its record by now: closed without a hold, or released.
  for (auto& [number, connection] : connections_) {
    const bool letGo = connection.closed && (!connection.keptOnClose || connection.released);
    if (!letGo || connection.checkedGone) continue;
    connection.checkedGone = true;
    if (descriptorOpen(number)) {
      fault("connection " + std::to_string(number) + " was let go and its descriptor stays open");
    }
  }
}

}  // namespace peerlet::test
