// A failure code with its text: the entries of each module's table of failures
// (brix/failures.h, production/failures.h, tolvane/failures.h). Plain C++.
//
// The texts in those tables are what the host and its operators have always been
// shown: they stay byte for byte as they are, misspellings included ("MISMTACH",
// "FALI_"), and also where a stage reports another stage's text (the card maker's
// WriteFile reports the boot record's texts, its BuildDisk the master boot
// record's). Tests read codes and texts from the tables (each module's
// `_FAILURES`) rather than typing them again.
#pragma once

namespace fw {

struct CodeText {
  const char* name;  // the entry's name, also its key in the module's `_FAILURES`
  long code;
  // The text the host is shown; a format where the failure names something
  // ("%s" in it); "" for a failure handler's code, whose text is the one of the
  // failure it reports again.
  const char* text;
};

}  // namespace fw

// Defines the table of one module from a list macro LIST(X) whose entries are
// X(NAME, code, "text"): a constant per entry (failures::NAME) and the array
// failures::kAll of them all.
#define FW_FAILURE_TABLE(LIST)                                                 \
  namespace failures {                                                         \
  LIST(FW_FAILURE_CONSTANT_)                                                   \
  inline constexpr const ::fw::CodeText* kAll[] = {LIST(FW_FAILURE_ADDRESS_)}; \
  }
#define FW_FAILURE_CONSTANT_(NAME, CODE, TEXT) inline constexpr ::fw::CodeText NAME{#NAME, CODE, TEXT};
#define FW_FAILURE_ADDRESS_(NAME, CODE, TEXT) &NAME,
