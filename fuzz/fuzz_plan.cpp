#include "fuzz/fuzz_plan.h"

#include <algorithm>
#include <cstring>

#include "http/limits.h"
#include "server/limits.h"

namespace peerlet::fuzz {
namespace {

// Streams never grow past this, however the slice is repeated: enough to
// pass the header limit by a read or two, and no more, since every byte is
// parsed twice under instrumentation.
constexpr std::size_t kMaxStream = http::kHeaderLimit + 2 * server::kReadChunk;
// A slice is repeated until scale * scale * kAmplifyUnit bytes follow it, so
// most scales give modest streams and the top ones pass the header limit.
constexpr std::size_t kAmplifyUnit = 18;

// Reads control bytes; a short input reads as zeros past its end.
class ControlReader {
 public:
  ControlReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  unsigned byte() { return pos_ < size_ ? data_[pos_++] : (pos_++, 0u); }
  unsigned u16() {
    const unsigned low = byte();
    return low | (byte() << 8);
  }
  std::size_t consumed() const { return std::min(pos_, size_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Appends `slice` `copies` times, by doubling: a few copies, not one per repeat.
void appendRepeated(std::string& out, std::string_view slice, std::size_t copies) {
  const std::size_t begin = out.size();
  const std::size_t total = slice.size() * copies;
  if (total == 0) return;
  out.resize(begin + total);
  char* const first = out.data() + begin;
  std::memcpy(first, slice.data(), slice.size());
  for (std::size_t filled = slice.size(); filled < total;) {
    const std::size_t n = std::min(filled, total - filled);
    std::memcpy(first + filled, first, n);
    filled += n;
  }
}

}  // namespace

void decodePlan(const std::uint8_t* data, std::size_t size, FuzzPlan& plan) {
  ControlReader control(data, size);
  plan.stream.clear();
  plan.pieces.clear();
  const unsigned flags = control.byte();
  const unsigned pieceCount = flags & 0x0f;
  plan.peer = (flags >> 4) & 0x03;
  const bool amplify = (flags & 0xc0) == 0xc0;
  unsigned sliceStart = 0, sliceLength = 0, scale = 0;
  if (amplify) {
    sliceStart = control.u16();
    sliceLength = control.u16();
    scale = control.byte();
  }
  std::vector<std::size_t> chosen;
  for (unsigned i = 0; i < pieceCount; ++i) chosen.push_back(control.u16());

  const std::size_t skip = control.consumed();
  const std::string_view payload(reinterpret_cast<const char*>(data) + skip, size - skip);
  const std::size_t start = std::min<std::size_t>(sliceStart, payload.size());
  const std::size_t length = std::min<std::size_t>(sliceLength, payload.size() - start);
  if (amplify && length > 0) {
    const std::string_view head = payload.substr(0, start + length);
    const std::string_view tail = payload.substr(start + length);
    const std::size_t room = kMaxStream - std::min(kMaxStream, head.size() + tail.size());
    const std::size_t want = scale * scale * kAmplifyUnit;
    const std::size_t copies = std::min(want + length - 1, room) / length;
    plan.stream.reserve(head.size() + copies * length + tail.size());
    plan.stream.append(head);
    appendRepeated(plan.stream, payload.substr(start, length), copies);
    plan.stream.append(tail);
  } else {
    plan.stream.assign(payload);
  }

  std::size_t left = plan.stream.size();
  for (const std::size_t want : chosen) {
    const std::size_t piece = std::min({want, left, server::kReadChunk});
    plan.pieces.push_back(piece);
    left -= piece;
  }
  while (left > 0) {
    const std::size_t piece = std::min(left, server::kReadChunk);
    plan.pieces.push_back(piece);
    left -= piece;
  }
}

}  // namespace peerlet::fuzz
