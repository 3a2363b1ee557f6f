/*
 * Formats a line from the printf-style arguments and hands it to the sink; with no sink it does
 * nothing.
 */
#include "base/log.h"

#include <cstdarg>

namespace brivola::base {

void Logf::operator()(const char* fmt, ...) const {
  if (!sink_) return;
  va_list ap;
  va_start(ap, fmt);
  std::string line = Vsprintf(fmt, ap);
  va_end(ap);
  sink_(line);
}

}  // namespace brivola::base
