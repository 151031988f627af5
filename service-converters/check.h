// An invariant check of the converters that stays on in every build type,
// NDEBUG or not. A failure is reported the way assert reports one (program,
// file, line, function, expression) and aborts the process.
#pragma once

#define definitions_quote_(x) #x
#define definitions_quote(x) definitions_quote_(x)

#define check(expr)                                                                                \
	((expr) ? (void)0                                                                          \
	        : check_failed(definitions_quote(expr), __FILE__, __LINE__, __PRETTY_FUNCTION__))

[[noreturn]] void check_failed(const char *expr, const char *file, unsigned line,
                               const char *function);
