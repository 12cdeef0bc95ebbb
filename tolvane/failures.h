// The failure codes of module Tolvane, each with the text the host is shown (the
// texts stay as they are: see code_text.h). Plain C++: the card layout uses it
// without an interpreter.
#pragma once

#include "code_text.h"

// X(NAME, code, text); a handler's own code has no text of its own, nor has
// -115 where the text names the piece and the sectors.
#define TOLVANE_FAILURES(X)                                                   \
  /* init_maker.cpp */                                                        \
  X(INIT_MAKER_HANDLER, -9, "")                                               \
  X(DEBUG_FIRMWARE_MISSING, -2, "Debug firmware non-existent")                \
  X(DEBUGGER_NOT_STARTED, -3, "Failed to startup debugger")                   \
  X(LOAD_FIRMWARE_FAILED, -4, "Load firmware failed")                         \
  /* card_run.cpp */                                                          \
  X(OPEN_DISK_FAILED, -19, "Failed to open the disk")                         \
  X(CARD_RUN_HANDLER, -99, "")                                                \
  /* build_disk.cpp, with the capacity check of card_layout.cpp */            \
  X(BUILD_DISK_HANDLER, -116, "")                                             \
  X(DISK_TOO_SMALL, -66, "diskCap is < 64M")                                  \
  X(DISK_TOO_LARGE, -67, "diskCap is >32 G")                                  \
  X(WRITE_BOOT_SECTOR_FAILED, -112, "WRITE_MBREC_FAILED")                     \
  X(WRITE_FAT1_FAILED, -112, "WRITE_FAT1_FAILED")                             \
  X(WRITE_FAT2_FAILED, -112, "WRITE_FAT2_FAILED")                             \
  X(WRITE_ROOTDIR_FAILED, -112, "WRITE_ROOTDIR_FAILED")                       \
  /* card_records.cpp: the three pieces share their codes */                  \
  X(PIECE_HANDLER, -115, "")                                                  \
  X(MBREC_MISMTACH_WITH_FLASH_TYPE, -110, "MBREC_MISMTACH_WITH_FLASH_TYPE")   \
  X(MBREC_INVALID, -111, "MBREC_INVALID")                                     \
  X(WRITE_MBREC_FAILED, -112, "WRITE_MBREC_FAILED")                           \
  X(BREC_MISMTACH_WITH_FLASH_TYPE, -110, "BREC_MISMTACH_WITH_FLASH_TYPE")     \
  X(BREC_INVALID, -111, "BREC_INVALID")                                       \
  X(WRITE_BREC_FAILED, -112, "WRITE_BREC_FAILED")

namespace tolvane {
FW_FAILURE_TABLE(TOLVANE_FAILURES)
}  // namespace tolvane
