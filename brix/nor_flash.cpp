// SEARCH_NOR_ID and CHECK_EXIST: the NOR chip descriptor from the package's NOR
// flash table, and the one table row for the flash type found. Neither has a
// failure handler: what fails here is reported by the calling stage.
#include "stage_support.h"

#include "buffer.h"
#include "nor_search.h"

#include <algorithm>
#include <cstring>

namespace brix {

PyObject* search_nor_id(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"nid"};
    auto [nid] = arguments(args, kwargs, "SEARCH_NOR_ID", names);
    OwnedRef fwscript = fw::attr<"fwscript">(self);
    OwnedRef name = file_name(param_key(fwscript, "NAND_ID", 0));
    OwnedRef buffer = fw::attr<"buffer">(self);
    int64_t size = read_file(fwscript, name, 1, buffer);
    uint8_t id[4];
    nor_id_bytes(fw::low32(nid), id);
    fw::trace("[%X]: SERACH_NOR_ID: %02x%02x%02x%02x\n", fw::attr<"product_tid">(self), id[0], id[1], id[2], id[3]);

    fw::BufferView table(buffer, fw::BufferView::ReadOnly);
    size_t length = size > 0 ? static_cast<size_t>(size) : 0;
    auto offset = nor_entry_offset(table.data(), length, table.size(), fw::low32(nid));
    // With no entry there is no default to fall back on.
    if (!offset) throw fw::Failure(fw::pyformat_utf8("NOR flash table %s holds no entry", name));
    OwnedRef flash_id = fw::attr<"flash_id">(self);
    fw::BufferView target(flash_id, fw::BufferView::Writable);
    size_t n = std::min({kNorEntrySize, target.size(), table.size() - *offset});
    std::memcpy(target.data(), table.data() + *offset, n);
    std::memset(target.data() + n, 0, target.size() - n);
    return OwnedRef::none().release();
  });
}

PyObject* check_exist(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"key", "val", "index"};
    auto [key, val, index] = arguments(args, kwargs, "CHECK_EXIST", names);
    OwnedRef rows = fw::method<"ParamParam">(fw::attr<"fwscript">(self))(BorrowedRef(key), BorrowedRef(val),
                                                                          BorrowedRef(index));
    if (!length_is(rows, 1)) fail(self, failures::MISMATCH_WITH_FLASH_TYPE.code, true,
                               fw::pyformat_utf8(failures::MISMATCH_WITH_FLASH_TYPE.text, BorrowedRef(key)));
    return fw::item(rows, 0).release();
  });
}

}  // namespace brix
