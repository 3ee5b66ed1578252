#pragma once
// A value or the Error that kept it from being made.

#include <cassert>
#include <optional>
#include <utility>

#include "common/error.h"

namespace peerlet {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  // `error` must be set: a Result is never empty.
  Result(Error error) : error_(std::move(error)) { assert(error_); }

  bool ok() const { return !error_; }
  // Empty when ok().
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

  // Only when ok().
  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace peerlet
