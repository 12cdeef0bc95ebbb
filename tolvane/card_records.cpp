// The pieces of the package in the card's reserved area: the MBREC boot record
// at sector 8 (stamped with its checksum), the BREC boot record at sector 9 and
// the WFILE at the sector its table row gives; and BuildBrec for other callers.
#include "maker.h"

#include "buffer.h"
#include "card_layout.h"
#include "disk_calls.h"

#include <climits>
#include <cstring>

namespace tolvane {

namespace {

constexpr long kMbrecSubtype = 0xC000;  // the card's subtype in the MBREC table

OwnedRef package(BorrowedRef self, Where where = Where::here()) { return fw::attr<"fwscript">(self, where); }

// FileRead(name, 0, 512, buffer) of the package object.
int64_t read_piece(BorrowedRef self, BorrowedRef name, Where where = Where::here()) {
  OwnedRef read = fw::method<"FileRead">(package(self, where), where)(fw::str_of(name, where), 0, 512,
                                                                        fw::attr<"buffer">(self, where));
  return fw::as_long(read, where);
}

// A read that filled the whole transfer buffer may have been cut short: the
// package's file table says how long the file really is.
void check_fits(BorrowedRef self, BorrowedRef name, int64_t read, const char* piece, Where where = Where::here()) {
  if (read < static_cast<int64_t>(card::kTransferBufferSize)) return;
  OwnedRef listed = fw::method<"FileSize">(package(self, where), where)(fw::str_of(name, where));
  long long length = fw::as_long(listed, where);
  if (length > static_cast<long long>(card::kTransferBufferSize))
    fail(self, failures::PIECE_HANDLER.code,
         std::string(piece) + "_TOO_LARGE: " + std::to_string(length) + " bytes do not fit the transfer buffer of " +
             std::to_string(card::kTransferBufferSize) + " bytes",
         where);
}

// Writes the piece of `bytes` bytes at the start of the buffer from sector `first`:
// whole sectors, the last one completed by zeros. A piece that would land on the
// boot sector or on the tables and root directory that BuildDisk wrote is refused.
// Answers the sectors asked for and the sectors written.
std::pair<int64_t, int32_t> write_piece(BorrowedRef self, int64_t first, int64_t bytes, const char* piece,
                                        Where where = Where::here()) {
  int64_t count = card::piece_sectors(bytes);
  if (first < 0 || first > INT32_MAX || count > INT32_MAX - first)
    fail(self, failures::PIECE_HANDLER.code, std::string(piece) + "_OUT_OF_RANGE: sector " + std::to_string(first) + " is beyond the card",
         where);
  if (auto volume = card::volume_for(fw::as_long(fw::attr<"diskCap">(self, where), where))) {
    std::string overlap = card::volume_overlap(*volume, first, count);
    if (!overlap.empty())
      fail(self, failures::PIECE_HANDLER.code,
           std::string(piece) + "_OVERLAPS_VOLUME: sectors " + std::to_string(first) + " to " +
               std::to_string(first + count - 1) + " reach into " + overlap,
           where);
  }
  OwnedRef buffer = fw::attr<"buffer">(self, where);
  fw::BufferView data(buffer, fw::BufferView::Writable, where);
  size_t end = static_cast<size_t>(count * card::kSectorSize);
  if (end > data.size()) throw fw::Failure(std::string(piece) + " is larger than the transfer buffer", where);
  std::memset(data.data() + bytes, 0, end - static_cast<size_t>(bytes));
  int32_t written = disk::disk_write(disk_library(self, where), static_cast<int32_t>(first),
                                     static_cast<int32_t>(count), data.data(), where);
  return {count, written};
}

// Count(keyword) == 1: the piece is in the package exactly once.
bool present_once(BorrowedRef self, const char* keyword, Where where = Where::here()) {
  return equals(fw::method<"Count">(package(self, where), where)(keyword), 1, where);
}

}  // namespace

PyObject* write_card_mbrec(PyObject* self, PyObject*) {
  return fw::guard([&] {
    handled(self, "WriteCardMbrec", failures::PIECE_HANDLER.code, [&] {
      OwnedRef rows = fw::method<"ParamParam">(package(self))("MBREC", kMbrecSubtype, 3);
      if (fw::length(rows) != 1) fail(self, failures::MBREC_MISMTACH_WITH_FLASH_TYPE);
      OwnedRef name = fw::item(fw::item(rows, 0), 0);
      int64_t n = read_piece(self, name);
      if (n < 512) fail(self, failures::MBREC_INVALID);
      check_fits(self, name, n, "MBREC");
      show(self, "Write MBREC", 30);
      {
        OwnedRef buffer = fw::attr<"buffer">(self);
        fw::BufferView data(buffer, fw::BufferView::Writable);
        uint16_t sum = card::mbrec_checksum(data.data());
        data.data()[0] = static_cast<uint8_t>(sum);
        data.data()[1] = static_cast<uint8_t>(sum >> 8);
      }
      auto [k, written] = write_piece(self, card::kMbrecSector, n, "MBREC");
      fw::trace("card mbrec offset: 8 sec, size :%d sec", k);
      if (written != k) fail(self, failures::WRITE_MBREC_FAILED);
    });
    return OwnedRef::none().release();
  });
}

PyObject* write_card_brec(PyObject* self, PyObject*) {
  return fw::guard([&] {
    if (!present_once(self, "BREC")) return OwnedRef::none().release();
    handled(self, "WriteCardBrec", failures::PIECE_HANDLER.code, [&] {
      OwnedRef name = fw::method<"ParamKey">(package(self))("BREC", 0);
      if (name.is_none()) fail(self, failures::BREC_MISMTACH_WITH_FLASH_TYPE);
      int64_t n = read_piece(self, name);
      if (n < 512) fail(self, failures::BREC_INVALID);
      check_fits(self, name, n, "BREC");
      show(self, "Writing BREC", 60);
      auto [k, written] = write_piece(self, card::kBrecSector, n, "BREC");
      fw::trace("card brec offset: %d sec, size :%d sec", card::kBrecSector, k);
      if (written != k) fail(self, failures::WRITE_BREC_FAILED);
    });
    return OwnedRef::none().release();
  });
}

PyObject* write_file(PyObject* self, PyObject*) {
  return fw::guard([&] {
    if (!present_once(self, "WFILE")) return OwnedRef::none().release();
    handled(self, "WriteFile", failures::PIECE_HANDLER.code, [&] {
      OwnedRef name = fw::method<"ParamKey">(package(self))("WFILE", 0);
      if (name.is_none()) fail(self, failures::BREC_MISMTACH_WITH_FLASH_TYPE);
      int64_t n = read_piece(self, name);
      if (n < 512) fail(self, failures::BREC_INVALID);
      check_fits(self, name, n, "WFILE");
      show(self, "Writing wfile", 80);
      // The byte offset as a sector number, rounded down; the value is divided as
      // the package gives it, so a text fails here.
      OwnedRef offset = fw::method<"ParamKey">(package(self))("WFILE", 1);
      OwnedRef sector_size = fw::to_py(512);
      OwnedRef sector = fw::check(PyNumber_FloorDivide(offset.get(), sector_size.get()));
      int64_t o = fw::as_long(sector);
      auto [k, written] = write_piece(self, o, n, "WFILE");
      fw::trace("Write file in offset: %d sector, size :%d sec", o, k);
      if (written != k) fail(self, failures::WRITE_BREC_FAILED);
    });
    return OwnedRef::none().release();
  });
}

// BuildBrec(brec_buf, flashtype): no handler and no report.
PyObject* build_brec(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"brec_buf", "flashtype"};
    auto [brec_buf, flashtype] = fw::arguments(args, kwargs, "BuildBrec", names);
    OwnedRef rows = fw::method<"ParamParam">(package(self))("BREC", BorrowedRef(flashtype), 3);
    if (fw::length(rows) != 1) return fw::to_py(0).release();
    OwnedRef name = fw::item(fw::item(rows, 0), 0);
    return fw::method<"FileRead">(package(self))(fw::str_of(name), 0, 512, BorrowedRef(brec_buf)).release();
  });
}

}  // namespace tolvane
