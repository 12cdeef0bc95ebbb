// file_8_3(fname): the 11-character directory-entry name of a file name, or None.
#include "arguments.h"
#include "helpers.h"

#include "name_8_3.h"

#include "convert.h"

namespace halvick {

namespace {

// A byte string of 2.7 is laid out byte by byte, as 2.7's own string operations
// would; a text (unicode) character by character, through its UTF-32 form.
fw::OwnedRef layout(fw::BorrowedRef fname) {
  if (fw::compat::is_bytes(fname.get())) {
    std::string bytes = fw::utf8(fname);
    auto out = name_8_3<char>(bytes);
    return out ? fw::check(fw::compat::bytes_object(out->data(), static_cast<Py_ssize_t>(out->size())))
               : fw::OwnedRef::none();
  }
  if (!PyUnicode_Check(fname.get()))
    throw fw::Failure(fw::Kind::TypeError,
                      std::string("file_8_3 takes a file name text, not ") + Py_TYPE(fname.get())->tp_name);
  fw::OwnedRef wide = fw::check(PyUnicode_AsEncodedString(fname.get(), "utf-32-le", "surrogatepass"));
  std::u32string text(reinterpret_cast<const char32_t*>(PyBytes_AsString(wide.get())),
                      static_cast<size_t>(PyBytes_Size(wide.get())) / 4);
  auto out = name_8_3<char32_t>(text);
  if (!out) return fw::OwnedRef::none();
  return fw::check(PyUnicode_Decode(reinterpret_cast<const char*>(out->data()),
                                    static_cast<Py_ssize_t>(out->size() * 4), "utf-32-le", "surrogatepass"));
}

}  // namespace

PyObject* file_8_3_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"fname"};
    auto [fname] = fw::arguments(args, kwargs, "file_8_3", names);
    return layout(fname).release();
  });
}

}  // namespace halvick
