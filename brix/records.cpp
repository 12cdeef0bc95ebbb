// The record types of module brix, made at import as ctypes Structures from the
// same layouts as the packed C++ structs (size-checked by add_record_type).
#include "records.h"

#include "record_types.h"

#include "device_protocol.h"
#include "module_state.h"

namespace brix {

// Each field is a name, a ctypes type name and, for an array, a count. The fields must add up to
// the size of the packed C++ struct passed last, so a layout change has to be made in both places.
// An equal size does not prove equal offsets: two swapped fields of the same width would still add
// up. Python code reaches the fields by these names, so even the odd spellings are part of the
// interface.
void add_record_types(fw::BorrowedRef module) {
  using F = fw::RecordField;
  ModuleState& s = state();
  // This type and the next two are also kept in the module state for the C++ code. The fields here
  // add up to 2 + 14 + 2*4 + 4 + 128 = 156 bytes.
  s.hwsc_type.keep_first(fw::add_record_type(module, "ST_HWSC",
                                    {F{"type", "c_uint8", 2}, F{"flag", "c_uint8", 14}, F{"flash_id", "c_uint32", 2},
                                     F{"address", "c_uint32"}, F{"resevred", "c_uint8", 128}},
                                    sizeof(proto::HwScanRecord)));
  s.fwsc_type.keep_first(fw::add_record_type(
      module, "ST_FWSC",
      {F{"type", "c_uint8", 2}, F{"vid", "c_uint16"}, F{"pid", "c_uint16"}, F{"flag", "c_uint8", 14},
       F{"logic_cap", "c_uint32"}, F{"status", "c_uint16"}, F{"logic_block", "c_uint16"}, F{"lfi_cap", "c_uint32"},
       F{"vm_cap", "c_uint32"}, F{"resevred", "c_uint8", 476}},
      sizeof(proto::FwScanRecord)));
  // 4 + 4 + 20 + 4*1 + 80 + 16 = 128 bytes, the step `nor_entry_offset` takes through the flash
  // table.
  s.nor_type.keep_first(fw::add_record_type(
      module, "NOR_CHPI_ID",
      {F{"chipid", "c_uint8", 4}, F{"capacity", "c_uint32"}, F{"erase_unit", "c_uint8", 20}, F{"dma_write", "c_uint8"},
       F{"write_cmd", "c_uint8"}, F{"erase_cmd", "c_uint8"}, F{"erase_mode", "c_uint8"}, F{"reserved", "c_uint8", 80},
       F{"name", "c_uint8", 16}},
      sizeof(proto::NorChipEntry)));

  fw::add_record_type(module, "ST_CAPINFO",
                      {F{"SD_Capacity", "c_uint32"}, F{"VM_Capacity", "c_uint32"}, F{"MI_Capacity", "c_uint32"},
                       F{"UI_Capacity", "c_uint32"}, F{"udisk_addr", "c_uint32"}, F{"vm_disk_cap", "c_uint32"},
                       F{"udisk_cap", "c_uint32"}, F{"hdisk_cap", "c_uint32"}, F{"autorun_cap", "c_uint32"},
                       F{"resverd", "c_uint32", 3}},
                      sizeof(CapacityInfo));
  fw::add_record_type(module, "ST_LFI_DIR",
                      {F{"filename", "c_uint8", 11}, F{"attr", "c_uint8"}, F{"subtype", "c_uint8"},
                       F{"reserved0", "c_uint8"}, F{"version", "c_uint16"}, F{"offset", "c_uint32"},
                       F{"length", "c_uint32"}, F{"reserve1", "c_uint8", 4}, F{"checksum", "c_uint32"}},
                      sizeof(LfiDir));
  // The fields use ST_CAPINFO and ST_LFI_DIR as types, so both are added first. The header takes
  // 512 bytes and the directory 240 * 32 = 7680, together 8192. Packing matters: quarnel_offset
  // starts at 506, which is no multiple of 4.
  fw::add_record_type(
      module, "ST_LFI_HEAD",
      {F{"lfi_flag", "c_uint32"}, F{"sdk_version", "c_uint8", 4}, F{"version", "c_uint8", 4}, F{"vid", "c_uint16"},
       F{"pid", "c_uint16"}, F{"dir_checksum", "c_uint32"}, F{"CapInfo", "ST_CAPINFO"}, F{"reserved1", "c_uint8", 11},
       F{"udisk_setting", "c_uint8"}, F{"usb_setup_info", "c_uint8", 48}, F{"sdk_description", "c_uint8", 336},
       F{"reserved2", "c_uint8", 42}, F{"quarnel_offset", "c_uint32"}, F{"head_checksum", "c_uint16"},
       F{"dir_items", "ST_LFI_DIR", 240}},
      sizeof(LfiHead));
  fw::add_record_type(module, "ST_ZEB_DIR",
                      {F{"filename", "c_uint8", 11}, F{"type", "c_uint8"}, F{"address", "c_uint32"},
                       F{"offset", "c_uint32"}, F{"length", "c_uint32"}, F{"subtype", "c_uint32"},
                       F{"checksum", "c_uint32"}},
                      sizeof(ZebDir));
  // Uses ST_ZEB_DIR, added just before: 32 header bytes, 126 * 32 = 4032 of entries, 28 reserved
  // and a 4-byte checksum make 4096.
  fw::add_record_type(module, "ST_ZEB_HEAD",
                      {F{"zeb_flag", "c_uint8", 4}, F{"vid", "c_uint16"}, F{"pid", "c_uint16"},
                       F{"version", "c_uint8", 4}, F{"date", "c_uint8", 4}, F{"length", "c_uint32"},
                       F{"sdk_version", "c_uint8", 4}, F{"reserved1", "c_uint8", 8}, F{"zeb_dirs", "ST_ZEB_DIR", 126},
                       F{"reserved2", "c_uint8", 28}, F{"head_checksum", "c_uint32"}},
                      sizeof(ZebHead));
  // 512 bytes in all, with tail_checksum in the last four.
  fw::add_record_type(module, "ST_FWU_TAIL",
                      {F{"length", "c_uint8"}, F{"type", "c_uint8"}, F{"reserved1", "c_uint8", 14},
                       F{"fwu_checksum", "c_uint32"}, F{"flag", "c_uint32"}, F{"descriptor", "c_uint8", 8},
                       F{"fwu_crc", "c_uint8", 32}, F{"reserved2", "c_uint8", 444}, F{"tail_checksum", "c_uint32"}},
                      sizeof(FwuTail));
}

}  // namespace brix
