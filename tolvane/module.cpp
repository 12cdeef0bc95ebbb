// Module Tolvane: the card maker. At import it takes every public name of Halvick
// (FirmwareScript, stdout, CN_PAKET_SIZE, the helpers), then adds the message
// kinds, the boot sector record ST_DBR, ClassMaker and the entry function Tolvane.
#include "card_layout.h"
#include "failures.h"
#include "maker.h"
#include "module_util.h"
#include "record_types.h"

namespace {


PyMethodDef methods[] = {
    {"Tolvane", FW_KW(tolvane::tolvane_entry),
     "Tolvane(script, maker, disk, fw): make a bootable card from the firmware package; answers the result code."},
    {nullptr, nullptr, 0, nullptr}};


// ST_DBR field by field as card::BootSector lays it out.
void add_boot_sector_record(fw::BorrowedRef m) {
  fw::add_record_type(m, "ST_DBR",
                      {{"dbr_flag", "c_uint32"},     {"reserve1", "c_uint8", 8},  {"bytes_per_sec", "c_uint8"},
                       {"sec_per_clust", "c_uint8"}, {"reserve_zone", "c_uint16"}, {"data1", "c_uint8"},
                       {"reserve2", "c_uint32"},     {"data2", "c_uint8"},        {"reserve3", "c_uint8", 10},
                       {"total_sec", "c_uint32"},    {"fat_size", "c_uint32"},    {"reserve4", "c_uint32"},
                       {"data3", "c_uint32"},        {"reserve5", "c_uint8", 18}, {"data4", "c_uint8"},
                       {"reserve6", "c_uint8", 15},  {"data5", "c_uint8", 8},     {"reserve7", "c_uint8", 356},
                       {"data6", "c_uint16"},        {"reserve8", "c_uint8", 62}, {"data7", "c_uint16"}},
                      sizeof(card::BootSector));
}

bool populate(PyObject* m) {
  return fw::guard_status([&] {
           fw::import_public_names(m, "Halvick");
           tolvane::set_module(m);
           fw::add_lock_clock(m);
           fw::add_int(m, "MSG_MSGBOX", tolvane::MSG_MSGBOX);
           fw::add_int(m, "MSG_LOG", tolvane::MSG_LOG);
           fw::add_int(m, "MSG_STATUS", tolvane::MSG_STATUS);
           fw::add_int(m, "MSG_ERROR", tolvane::MSG_ERROR);
           fw::add_int(m, "MSG_PROGRESS", tolvane::MSG_PROGRESS);
           add_boot_sector_record(m);
           tolvane::add_maker_type(m);
           fw::add_failure_table(m, tolvane::failures::kAll);
           return 0;
         }) == 0;
}

}  // namespace

FW_MODULE(Tolvane, "The boot card maker of the firmware engine.", methods, populate)
