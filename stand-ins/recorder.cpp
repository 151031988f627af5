// A stand-in for any outside program (guest tool, host tool, converter,
// cleaner): it records how it was started and ends as it is told.
//
// It appends one block to "<its own path>.record" (testing/record_format.h):
// its argument vector, environment, real and effective IDs, supplementary
// groups, umask, resource limits, working directory, open descriptors and
// signal state.
// "<its own path>.behaviour" says how to end, one instruction a line:
//   wait-file PATH   wait until PATH exists before ending
//   exit N           exit with status N (default 0)
//   signal N         end by signal N
#include "record_format.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static char self[4096];

static void
put_fds(FILE *f, int own_fd)
{
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return;
	struct dirent *e;
	while ((e = readdir(d)) != nullptr) {
		if (e->d_name[0] == '.')
			continue;
		int fd = atoi(e->d_name);
		if (fd != dirfd(d) && fd != own_fd)
			fprintf(f, "%s\t%d\n", record_format::fd, fd);
	}
	closedir(d);
}

// The lines of /proc/self/status that say what a process inherited.
static void
put_process_state(FILE *f)
{
	FILE *st = fopen("/proc/self/status", "re");
	if (!st)
		return;
	char line[512];
	while (fgets(line, sizeof line, st)) {
		for (const char *key : record_format::status_keys) {
			size_t len = strlen(key);
			if (strncmp(line, key, len) != 0 || line[len] != ':')
				continue;
			char *v = line + len + 1;
			while (*v == ' ' || *v == '\t')
				v++;
			// Groups ends in a blank before its line feed.
			size_t end = strcspn(v, "\n");
			while (end > 0 && v[end - 1] == ' ')
				end--;
			fprintf(f, "%s\t%.*s\n", key, (int)end, v);
		}
	}
	fclose(st);
}

static void
put_limit(FILE *f, const char *name, int resource)
{
	struct rlimit rl;
	if (getrlimit(resource, &rl) != 0)
		return;
	fprintf(f, "%s\t%s", record_format::limit, name);
	for (rlim_t v : {rl.rlim_cur, rl.rlim_max}) {
		if (v == RLIM_INFINITY)
			fputs(" unlimited", f);
		else
			fprintf(f, " %llu", (unsigned long long)v);
	}
	fputc('\n', f);
}

static FILE *
open_record(void)
{
	// Static, as the other buffers: the recorder may run with a stack of a
	// few KiB.
	static char path[4200];
	snprintf(path, sizeof path, "%s.record", self);
	int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
	if (fd < 0) {
		fprintf(stderr, "recorder: cannot write %s: %s\n", path, strerror(errno));
		exit(126);
	}
	fchmod(fd, 0666);
	return fdopen(fd, "a");
}

static void
record_start(void)
{
	FILE *f = open_record();
	// Descriptors first, so that the ones this block opens are not listed.
	fprintf(f, "%s\n", record_format::begin);
	put_fds(f, fileno(f));
	fprintf(f, "%s\t%lu %lu %lu %lu\n", record_format::ids, (unsigned long)getuid(),
	        (unsigned long)geteuid(), (unsigned long)getgid(), (unsigned long)getegid());
	put_process_state(f);
	static const struct {
		const char *name;
		int resource;
	} limits[] = {
	    {"fsize", RLIMIT_FSIZE},     {"cpu", RLIMIT_CPU},
	    {"core", RLIMIT_CORE},       {"stack", RLIMIT_STACK},
	    {"nofile", RLIMIT_NOFILE},   {"nproc", RLIMIT_NPROC},
	    {"as", RLIMIT_AS},           {"data", RLIMIT_DATA},
	    {"memlock", RLIMIT_MEMLOCK}, {"msgqueue", RLIMIT_MSGQUEUE},
	    {"nice", RLIMIT_NICE},       {"rtprio", RLIMIT_RTPRIO},
	    {"rttime", RLIMIT_RTTIME},   {"sigpending", RLIMIT_SIGPENDING},
	    {"locks", RLIMIT_LOCKS},     {"rss", RLIMIT_RSS},
	};
	for (const auto &l : limits)
		put_limit(f, l.name, l.resource);
	fprintf(f, "%s\t%ld\n", record_format::pid, (long)getpid());
	char cwd[4096];
	if (getcwd(cwd, sizeof cwd) != nullptr)
		record_format::put_escaped(f, record_format::cwd, cwd);
	struct stat here;
	if (stat(".", &here) == 0)
		fprintf(f, "%s\t%lu:%lu\n", record_format::cwd_id, (unsigned long)here.st_dev,
		        (unsigned long)here.st_ino);
	for (char **e = environ; *e; e++)
		record_format::put_escaped(f, record_format::env, *e);
	fclose(f);
}

static void
record_args(int argc, char **argv)
{
	FILE *f = open_record();
	for (int i = 0; i < argc; i++)
		record_format::put_escaped(f, record_format::arg, argv[i]);
	fclose(f);
}

static void
wait_for_file(const char *path)
{
	struct timespec tick = {0, 5 * 1000 * 1000};
	while (access(path, F_OK) != 0)
		nanosleep(&tick, nullptr);
}

int
main(int argc, char **argv)
{
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0) {
		perror("recorder: /proc/self/exe");
		return 126;
	}
	self[n] = 0;
	record_start();
	record_args(argc, argv);

	static char path[4200];
	snprintf(path, sizeof path, "%s.behaviour", self);
	int code = 0, sig = 0;
	FILE *b = fopen(path, "re");
	static char line[4200];
	while (b && fgets(line, sizeof line, b)) {
		line[strcspn(line, "\n")] = 0;
		if (strncmp(line, "wait-file ", 10) == 0)
			wait_for_file(line + 10);
		else if (strncmp(line, "exit ", 5) == 0)
			code = atoi(line + 5);
		else if (strncmp(line, "signal ", 7) == 0)
			sig = atoi(line + 7);
	}
	if (b)
		fclose(b);
	FILE *f = open_record();
	fprintf(f, "%s\n", record_format::finished);
	fclose(f);
	if (sig) {
		signal(sig, SIG_DFL);
		sigset_t one;
		sigemptyset(&one);
		sigaddset(&one, sig);
		sigprocmask(SIG_UNBLOCK, &one, nullptr);
		raise(sig);
	}
	return code;
}
