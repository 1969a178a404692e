// JSON for envelopes and bodies. Records list their fields once, in wire
// order, through a Fields(f) member:
//
//   template <class F> void Fields(F&& f) {
//     f("path", path);
//     f("mode", mode, Omit::Empty);
//   }
//
// and Marshal / Unmarshal do the rest with the conventions agents expect
// (those of Go's encoding/json): keys in the listed order, zero values left
// out where marked, bytes as padded standard base64, empty lists written as
// null; when reading, unknown keys are ignored, key names match without
// regard to case (an exact match wins, otherwise the last match), null leaves
// a field at its zero value, and a number that is not an integer or does not
// fit the field is an error. Invalid UTF-8 in texts becomes U+FFFD both ways.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace tindrell::proto {

enum class Omit { Never, Empty };

namespace json {

// Deepest nesting of arrays and objects accepted when reading.
inline constexpr std::size_t kMaxDepth = 1000;

template <class T>
concept TextLike = requires(const T& t) {
  { t.str() } -> std::convertible_to<const std::string&>;
} && std::constructible_from<T, std::string>;

struct Probe {
  template <class M>
  void operator()(std::string_view, M&, Omit = Omit::Never) {}
};
template <class T>
concept Record = std::is_class_v<T> && requires(T& t) { t.Fields(Probe{}); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// ---- writing ---------------------------------------------------------------

class Writer {
 public:
  std::string out;
  std::string err;  // set on the first value that cannot be written (NaN)

  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Bool(bool v) { out += v ? "true" : "false"; }
  void Null() { out += "null"; }
  void Value(const boost::json::value& v);
  void Object(const boost::json::object& o);  // keys sorted by bytes, as Go writes maps
};

template <class M>
bool IsZero(const M& m) {
  if constexpr (std::is_same_v<M, bool>) {
    return !m;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return m == 0;
  } else if constexpr (TextLike<M>) {
    return m.str().empty();
  } else if constexpr (requires { m.has_value(); }) {
    return !m.has_value();
  } else {
    return m.empty();
  }
}

template <class M>
void WriteValue(Writer& w, const M& m);

struct FieldWriter {
  Writer& w;
  bool first = true;
  template <class M>
  void operator()(std::string_view key, const M& m, Omit omit = Omit::Never) {
    if (omit == Omit::Empty && IsZero(m)) return;
    if (!first) w.out.push_back(',');
    first = false;
    w.String(key);
    w.out.push_back(':');
    WriteValue(w, m);
  }
};

template <Record R>
void WriteRecord(Writer& w, const R& r) {
  w.out.push_back('{');
  // Fields() is a non-const member shared by reading and writing; FieldWriter
  // only reads through the references it is given.
  const_cast<R&>(r).Fields(FieldWriter{w});
  w.out.push_back('}');
}

template <class M>
void WriteValue(Writer& w, const M& m) {
  if constexpr (std::is_same_v<M, bool>) {
    w.Bool(m);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    w.Int(m);
  } else if constexpr (std::is_integral_v<M>) {
    w.Uint(m);
  } else if constexpr (std::is_same_v<M, std::string>) {
    w.String(m);
  } else if constexpr (TextLike<M>) {
    w.String(m.str());
  } else if constexpr (std::is_same_v<M, base::Bytes>) {
    w.String(base::Base64Encode(m));
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    if (m) w.String(*m); else w.Null();
  } else if constexpr (std::is_same_v<M, boost::json::object>) {
    if (m.empty()) w.Null(); else w.Object(m);
  } else if constexpr (std::is_same_v<M, boost::json::value>) {
    w.Value(m);
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    if (m.empty()) return w.Null();
    w.out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) w.out.push_back(',');
      first = false;
      w.String(k);
      w.out.push_back(':');
      w.String(v);
    }
    w.out.push_back('}');
  } else if constexpr (IsVector<M>::value) {
    if (m.empty()) return w.Null();
    w.out.push_back('[');
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i) w.out.push_back(',');
      WriteValue(w, m[i]);
    }
    w.out.push_back(']');
  } else if constexpr (Record<M>) {
    WriteRecord(w, m);
  } else {
    static_assert(sizeof(M) == 0, "type has no JSON form");
  }
}

// The JSON text of a record, an object or a value. Fails only for values
// JSON cannot hold (NaN, infinities).
template <class T>
base::Result<std::string> Marshal(const T& v) {
  Writer w;
  WriteValue(w, v);
  if (!w.err.empty()) return base::Error::New("json: " + w.err);
  return std::move(w.out);
}

// ---- reading ---------------------------------------------------------------

// Parses JSON text (depth limit kMaxDepth; invalid UTF-8 inside strings is
// tolerated here and replaced when the text is read into a field).
std::optional<boost::json::value> Parse(std::string_view text, std::string* err);
// Strict check used before splicing held JSON text into our own output.
bool IsStrictJSON(std::string_view text, std::string* err);

// The member matching `key`: an exact match, else the last key equal to it
// without regard to case (Unicode simple folding, as Go matches keys).
const boost::json::value* FindMember(const boost::json::object& obj, std::string_view key);
bool KeysFold(std::string_view a, std::string_view b);

std::string KindName(const boost::json::value& v);
// A copy of an arbitrary value with every text (and key) made valid UTF-8.
boost::json::value SanitizeValue(const boost::json::value& v);
std::string SanitizeText(std::string_view s);

std::optional<std::string> ReadInt(const boost::json::value& v, std::int64_t lo, std::int64_t hi, std::int64_t* out);
std::optional<std::string> ReadUint(const boost::json::value& v, std::uint64_t hi, std::uint64_t* out);
std::optional<std::string> ReadBytes(const boost::json::value& v, base::Bytes* out);

template <class M>
std::optional<std::string> ReadValue(const boost::json::value& v, M& m);

struct FieldReader {
  const boost::json::object& obj;
  std::optional<std::string>& err;
  template <class M>
  void operator()(std::string_view key, M& m, Omit = Omit::Never) {
    if (err) return;
    const boost::json::value* fv = FindMember(obj, key);
    if (fv == nullptr) return;
    if (auto e = ReadValue(*fv, m)) err = "field \"" + std::string(key) + "\": " + *e;
  }
};

template <Record R>
std::optional<std::string> ReadRecord(const boost::json::value& v, R& r) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return "cannot unmarshal " + KindName(v) + " into an object";
  std::optional<std::string> err;
  r.Fields(FieldReader{v.get_object(), err});
  return err;
}

template <class M>
std::optional<std::string> ReadValue(const boost::json::value& v, M& m) {
  auto mismatch = [&](const char* want) {
    return std::optional<std::string>("cannot unmarshal " + KindName(v) + " into " + want);
  };
  if constexpr (std::is_same_v<M, bool>) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_bool()) return mismatch("a boolean");
    m = v.get_bool();
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    if (v.is_null()) return std::nullopt;
    std::int64_t out = 0;
    if (auto e = ReadInt(v, (std::numeric_limits<M>::min)(), (std::numeric_limits<M>::max)(), &out)) return e;
    m = static_cast<M>(out);
  } else if constexpr (std::is_integral_v<M>) {
    if (v.is_null()) return std::nullopt;
    std::uint64_t out = 0;
    if (auto e = ReadUint(v, (std::numeric_limits<M>::max)(), &out)) return e;
    m = static_cast<M>(out);
  } else if constexpr (std::is_same_v<M, std::string> || TextLike<M>) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return mismatch("a text");
    m = M(SanitizeText(v.get_string()));
  } else if constexpr (std::is_same_v<M, base::Bytes>) {
    return ReadBytes(v, &m);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    if (v.is_null()) {
      m.reset();
      return std::nullopt;
    }
    if (!v.is_string()) return mismatch("a text");
    m = SanitizeText(v.get_string());
  } else if constexpr (std::is_same_v<M, boost::json::object>) {
    if (v.is_null()) {
      m.clear();
      return std::nullopt;
    }
    if (!v.is_object()) return mismatch("an object");
    m = SanitizeValue(v).get_object();
  } else if constexpr (std::is_same_v<M, boost::json::value>) {
    m = SanitizeValue(v);
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    if (v.is_null()) {
      m.clear();
      return std::nullopt;
    }
    if (!v.is_object()) return mismatch("an object");
    std::map<std::string, std::string> out;
    for (const auto& kv : v.get_object()) {
      std::string s;
      if (auto e = ReadValue(kv.value(), s)) return "key \"" + SanitizeText(kv.key()) + "\": " + *e;
      out[SanitizeText(kv.key())] = std::move(s);
    }
    m = std::move(out);
  } else if constexpr (IsVector<M>::value) {
    if (v.is_null()) {
      m.clear();
      return std::nullopt;
    }
    if (!v.is_array()) return mismatch("a list");
    const auto& arr = v.get_array();
    M out(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
      if (auto e = ReadValue(arr[i], out[i])) return "element " + std::to_string(i) + ": " + *e;
    }
    m = std::move(out);
  } else if constexpr (Record<M>) {
    return ReadRecord(v, m);
  } else {
    static_assert(sizeof(M) == 0, "type has no JSON form");
  }
  return std::nullopt;
}

// Reads JSON text into a record, object or value; returns the reason on
// failure (syntax, type mismatch, integer range, bad base64).
template <class T>
std::optional<std::string> Unmarshal(std::string_view text, T& target) {
  std::string err;
  auto v = Parse(text, &err);
  if (!v) return err;
  if (auto e = ReadValue(*v, target)) return "json: " + *e;
  return std::nullopt;
}

}  // namespace json
}  // namespace tindrell::proto
