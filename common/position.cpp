#include "position.h"

#include "format.h"

namespace fw {

namespace {
constexpr const char* kSuffix = "(\"%s\" in %s(%s, line %s))";

std::string base_name(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}
}  // namespace

std::string position_suffix(const Handled& handled) {
  return pyformat_utf8(kSuffix, nullptr, handled.method, handled.where.file_base(), handled.where.line);
}

std::optional<std::string> python_handled_position() {
  OwnedRef tb = OwnedRef::steal(compat::handled_traceback());
  if (!tb) return std::nullopt;
  OwnedRef frame = attr<"tb_frame">(tb);
  OwnedRef code = attr<"f_code">(frame);
  OwnedRef line = attr<"tb_lineno">(tb);
  std::string function = utf8(attr<"co_name">(code));
  std::string file = base_name(utf8(attr<"co_filename">(code)));
  return pyformat_utf8(kSuffix, nullptr, function, file, line);
}

}  // namespace fw
