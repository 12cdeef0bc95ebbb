// Addresses and offsets in the package's tables are integers or decimal texts;
// the stages keep their low 32 bits. This is the text half, without an interpreter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brix {

// The low 32 bits (two's complement for a negative number) of a decimal text:
// optional blanks around it, an optional sign, then one or more digits and nothing
// else, of any length. Nothing for any other text ("0x1000", "12a", "", "1_000").
std::optional<uint32_t> decimal_low32(std::string_view text);

}  // namespace brix
