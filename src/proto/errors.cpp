/*
 * Treats a protocol error as a value: the With functions return changed copies, and AsError puts a
 * copy into a base::Error. Matching goes by code alone, which is why an error made from just
 * kEDenied can serve as a target.
 */
#include "proto/errors.hpp"

#include <array>
#include <memory>

namespace tindrell::proto {

bool ErrorCode::Valid() const {
  static const std::array<const ErrorCode*, 10> known = {&kEVersion, &kEUnknownMethod, &kEBadRequest, &kEDenied,
                                                         &kETimeout, &kECancelled,     &kEBusy,       &kEExec,
                                                         &kEIO,      &kEInternal};
  for (const ErrorCode* c : known) {
    if (*c == *this) return true;
  }
  return false;
}

std::string Error::Text() const {
  std::string out = Code.str();
  if (!Message.empty()) {
    out += ": ";
    out += Message;
  }
  return out;
}

bool Error::Is(const ErrorPayload& other) const {
  // Another payload type makes the cast give null, so the answer is false and nothing is thrown.
  const auto* o = dynamic_cast<const Error*>(&other);
  return o != nullptr && o->Code == Code;
}

Error Error::WithDetail(std::string_view key, boost::json::value value) const {
  Error copy = *this;
  boost::json::object detail = Detail;  // a new map, never shared with the receiver
  // A key already present has its value replaced.
  detail[key] = std::move(value);
  copy.Detail = std::move(detail);
  return copy;
}

Error Error::WithRetryable(bool flag) const {
  Error copy = *this;
  copy.Retryable = flag;
  return copy;
}

std::string ErrorText(const Error* e) { return e ? e->Text() : std::string("<nil proto.Error>"); }

bool ErrorIs(const Error* e, const Error* target) { return e != nullptr && target != nullptr && e->Is(*target); }

// The payload is a shared copy, so the caller's record may change or go away afterwards.
base::Error AsError(const Error& e) { return base::Error::FromPayload(std::make_shared<const Error>(e)); }

base::Error AsError(const ErrorCode& code) { return AsError(Error(code)); }

}  // namespace tindrell::proto
