// Errors are values. An Error is a cheap, immutable handle to a chain of
// messages; an empty handle means success. Wrapping keeps the cause so
// identity tests (Is) can look through every layer, and a layer may carry a
// typed payload (the protocol's error record, for example) that callers can
// recover with As<T>() and compare by meaning with Is.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tindrell::base {

// A typed record carried inside an Error. Is() decides whether two payloads
// mean the same failure (the protocol record compares codes, for example).
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  virtual std::string Text() const = 0;
  virtual bool Is(const ErrorPayload& other) const { return this == &other; }
};

class Error {
 public:
  Error() = default;  // success

  // A new error with the given full text. Each call creates a distinct
  // identity that callers can test for with Is().
  static Error New(std::string text);

  // New for a namespace-scope sentinel: the message is never freed, so a
  // detached thread still running while the program exits (a forwarded
  // connection, a read loop) can copy the sentinel after its variable was
  // destroyed.
  static Error Sentinel(std::string text);

  // "prefix: <cause text>", keeping `cause` in the chain.
  static Error Wrap(std::string_view prefix, const Error& cause);

  // An error whose own text is `text` (which usually already contains the
  // cause's text somewhere) and whose chain continues with `cause`.
  static Error WithCause(std::string text, const Error& cause);

  // An error carrying a typed payload; its text is payload->Text().
  static Error FromPayload(std::shared_ptr<const ErrorPayload> payload);

  explicit operator bool() const { return static_cast<bool>(node_); }
  bool ok() const { return !node_; }

  // The full text; empty for success.
  const std::string& Text() const;

  // True when `target` is this error or any cause in the chain (by identity),
  // or when a payload in the chain Is() the target's payload.
  bool Is(const Error& target) const;

  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->payload) {
        if (auto* p = dynamic_cast<const T*>(n->payload.get())) return p;
      }
    }
    return nullptr;
  }

  // The directly wrapped cause (empty when none).
  Error Unwrap() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorPayload> payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Result<T>: a value or an Error. Use Error itself where there is no value.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {     // NOLINT(google-explicit-constructor)
    if (!err_) err_ = Error::New("internal: empty error used as a failed result");
  }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

// Quote a text the way Go's %q does for the texts we show: double quotes, with
// backslash escapes for quotes, backslashes and non-printable bytes.
std::string Quote(std::string_view s);

}  // namespace tindrell::base
