#include "reporting.h"

#include "position.h"

namespace fw {

std::optional<std::string> FailureHost::text_of(BorrowedRef error, Where where) const {
  std::string text = str_of(error, where);
  if (text.empty()) return std::nullopt;
  return text;
}

OwnedRef except(const FailureHost& host, BorrowedRef self, BorrowedRef code, BorrowedRef error, bool show,
                const std::string& suffix, bool raise_again, Where where) {
  set_attr<"err_code">(self, code, where);
  std::optional<std::string> text = host.text_of(error, where);
  if (!text) return OwnedRef::share(code);
  *text += suffix;
  host.tell(self, *text, show, where);
  if (raise_again) throw Failure(*text, where);
  return OwnedRef::share(code);
}

OwnedRef except_from_python(const FailureHost& host, BorrowedRef self, BorrowedRef code, BorrowedRef error,
                            bool show, bool raise_again) {
  std::string suffix;
  if (auto position = python_handled_position()) suffix = *position;
  return except(host, self, code, error, show, suffix, raise_again, Where::here());
}

void fail(const FailureHost& host, BorrowedRef self, long code, bool show, const std::string& text, Where where) {
  // FailureHost::text_of gives nothing for an empty text, so except would return; the throw below
  // then still raises.
  except(host, self, to_py(code), to_py(text), show, "", true, where);
  throw Failure(text, where);  // not reached: a non-empty text always raises
}

void report_handled(const FailureHost& host, BorrowedRef self, long code, const char* method,
                    const Failure& failure, bool raise_again) {
  except(host, self, to_py(code), to_py(failure.text()), false, position_suffix({method, failure.where()}),
         raise_again, failure.where());
}

}  // namespace fw
