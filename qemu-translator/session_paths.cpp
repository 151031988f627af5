#include "session_paths.h"

#include <cstring>

// An absolute path of at least one component, none of them "." or "..",
// with no slash at its end (removed here): what may be shared.
static bool
tidy_path(const char *path, size_t len, char *into, size_t size)
{
	while (len > 1 && path[len - 1] == '/')
		len--;
	if (len < 2 || path[0] != '/' || len >= size)
		return false;
	memcpy(into, path, len);
	into[len] = 0;
	for (const char *c = into; c != nullptr; c = strchr(c + 1, '/')) {
		const char *name = c + 1;
		size_t n = strcspn(name, "/");
		if (n == 0 || (n == 1 && name[0] == '.') ||
		    (n == 2 && name[0] == '.' && name[1] == '.'))
			return false;
	}
	return true;
}

// True when path is inside, or is, dir.
static bool
is_within(const char *path, const char *dir)
{
	size_t n = strlen(dir);
	return strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == 0);
}

static void
keep_path(shared_paths *s, const char *path, size_t len)
{
	char tidy[SHARED_PATH_MAX];
	if (!tidy_path(path, len, tidy, sizeof tidy))
		return;
	size_t kept = 0;
	for (size_t i = 0; i < s->count; i++) {
		if (is_within(tidy, s->path[i]))
			return;
		if (!is_within(s->path[i], tidy))
			memmove(s->path[kept++], s->path[i], sizeof s->path[i]);
	}
	s->count = kept;
	if (s->count < SHARED_MAX)
		memcpy(s->path[s->count++], tidy, sizeof tidy);
}

static const char *
env_value(char *const *env, const char *name)
{
	size_t n = strlen(name);
	for (; env != nullptr && *env != nullptr; env++)
		if (strncmp(*env, name, n) == 0 && (*env)[n] == '=')
			return *env + n + 1;
	return nullptr;
}

static void
keep_env_path(shared_paths *s, char *const *env, const char *name)
{
	const char *value = env_value(env, name);
	if (value != nullptr)
		keep_path(s, value, strlen(value));
}

// The socket paths of a bus address: "unix:path=P" entries, the entries
// split by ';' and their keys by ','. An escaped path ('%') is left out.
static void
keep_bus_paths(shared_paths *s, const char *address)
{
	for (const char *entry = address; entry != nullptr && *entry != 0;) {
		size_t len = strcspn(entry, ";");
		if (strncmp(entry, "unix:", 5) == 0) {
			for (const char *key = entry + 5; key < entry + len;) {
				size_t klen = strcspn(key, ",;");
				if (strncmp(key, "path=", 5) == 0 &&
				    memchr(key + 5, '%', klen - 5) == nullptr)
					keep_path(s, key + 5, klen - 5);
				key += klen + 1;
			}
		}
		entry = entry[len] == 0 ? nullptr : entry + len + 1;
	}
}

void
session_paths(char *const *env, shared_paths *into)
{
	into->count = 0;
	keep_env_path(into, env, "HOME");
	keep_env_path(into, env, "XDG_RUNTIME_DIR");
	if (env_value(env, "DISPLAY") != nullptr)
		keep_path(into, "/tmp/.X11-unix", strlen("/tmp/.X11-unix"));
	keep_env_path(into, env, "XAUTHORITY");
	const char *wayland = env_value(env, "WAYLAND_DISPLAY");
	if (wayland != nullptr && wayland[0] == '/')
		keep_path(into, wayland, strlen(wayland));
	const char *bus = env_value(env, "DBUS_SESSION_BUS_ADDRESS");
	if (bus != nullptr)
		keep_bus_paths(into, bus);
}
