/*
 * Parses a decimal text by trimming blanks, taking one sign and folding the digits into a 32-bit
 * value that wraps.
 */
#include "integer_text.h"

namespace brix {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::optional<uint32_t> decimal_low32(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  bool negative = false;
  if (begin < end && (text[begin] == '+' || text[begin] == '-')) negative = text[begin++] == '-';
  // Catches empty and blank texts and a sign on its own.
  if (begin == end) return std::nullopt;
  // Arithmetic modulo 2^32 keeps exactly the low 32 bits of any length of digits.
  uint32_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10u + static_cast<uint32_t>(c - '0');
  }
  // "-1" gives value 1, and 0 - 1 wraps to 0xFFFFFFFF.
  return negative ? static_cast<uint32_t>(0u - value) : value;
}

}  // namespace brix
