#include "refusal.h"

#include <cstdarg>
#include <cstdio>
#include <err.h>

// A printf-like builder of the message: the format attribute in the header
// has the compiler check every call's arguments against it.
// NOLINTBEGIN(cert-dcl50-cpp)
bool
refuse(refusal *r, int line, const char *key, size_t key_len, const char *why, ...)
{
	r->line = line;
	snprintf(r->key, sizeof r->key, "%.*s", (int)key_len, key);
	va_list ap;
	va_start(ap, why);
	// va_start is right above; the analyzer loses track of it here.
	vsnprintf(r->why, sizeof r->why, why, ap); // NOLINT(clang-analyzer-valist.Uninitialized)
	va_end(ap);
	return false;
}
// NOLINTEND(cert-dcl50-cpp)

// "line N: KEY: " with the parts that r has, for the messages below.
static void
where(const refusal *r, char *text, size_t size)
{
	int n = r->line > 0 ? snprintf(text, size, "line %d: ", r->line) : 0;
	if (n < 0 || (size_t)n >= size)
		n = 0;
	text[n] = '\0';
	if (r->key[0] != '\0')
		snprintf(text + n, size - (size_t)n, "%s: ", r->key);
}

void
die_refused(const char *guest_path, const refusal *r)
{
	char at[128];
	where(r, at, sizeof at);
	errx(1, "guest %s: %s%s; not converted", guest_path, at, r->why);
}

void
warn_dropped(const char *guest_path, const refusal *r)
{
	char at[128];
	where(r, at, sizeof at);
	warnx("guest %s: %s%s; dropped", guest_path, at, r->why);
}
