// The result and failure codes of module Production, each with the text the host
// is shown (the texts stay as they are: see code_text.h).
#pragma once

#include "code_text.h"

// X(NAME, code, text); codes without a text of their own are results or a
// handler's code.
#define PRODUCTION_FAILURES(X)                           \
  /* entry.cpp */                                        \
  X(UNKNOWN_EXCEPTION, -9998, "")                        \
  X(INVALID_APP_TYPE, -9999, "")                         \
  /* sequences.cpp */                                    \
  X(STAGE_FAILED, -1001, "")                             \
  X(TROV_SWITCH_FAILED, -1, "TROV_SWITCH_FAILED")        \
  X(UDISK_HANDLER, -2, "")

namespace production {
FW_FAILURE_TABLE(PRODUCTION_FAILURES)
}  // namespace production
