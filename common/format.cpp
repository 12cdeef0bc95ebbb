#include "format.h"

namespace fw {

namespace {

// The sys module and the newline text, made once.
ImmortalRef g_sys;
ImmortalRef g_newline;

}  // namespace

void trace(BorrowedRef text) {
  // sys.stdout as the sys module holds it, found with an interned name (the C
  // text of PySys_GetObject would make and hash a new name object each time).
  if (!g_sys) g_sys.keep_first(import_module("sys"));
  PyObject* name = name_object("stdout");
  OwnedRef out = OwnedRef::steal(name ? PyObject_GetAttr(g_sys.get(), name) : PyObject_GetAttrString(g_sys.get(), "stdout"));
  if (!out) {
    PyErr_Clear();  // as PySys_GetObject: no sys.stdout writes nothing
    return;
  }
  if (out.is_none()) return;
  if (!g_newline) g_newline.keep_first(to_py("\n"));
  method(out, "write")(text);  // `out` is kept: a write may replace sys.stdout
  method(out, "write")(g_newline.borrow());
}

}  // namespace fw
