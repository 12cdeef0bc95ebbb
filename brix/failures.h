// The failure codes of module brix, each with the text the host is shown (the
// texts stay as they are: see code_text.h).
#pragma once

#include "code_text.h"

// X(NAME, code, text); a handler's own code has no text of its own.
#define BRIX_FAILURES(X)                                                             \
  /* preparation.cpp */                                                              \
  X(INIT_PRODUCTION_HANDLER, -2, "")                                                 \
  X(PRODUCTION_LOAD_FAILED, -1, "Load firmware failed")                              \
  X(INIT_MAKER_HANDLER, -11, "")                                                     \
  X(MAKER_LOAD_FAILED, -10, "Load firmware failed")                                  \
  X(DEBUG_FIRMWARE_MISSING, -5, "Firmware (%s) non-existent")                        \
  X(DEBUGGER_NO_DEVICE, -6, "Failed to startup debugger, no device found")           \
  /* trov_stages.cpp */                                                              \
  X(TROVS_HANDLER, -42, "")                                                          \
  X(DOWNLOAD_TROVS_FAILED, -40, "DOWNLOAD_TROVS_FAILED")                             \
  X(TROVS_SWITCH_FAILED, -41, "TROVS_SWITCH_FAILED")                                 \
  X(HWSC_HANDLER, -53, "")                                                           \
  X(DOWNLOAD_HWSC_FAILED, -50, "DOWNLOAD_HWSC_FAILED")                               \
  X(CALL_HWSC_FAILED, -51, "CALL_HWSC_FAILED")                                       \
  X(RUN_HWSC_FAILED, -52, "RUN_HWSC_FAILED")                                         \
  /* nor_flash.cpp: the keyword names the table */                                  \
  X(MISMATCH_WITH_FLASH_TYPE, -70, "%s_MISMTACH_WITH_FLASH_TYPE")                    \
  /* firmware_scan.cpp */                                                            \
  X(FWSC_HANDLER, -85, "")                                                           \
  X(DOWNLOAD_FWSC_FAILED, -81, "DOWNLOAD_FWSC_FAILED")                               \
  X(CALL_FWSC_FAILED, -82, "CALL_FWSC_FAILED")                                       \
  X(FWSC_SCAN_FAILED, -83, "FWSC_SCAN_FAILED")                                       \
  /* ext_command.cpp */                                                              \
  X(EXT_CMD_PARAM_HANDLER, -91, "")                                                  \
  /* boot_records.cpp */                                                             \
  X(MBREC_HANDLER, -115, "")                                                         \
  X(MBREC_MISMTACH_WITH_FLASH_TYPE, -110, "MBREC_MISMTACH_WITH_FLASH_TYPE")          \
  X(MBREC_INVALID, -111, "MBREC_INVALID")                                            \
  X(DOWNLOAD_MBREC_FAILED, -112, "DOWNLOAD_MBREC_FAILED")                            \
  X(BREC_HANDLER, -119, "")                                                          \
  X(BREC_MISMTACH_WITH_FLASH_TYPE, -116, "BREC_MISMTACH_WITH_FLASH_TYPE")            \
  X(DOWNLOAD_BREC_FAILED, -117, "DOWNLOAD_BREC_FAILED")                              \
  /* file_stages.cpp; a file larger than the transfer buffer fails under -120 too */ \
  X(WRITE_FILE_HANDLER, -122, "")                                                    \
  X(FALI_OPEN_WRITE_FILE, -120, "FALI_OPEN_WRITE_FILE")                              \
  X(DOWNLOAD_FILE_FAILED, -121, "DOWNLOAD_FILE_FAILED")                              \
  X(OVER_HANDLER, -139, "")                                                          \
  X(TRANSFER_OVER_FAILED, -131, "TRANSFER_OVER_FAILED")

namespace brix {
// Each row becomes an entry reached as failures::NAME, with a code and a text. A row with an empty
// text is used through its code alone, as the general code given to handled, because fail needs a
// non-empty text. The fail overload that takes an entry passes the text on as it stands, so a text
// with %s must be filled in first and given to the overload that takes a string. One failure can
// use two rows: an empty payload file makes WRITE_FILE report -120, and its handler then reports
// the same failure again under -122.
FW_FAILURE_TABLE(BRIX_FAILURES)
}  // namespace brix
