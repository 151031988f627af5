// The relay benchmark: bursts of launchers written into a watched guest
// directory, relayed by launcher-relayd or by an inotifywait pipeline under
// dash, and the latency from one close-after-write to the converter's start.
// Runs in a private mount namespace with a tmpfs over /opt (bench/relay.sh).
//
// usage: relay-bench BIN-DIR ROUNDS BURST...
// Prints a line per measurement: "burst WHO N SECONDS LOST",
// "latency WHO MEDIAN-US" and "rss launcher-relayd KB".
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

const std::string images = "/opt/korvane/images/";
std::string bin;

long long
now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void
sleep_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, nullptr);
}

[[noreturn]] void
die(const std::string &what)
{
	fprintf(stderr, "relay-bench: %s: %s\n", what.c_str(), strerror(errno));
	exit(1);
}

void
run(const std::vector<std::string> &cmd)
{
	std::vector<char *> argv;
	for (const std::string &a : cmd)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	pid_t pid;
	if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
		die(cmd[0]);
	int status;
	waitpid(pid, &status, 0);
}

void
copy_file(const std::string &from, const std::string &to)
{
	run({"cp", from, to});
	chmod(to.c_str(), 0755);
}

// What the converter logged: name -> start time.
std::map<std::string, long long>
read_log(const std::string &log)
{
	std::map<std::string, long long> out;
	FILE *f = fopen(log.c_str(), "r");
	if (!f)
		return out;
	char line[4200];
	while (fgets(line, sizeof line, f)) {
		char *space = strrchr(line, ' ');
		if (!space)
			continue;
		*space = 0;
		out[line] = atoll(space + 1);
	}
	fclose(f);
	return out;
}

size_t
log_lines(const std::string &log)
{
	FILE *f = fopen(log.c_str(), "r");
	if (!f)
		return 0;
	size_t n = 0;
	for (int c; (c = getc(f)) != EOF;)
		n += c == '\n';
	fclose(f);
	return n;
}

void
write_launcher(const std::string &path)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	static const char text[] =
	    "[Desktop Entry]\nType=Application\nName=Bench\nExec=/usr/bin/true\n";
	if (fd < 0 || write(fd, text, sizeof text - 1) < 0 || close(fd) != 0)
		die("write " + path);
}

struct watcher {
	std::string who, image, dir, log;
	pid_t pid = -1;
};

// A fresh image with an empty watched directory and the converter.
watcher
prepare(const std::string &who, int round)
{
	watcher w;
	w.who = who;
	w.image = who + "-" + std::to_string(round);
	std::string root = images + w.image;
	run({"mkdir", "-p", root + "/.korvane", root + "/usr/share/applications"});
	std::string conv = root + "/.korvane/app-launcher-convert";
	copy_file(bin + "/tick-convert", conv);
	w.dir = root + "/usr/share/applications";
	w.log = conv + ".log";
	return w;
}

void
start(watcher &w)
{
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
	posix_spawnattr_setpgroup(&attr, 0);
	std::vector<std::string> cmd;
	if (w.who == "launcher-relayd") {
		cmd = {bin + "/launcher-relayd", w.image, "usr/share/applications"};
	} else {
		std::string conv = images + w.image + "/.korvane/app-launcher-convert";
		cmd = {"/bin/dash",
		       "-c",
		       "inotifywait -m -q -e close_write,moved_to,moved_from,create,delete "
		       "--format '%e %f' \"$1\" | while read ev f; do case $ev in "
		       "CLOSE_WRITE*|MOVED_TO*) \"$2\" \"usr/share/applications/$f\";; esac; done",
		       "pipeline",
		       w.dir,
		       conv};
	}
	std::vector<char *> argv;
	for (const std::string &a : cmd)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	if (posix_spawn(&w.pid, argv[0], &fa, &attr, argv.data(), environ) != 0)
		die(cmd[0]);
	posix_spawn_file_actions_destroy(&fa);
	posix_spawnattr_destroy(&attr);
	// Ready once a probe launcher comes through (the watch is in place).
	for (int i = 0; log_lines(w.log) == 0; i++) {
		if (i % 50 == 0)
			write_launcher(w.dir + "/probe.desktop");
		if (i > 2000) {
			fprintf(stderr, "relay-bench: %s never relayed the probe\n", w.who.c_str());
			exit(1);
		}
		sleep_ms(5);
	}
	sleep_ms(100);
	unlink(w.log.c_str());
}

long
rss_kb(pid_t pid)
{
	FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
	long kb = -1;
	char line[256];
	while (f && fgets(line, sizeof line, f))
		if (strncmp(line, "VmHWM:", 6) == 0)
			kb = atol(line + 6);
	if (f)
		fclose(f);
	return kb;
}

void
stop(watcher &w)
{
	kill(-w.pid, SIGTERM);
	int status;
	waitpid(w.pid, &status, 0);
}

// Writes n launchers as fast as it can and waits (bounded) until each has
// reached the converter. Returns the seconds from the first write to the
// last converter start; counts the launchers that never arrived.
double
burst(watcher &w, int n, int *lost)
{
	long long t0 = now_ns();
	for (int i = 0; i < n; i++)
		write_launcher(w.dir + "/launcher-" + std::to_string(i) + ".desktop");
	long long deadline = now_ns() + 300LL * 1000000000LL;
	size_t last = 0;
	long long last_change = now_ns();
	while (log_lines(w.log) < (size_t)n && now_ns() < deadline) {
		size_t lines = log_lines(w.log);
		if (lines != last) {
			last = lines;
			last_change = now_ns();
		} else if (now_ns() - last_change > 10LL * 1000000000LL) {
			break; // nothing more for 10 s: the rest is lost
		}
		sleep_ms(20);
	}
	std::map<std::string, long long> seen = read_log(w.log);
	long long t_last = t0;
	*lost = 0;
	for (int i = 0; i < n; i++) {
		auto it =
		    seen.find("usr/share/applications/launcher-" + std::to_string(i) + ".desktop");
		if (it == seen.end())
			++*lost;
		else
			t_last = std::max(t_last, it->second);
	}
	return (t_last - t0) / 1e9;
}

// Median microseconds from a close-after-write to the converter's start.
double
latency(watcher &w, int samples)
{
	std::vector<double> us;
	for (int i = 0; i < samples; i++) {
		std::string name = "single-" + std::to_string(i) + ".desktop";
		std::string path = w.dir + "/" + name;
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (fd < 0 || write(fd, "x\n", 2) != 2)
			die("write " + path);
		close(fd);
		long long closed = now_ns();
		std::string key = "usr/share/applications/" + name;
		for (int wait = 0; wait < 2000; wait++) {
			std::map<std::string, long long> seen = read_log(w.log);
			auto it = seen.find(key);
			if (it != seen.end()) {
				us.push_back((it->second - closed) / 1e3);
				break;
			}
			sleep_ms(1);
		}
		sleep_ms(5);
	}
	std::sort(us.begin(), us.end());
	return us.empty() ? -1 : us[us.size() / 2];
}

} // namespace

int
main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: relay-bench BIN-DIR ROUNDS BURST...\n");
		return 2;
	}
	bin = argv[1];
	int rounds = atoi(argv[2]);
	const char *const whos[] = {"launcher-relayd", "pipeline"};
	for (int a = 3; a < argc; a++) {
		int n = atoi(argv[a]);
		for (int r = 0; r < rounds; r++) {
			for (const char *who : whos) {
				watcher w = prepare(who, r * 100 + a);
				start(w);
				int lost;
				double s = burst(w, n, &lost);
				printf("burst %s %d %.4f %d\n", who, n, s, lost);
				if (w.who == "launcher-relayd")
					printf("rss launcher-relayd %ld\n", rss_kb(w.pid));
				fflush(stdout);
				stop(w);
			}
		}
	}
	for (const char *who : whos) {
		watcher w = prepare(who, 99999);
		start(w);
		printf("latency %s %.1f\n", who, latency(w, 101));
		fflush(stdout);
		stop(w);
	}
	return 0;
}
