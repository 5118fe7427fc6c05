// Errors are values. Every fallible call returns a Result<T> (or a Status when
// there is nothing to return); an error carries exactly one plain message that
// reaches the caller unchanged.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace vmr {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }
  const std::string& message() const { return error().message; }

 private:
  std::variant<T, Error> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(failed_); return error_; }
  const std::string& message() const { return error_.message; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace vmr

// Propagates an error out of the current function, which must return a
// Result<...> or a Status.
#define VMR_TRY(expr)                                   \
  do {                                                  \
    auto vmr_try_r_ = (expr);                           \
    if (!vmr_try_r_.ok()) return vmr_try_r_.error();    \
  } while (0)

#define VMR_CONCAT_INNER_(a, b) a##b
#define VMR_CONCAT_(a, b) VMR_CONCAT_INNER_(a, b)
// VMR_ASSIGN_OR_RETURN(auto x, f()); binds the value or returns the error.
#define VMR_ASSIGN_OR_RETURN(decl, expr)                          \
  auto VMR_CONCAT_(vmr_r_, __LINE__) = (expr);                    \
  if (!VMR_CONCAT_(vmr_r_, __LINE__).ok())                        \
    return std::move(VMR_CONCAT_(vmr_r_, __LINE__)).error();      \
  decl = std::move(VMR_CONCAT_(vmr_r_, __LINE__)).value()
