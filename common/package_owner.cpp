#include "package_owner.h"

#include "call.h"

namespace fw {

void close_package_and_buffer(BorrowedRef dict, BorrowedRef context) {
  try {
    OwnedRef fwscript = OwnedRef::share(dict_item(dict, "fwscript"));
    if (fwscript && !fwscript.is_none()) method<"Close">(fwscript)();
  } catch (const Failure& f) {
    write_unraisable(f, context);
  }
  if (dict_item(dict, "buffer") && PyDict_DelItemString(dict.get(), "buffer") < 0) PyErr_Clear();
}

}  // namespace fw
