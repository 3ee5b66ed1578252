// The connection state transitions both event loop backends share.

#include <gtest/gtest.h>

#include "http/limits.h"
#include "server/connection_state.h"

namespace peerlet::server {
namespace {

using S = ConnectionState;

// One step of the state machine: nextState is given `from` and `facts` and must return `to`. The
// facts are filled by position, so reordering the members of ConnectionFacts would silently change
// what the three leading flags of a row mean.
struct Transition {
  const char* name;
  S from;
  ConnectionFacts facts;
  S to;
};

// The smallest amount that stops reading. Exactly kOutputHighWater still leaves a connection in
// Reading, so the two rows together pin the comparison as strictly greater.
constexpr std::size_t kOver = http::kOutputHighWater + 1;

// facts: {failed, peerClosed, doneParsing, unsent, unreadInput}
const Transition kTransitions[] = {
    {"idle keep-alive keeps reading", S::Reading, {}, S::Reading},
    {"replies pending below the mark keep reading",
     S::Reading,
     {false, false, false, 10, true},
     S::Reading},
    {"replies at the mark still read",
     S::Reading,
     {false, false, false, http::kOutputHighWater, true},
     S::Reading},
    {"replies over the mark stop reading",
     S::Reading,
     {false, false, false, kOver, true},
     S::Writing},
    {"drained writer reads again", S::Writing, {false, false, false, 0, false}, S::Reading},
    {"final reply unsent waits to close", S::Reading, {false, false, true, 5, false}, S::Finishing},
    {"final reply out, nothing unread: close",
     S::Finishing,
     {false, false, true, 0, false},
     S::Closed},
    {"final reply out, client mid-request: drain",
     S::Finishing,
     {false, false, true, 0, true},
     S::Draining},
    {"refused at once with input left: drain",
     S::Reading,
     {false, false, true, 0, true},
     S::Draining},
    {"peer gone, replies unsent: finish sending",
     S::Reading,
     {false, true, false, 7, false},
     S::Finishing},
    {"peer gone mid-request, nothing unsent: close",
     S::Reading,
     {false, true, false, 0, true},
     S::Closed},
    {"draining until end of file", S::Draining, {false, false, false, 0, true}, S::Draining},
    {"draining ends with end of file", S::Draining, {false, true, false, 0, false}, S::Closed},
    {"a failure closes from any state", S::Writing, {true, false, false, kOver, true}, S::Closed},
    {"a failure closes a drainer", S::Draining, {true, false, false, 0, false}, S::Closed},
    {"closed stays closed", S::Closed, {}, S::Closed},
};

// The rows also fix which fact wins when several hold. A failure closes even with kOver unsent.
// Once the protocol is done, 5 unsent gives Finishing; with 0 unsent, unread input decides between
// Draining and Closed. A peer that has closed gets no draining, even with unread input.
TEST(ConnectionStateTest, MovesAsTheFactsSay) {
  for (const Transition& t : kTransitions) {
    // The casts make a mismatch print both states as plain integers, next to the name of the row.
    EXPECT_EQ(static_cast<int>(nextState(t.from, t.facts)), static_cast<int>(t.to)) << t.name;
  }
}

}  // namespace
}  // namespace peerlet::server
