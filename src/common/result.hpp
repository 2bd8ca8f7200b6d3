#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace murvek {

// A failure carries the German message the page shows.
struct Failure {
  std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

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

 private:
  std::variant<T, Failure> v_;
};

using Status = Result<Unit>;

inline Status ok_status() { return Unit{}; }

// What `body()` answers; an exception escaping it becomes a failure: `prefix` and what the
// exception says, or `unknown` for one that says nothing.
template <class F>
auto failure_on_exception(std::string_view prefix, std::string_view unknown, F&& body)
    -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(std::string(prefix) + e.what());
  } catch (...) {
    return fail(std::string(unknown));
  }
}

}  // namespace murvek
