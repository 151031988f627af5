// An invariant check that stays on in every build type, NDEBUG or not. A
// failure is reported the way assert reports one (program, file, line,
// function, expression) and aborts the process.
//
// The expression is macro-expanded before it is quoted, as the C library's
// own assert does, so a check against NULL reads "__null != p".
#pragma once

#define check_quote_(x) #x
#define check_quote(x) check_quote_(x)

#define check(expr)                                                                                \
	((expr) ? (void)0                                                                          \
	        : check_failed(check_quote(expr), __FILE__, __LINE__, __PRETTY_FUNCTION__))

[[noreturn]] void check_failed(const char *expr, const char *file, unsigned line,
                               const char *function);
