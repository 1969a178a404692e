// Indented JSON for the state directory's files: two spaces per level, one
// member per line, keys in the order a record's Fields() lists them, texts
// escaped as the agents' and older clients' JSON writers escape them. Unlike
// the wire form, an empty list is written as [] (a file never holds null for
// a list), and members marked Omit::Empty are left out when empty. An
// optional member is null when it holds nothing. EncodeCompact writes the
// same without any white space, for a document a file carries inside it (a
// backup's encrypted contents).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "proto/json.hpp"

namespace tindrell::state::jsonfile {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

class Pretty {
 public:
  explicit Pretty(bool indent = true) : indent_(indent) {}

  std::string out;

  template <class M>
  void Value(const M& m) {
    if constexpr (IsOptional<M>::value) {
      if (m.has_value()) {
        Value(*m);
      } else {
        out += "null";
      }
    } else if constexpr (std::is_same_v<M, bool>) {
      out += m ? "true" : "false";
    } else if constexpr (std::is_integral_v<M>) {
      out += std::to_string(m);
    } else if constexpr (std::is_same_v<M, std::string>) {
      String(m);
    } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
      Open('{');
      for (const auto& [k, v] : m) {
        Member(k);
        String(v);
      }
      Close('}');
    } else if constexpr (std::is_same_v<M, base::Bytes>) {
      // Bytes as padded standard base64, as on the wire.
      String(base::Base64Encode(m));
    } else if constexpr (proto::json::IsVector<M>::value) {
      Open('[');
      for (const auto& e : m) {
        Item();
        Value(e);
      }
      Close(']');
    } else if constexpr (proto::json::Record<M>) {
      Open('{');
      const_cast<M&>(m).Fields(FieldWriter{*this});
      Close('}');
    } else {
      static_assert(sizeof(M) == 0, "type has no JSON file form");
    }
  }

 private:
  struct FieldWriter {
    Pretty& p;
    template <class M>
    void operator()(std::string_view key, const M& m, proto::Omit omit = proto::Omit::Never) {
      if (omit == proto::Omit::Empty && proto::json::IsZero(m)) return;
      p.Member(key);
      p.Value(m);
    }
  };

  void String(std::string_view s) {
    proto::json::Writer w;
    w.String(s);
    out += w.out;
  }
  void Open(char c) {
    out.push_back(c);
    ++depth_;
    first_.push_back(true);
  }
  void Item() {
    if (!first_.back()) out.push_back(',');
    first_.back() = false;
    if (!indent_) return;
    out.push_back('\n');
    out.append(2 * depth_, ' ');
  }
  void Member(std::string_view key) {
    Item();
    String(key);
    out += indent_ ? ": " : ":";
  }
  void Close(char c) {
    const bool empty = first_.back();
    first_.pop_back();
    --depth_;
    if (!empty && indent_) {
      out.push_back('\n');
      out.append(2 * depth_, ' ');
    }
    out.push_back(c);
  }

  bool indent_;
  std::size_t depth_ = 0;
  std::vector<bool> first_;
};

// The file text of a value: indented, ending in one newline.
template <class T>
std::string Encode(const T& v) {
  Pretty p;
  p.Value(v);
  p.out.push_back('\n');
  return std::move(p.out);
}

// The same without white space or a final newline.
template <class T>
std::string EncodeCompact(const T& v) {
  Pretty p(false);
  p.Value(v);
  return std::move(p.out);
}

}  // namespace tindrell::state::jsonfile
