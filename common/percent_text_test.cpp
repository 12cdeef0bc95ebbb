/*
 * Pins percent() to literal results in two tables: formats with the exact text they must give, and
 * calls that must give nothing so that the interpreter takes over. Each row goes straight to
 * percent() and the expected texts are constants, so no Python runs here.
 */
#include "percent_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

using fw::text::percent;
using fw::text::Value;

Value I(long long v) {
  Value x;
  x.integer = v;
  return x;
}

// The Value only views s, so s must outlive it, as the literals below do. The ascii flag is not
// worked out from the bytes: a row with UTF-8 text has to pass false itself.
Value T(const char* s, bool ascii = true) {
  Value x;
  x.is_text = true;
  x.text = s;
  x.ascii = ascii;
  return x;
}

struct Case {
  const char* format;
  std::vector<Value> values;
  const char* python;  // what the interpreter's % writes, on 2.7 and on 3
};

TEST(PercentText, WritesWhatTheInterpretersPercentWrites) {
  // A width counts sign and prefix too: -255 under %#06x is a minus, 0x and ff, five characters,
  // so one zero goes in after the prefix, giving -0x0ff. The 0 flag pads numbers only; %05s fills
  // with spaces. LLONG_MIN has a magnitude, 2^63, that does not fit a long long.
  const Case cases[] = {
      {"[%X]: TROVS: %s, addr = %#x, size = %d, ret = %d\n", {I(4096), T("trovs.bin"), I(4194304), I(512), I(0)},
       "[1000]: TROVS: trovs.bin, addr = 0x400000, size = 512, ret = 0\n"},
      {"[%X]: %s (%d%%)", {I(63), T("Writing"), I(40)}, "[3F]: Writing (40%)"},
      {"%02x%02x%02x%02x", {I(1), I(171), I(0), I(255)}, "01ab00ff"},
      {"%#x", {I(0)}, "0x0"},
      {"%#06x", {I(255)}, "0x00ff"},
      {"%#06x", {I(-255)}, "-0x0ff"},
      {"%#5x", {I(-26)}, "-0x1a"},
      {"%5x", {I(-26)}, "  -1a"},
      {"%05X", {I(-26)}, "-001A"},
      {"%X", {I(-26)}, "-1A"},
      {"%#X", {I(26)}, "0X1A"},
      {"%08x", {I(-1)}, "-0000001"},
      {"%X", {I(LLONG_MIN)}, "-8000000000000000"},
      {"%06d", {I(-3)}, "-00003"},
      {"%5d", {I(-3)}, "   -3"},
      {"%#d", {I(5)}, "5"},
      {"%i", {I(0)}, "0"},
      {"%d", {I(LLONG_MAX)}, "9223372036854775807"},
      {"%s", {I(-7)}, "-7"},
      {"%05s", {I(-7)}, "   -7"},
      {"%5s", {T("ab")}, "   ab"},
      {"%05s", {T("ab")}, "   ab"},
      {"%s!", {T("gr\xc3\xbc\xc3\x9f" "e", false)}, "gr\xc3\xbc\xc3\x9f" "e!"},
      {"100%% done", {}, "100% done"},
  };
  for (const Case& c : cases) {
    auto got = percent(c.format, c.values.data(), c.values.size());
    // Ends the test at the first row without a result, since reading *got below would then be
    // undefined.
    ASSERT_TRUE(got.has_value()) << c.format;
    EXPECT_EQ(*got, c.python) << c.format;
  }
}

TEST(PercentText, LeavesEverythingElseToTheInterpreter) {
  // The third field holds the reason here and is not read.
  const Case cases[] = {
      {"%d", {T("12")}, "a text for a number: TypeError there"},
      {"%x", {T("ab")}, ""},
      {"%5s", {T("gr\xc3\xbc\xc3\x9f" "e", false)}, "a width counts characters"},
      {"%d %d", {I(1)}, "too few values"},
      {"%d", {I(1), I(2)}, "too many values"},
      {"%d%", {I(1)}, "a format that ends in %"},
      {"%-5d", {I(1)}, "a flag not covered"},
      {"%+d", {I(1)}, ""},
      {"% d", {I(1)}, ""},
      {"%.3d", {I(1)}, "a precision"},
      {"%*d", {I(1)}, "a width from the values"},
      {"%(a)s", {T("x")}, "a mapping key"},
      {"%o", {I(8)}, "another conversion"},
      {"%c", {I(65)}, ""},
      {"%r", {T("x")}, ""},
      {"%ld", {I(1)}, "a length modifier"},
  };
  for (const Case& c : cases) EXPECT_FALSE(percent(c.format, c.values.data(), c.values.size())) << c.format;
}

}  // namespace
