/*
 * Formats the line completely, then passes the result to the subclass's appendText.
 */
#include "vdapi/mail/mailer.h"

void Mailer::append_line(const char* format, ...) {
  if (format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  string text = vd::vformatString(format, ap);
  va_end(ap);
  appendText(text);
}
