/*
 * Builds errors as immutable, shared nodes, each pointing to its cause, so copying an Error or
 * wrapping it never copies the chain. Is and Unwrap walk those links, and a null node stands for
 * success throughout. Quote is a separate helper for showing raw text inside messages.
 */
#include "base/error.hpp"

#include <cstdio>
#include <mutex>
#include <vector>

namespace tindrell::base {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Sentinel(std::string text) {
  // A reachable pointer, so leak checkers do not count it.
  static auto* const kept = new std::vector<std::shared_ptr<const Node>>;
  static std::mutex mu;
  Error e = New(std::move(text));
  std::lock_guard lk(mu);
  kept->push_back(e.node_);
  return e;
}

// Wrapping kCanceled with "dial" reads "dial: context canceled" and still matches kCanceled.
// Wrapping a success value yields a failure with no cause.
Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = cause.node_;
  return Error(std::move(n));
}

Error Error::FromPayload(std::shared_ptr<const ErrorPayload> payload) {
  auto n = std::make_shared<Node>();
  // The text is read before the payload is moved away; a null payload still makes an error.
  n->text = payload ? payload->Text() : std::string("<nil error payload>");
  n->payload = std::move(payload);
  return Error(std::move(n));
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

bool Error::Is(const Error& target) const {
  // An empty target matches only success.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Nodes are compared by address, so two New errors with equal text do not match.
    if (n == target.node_.get()) return true;
    if (n->payload && target.node_->payload && n->payload->Is(*target.node_->payload)) return true;
  }
  return false;
}

Error Error::Unwrap() const {
  if (!node_) return {};
  return Error(node_->cause);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Unsigned bytes keep values from 0x80 up out of the control range, so UTF-8 sequences pass
  // through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tindrell::base
