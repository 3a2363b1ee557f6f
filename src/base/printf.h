// printf-style formatting into std::string.
#pragma once

#include <cstdarg>
#include <string>

#if defined(__MINGW32__)
// MinGW needs gnu_printf so format strings are checked by GNU rules.
#define BRIVOLA_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define BRIVOLA_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

namespace brivola::base {

// Argument 1 is the format; checking of values starts at argument 2.
std::string Sprintf(const char* fmt, ...) BRIVOLA_PRINTF(1, 2);
std::string Vsprintf(const char* fmt, va_list ap);

}  // namespace brivola::base
