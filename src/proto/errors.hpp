// The protocol's error record: what an agent sends in an `error` envelope and
// what validation and body decoding report. It travels inside base::Error as a
// payload, so a failure that rose through several wrapping layers can still be
// recognised by its code:
//
//   base::Error err = ...;            // e.g. "client: ping: E_DENIED: not allowed"
//   err.Is(proto::AsError(proto::kEDenied));   // true
//   if (auto* pe = err.As<proto::Error>()) use(pe->Retryable);
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/json.hpp"

namespace tindrell::proto {

// An error code as carried on the wire. Any text is kept (agents may be newer
// than this client); Valid() says whether it is one of the ten known codes.
class ErrorCode {
 public:
  ErrorCode() = default;
  ErrorCode(std::string v) : v_(std::move(v)) {}             // NOLINT(google-explicit-constructor)
  ErrorCode(std::string_view v) : v_(v) {}                   // NOLINT(google-explicit-constructor)
  ErrorCode(const char* v) : v_(v) {}                        // NOLINT(google-explicit-constructor)
  const std::string& str() const { return v_; }
  bool empty() const { return v_.empty(); }
  bool Valid() const;
  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;

 private:
  std::string v_;
};

inline const ErrorCode kEVersion{"E_VERSION"};
inline const ErrorCode kEUnknownMethod{"E_UNKNOWN_METHOD"};
inline const ErrorCode kEBadRequest{"E_BAD_REQUEST"};
inline const ErrorCode kEDenied{"E_DENIED"};
inline const ErrorCode kETimeout{"E_TIMEOUT"};
inline const ErrorCode kECancelled{"E_CANCELLED"};
inline const ErrorCode kEBusy{"E_BUSY"};
inline const ErrorCode kEExec{"E_EXEC"};
inline const ErrorCode kEIO{"E_IO"};
inline const ErrorCode kEInternal{"E_INTERNAL"};

class Error : public base::ErrorPayload {
 public:
  Error() = default;
  explicit Error(ErrorCode code, std::string message = {}, bool retryable = false)
      : Code(std::move(code)), Message(std::move(message)), Retryable(retryable) {}

  ErrorCode Code;
  std::string Message;
  bool Retryable = false;
  boost::json::object Detail;  // omitted from JSON when empty

  // The code, then ": " and the message when there is one. (This is the
  // record's error text; see ErrorText for a possibly missing record.)
  std::string Text() const override;
  // True when `other` is also a protocol Error with the same code; message,
  // flag and detail do not take part.
  bool Is(const ErrorPayload& other) const override;

  Error WithDetail(std::string_view key, boost::json::value value) const;
  Error WithRetryable(bool flag) const;

  template <class F>
  void Fields(F&& f) {
    f("code", Code);
    f("message", Message);
    f("retryable", Retryable);
    f("detail", Detail, Omit::Empty);
  }
};

// Text of a record that may be missing: "<nil proto.Error>" for nullptr.
std::string ErrorText(const Error* e);
// Is for records that may be missing: false when either is nullptr.
bool ErrorIs(const Error* e, const Error* target);

// The record as an error value (text = e.Text(), As<proto::Error>() finds it).
base::Error AsError(const Error& e);
// An error value carrying just `code`; handy as the target of Is().
base::Error AsError(const ErrorCode& code);

}  // namespace tindrell::proto
