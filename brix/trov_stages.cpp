// TROVS and HWSC: the boot-stage server goes into the device's RAM and takes over;
// then the hardware-scan program runs, and its answer decides the flash type (and,
// for a NOR flash, which chip descriptor the later stages use) in a step of its own.
#include "stage_support.h"

#include "buffer.h"
#include "gil.h"
#include "module_state.h"

#include "record_types.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace brix {

namespace {
// The server needs a moment to come up after the switch.
constexpr auto kSwitchPause = std::chrono::milliseconds(100);

// HWSC's last step: the flash type from the two identifier words of the scan's
// answer `record`. A first word other than 0 leaves flash_type 0; the C000 mark
// in the second word is that flash; any other second word is a NOR chip's
// identifier, whose descriptor SEARCH_NOR_ID then finds. `where` is HWSC's
// statement, which a failure here names as the one it left HWSC by.
void decide_flash_type(BorrowedRef self, BorrowedRef record, BorrowedRef tid, Where where = Where::here()) {
  uint32_t word0, word1;
  {
    fw::BufferView answer(record, fw::BufferView::ReadOnly, where);
    const uint8_t* ids = answer.data() + offsetof(proto::HwScanRecord, flash_id);
    word0 = proto::get_u32(ids);
    word1 = proto::get_u32(ids + 4);
  }
  fw::trace("[%X]: FLASH_ID: %08x-%08x", tid, word0, word1);
  if (word0 != 0) return;
  if (word1 == proto::kFlashC000Word1) {
    fw::set_attr<"flash_type">(self, proto::kFlashTypeC000, where);
  } else {
    fw::set_attr<"flash_type">(self, proto::kFlashTypeNor, where);
    fw::method<"SEARCH_NOR_ID">(self, where)(word1);
  }
}

}  // namespace

PyObject* trovs(PyObject* self, PyObject*) {
  return fw::guard([&] {
    return handled(self, "TROVS", failures::TROVS_HANDLER.code, [&] {
      OwnedRef fwscript = fw::attr<"fwscript">(self);
      OwnedRef name = file_name(param_key(fwscript, "TROVS", 0));
      uint32_t address = column_value(param_key(fwscript, "TROVS", 1), false);
      OwnedRef buffer = fw::attr<"buffer">(self);
      int64_t size = read_file(fwscript, name, 512, buffer);
      Command cmd;
      cmd.pack(proto::ACCESS_INTERNAL_RAM, static_cast<uint32_t>(size), address);
      int32_t ret = send_data(self, cmd, buffer, size);
      OwnedRef tid = fw::attr<"product_tid">(self);
      fw::trace("[%X]: TROVS: %s, addr = %#x, size = %d, ret = %d\n", tid, name, address, size, ret);
      if (ret != 0) fail(self, failures::DOWNLOAD_TROVS_FAILED, true);

      cmd.pack(proto::SWITCH_FW, 0, address);
      ret = send_alone(self, cmd);
      fw::trace("[%X]: SWITCH: addr = %#x, ret = %d\n", tid, address, ret);
      if (ret != 0) fail(self, failures::TROVS_SWITCH_FAILED, true);
      {
        fw::ReleaseGil released;
        std::this_thread::sleep_for(kSwitchPause);
      }
      return fw::to_py(0);
    }, fw::to_py(0)).release();
  });
}

PyObject* hwsc(PyObject* self, PyObject*) {
  return fw::guard([&] {
    return handled(self, "HWSC", failures::HWSC_HANDLER.code, [&] {
      OwnedRef fwscript = fw::attr<"fwscript">(self);
      OwnedRef name = file_name(param_key(fwscript, "HWSC", 0));
      uint32_t address = column_value(param_key(fwscript, "HWSC", 1), false);
      Command cmd;
      fw::set_attr<"flash_type">(self, 0);
      {
        OwnedRef flash_id = fw::attr<"flash_id">(self);
        fw::BufferView id(flash_id, fw::BufferView::Writable);
        std::memset(id.data(), 0, id.size());
      }
      OwnedRef buffer = fw::attr<"buffer">(self);
      int64_t size = read_file(fwscript, name, 512, buffer);
      cmd.pack(proto::ACCESS_INTERNAL_RAM, static_cast<uint32_t>(size), address);
      int32_t ret = send_data(self, cmd, buffer, size);
      OwnedRef tid = fw::attr<"product_tid">(self);
      fw::trace("[%X]: HWSC: %s, addr = %#x, size = %d, ret = %d\n", tid, name, address, size, ret);
      if (ret != 0) fail(self, failures::DOWNLOAD_HWSC_FAILED, true);

      cmd.pack(proto::CALL_ENTRY, 0, address);
      ret = send_alone(self, cmd);
      fw::trace("[%X]: CALL: addr = %#x, ret = %d\n", tid, address, ret);
      if (ret != 0) fail(self, failures::CALL_HWSC_FAILED, true);

      OwnedRef record = fw::new_instance(state().hwsc_type);
      fw::set_attr<"hwsc">(self, record);
      cmd.pack(proto::GET_STATUS, sizeof(proto::HwScanRecord), 0);
      ret = receive(self, cmd, record);
      // The scan program's load address, not the 0 of the command.
      fw::trace("[%X]: RECV: addr = %#x, ret = %d\n", tid, address, ret);
      if (ret != 0) fail(self, failures::RUN_HWSC_FAILED, true);

      decide_flash_type(self, record, tid);
      return fw::to_py(0);
    }, fw::to_py(0)).release();
  });
}

}  // namespace brix
