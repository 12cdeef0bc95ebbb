#include "record_types.h"

#include <string>

namespace fw {

namespace {
OwnedRef field_type(BorrowedRef ctypes, BorrowedRef module, const RecordField& f) {
  std::string t = f.type;
  OwnedRef base = t.rfind("c_", 0) == 0 ? attr(ctypes, f.type) : attr(module, f.type);
  if (f.count == 0) return base;
  OwnedRef n = to_py(static_cast<long long>(f.count));
  return check(PyNumber_Multiply(base.get(), n.get()));
}
}  // namespace

OwnedRef add_record_type(BorrowedRef module, const char* name, std::initializer_list<RecordField> fields,
                         size_t size) {
  OwnedRef ctypes = import_module("ctypes");
  OwnedRef list = check(PyList_New(0));
  for (const RecordField& f : fields) {
    OwnedRef entry = tuple_of(f.name, field_type(ctypes, module, f));
    check_status(PyList_Append(list.get(), entry.get()));
  }
  OwnedRef dict = check(PyDict_New());
  check_status(PyDict_SetItemString(dict.get(), "_pack_", to_py(1).get()));
  check_status(PyDict_SetItemString(dict.get(), "_fields_", list.get()));
  check_status(PyDict_SetItemString(dict.get(), "__module__", attr(module, "__name__").get()));
  OwnedRef bases = tuple_of(attr(ctypes, "Structure"));
  OwnedRef type = callable(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, dict);
  OwnedRef got = method(ctypes, "sizeof")(type);
  if (static_cast<size_t>(low_bits(got)) != size)
    throw Failure(Kind::TypeError, std::string("record ") + name + " is " + std::to_string(low_bits(got)) +
                                       " bytes, expected " + std::to_string(size));
  check_status(PyModule_AddObject(module.get(), name, OwnedRef(type).release()));
  return type;
}

OwnedRef new_byte_array(size_t size, Where where) {
  OwnedRef ctypes = import_module("ctypes", where);
  OwnedRef ubyte = attr(ctypes, "c_ubyte", where);
  OwnedRef n = to_py(static_cast<long long>(size));
  OwnedRef array_type = check(PyNumber_Multiply(ubyte.get(), n.get()), where);
  return callable(array_type, where)();
}

}  // namespace fw
