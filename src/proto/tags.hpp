// Canonical machine tags. Every writer of tags (the store, the machine list on
// the relays, the tag editor) applies these, so a tag typed two ways is one tag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tindrell::proto {

inline constexpr std::size_t kMaxTagRunes = 32;
inline constexpr std::size_t kMaxTags = 16;

// Lower-cased, inner white space runs turned into one "-", hyphens trimmed
// from the ends, at most 32 code points. May be empty.
std::string NormaliseTag(std::string_view tag);
// Each tag normalised; empties and repeats dropped; at most the first 16
// kept; sorted by bytes.
std::vector<std::string> NormaliseTags(const std::vector<std::string>& tags);

}  // namespace tindrell::proto
