/*
 * Reads what a test's process is doing from its /proc files: each query reads a whole file through
 * proc_file and parses it, and a missing file reads as empty text, so a process that is gone gives
 * each query's "none" value. waiting_for_events and waited_child join several such reads, each a
 * separate snapshot.
 */
#include "proc_watch.h"

#include <fstream>
#include <sstream>
#include <sys/syscall.h>

std::string
proc_file(pid_t pid, const std::string &file)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

bool
signal_in(pid_t pid, const std::string &field, int sig)
{
	std::string status = proc_file(pid, "status");
	size_t at = status.find("\n" + field + ":");
	if (at == std::string::npos)
		return false;
	// The set is hexadecimal after "Field:" and a tab; signal N is bit N-1, so signal 2 is the
	// value 2.
	unsigned long long set = std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
	return set & (1ULL << (sig - 1));
}

long
sleeping_in(pid_t pid, long *first_arg)
{
	std::istringstream in(proc_file(pid, "syscall"));
	long call = -1;
	std::string arg;
	if (!(in >> call) || !(in >> arg))
		return -1;
	if (first_arg)
		*first_arg = std::stol(arg, nullptr, 16);
	return call;
}

char
state_of(pid_t pid)
{
	std::string stat = proc_file(pid, "stat");
	// The last ')' is searched for, since the name in parentheses may itself hold ')' or blanks;
	// the state letter comes after the blank that follows it.
	size_t paren = stat.rfind(')');
	return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

bool
waiting_for_events(pid_t pid)
{
	auto in_wait = [&] {
		long call = sleeping_in(pid);
		return call == SYS_ppoll || call == SYS_pselect6;
	};
	return in_wait() && state_of(pid) == 'S' && in_wait();
}

bool
still_watches(pid_t pid)
{
	// Only descriptors 0 to 63 are looked at.
	for (int fd = 0; fd < 64; fd++)
		if (proc_file(pid, "fdinfo/" + std::to_string(fd)).find("inotify wd:") !=
		    std::string::npos)
			return true;
	return false;
}

std::vector<pid_t>
children_of(pid_t pid)
{
	std::istringstream in(proc_file(pid, "task/" + std::to_string(pid) + "/children"));
	std::vector<pid_t> out;
	for (pid_t child; in >> child;)
		out.push_back(child);
	return out;
}

pid_t
waited_child(pid_t parent)
{
	long pid = 0;
	std::vector<pid_t> children = children_of(parent);
	// A wait4 counts only when its first argument is the process's one and only child.
	if (sleeping_in(parent, &pid) == SYS_wait4 && children.size() == 1 && children[0] == pid)
		return (pid_t)pid;
	return 0;
}
