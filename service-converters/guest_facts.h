// What the systemd converter asks of the image and the host while it makes
// a unit, as a table of operations: the converter's rules stay a pure
// function of the unit's text and these answers, which the program takes
// from the image's files and tests and the fuzzer give from memory.
#pragma once

#include <cstddef>

struct guest_user {
	unsigned uid, gid;
	char name[64], home[256], shell[256];
};

struct guest_facts {
	void *ctx;
	// The absolute guest path as the guest resolves it (its links and ".."
	// kept inside the image), written to out as an absolute guest path.
	// False when it cannot be: a link that leads nowhere in the image, a
	// component that is not a directory, a path too long.
	bool (*resolve_path)(void *ctx, const char *path, char *out, size_t size);
	// A user of the guest's /etc/passwd, by name or by number.
	bool (*user)(void *ctx, const char *name, guest_user *u);
	// A group of the guest's /etc/group, by name or by number.
	bool (*group)(void *ctx, const char *name, unsigned *gid);
	// The groups of the guest's /etc/group that list the user as a member,
	// at most max of them; -1 when there are more.
	int (*member_groups)(void *ctx, const char *user, unsigned *gids, int max);
	// Whether unit is a service of this image's own: the guest has its unit
	// file (for an instance, its template's), and the host has none of
	// those names that was not made for a guest.
	bool (*own_unit)(void *ctx, const char *unit);
	// A setting that was left out of the host unit, for the converters log.
	void (*note)(void *ctx, int line, const char *key, const char *why);
};

// The facts of the image at root (an absolute host path ending in a slash),
// read from its files and the host's unit directories; notes name
// guest_path.
void image_facts(guest_facts *facts, const char *root, const char *guest_path);
