// What an operation that may fail gives back: a value, or one line of error
// text. Commands hand that text to the page as the rejection value of its call
// (errors.h holds the texts the page matches).
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace orvanta {

// `if (!r)` tells a failure; then `*r.error` is its text and `value` means nothing.
// A plain pair, so that `{std::nullopt, value}` and `{"text", {}}` make one too.
template <typename T = void>
struct [[nodiscard]] Result {
  std::optional<std::string> error;
  T value{};

  explicit operator bool() const { return !error; }
};

// The result of an operation that gives back nothing but success: `return {};`.
template <>
struct [[nodiscard]] Result<void> {
  std::optional<std::string> error;

  explicit operator bool() const { return !error; }
};

// A failure with its text, becoming whichever result the function returns:
// `return fail(errors::kBadPath);`.
struct Failure {
  std::string text;

  template <typename T>
  operator Result<T>() && {
    Result<T> r;
    r.error = std::move(text);
    return r;
  }
};

inline Failure fail(std::string text) { return {std::move(text)}; }

// Passes on the failure of another operation: `if (!r) return fail(r);`.
template <typename T>
Failure fail(const Result<T>& failed) {
  return {*failed.error};
}

// A success with its value: `return succeed(std::move(body));`.
template <typename T>
Result<T> succeed(T value) {
  return {std::nullopt, std::move(value)};
}

}  // namespace orvanta
