// A stand-in for the converters and cleaners of an image's integration
// directory, one program under six names:
//
//   guest-service-converter NAME     /etc/init.d/NAME
//   upstart-service-converter NAME   /etc/init/NAME.conf
//   systemd-service-converter NAME   /lib/systemd/system/BASE.service
//   guest-service-cleaner NAME, upstart-service-cleaner NAME,
//   systemd-service-cleaner NAME     (the same three host definitions)
//
// It is what it is named (its file name), and the image root is where it
// lies: ROOT/.korvane/upstart-integration/NAME. A converter writes the host
// definition of the service from the guest's so that the guest's program
// runs through the translator wrapper, and marks it, in a comment, with
// $KORVANE_GUEST_WRAP_MARKER; written afresh, it is newer than the guest's.
// A host init script carries the guest script's LSB header. A cleaner
// removes the host definition only when it carries the marker.
// BASE is the service name up to its first '.'.
//
// On a host that runs systemd (/run/systemd/system exists), a converter or
// cleaner that changed a definition has systemd reload its units, so that
// the host tool that runs next sees the change (a new init script reaches
// systemd only through its SysV generator, which runs at a reload).
//
// The translator runs guest programs in the guest's world, so a systemd
// command goes through the guest's env, which then runs the guest's
// command by its guest path. exec-prefixer is looked up on PATH.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static const char wrapper[] = "/opt/korvane/bin/hxr_wrapper";
static const char integration_dir[] = "/.korvane/upstart-integration";

static std::string self_name, root, marker;

[[noreturn]] static void
fail(const std::string &what)
{
	fprintf(stderr, "%s: %s\n", self_name.c_str(), what.c_str());
	exit(1);
}

static std::string
system_error(const std::string &what)
{
	return what + ": " + strerror(errno);
}

static bool
read_file(const std::string &path, std::string *text)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return false;
	std::stringstream ss;
	ss << in.rdbuf();
	*text = ss.str();
	return true;
}

// For sh: the text as one word.
static std::string
quoted(const std::string &s)
{
	std::string out = "'";
	for (char c : s)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

static void
make_parents(const std::string &path)
{
	for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
		if (mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST)
			fail(system_error("mkdir " + path.substr(0, at)));
}

// Writes the host definition through a new file, so that it appears whole.
static int
open_new(const std::string &path, mode_t mode)
{
	make_parents(path);
	std::string tmp = path + ".korvane-new";
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd < 0)
		fail(system_error("create " + tmp));
	return fd;
}

static void
write_all(int fd, const std::string &s)
{
	if (write(fd, s.data(), s.size()) != (ssize_t)s.size())
		fail(system_error("write"));
}

static void
finish_new(int fd, const std::string &path)
{
	std::string tmp = path + ".korvane-new";
	if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0)
		fail(system_error("rename " + tmp));
	printf("%s: wrote %s\n", self_name.c_str(), path.c_str());
}

// The guest script's LSB header, which the host's update-rc.d and systemd's
// SysV generator read: its lines from "### BEGIN INIT INFO" to "### END
// INIT INFO", or nothing.
static std::string
lsb_header(const std::string &script)
{
	size_t begin = script.find("### BEGIN INIT INFO\n");
	if (begin == std::string::npos)
		return "";
	const std::string end_line = "### END INIT INFO\n";
	size_t end = script.find(end_line, begin);
	if (end == std::string::npos)
		return "";
	return script.substr(begin, end + end_line.size() - begin);
}

static void
convert_sysv(const std::string &name, const std::string &path)
{
	std::string guest;
	if (!read_file(root + path, &guest))
		fail(system_error("read " + root + path));
	int fd = open_new(path, 0755);
	write_all(fd, "#!/bin/sh\n# " + marker + ": the guest's init script " + name +
	                  ", run through the translator wrapper.\n" + lsb_header(guest) + "exec " +
	                  wrapper + " " + quoted(root + path) + " " + path + " \"$@\"\n");
	finish_new(fd, path);
}

// Puts the wrapper in front of the command of an exec stanza; a line that
// is none is returned as it is.
static std::string
wrapped_exec_line(const std::string &line)
{
	size_t at = line.find_first_not_of(" \t");
	if (at == std::string::npos)
		return line;
	for (const char *hook : {"pre-start", "post-start", "pre-stop", "post-stop"}) {
		size_t len = strlen(hook);
		if (line.compare(at, len, hook) == 0 &&
		    (line[at + len] == ' ' || line[at + len] == '\t')) {
			at = line.find_first_not_of(" \t", at + len);
			break;
		}
	}
	if (at == std::string::npos || line.compare(at, 4, "exec") != 0 ||
	    (line[at + 4] != ' ' && line[at + 4] != '\t'))
		return line;
	size_t command = line.find_first_not_of(" \t", at + 4);
	if (command == std::string::npos || line[command] != '/')
		return line;
	size_t end = line.find_first_of(" \t", command);
	std::string program = line.substr(command, end - command);
	return line.substr(0, command) + wrapper + " " + root + program + " " +
	       line.substr(command);
}

static void
convert_upstart(const std::string &name, const std::string &path)
{
	std::string guest;
	if (!read_file(root + path, &guest))
		fail(system_error("read " + root + path));
	std::string host =
	    "# " + marker + ": the guest's job " + name + ", run through the translator wrapper.\n";
	std::istringstream lines(guest);
	std::string line;
	while (std::getline(lines, line))
		host += wrapped_exec_line(line) + "\n";
	int fd = open_new(path, 0644);
	write_all(fd, host);
	finish_new(fd, path);
}

static void
convert_systemd(const std::string &name, const std::string &path)
{
	int in = open((root + path).c_str(), O_RDONLY | O_CLOEXEC);
	if (in < 0)
		fail(system_error("open " + root + path));
	int out = open_new(path, 0644);
	write_all(out, "# " + marker + ": the guest's unit for " + name +
	                   ", its commands run through the translator wrapper.\n");
	std::string prefix = std::string(wrapper) + " " + root + "/usr/bin/env /usr/bin/env";
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in, 0);
		dup2(out, 1);
		execlp("exec-prefixer", "exec-prefixer", prefix.c_str(), (char *)nullptr);
		perror("exec-prefixer");
		_exit(127);
	}
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
	    WEXITSTATUS(status) != 0)
		fail("exec-prefixer failed");
	close(in);
	finish_new(out, path);
}

static void
clean(const std::string &path)
{
	std::string text;
	if (!read_file(path, &text)) {
		printf("%s: %s is not there\n", self_name.c_str(), path.c_str());
		return;
	}
	// Searched as the bridge searches it: up to the first zero byte.
	if (strstr(text.c_str(), marker.c_str()) == nullptr)
		fail(path + " was not made for the guest; left alone");
	if (unlink(path.c_str()) != 0)
		fail(system_error("remove " + path));
	printf("%s: removed %s\n", self_name.c_str(), path.c_str());
}

static void
reload_systemd()
{
	if (access("/run/systemd/system", F_OK) != 0)
		return;
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		execl("/bin/systemctl", "systemctl", "daemon-reload", (char *)nullptr);
		perror("systemctl");
		_exit(127);
	}
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
	    WEXITSTATUS(status) != 0)
		fail("systemctl daemon-reload failed");
}

int
main(int argc, char **argv)
{
	char self[4096];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0)
		return 126;
	self[n] = 0;
	std::string path = self;
	size_t slash = path.rfind('/');
	self_name = path.substr(slash + 1);
	root = path.substr(0, slash);
	size_t dir_len = strlen(integration_dir);
	if (root.size() < dir_len ||
	    root.compare(root.size() - dir_len, dir_len, integration_dir) != 0)
		fail("not in an integration directory: " + path);
	root.resize(root.size() - dir_len);

	if (argc != 2 || argv[1][0] == '\0' || strchr(argv[1], '/'))
		fail("usage: " + self_name + " service-name");
	const char *m = getenv("KORVANE_GUEST_WRAP_MARKER");
	if (m == nullptr || *m == '\0')
		fail("KORVANE_GUEST_WRAP_MARKER is not set");
	marker = m;
	std::string name = argv[1];
	std::string base = name.substr(0, name.find('.'));

	const std::string sysv = "/etc/init.d/" + name, upstart = "/etc/init/" + name + ".conf",
	                  systemd = "/lib/systemd/system/" + base + ".service";
	if (self_name == "guest-service-converter")
		convert_sysv(name, sysv);
	else if (self_name == "upstart-service-converter")
		convert_upstart(name, upstart);
	else if (self_name == "systemd-service-converter")
		convert_systemd(name, systemd);
	else if (self_name == "guest-service-cleaner")
		clean(sysv);
	else if (self_name == "upstart-service-cleaner")
		clean(upstart);
	else if (self_name == "systemd-service-cleaner")
		clean(systemd);
	else
		fail("unknown converter or cleaner name");
	reload_systemd();
	return 0;
}
