#pragma once

#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/player_text.hpp"

namespace murvek {

// A failure carries the German message the page shows and, when it came from the table of
// texts, its kind.
struct Failure {
  std::string message;
  std::optional<FailureKind> kind;
};

inline Failure fail(std::string message) { return Failure{std::move(message), std::nullopt}; }
inline Failure fail(FailureKind kind, std::string_view detail) {
  return Failure{failure_text(kind, detail), kind};
}
inline Failure fail(FailureKind kind, std::initializer_list<std::string_view> parts = {}) {
  return Failure{failure_text(kind, parts), kind};
}
// One of our own reasons, bare: the caller puts it behind a failure's phrase.
inline Failure fail(ReasonKind kind, std::initializer_list<std::string_view> parts = {}) {
  return Failure{reason_text(kind, parts), std::nullopt};
}

// For commands that answer nothing on success.
struct Unit {};

// Either a value or a German message; errors are values, never exceptions.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_).message; }
  const Failure& failure() const { return std::get<1>(v_); }
  std::optional<FailureKind> error_kind() const { return failure().kind; }

 private:
  std::variant<T, Failure> v_;
};

using Status = Result<Unit>;

inline Status ok_status() { return Unit{}; }

// What `body()` answers; an exception escaping it becomes a failure of `kind` with what the
// exception says, or `unknown` for one that says nothing.
template <class F>
auto failure_on_exception(FailureKind kind, std::string_view unknown, F&& body)
    -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(kind, e.what());
  } catch (...) {
    return fail(kind, unknown);
  }
}

}  // namespace murvek
