#include "percent_text.h"

namespace fw::text {

namespace {

// Python's % of an integer: the sign, then the "0x" of '#' (hexadecimal only), then
// the zeros of '0' up to the width, then the digits; without '0' the whole is
// right-aligned in the width with spaces. %s of an integer is its decimal text
// (padded with spaces only).
void put_integer(std::string& out, long long v, char conversion, bool alternate, bool zeros, size_t width) {
  bool hex = conversion == 'x' || conversion == 'X';
  unsigned long long magnitude =
      v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  const char* set = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  const unsigned base = hex ? 16 : 10;
  char digits[24];  // 2^64 has 20 decimal digits
  size_t n = 0;
  do {
    digits[n++] = set[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  const char* prefix = hex && alternate ? (conversion == 'X' ? "0X" : "0x") : "";
  size_t length = (v < 0 ? 1 : 0) + (prefix[0] ? 2 : 0) + n;
  size_t zero_fill = conversion != 's' && zeros && width > length ? width - length : 0;
  if (width > length + zero_fill) out.append(width - length - zero_fill, ' ');
  if (v < 0) out += '-';
  out += prefix;
  out.append(zero_fill, '0');
  while (n > 0) out += digits[--n];
}

}  // namespace

std::optional<std::string> percent(std::string_view format, const Value* values, size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    size_t mark = format.find('%', i);
    if (mark != i) {  // the literal text up to the next conversion, at once
      out.append(format.substr(i, mark == std::string_view::npos ? std::string_view::npos : mark - i));
      if (mark == std::string_view::npos) break;
      i = mark;
    }
    if (++i >= format.size()) return std::nullopt;  // a format that ends in '%'
    if (format[i] == '%') {
      out += '%';
      continue;
    }
    bool alternate = false, zeros = false;
    for (; i < format.size() && (format[i] == '#' || format[i] == '0'); ++i) {
      if (format[i] == '#') alternate = true;
      if (format[i] == '0') zeros = true;
    }
    size_t width = 0;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
      width = width * 10 + static_cast<size_t>(format[i] - '0');
      if (width > 4096) return std::nullopt;
    }
    if (i >= format.size()) return std::nullopt;
    char conversion = format[i];
    if (conversion != 'd' && conversion != 'i' && conversion != 'x' && conversion != 'X' && conversion != 's')
      return std::nullopt;
    if (next >= count) return std::nullopt;
    const Value& v = values[next++];
    if (v.is_text) {
      if (conversion != 's' || (width > 0 && !v.ascii)) return std::nullopt;
      if (width > v.text.size()) out.append(width - v.text.size(), ' ');
      out += v.text;
    } else {
      put_integer(out, v.integer, conversion == 'i' ? 'd' : conversion, alternate, zeros, width);
    }
  }
  if (next != count) return std::nullopt;
  return out;
}

}  // namespace fw::text
