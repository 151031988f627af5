// A launcher read by GLib's key-file reader, the reader that most desktops
// use: the launcher on standard input is loaded with its translations,
// and every group and key is written out again, one line each, its value
// read as a desktop reads a string (escapes undone, UTF-8 checked). It
// stands for a launcher converter built on that reader, to weigh its size
// and start against the converter's own reader. Exits 1, with GLib's
// message, for a launcher that the reader refuses; a value that it loads
// but cannot read as a string is named on standard error and left out,
// as a desktop leaves it out.
//
// usage: glib-keyfile <LAUNCHER
#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

// As large as the launchers that the converter accepts.
#define LAUNCHER_MAX 524288 // bytes: 512 KiB

static char launcher[LAUNCHER_MAX + 1];

static size_t
read_stdin(void)
{
	size_t len = 0;
	ssize_t n;
	while (len <= LAUNCHER_MAX && (n = read(0, launcher + len, sizeof launcher - len)) != 0) {
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			perror("glib-keyfile: standard input");
			_exit(1);
		}
		len += (size_t)n;
	}
	if (len > LAUNCHER_MAX) {
		fprintf(stderr, "glib-keyfile: larger than %d bytes\n", LAUNCHER_MAX);
		_exit(1);
	}
	return len;
}

static void
write_group(GKeyFile *kf, const char *group)
{
	printf("[%s]\n", group);
	gchar **keys = g_key_file_get_keys(kf, group, nullptr, nullptr);
	for (gchar **k = keys; k != nullptr && *k != nullptr; k++) {
		GError *error = nullptr;
		gchar *value = g_key_file_get_string(kf, group, *k, &error);
		if (value != nullptr)
			printf("%s=%s\n", *k, value);
		else
			fprintf(stderr, "glib-keyfile: [%s] %s: %s\n", group, *k, error->message);
		g_clear_error(&error);
		g_free(value);
	}
	g_strfreev(keys);
}

int
main()
{
	size_t len = read_stdin();
	GKeyFile *kf = g_key_file_new();
	GError *error = nullptr;
	if (!g_key_file_load_from_data(kf, launcher, len, G_KEY_FILE_KEEP_TRANSLATIONS, &error)) {
		fprintf(stderr, "glib-keyfile: %s\n", error->message);
		return 1;
	}
	gchar **groups = g_key_file_get_groups(kf, nullptr);
	for (gchar **g = groups; *g != nullptr; g++)
		write_group(kf, *g);
	g_strfreev(groups);
	g_key_file_free(kf);
	return fflush(stdout) == 0 ? 0 : 1;
}
