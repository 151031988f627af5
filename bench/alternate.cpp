// Runs several commands in turn, round after round, and reports for each
// the median and the fastest wall-clock time and its peak resident memory.
// Alternating the commands spreads any drift of the machine (frequency,
// caches, other load) over all of them alike.
//
// usage: alternate ROUNDS PLAN-FILE
// A plan line: NAME<TAB>STDIN-FILE<TAB>STDOUT-FILE<TAB>PROGRAM<TAB>ARG...
// Output, a line per command: NAME MEDIAN-MS MIN-MS MAX-RSS-KB
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <vector>

extern char **environ;

namespace
{

struct command {
	std::string name, in, out;
	std::vector<std::string> argv;
	std::vector<double> ms;
	long max_rss_kb = 0;
};

std::vector<std::string>
split(const std::string &line)
{
	std::vector<std::string> out;
	size_t at = 0;
	for (;;) {
		size_t tab = line.find('\t', at);
		out.push_back(line.substr(at, tab - at));
		if (tab == std::string::npos)
			return out;
		at = tab + 1;
	}
}

double
now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void
run_once(command &c)
{
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, c.in.c_str(), O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	std::vector<char *> argv;
	for (std::string &a : c.argv)
		argv.push_back(&a[0]);
	argv.push_back(nullptr);

	double start = now_ms();
	pid_t pid;
	int e = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
	if (e != 0) {
		fprintf(stderr, "alternate: %s: %s\n", argv[0], strerror(e));
		exit(1);
	}
	int status;
	struct rusage ru;
	while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR)
		;
	c.ms.push_back(now_ms() - start);
	posix_spawn_file_actions_destroy(&fa);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "alternate: %s failed (status %d)\n", c.name.c_str(), status);
		exit(1);
	}
	c.max_rss_kb = std::max(c.max_rss_kb, ru.ru_maxrss);
}

} // namespace

int
main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: alternate ROUNDS PLAN-FILE\n");
		return 2;
	}
	int rounds = atoi(argv[1]);
	FILE *plan = fopen(argv[2], "r");
	if (!plan) {
		perror(argv[2]);
		return 2;
	}
	std::vector<command> commands;
	char line[8192];
	while (fgets(line, sizeof line, plan)) {
		std::string l(line, strcspn(line, "\n"));
		if (l.empty() || l[0] == '#')
			continue;
		std::vector<std::string> f = split(l);
		if (f.size() < 4) {
			fprintf(stderr, "alternate: bad plan line: %s\n", l.c_str());
			return 2;
		}
		command c;
		c.name = f[0];
		c.in = f[1];
		c.out = f[2];
		c.argv.assign(f.begin() + 3, f.end());
		commands.push_back(c);
	}
	// One warm-up run each, not counted: page cache, first-touch faults.
	for (command &c : commands) {
		run_once(c);
		c.ms.clear();
	}
	for (int r = 0; r < rounds; r++)
		for (size_t i = 0; i < commands.size(); i++)
			run_once(commands[(i + r) % commands.size()]);
	for (command &c : commands) {
		std::sort(c.ms.begin(), c.ms.end());
		size_t n = c.ms.size();
		double median = n % 2 ? c.ms[n / 2] : (c.ms[n / 2 - 1] + c.ms[n / 2]) / 2;
		printf("%s %.4f %.4f %ld\n", c.name.c_str(), median, c.ms[0], c.max_rss_kb);
	}
	return 0;
}
