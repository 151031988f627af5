/*
 * Checks service names byte by byte and cuts systemd unit names from them into caller buffers;
 * output is written only after every check passes.
 */
#include "service_names.h"

#include <cstring>

bool
is_service_file_name(const char *name)
{
	if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
		return false;
	for (size_t i = 0; name[i] != '\0'; i++) {
		// The unsigned cast lets bytes above 127, as in UTF-8 names, pass the c < 32 test.
		unsigned char c = static_cast<unsigned char>(name[i]);
		if (c == '/' || c < 32 || c == 127)
			return false;
	}
	return true;
}

// The bytes of a unit name's base that systemd takes: letters, digits,
// ":", "_", "-", "@" and "\" (its escapes).
static bool
is_unit_name_byte(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
	       (c != '\0' && strchr(":_-@\\", c) != nullptr);
}

bool
unit_base_name(const char *service_name, char *base, size_t size)
{
	// For "foo.bar.sh" len is 3; len + 1 leaves room for the terminator.
	size_t len = strcspn(service_name, ".");
	if (len == 0 || len + 1 > size)
		return false;
	for (size_t i = 0; i < len; i++)
		if (!is_unit_name_byte(service_name[i]))
			return false;
	memcpy(base, service_name, len);
	base[len] = '\0';
	return true;
}

bool
unit_template_name(const char *base, char *tmpl, size_t size)
{
	const char *at = strchr(base, '@');
	if (at == nullptr || at == base || at[1] == '\0')
		return false;
	// For "getty@tty1" the '@' is at index 5, so len is 6 and "getty@" is copied.
	size_t len = (size_t)(at - base) + 1;
	if (len + 1 > size)
		return false;
	memcpy(tmpl, base, len);
	tmpl[len] = '\0';
	return true;
}
