#include "turn/answer.hpp"

#include <boost/json.hpp>

#include <optional>

#include "proto/unicode.hpp"
#include "turn/config.hpp"

namespace tindrell::turn {

namespace json = boost::json;

namespace {

// One server object as a provider lists it; the credentials may still be
// inherited (Twilio) before normalising.
struct rawServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;    // absent when the key is missing
  std::optional<std::string> credential;  // or not a string
};

std::optional<json::value> parse(std::string_view body) {
  // With an error_code, bad syntax is reported through ec instead of being thrown.
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return std::nullopt;
  return v;
}

std::optional<std::string> stringAt(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

// "urls" first, then "url": an array of strings (even empty) is taken as it
// is; a non-empty string is a one-element list; anything else is skipped.
std::vector<std::string> urlList(const json::object& o) {
  for (std::string_view key : {std::string_view("urls"), std::string_view("url")}) {
    auto it = o.find(key);
    if (it == o.end()) continue;
    const json::value& v = it->value();
    if (v.is_array()) {
      std::vector<std::string> out;
      bool allStrings = true;
      for (const auto& e : v.get_array()) {
        if (!e.is_string()) {
          allStrings = false;
          break;
        }
        out.emplace_back(e.get_string());
      }
      // An empty array passes too, so "urls":[] hides a "url" beside it. One element that is not a
      // string rejects the whole array, and "url" gets its turn.
      if (allStrings) return out;
    } else if (v.is_string() && !v.get_string().empty()) {
      return {std::string(v.get_string())};
    }
  }
  return {};
}

rawServer readServer(const json::object& o) {
  return rawServer{urlList(o), stringAt(o, "username"), stringAt(o, "credential")};
}

// The limits are applied while merging, so that an answer of thousands of
// addresses costs one pass over them and a duplicate check against at most
// kMaxRelayAddresses kept ones.
std::vector<TURNServer> normaliseTurnServers(const std::vector<rawServer>& raw, RelayNotes* notes) {
  RelayNotes discard;
  RelayNotes& n = notes != nullptr ? *notes : discard;
  std::vector<TURNServer> out;
  std::size_t kept = 0;
  for (const auto& r : raw) {
    const std::string user = r.username.value_or("");
    const std::string cred = r.credential.value_or("");
    std::vector<std::string> relays;
    for (const auto& u : r.urls) {
      auto a = ParseRelayAddress(u);
      if (a) {
        relays.push_back(a->Text());
      } else if (ClaimsRelayScheme(u)) {
        n.skip(u, a.error());
      }
    }
    if (relays.empty() || user.empty() || cred.empty()) continue;
    TURNServer* into = nullptr;
    for (auto& s : out) {
      if (s.Username == user && s.Credential == cred) into = &s;
    }
    if (into == nullptr) {
      if (out.size() == kMaxRelayServers) {
        n.overLimit += relays.size();
        continue;
      }
      out.push_back(TURNServer{{}, user, cred});
      into = &out.back();
    }
    for (auto& u : relays) {
      bool seen = false;
      for (const auto& have : into->URLs) seen = seen || have == u;
      if (seen) continue;
      if (kept == kMaxRelayAddresses) {
        ++n.overLimit;
        continue;
      }
      into->URLs.push_back(std::move(u));
      ++kept;
    }
  }
  // A server whose every address came past the limit hands the stack nothing.
  std::erase_if(out, [](const TURNServer& s) { return s.URLs.empty(); });
  return out;
}

}  // namespace

std::vector<TURNServer> parseICEServers(std::string_view body, RelayNotes* notes) {
  auto v = parse(body);
  if (!v || !v->is_object()) return {};
  auto it = v->get_object().find("iceServers");
  if (it == v->get_object().end()) return {};
  std::vector<rawServer> raw;
  const json::value& list = it->value();
  if (list.is_array()) {
    for (const auto& e : list.get_array()) {
      if (e.is_object()) raw.push_back(readServer(e.get_object()));
    }
  } else if (list.is_object()) {
    raw.push_back(readServer(list.get_object()));
  }
  return normaliseTurnServers(raw, notes);
}

std::vector<TURNServer> parseTwilioICEServers(std::string_view body, RelayNotes* notes) {
  auto v = parse(body);
  if (!v || !v->is_object()) return {};
  const json::object& top = v->get_object();
  const std::string user = stringAt(top, "username").value_or("");
  const std::string password = stringAt(top, "password").value_or("");
  const std::string credential = stringAt(top, "credential").value_or("");
  auto it = top.find("ice_servers");
  if (it == top.end() || !it->value().is_array()) return {};
  std::vector<rawServer> raw;
  for (const auto& e : it->value().get_array()) {
    if (!e.is_object()) continue;
    const json::object& o = e.get_object();
    rawServer r = readServer(o);
    if (!o.contains("username")) r.username = user;
    if (!o.contains("credential")) r.credential = password.empty() ? credential : password;
    raw.push_back(std::move(r));
  }
  return normaliseTurnServers(raw, notes);
}

std::string turnErrorDetail(std::string_view body) {
  if (auto v = parse(body); v && v->is_object()) {
    const json::object& o = v->get_object();
    for (std::string_view key : {"message", "error", "error_message", "detail"}) {
      // An empty or non-string value passes the turn to the next key:
      // {"message":"","error":"denied"} gives "denied".
      if (auto s = stringAt(o, key); s && !s->empty()) return proto::VisibleText(*s);
    }
    // Only the first element is looked at, as in {"errors":[{"message":"bad token"}]}.
    if (auto it = o.find("errors"); it != o.end() && it->value().is_array() && !it->value().get_array().empty()) {
      const json::value& first = it->value().get_array().front();
      if (first.is_object()) {
        if (auto s = stringAt(first.get_object(), "message"); s && !s->empty()) return proto::VisibleText(*s);
      }
    }
  }
  std::string t = Trim(body);
  if (t.empty()) return "no details";
  // Counts bytes, and limits only this fallback to the raw body; a message found in the JSON is
  // not shortened.
  if (t.size() > 200) t.resize(200);
  return proto::VisibleText(t);
}

}  // namespace tindrell::turn
