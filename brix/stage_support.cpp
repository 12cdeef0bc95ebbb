#include "stage_support.h"

#include "buffer.h"
#include "host_library.h"
#include "integer_text.h"

namespace brix {

namespace {

// The data block's bytes must cover the length sent: the host library reads them.
const uint8_t* data_for(const fw::BufferView& view, int64_t length, Where where) {
  // A length equal to the buffer's size passes: 512 bytes from a 512-byte buffer go out, 513 throw
  // before the host library is called.
  if (length > 0 && static_cast<uint64_t>(length) > view.size())
    throw fw::Failure(fw::Kind::ValueError,
                      fw::pyformat_utf8("%d bytes to send, but the buffer holds only %d", length, view.size()), where);
  return view.data();
}

}  // namespace

int32_t send_data(BorrowedRef self, const Command& cmd, BorrowedRef data, int64_t length, Where where) {
  fw::BufferView view(data, fw::BufferView::ReadOnly, where);
  const uint8_t* p = data_for(view, length, where);
  return host::send(fw::attr<"product">(self, where), product_tid(self, where), cmd.bytes.data(), p,
                    static_cast<int32_t>(length), where);
}

int32_t send_block(BorrowedRef self, const Command& cmd, const uint8_t* data, int32_t length, Where where) {
  return host::send(fw::attr<"product">(self, where), product_tid(self, where), cmd.bytes.data(), data, length,
                    where);
}

int32_t send_alone(BorrowedRef self, const Command& cmd, Where where) {
  return send_block(self, cmd, nullptr, 0, where);
}

int32_t receive(BorrowedRef self, const Command& cmd, BorrowedRef record, Where where) {
  fw::BufferView view(record, fw::BufferView::Writable, where);
  return host::recv(fw::attr<"product">(self, where), product_tid(self, where), cmd.bytes.data(), view.data(),
                    static_cast<int32_t>(view.size()), where);
}

OwnedRef file_name(BorrowedRef name, Where where) {
  // Without this case None would reach str_of below and become the text "None".
  if (name.is_none()) return OwnedRef::share(name);
  if (fw::is_text(name)) return OwnedRef::share(name);
  if (fw::compat::is_bytes(name.get())) return fw::to_py(fw::utf8(name, where));
  return fw::to_py(fw::str_of(name, where));
}

std::optional<std::string> oversized(BorrowedRef fwscript, BorrowedRef name, BorrowedRef buffer, Where where) {
  if (name.is_none()) return std::nullopt;
  long long listed = 0;
  try {
    listed = fw::as_long(fw::method<"FileSize">(fwscript, where)(name), where);
  } catch (const fw::Failure&) {
    return std::nullopt;  // a package without a FileTable: the read itself decides
  }
  size_t capacity = fw::BufferView(buffer, fw::BufferView::ReadOnly, where).size();
  if (listed <= 0 || static_cast<unsigned long long>(listed) <= capacity) return std::nullopt;
  return fw::pyformat_utf8("File %s is %d bytes, more than the %d bytes of the transfer buffer", name, listed,
                           capacity);
}

int64_t read_file(BorrowedRef fwscript, BorrowedRef name, int align, BorrowedRef buffer, Where where) {
  if (auto text = oversized(fwscript, name, buffer, where)) throw fw::Failure(*text, where);
  OwnedRef count = fw::method<"FileRead">(fwscript, where)(name, 0, align, buffer);
  return fw::as_long(count, where);
}

uint32_t column_value(BorrowedRef value, bool real, Where where) {
  // Higher bits are dropped without an error: 0x100000010 gives 0x10.
  if (fw::is_integer(value)) return fw::low32(value, where);
  if (fw::is_text(value) || fw::compat::is_bytes(value.get())) {
    if (auto v = decimal_low32(fw::utf8(value, where))) return *v;
    OwnedRef shown = fw::check(PyObject_Repr(value.get()), where);
    throw fw::Failure(fw::Kind::ValueError,
                      "invalid literal for int() with base 10: " + fw::utf8(shown, where), where);
  }
  // 4096.9 gives 4096; an infinity or NaN has no integer value, so the conversion raises and check
  // throws. Without `real`, a float ends in the TypeError below.
  if (real && PyFloat_Check(value.get())) return fw::low32(fw::check(PyNumber_Long(value.get()), where), where);
  throw fw::Failure(fw::Kind::TypeError,
                    std::string("an integer or a decimal text is required (got type ") + Py_TYPE(value.get())->tp_name +
                        ")",
                    where);
}

OwnedRef param_key(BorrowedRef fwscript, const char* keyword, int index, Where where) {
  return fw::method<"ParamKey">(fwscript, where)(keyword, index);
}

bool length_is(BorrowedRef o, long long n, Where where) { return fw::length(o, where) == n; }

}  // namespace brix
