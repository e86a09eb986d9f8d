// Character tests and case mapping of ASCII, for the fast paths over exact
// ASCII str objects (other text goes through Python's own str methods).
#pragma once

namespace vf {

constexpr bool is_ascii_upper(char ch) { return ch >= 'A' && ch <= 'Z'; }
constexpr bool is_ascii_lower(char ch) { return ch >= 'a' && ch <= 'z'; }
constexpr char ascii_to_upper(char ch) { return is_ascii_lower(ch) ? static_cast<char>(ch - 32) : ch; }
constexpr char ascii_to_lower(char ch) { return is_ascii_upper(ch) ? static_cast<char>(ch + 32) : ch; }

}  // namespace vf
