#pragma once
// Scripted accepts, for an in-process server: a test binary that uses this
// replaces accept4 with one that can fail as if descriptors were exhausted,
// and can order one loop's failure against another loop's accept. Only the
// test binaries carry it; the service calls the system's accept4.

#include <functional>

namespace peerlet::test {

class AcceptScript {
 public:
  // Until the script ends every accept4 goes to the system.
  AcceptScript();
  ~AcceptScript();
  AcceptScript(const AcceptScript&) = delete;
  AcceptScript& operator=(const AcceptScript&) = delete;

  // While exhausted, every accept4 fails with EMFILE and takes no connection.
  void setExhausted(bool exhausted);

  // Runs `action` once no accept4 is under way and every loop whose accept4
  // failed for want of descriptors or memory has recorded the failure (and
  // taken the listener out of its set); accept4 calls wait meanwhile. False
  // when that moment did not come in time.
  bool whenQuiet(const std::function<void()>& action);

  // Makes one loop's failure land inside another loop's accept: the next
  // accept4 fails with EMFILE, and its loop stops at its next clock reading
  // (where it records the failure) until another loop's accept4 has begun.
  // That accept4 waits until `failureRecorded` holds, then accepts for real;
  // every accept4 after it fails as while exhausted. False when the second
  // accept did not come or the failure was not recorded in time.
  bool overlapNextFailure(const std::function<bool()>& failureRecorded,
                          const std::function<void()>& wakeAnotherLoop);
};

}  // namespace peerlet::test
