// FWSC: the firmware-scan program for the flash type found goes into the device's
// RAM (for a NOR flash with the chip descriptor patched in), runs from 512 bytes
// past its load address, and its answer must report status 0.
#include "stage_support.h"

#include "buffer.h"
#include "module_state.h"

#include "record_types.h"

#include <cstring>

namespace brix {

namespace {

// The NOR chip descriptor into the program image: the whole descriptor at bytes
// 128-255, then its capacity at bytes 12-15.
void patch_nor_descriptor(BorrowedRef self, BorrowedRef buffer, Where where = Where::here()) {
  OwnedRef flash_id = fw::attr<"flash_id">(self, where);
  uint32_t capacity = fw::low32(fw::attr<"capacity">(flash_id, where), where);
  fw::BufferView descriptor(flash_id, fw::BufferView::ReadOnly, where);
  fw::BufferView image(buffer, fw::BufferView::Writable, where);
  constexpr size_t kEnd = proto::kNorDescriptorOffset + sizeof(proto::NorChipEntry);
  if (image.size() < kEnd || descriptor.size() < sizeof(proto::NorChipEntry))
    throw fw::Failure(fw::Kind::ValueError, "the program image cannot take the NOR chip descriptor", where);
  std::memcpy(image.data() + proto::kNorDescriptorOffset, descriptor.data(), sizeof(proto::NorChipEntry));
  proto::put_u32(image.data() + proto::kNorCapacityOffset, capacity);
}

}  // namespace

PyObject* fwsc(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"upgrade"};
    arguments(args, kwargs, "FWSC", names);  // taken, and the same scan either way
    return handled(self, "FWSC", failures::FWSC_HANDLER.code, [&] {
      Command cmd;
      OwnedRef row = fw::method<"CHECK_EXIST">(self)("FWSC", fw::attr<"flash_type">(self), 3);
      OwnedRef fwscript = fw::attr<"fwscript">(self);
      OwnedRef name = file_name(fw::item(row, 0));
      OwnedRef buffer = fw::attr<"buffer">(self);
      int64_t size = read_file(fwscript, name, 512, buffer);
      OwnedRef flash_type = fw::attr<"flash_type">(self);
      OwnedRef tid = fw::attr<"product_tid">(self);
      fw::trace("[%X]: FLASH_TYPE: 0x%04x", tid, flash_type);
      if (equals(flash_type, proto::kFlashTypeNor)) patch_nor_descriptor(self, buffer);
      uint32_t address = column_value(fw::item(row, 1), false);

      cmd.pack(proto::ACCESS_INTERNAL_RAM, static_cast<uint32_t>(size), address);
      int32_t ret = send_data(self, cmd, buffer, size);
      fw::trace("[%X]: FWSC addr = %#x, size = %d, ret = %d\n", tid, address, size, ret);
      if (ret != 0) fail(self, failures::DOWNLOAD_FWSC_FAILED, true);

      uint32_t entry = address + proto::kFirmwareScanEntryOffset;
      cmd.pack(proto::CALL_ENTRY, 0, entry);
      ret = send_alone(self, cmd);
      fw::trace("[%X]: FWSC_CALL addr = %#x, ret = %d\n", tid, entry, ret);
      if (ret != 0) fail(self, failures::CALL_FWSC_FAILED, true);
      if (equals(fw::attr<"operate">(self), 2)) return fw::to_py(0);

      OwnedRef record = fw::new_instance(state().fwsc_type);
      fw::set_attr<"fwsc">(self, record);
      cmd.pack(proto::GET_STATUS, sizeof(proto::FwScanRecord), 0);
      ret = receive(self, cmd, record);
      fw::trace("[%X]: FWSC_SCAN ret = %d\n", tid, ret);
      if (ret != 0 || !equals(fw::attr<"status">(record), 0)) fail(self, failures::FWSC_SCAN_FAILED, true);
      return fw::to_py(0);
    }, fw::to_py(0)).release();
  });
}

}  // namespace brix
