/*
 * Writes JSON text with Go-like escaping and number format, parses it through Boost.JSON, and
 * converts parsed values to C++ types with readable error text. Writer appends to out and notes a
 * value it cannot represent in err, so check err after writing. Parse accepts invalid UTF-8, which
 * SanitizeValue can then repair, while IsStrictJSON rejects it. The Read functions return nullopt
 * on success and a message on failure, the reverse of Parse.
 */
#include "proto/json.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <system_error>

#include "proto/unicode.hpp"

namespace tindrell::proto::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHexDigits[(v >> 12) & 0xF]);
  out.push_back(kHexDigits[(v >> 8) & 0xF]);
  out.push_back(kHexDigits[(v >> 4) & 0xF]);
  out.push_back(kHexDigits[v & 0xF]);
}

// Go's float text: shortest round-trip digits, plain notation except for very
// small or very large magnitudes, exponent without a leading zero.
bool AppendDouble(std::string& out, double f) {
  if (!std::isfinite(f)) return false;
  const double abs = std::fabs(f);
  // Zero is excluded because it lies below 1e-6 and would otherwise get an exponent; it is written
  // as 0.
  const bool sci = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  const std::size_t n = s.size();
  // to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07" and loses the 0.
  // "1e-10" does not match, and large values start at e+21, so only negative exponents need this.
  if (sci && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  out += s;
  return true;
}

boost::json::parse_options Options(bool strict) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  // This is the only difference between the lenient and the strict parse; the depth limit applies
  // to both.
  opt.allow_invalid_utf8 = !strict;
  return opt;
}

char32_t FoldRune(char32_t r) {
  if (r == 0x212A) return 'k';  // KELVIN SIGN folds with k
  if (r == 0x017F) return 's';  // LATIN SMALL LETTER LONG S folds with s
  return ToLowerRune(r);
}

}  // namespace

void Writer::String(std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Legal in JSON as they are, but escaped so that the text can stand inside HTML.
        case '<': case '>': case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    // Each invalid sequence becomes the escape for U+FFFD, so the output is valid UTF-8 even when
    // the input is not.
    if (!d.valid) {
      // U+2028 and U+2029 are escaped because older JavaScript treats them as line ends inside a
      // string literal.
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      AppendUnicodeEscape(out, d.rune);
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out.push_back('"');
}

void Writer::Int(std::int64_t v) { out += std::to_string(v); }
void Writer::Uint(std::uint64_t v) { out += std::to_string(v); }

void Writer::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: Null(); break;
    case boost::json::kind::bool_: Bool(v.get_bool()); break;
    case boost::json::kind::int64: Int(v.get_int64()); break;
    case boost::json::kind::uint64: Uint(v.get_uint64()); break;
    case boost::json::kind::double_:
      if (!AppendDouble(out, v.get_double())) {
        // Keeps the first failure only. Null() still fills the place, so the surrounding array or
        // object stays well formed.
        if (err.empty()) err = "unsupported value: " + std::to_string(v.get_double());
        Null();
      }
      break;
    case boost::json::kind::string: String(v.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        Value(e);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: Object(v.get_object()); break;
  }
}

void Writer::Object(const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  // Sorting by key makes the text independent of insertion order, so equal objects give equal
  // text. The pointers avoid copying members and hold because o is not changed meanwhile.
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  out.push_back('{');
  bool first = true;
  for (const auto* kv : members) {
    if (!first) out.push_back(',');
    first = false;
    String(kv->key());
    out.push_back(':');
    Value(kv->value());
  }
  out.push_back('}');
}

std::optional<boost::json::value> Parse(std::string_view text, std::string* err) {
  boost::json::error_code ec;
  // The whole text must be one JSON value; anything but whitespace after it is an error. err may
  // be null and is left alone on success.
  boost::json::value v = boost::json::parse(text, ec, {}, Options(false));
  if (ec) {
    if (err) *err = "json: " + ec.message();
    return std::nullopt;
  }
  return v;
}

bool IsStrictJSON(std::string_view text, std::string* err) {
  boost::json::error_code ec;
  boost::json::parse(text, ec, {}, Options(true));
  if (ec && err) *err = "json: " + ec.message();
  return !ec;
}

bool KeysFold(std::string_view a, std::string_view b) {
  // Two positions are needed because folded partners can differ in length: the Kelvin sign takes
  // three bytes and k takes one.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const DecodedRune ra = DecodeRune(a, i);
    const DecodedRune rb = DecodeRune(b, j);
    if (FoldRune(ra.rune) != FoldRune(rb.rune)) return false;
    i += ra.width;
    j += rb.width;
  }
  // Both keys must be used up, otherwise "name" would match "names".
  return i == a.size() && j == b.size();
}

const boost::json::value* FindMember(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* folded = nullptr;
  for (const auto& kv : obj) {
    // An exact match wins at once, wherever it stands. Otherwise the last folded match is kept:
    // for key "name", {"Name":1,"NAME":2} gives 2, and adding "name":3 gives 3. The pointer refers
    // into obj.
    if (kv.key() == key) return &kv.value();
    if (KeysFold(kv.key(), key)) folded = &kv.value();
  }
  return folded;
}

std::string KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
      Writer w;
      // Numbers go through Writer so that messages show them as they would be written, such as
      // "number 1.5".
      w.Value(v);
      return "number " + w.out;
    }
    case boost::json::kind::string: return "text";
    case boost::json::kind::array: return "list";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

std::string SanitizeText(std::string_view s) { return SanitizeUTF8(s); }

boost::json::value SanitizeValue(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      if (IsValidUTF8(s)) return v;
      return boost::json::value(SanitizeUTF8(s));
    }
    case boost::json::kind::array: {
      boost::json::array out;
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) out.push_back(SanitizeValue(e));
      return out;
    }
    case boost::json::kind::object: {
      boost::json::object out;
      // Different broken keys can become the same text once repaired; the later member then
      // replaces the earlier one.
      for (const auto& kv : v.get_object()) out.insert_or_assign(SanitizeUTF8(kv.key()), SanitizeValue(kv.value()));
      return out;
    }
    default:
      return v;
  }
}

std::optional<std::string> ReadInt(const boost::json::value& v, std::int64_t lo, std::int64_t hi, std::int64_t* out) {
  if (v.is_int64() && v.get_int64() >= lo && v.get_int64() <= hi) {
    *out = v.get_int64();
    return std::nullopt;
  }
  // hi is tested for being non-negative before the cast, since a negative hi would turn into a
  // huge unsigned bound.
  if (v.is_uint64() && hi >= 0 && v.get_uint64() <= static_cast<std::uint64_t>(hi)) {
    *out = static_cast<std::int64_t>(v.get_uint64());
    return std::nullopt;
  }
  // A double is refused even when whole, so 1.0 gets this message. 3000000000 with hi 2147483647
  // gets the "of this size" one. *out is untouched in both cases.
  if (v.is_double() || !v.is_number()) return "cannot unmarshal " + KindName(v) + " into an integer";
  return "cannot unmarshal " + KindName(v) + " into an integer of this size";
}

std::optional<std::string> ReadUint(const boost::json::value& v, std::uint64_t hi, std::uint64_t* out) {
  if (v.is_uint64() && v.get_uint64() <= hi) {
    *out = v.get_uint64();
    return std::nullopt;
  }
  // The parser stores a number that fits as int64, so an ordinary 5 takes this branch. The sign
  // test must come before the cast, or -1 would become a huge value.
  if (v.is_int64() && v.get_int64() >= 0 && static_cast<std::uint64_t>(v.get_int64()) <= hi) {
    *out = static_cast<std::uint64_t>(v.get_int64());
    return std::nullopt;
  }
  if (v.is_double() || !v.is_number()) return "cannot unmarshal " + KindName(v) + " into an unsigned integer";
  return "cannot unmarshal " + KindName(v) + " into an unsigned integer of this size";
}

std::optional<std::string> ReadBytes(const boost::json::value& v, base::Bytes* out) {
  // null counts as no bytes and clears *out; the failures below leave it as it was.
  if (v.is_null()) {
    out->clear();
    return std::nullopt;
  }
  if (!v.is_string()) return "cannot unmarshal " + KindName(v) + " into base64 bytes";
  auto decoded = base::Base64Decode(v.get_string());
  if (!decoded.ok()) return "illegal base64 data";
  *out = std::move(*decoded);
  return std::nullopt;
}

}  // namespace tindrell::proto::json
