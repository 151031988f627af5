#include "guest_ids.h"

#include "atomic_write.h"
#include "frontend_layout.h"
#include "route_wire.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#define CAPABILITY_XATTR "security.capability"

size_t
ranges_of_other_images(const char *image_name, id_range *taken, size_t max)
{
	size_t n = 0;
	DIR *d = opendir(ROUTE_IMAGES_DIR);
	for (struct dirent *e; d != nullptr && n < max && (e = readdir(d)) != nullptr;) {
		if (e->d_name[0] == '.' || strcmp(e->d_name, image_name) == 0)
			continue;
		int root =
		    openat(dirfd(d), e->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		const char *why;
		if (root != -1 && read_id_range(root, &taken[n], &why))
			n++;
		if (root != -1)
			close(root);
	}
	if (d != nullptr)
		closedir(d);
	return n;
}

id_range
give_range(const char *image_name, int root_fd, int korvane_fd)
{
	id_range r;
	const char *why;
	if (read_id_range(root_fd, &r, &why))
		return r;
	if (strcmp(why, "not root's alone") == 0)
		errx(1,
		     "%s%s/" ID_RANGE_FILE " or its folder is not root's alone (owned by root, "
		     "writable by nobody else, no link): the image's range cannot be trusted",
		     ROUTE_IMAGES_DIR, image_name);
	if (strcmp(why, "missing") != 0)
		errx(1,
		     "%s%s/" ID_RANGE_FILE " is %s: the image's IDs are not known; remove the file "
		     "if the image's files were never given a range",
		     ROUTE_IMAGES_DIR, image_name, why);
	// Two images given their ranges at once must not both find the same
	// slot free: the images' folder is locked while one is chosen and
	// written.
	int images = open(ROUTE_IMAGES_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (images == -1 || flock(images, LOCK_EX) == -1)
		err(1, "cannot lock %s", ROUTE_IMAGES_DIR);
	static id_range taken[ID_RANGE_SLOTS];
	size_t n = ranges_of_other_images(image_name, taken, ID_RANGE_SLOTS);
	if (!lowest_free_range(taken, n, &r))
		errx(1, "every range of IDs is taken by another image");
	char text[64], shown[sizeof ROUTE_IMAGES_DIR + 512];
	size_t len = format_id_range(&r, text, sizeof text);
	snprintf(shown, sizeof shown, "%s%s/.korvane", ROUTE_IMAGES_DIR, image_name);
	write_atomically(korvane_fd, shown, strchr(ID_RANGE_FILE, '/') + 1, text, len, 0644,
	                 regular_file_replaceable);
	close(images);
	printf("%s/%s: the guest's IDs 0-%u are the host's %u-%u\n", shown,
	       strchr(ID_RANGE_FILE, '/') + 1, r.count - 1, r.first, r.first + r.count - 1);
	return r;
}

bool
root_folder_as_it_should_be(const struct stat *st, const id_range *r)
{
	return S_ISDIR(st->st_mode) && st->st_uid == 0 && st->st_gid == r->first &&
	       (st->st_mode & 07777) == IMAGE_ROOT_MODE;
}

bool
set_root_folder(const char *image_name, int root_fd, const id_range *r)
{
	struct stat st;
	if (fstat(root_fd, &st) == -1)
		err(1, "%s%s", ROUTE_IMAGES_DIR, image_name);
	if (root_folder_as_it_should_be(&st, r))
		return false;
	if (fchown(root_fd, 0, r->first) == -1 || fchmod(root_fd, IMAGE_ROOT_MODE) == -1)
		err(1, "%s%s: cannot give the root folder to the guest's root group",
		    ROUTE_IMAGES_DIR, image_name);
	printf("%s%s: root's, the guest's root group's (%u), mode %o\n", ROUTE_IMAGES_DIR,
	       image_name, r->first, (unsigned)IMAGE_ROOT_MODE);
	return true;
}

// The mount a file open at fd is on.
static bool
mount_of(int fd, struct statx *stx)
{
	return statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID,
	             stx) == 0 &&
	       (stx->stx_mask & STATX_MNT_ID);
}

// Gives the file dir_fd/name, open at path_fd (O_PATH) with the status stx,
// path in the image, the guest's IDs uid and gid, keeping its set-user-ID
// and set-group-ID bits, which the change of owner clears, and its file
// capability, which the change drops and which must now name the guest's
// root to hold in its namespace. A regular file or a directory is changed
// through a descriptor of its own, opened without following a link and
// found to be the file looked at: an O_PATH descriptor reaches its mode
// and attributes only through /proc, which a root made ready before it
// boots may not have.
static void
shift_file(int dir_fd, const char *name, int path_fd, const struct statx *stx, unsigned uid,
           unsigned gid, const char *path, id_walk *w)
{
	int fd = -1;
	if (S_ISREG(stx->stx_mode) || S_ISDIR(stx->stx_mode)) {
		fd =
		    openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
		struct stat st;
		if (fd == -1 || fstat(fd, &st) == -1 || st.st_ino != stx->stx_ino ||
		    (st.st_mode & S_IFMT) != (stx->stx_mode & S_IFMT)) {
			warnx("%s changed while it was looked at; left as it is", path);
			w->failed = true;
			if (fd != -1)
				close(fd);
			return;
		}
	}
	unsigned char cap[64], v3[VFS_CAP_V3_SIZE];
	ssize_t cap_len =
	    S_ISREG(stx->stx_mode) ? fgetxattr(fd, CAPABILITY_XATTR, cap, sizeof cap) : -1;
	int changed =
	    fd != -1 ? fchown(fd, uid, gid) : fchownat(path_fd, "", uid, gid, AT_EMPTY_PATH);
	if (changed == -1) {
		warn("cannot give %s the guest's IDs", path);
		w->failed = true;
		if (fd != -1)
			close(fd);
		return;
	}
	w->shifted++;
	struct stat now;
	if (fd != -1 && fstat(fd, &now) == 0 && (now.st_mode & 07777) != (stx->stx_mode & 07777) &&
	    fchmod(fd, stx->stx_mode & 07777) == -1) {
		warn("%s: cannot set its mode back to %o", path, stx->stx_mode & 07777);
		w->failed = true;
	}
	if (cap_len > 0 && (!capability_for_range(cap, (size_t)cap_len, &w->range, v3) ||
	                    fsetxattr(fd, CAPABILITY_XATTR, v3, sizeof v3, 0) == -1)) {
		warnx("%s: its file capabilities are left out: they cannot be made to hold for "
		      "the guest's root",
		      path);
		w->caps_left++;
	} else if (cap_len > 0) {
		w->caps_kept++;
	}
	if (fd != -1)
		close(fd);
}

// One entry of the image, dir_fd/name, whose path in the image is path:
// what its owners become, and the change when the walk applies it.
// Returns the entry open (O_PATH) when it is a directory of the image's
// mount to go into, else -1.
static int
visit(int dir_fd, const char *name, const char *path, id_walk *w)
{
	int fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	struct statx stx;
	if (fd == -1 || !mount_of(fd, &stx)) {
		if (fd != -1)
			close(fd);
		return -1; // gone meanwhile
	}
	if ((int)stx.stx_mnt_id != w->mount_id) {
		close(fd);
		return -1;
	}
	w->entries++;
	unsigned uid, gid;
	id_shift_t su = id_shift_of(&w->range, stx.stx_uid, &uid);
	id_shift_t sg = id_shift_of(&w->range, stx.stx_gid, &gid);
	if (su == ID_FOREIGN || sg == ID_FOREIGN) {
		if (w->foreign++ == 0) {
			snprintf(w->first_foreign, sizeof w->first_foreign, "%s", path);
			w->foreign_uid = stx.stx_uid;
			w->foreign_gid = stx.stx_gid;
		}
	} else if (su == ID_SHIFT || sg == ID_SHIFT) {
		if (w->to_shift++ == 0)
			snprintf(w->first_unshifted, sizeof w->first_unshifted, "%s", path);
		if (w->apply)
			shift_file(dir_fd, name, fd, &stx, uid, gid, path, w);
	}
	if (!S_ISDIR(stx.stx_mode)) {
		close(fd);
		return -1;
	}
	return fd;
}

// Every entry beneath the directory open at dir_fd, whose path in the
// image is path (len bytes, in a buffer of PATH_MAX_IN bytes).
enum { PATH_MAX_IN = 4096 };

static void
walk_dir(int dir_fd, char *path, size_t len, int depth, id_walk *w)
{
	int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	DIR *d = fd == -1 ? nullptr : fdopendir(fd);
	if (d == nullptr) {
		if (fd != -1)
			close(fd);
		if (!w->quiet)
			warn("%s: cannot be read", len == 0 ? "/" : path);
		w->failed = true;
		return;
	}
	for (struct dirent *e; (e = readdir(d)) != nullptr;) {
		if (w->limit != 0 && w->entries >= w->limit)
			break;
		if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
			continue;
		// The integration directory stays root's, as do its files, and
		// so does the converters log, which the front ends write as root.
		if (depth == 1 && (strcmp(e->d_name, ".korvane") == 0 ||
		                   strcmp(e->d_name, FRONTEND_LOG_NAME) == 0))
			continue;
		size_t name_len = strlen(e->d_name);
		if (len + 1 + name_len >= PATH_MAX_IN) {
			warnx("%s/%s: too long a path; not gone into", path, e->d_name);
			w->failed = true;
			continue;
		}
		path[len] = '/';
		memcpy(path + len + 1, e->d_name, name_len + 1);
		int sub = visit(dirfd(d), e->d_name, path, w);
		if (sub != -1 && (w->max_depth == 0 || depth < w->max_depth))
			walk_dir(sub, path, len + 1 + name_len, depth + 1, w);
		if (sub != -1)
			close(sub);
		path[len] = '\0';
	}
	closedir(d);
}

void
walk_image_ids(int root_fd, id_walk *w)
{
	struct statx stx;
	if (!mount_of(root_fd, &stx))
		err(1, "cannot tell the image's mount");
	w->mount_id = (int)stx.stx_mnt_id;
	static char path[PATH_MAX_IN];
	path[0] = '\0';
	walk_dir(root_fd, path, 0, 1, w);
}

static long
seconds_since(const struct timespec *start)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (long)(now.tv_sec - start->tv_sec);
}

bool
give_guest_ids(const char *image_name, const char *image_path, int root_fd, bool *failed)
{
	// A root folder of another user's is not taken over: it may be no
	// image at all.
	struct stat st;
	if (fstat(root_fd, &st) == -1)
		err(1, "%s", image_path);
	if (st.st_uid != 0)
		errx(1, "%s is owned by uid %u, not root: chown root %s if it is the image",
		     image_path, (unsigned)st.st_uid, image_path);
	if (mkdirat(root_fd, ".korvane", 0755) == -1 && errno != EEXIST)
		err(1, "cannot make %s/.korvane", image_path);
	int korvane = openat(root_fd, ".korvane", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (korvane == -1)
		err(1, "%s/.korvane: not a directory (or a link); left as it is", image_path);
	id_range r = give_range(image_name, root_fd, korvane);
	close(korvane);
	// Counted first, so that an image with files of a foreign owner is
	// refused whole, before any of its files changed.
	static id_walk w;
	w = id_walk{};
	w.range = r;
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	walk_image_ids(root_fd, &w);
	if (w.foreign != 0)
		errx(1,
		     "%s%s is owned by uid %u, gid %u: neither the guest's own IDs (below %u) nor "
		     "the image's range %u-%u (%lu such file%s): a damaged image, or one given "
		     "another range; nothing was changed",
		     image_path, w.first_foreign, w.foreign_uid, w.foreign_gid, r.count, r.first,
		     r.first + r.count - 1, w.foreign, w.foreign == 1 ? "" : "s");
	bool changed = set_root_folder(image_name, root_fd, &r);
	*failed = w.failed;
	if (w.to_shift == 0)
		return changed;
	printf("giving %s's files the IDs %u-%u…\n", image_name, r.first, r.first + r.count - 1);
	fflush(stdout);
	unsigned long looked = w.entries;
	w = id_walk{};
	w.range = r;
	w.apply = true;
	walk_image_ids(root_fd, &w);
	printf("%s: %lu of %lu files given the guest's IDs in %ld s", image_name, w.shifted, looked,
	       seconds_since(&start));
	if (w.caps_kept != 0 || w.caps_left != 0)
		printf("; %lu file capabilities kept, %lu left out", w.caps_kept, w.caps_left);
	printf("\n");
	*failed = *failed || w.failed || w.caps_left != 0;
	return true;
}
