// The position suffix: what an error reporter appends to a failure text when it is
// called while a failure is being handled, naming where that failure left the
// method whose handler runs: ("None" in TROVS(trov_stages.cpp, line 42)).
// The first field always reads None.
#pragma once

#include "failure.h"

#include <optional>
#include <string>

namespace fw {

// The place a failure is being handled in: the method whose handler runs and
// the statement of that method through which the failure left it.
struct Handled {
  const char* method;
  Where where;
};

// ("None" in METHOD(FILE, line N)) for a failure handled in C++.
std::string position_suffix(const Handled& handled);

// For an error reporter called from Python: the suffix of the exception that the
// calling Python code is handling (function, file base name and line of its
// traceback's first entry), or nothing when no exception is being handled.
std::optional<std::string> python_handled_position();

}  // namespace fw
