#include "format.h"

namespace fw {

void trace(BorrowedRef text) {
  PyObject* out = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
  if (!out || out == Py_None) return;
  OwnedRef keep = OwnedRef::share(out);  // a write may replace sys.stdout
  method(keep, "write")(text);
  method(keep, "write")("\n");
}

}  // namespace fw
