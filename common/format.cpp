#include "format.h"

namespace fw {

namespace {

// The sys module and the newline text, made once.
ImmortalRef g_sys;
ImmortalRef g_newline;

}  // namespace

void trace(BorrowedRef text) {
  // sys.stdout as the sys module holds it (PySys_GetObject would make and hash a
  // new name object from its C text each time).
  if (!g_sys) g_sys.keep_first(import_module("sys"));
  OwnedRef out = OwnedRef::steal(PyObject_GetAttr(g_sys.get(), interned<"stdout">().get()));
  if (!out) {
    PyErr_Clear();  // as PySys_GetObject: no sys.stdout writes nothing
    return;
  }
  if (out.is_none()) return;
  if (!g_newline) g_newline.keep_first(to_py("\n"));
  method<"write">(out)(text);  // `out` is kept: a write may replace sys.stdout
  method<"write">(out)(g_newline.borrow());
}

}  // namespace fw
