// The failure reporting that the operation object (brix) and the maker object
// (Tolvane) share: EXCEPT records a code in the object's err_code and, for a
// failure with a text, tells the host and raises the text as the interpreter's
// Exception; a method's failure handler reports a failure once more under its
// general code, the text then carrying the position suffix of where it left.
//
// What the host is told, and how, stays with each module: it passes a
// FailureHost that knows its host library's messages.
#pragma once

#include "call.h"

#include <optional>
#include <string>

namespace fw {

class FailureHost {
 public:
  // The text EXCEPT reports for `error`, or nothing when it has none (the code
  // is then only recorded). Runs after err_code is recorded. By default str(error),
  // nothing for an empty one.
  virtual std::optional<std::string> text_of(BorrowedRef error, Where where) const;
  // Sends the failure's text to the host; `show` asks for it to be shown to the
  // operator too.
  virtual void tell(BorrowedRef self, const std::string& text, bool show, Where where) const = 0;

 protected:
  ~FailureHost() = default;
};

// EXCEPT: records `code` in err_code; answers the code when `error` has no text;
// otherwise tells the host the text plus `suffix` and raises it (or answers the
// code when `raise_again` is false).
OwnedRef except(const FailureHost& host, BorrowedRef self, BorrowedRef code, BorrowedRef error, bool show,
                const std::string& suffix, bool raise_again, Where where);

// EXCEPT for a call from Python code: the suffix names the failure that the
// calling code's except block handles, if any.
OwnedRef except_from_python(const FailureHost& host, BorrowedRef self, BorrowedRef code, BorrowedRef error,
                            bool show, bool raise_again);

// A failure found by a method itself: EXCEPT(code, show, text) with a non-empty text, which raises.
[[noreturn]] void fail(const FailureHost& host, BorrowedRef self, long code, bool show, const std::string& text,
                       Where where);

// The failure handler of `method`: EXCEPT(code, False, text of `failure`), the
// text carrying the position suffix of where the failure left `method`. Raises
// again unless the text is empty or `raise_again` is false.
void report_handled(const FailureHost& host, BorrowedRef self, long code, const char* method,
                    const Failure& failure, bool raise_again = true);

// Runs `body` inside the failure handler of `method`; answers what the body
// answers, or `after` when the handler only recorded a failure without a text.
template <class Body>
OwnedRef handled(const FailureHost& host, BorrowedRef self, const char* method, long code, Body&& body,
                 OwnedRef after) {
  try {
    return body();
  } catch (const Failure& f) {
    report_handled(host, self, code, method, f);
    return after;
  }
}

}  // namespace fw
