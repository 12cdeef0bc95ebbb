// What the device stages share: the command buffer, the three transaction shapes,
// reading a package file into a buffer, and the integer columns of the tables.
// Every helper takes the caller's line, so a failure names the stage's statement.
#pragma once

#include "firmware_op.h"

#include "device_protocol.h"

#include <array>
#include <cstdint>
#include <optional>

namespace brix {

// SPI_CACHE_LINE_BYTES: the alignment of boot record and payload reads.
constexpr int kCacheLineBytes = 64;

// A stage's command buffer: 16 zero bytes, every command of the call packed into it.
struct Command {
  std::array<uint8_t, sizeof(proto::ExtCommand)> bytes{};
  // As ExtCmdParam packs it, with p0, p1 and p2 0 as in every command of the stages.
  void pack(uint8_t subcode, uint32_t length, uint32_t addr) {
    proto::pack_ext_command(bytes.data(), subcode, 0, 0, 0, length, addr);
  }
};

// Shape 1: the command, then `length` bytes of `data` (a buffer object) to the device.
int32_t send_data(BorrowedRef self, const Command& cmd, BorrowedRef data, int64_t length,
                  Where where = Where::here());
// The same with a block of the stage's own.
int32_t send_block(BorrowedRef self, const Command& cmd, const uint8_t* data, int32_t length,
                   Where where = Where::here());
// Shape 2: the command alone (null data pointer, length 0).
int32_t send_alone(BorrowedRef self, const Command& cmd, Where where = Where::here());
// Shape 3: the command, then `record` (a fresh result record) filled by the device.
int32_t receive(BorrowedRef self, const Command& cmd, BorrowedRef record, Where where = Where::here());

// A file name as FileRead takes it: a text (None stays None, so the package
// object reports it); bytes are taken as UTF-8, anything else as its str().
OwnedRef file_name(BorrowedRef name, Where where = Where::here());

// When the package's FileTable gives `name` more bytes than `buffer` holds, the
// text that says so; a file must never be sent cut short. Nothing when it fits or
// the table does not know the file.
std::optional<std::string> oversized(BorrowedRef fwscript, BorrowedRef name, BorrowedRef buffer,
                                     Where where = Where::here());

// fwscript.FileRead(name, 0, align, buffer) for a file that fits the buffer (else
// a failure with the oversized text); answers the count read.
int64_t read_file(BorrowedRef fwscript, BorrowedRef name, int align, BorrowedRef buffer,
                  Where where = Where::here());

// An address or offset column: an integer, or a decimal text; with `real` also a
// real number, cut toward zero. Its low 32 bits.
uint32_t column_value(BorrowedRef value, bool real, Where where = Where::here());

// fwscript.ParamKey(keyword, index)
OwnedRef param_key(BorrowedRef fwscript, const char* keyword, int index, Where where = Where::here());

// Python's len(o) == n, for the tables' row counts.
bool length_is(BorrowedRef o, long long n, Where where = Where::here());

}  // namespace brix
