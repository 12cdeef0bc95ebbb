// Directory-entry names in the 8.3 form: eight name characters and three extension
// characters, blank-padded, upper case, without the dot ("boot.bin" -> "BOOT    BIN").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvick {

// Works on characters of any width (bytes of a byte string, code points of a
// text). Letters a-z become upper case; every other character stays as it is.
// Nothing when the name has no dot, more than 8 characters before its first dot,
// or more than 3 after it; later dots stay in the extension.
template <class Char>
std::optional<std::basic_string<Char>> name_8_3(std::basic_string_view<Char> name) {
  const size_t pos = name.find(Char('.'));
  if (pos == std::basic_string_view<Char>::npos || pos > 8) return std::nullopt;
  const size_t ext = name.size() - pos - 1;
  if (ext > 3) return std::nullopt;
  auto upper = [](Char c) { return (c >= Char('a') && c <= Char('z')) ? Char(c - Char('a') + Char('A')) : c; };
  std::basic_string<Char> out;
  out.reserve(11);
  for (size_t i = 0; i < pos; ++i) out += upper(name[i]);
  out.append(8 - pos, Char(' '));
  for (size_t i = pos + 1; i < name.size(); ++i) out += upper(name[i]);
  out.append(3 - ext, Char(' '));
  return out;
}

}  // namespace halvick
