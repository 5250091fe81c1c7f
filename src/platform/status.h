#pragma once

// Error values used across the project. A failing function returns an `error` that carries the
// exact text the device or operator will see, plus a small `errorKind` for the few errors that
// callers recognise and react to. Nothing here allocates on success.

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace platform {

// The kinds that callers test for. Everything else is kGeneric: the text says what happened.
enum class errorKind {
  kGeneric,
  kNotFound,          // a file, record or object that does not exist
  kAlreadyExists,     // an exclusive create found the target present
  kPermissionDenied,  // the node refused access ("1101:Permission denied")
  kTimeout,           // a deadline passed
  kTooLarge,          // input above a size limit
  kRefused,           // a peer answered with a refusal; the text is its error code verbatim
  kBusy,              // an exclusive lock is held by another holder
};

class error {
 public:
  explicit error(std::string text, errorKind kind = errorKind::kGeneric)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  errorKind kind() const { return kind_; }

  bool isNotFound() const { return kind_ == errorKind::kNotFound; }
  bool isAlreadyExists() const { return kind_ == errorKind::kAlreadyExists; }
  bool isPermissionDenied() const { return kind_ == errorKind::kPermissionDenied; }
  bool isTimeout() const { return kind_ == errorKind::kTimeout; }
  bool isTooLarge() const { return kind_ == errorKind::kTooLarge; }
  bool isRefused() const { return kind_ == errorKind::kRefused; }
  bool isBusy() const { return kind_ == errorKind::kBusy; }

  // Returns the same error with `prefix` put in front of the text ("%s: %w" style wrapping);
  // the kind is kept so the error stays recognisable.
  error wrap(std::string_view prefix) const {
    return error(std::string(prefix) + ": " + text_, kind_);
  }

 private:
  std::string text_;
  errorKind kind_;
};

// result<T>: a T or an error. Cheap on success; must be looked at.
// (Inside these classes `error` names the inherited accessor, hence the qualified type.)
template <class T>
class [[nodiscard]] result : public tl::expected<T, ::platform::error> {
 public:
  using base = tl::expected<T, ::platform::error>;
  using base::base;
  result(::platform::error e) : base(tl::unexpect, std::move(e)) {}  // NOLINT: implicit
};

// status: success or an error, for functions without a value.
class [[nodiscard]] status : public tl::expected<void, ::platform::error> {
 public:
  using base = tl::expected<void, ::platform::error>;
  using base::base;
  status() = default;
  status(::platform::error e) : base(tl::unexpect, std::move(e)) {}  // NOLINT: implicit
};

// Named constructors.
inline error fail(std::string text, errorKind kind = errorKind::kGeneric) {
  return error(std::move(text), kind);
}
inline status ok() {
  return status();
}

}  // namespace platform

// Propagates the error of a `status` or `result<T>` expression to the caller.
#define RETURN_IF_ERROR(expr)                                 \
  do {                                                        \
    auto marrowick_status_ = (expr);                          \
    if (!marrowick_status_) return marrowick_status_.error(); \
  } while (false)

#define MARROWICK_CONCAT_INNER(a, b) a##b
#define MARROWICK_CONCAT(a, b) MARROWICK_CONCAT_INNER(a, b)

// ASSIGN_OR_RETURN(auto x, expr): declares x from the value of a result<T>, or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(MARROWICK_CONCAT(marrowick_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp) return tmp.error();               \
  lhs = std::move(*tmp)
