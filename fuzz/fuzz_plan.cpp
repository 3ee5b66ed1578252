#include "fuzz/fuzz_plan.h"

#include <algorithm>
#include <cstring>

#include "http/limits.h"

namespace peerlet::fuzz {
namespace {

// Streams never grow past this, however the slice is repeated.
constexpr std::size_t kMaxStream = 3u << 20;
constexpr std::size_t kAmplifyStep = 10 * 1024;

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

// `slice` `copies` times, filled by doubling: a few copies, not one per repeat.
std::string repeat(std::string_view slice, std::size_t copies) {
  std::string out(slice.size() * copies, '\0');
  if (out.empty()) return out;
  std::memcpy(out.data(), slice.data(), slice.size());
  for (std::size_t filled = slice.size(); filled < out.size();) {
    const std::size_t n = std::min(filled, out.size() - filled);
    std::memcpy(out.data() + filled, out.data(), n);
    filled += n;
  }
  return out;
}

}  // namespace

FuzzPlan decodePlan(const std::uint8_t* data, std::size_t size) {
  ControlReader control(data, size);
  FuzzPlan plan;
  const unsigned flags = control.byte();
  const unsigned pieceCount = flags & 0x0f;
  plan.peer = (flags >> 4) & 0x03;
  const bool amplify = (flags & 0x40) != 0;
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
    const std::size_t want = (scale + 1) * kAmplifyStep;
    const std::size_t copies = std::min(want + length - 1, room) / length;
    plan.stream.reserve(head.size() + copies * length + tail.size());
    plan.stream.append(head);
    plan.stream.append(repeat(payload.substr(start, length), copies));
    plan.stream.append(tail);
  } else {
    plan.stream.assign(payload);
  }

  std::size_t left = plan.stream.size();
  for (const std::size_t want : chosen) {
    const std::size_t piece = std::min({want, left, http::kReadChunk});
    plan.pieces.push_back(piece);
    left -= piece;
  }
  while (left > 0) {
    const std::size_t piece = std::min(left, http::kReadChunk);
    plan.pieces.push_back(piece);
    left -= piece;
  }
  return plan;
}

}  // namespace peerlet::fuzz
