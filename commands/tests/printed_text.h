// What the default printer writes while a function runs, kept as one
// text, for the tests of commands that print through it.
#ifndef COMMANDS_TESTS_PRINTED_TEXT_H
#define COMMANDS_TESTS_PRINTED_TEXT_H

#include <functional>
#include <string>

#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"

namespace vd_test {

// Everything the default printer writes, kept as one text.
class PrintedText : public PrinterObj {
 public:
  int open(char*) override { return 0; }
  int dprintfx(string* message) override {
    text += message->c_str();
    int n = message->length();
    delete message;
    return n;
  }
  int dcopy(char*) override { return -1; }
  const char* getName() override { return "collector"; }
  std::string text;
};

// What `f` prints through the default printer; the printer before is the
// default again after.
inline std::string printed(const std::function<void()>& f) {
  auto* collector = new PrintedText();
  Printer p(collector, D_ALWAYS);
  Printer* before = Printer::defPrinter();
  Printer::setDefPrinter(&p);
  f();
  Printer::setDefPrinter(before);
  return collector->text;
}

}  // namespace vd_test

#endif
