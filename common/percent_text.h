// The texts of the system are Python % formats; most of them take integers and
// plain texts only ("[%X]: TROVS: %s, addr = %#x ..."). This writes those in plain
// C++, byte for byte as the interpreter's % operator writes them, so that a trace
// line costs no argument tuple and no trip through the interpreter's formatter.
// Whatever it does not cover it leaves to the interpreter (format.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fw::text {

// One argument: an integer, or a text in UTF-8 with `ascii` telling whether it is
// plain ASCII (a width counts characters, which is then the count of bytes).
struct Value {
  bool is_text = false;
  long long integer = 0;
  std::string_view text;
  bool ascii = true;
};

// `format` % (values...) as Python writes it, in UTF-8, for the conversions d, i,
// x, X and s and the %% escape, each with the flags '#' and '0' and a width.
// Nothing when the format asks for anything else (another conversion or flag, a
// precision, a '*', a mapping key), when the count of values differs from the
// count the format takes, when a text meets a numeric conversion, or when a width
// meets a text that is not plain ASCII: the interpreter's % decides those, and
// raises what it raises.
std::optional<std::string> percent(std::string_view format, const Value* values, size_t count);

}  // namespace fw::text
