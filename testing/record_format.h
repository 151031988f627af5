// The record file of the recorder stand-in, written by stand-ins/recorder.cpp
// and read by the tests through sandbox::records: one block a run, from a
// "begin" line to a "finished" line that only a run that got to its end
// writes. Between them, a line a fact: its key, a tab, its value, with
// line feeds, tabs and backslashes escaped so that a value stays on its line.
#pragma once

#include <cstdio>
#include <string>

namespace record_format
{

inline constexpr char begin[] = "begin";
inline constexpr char finished[] = "finished";
inline constexpr char arg[] = "arg";     // one a word of the argument vector, in order
inline constexpr char env[] = "env";     // one an environment entry, in order
inline constexpr char ids[] = "ids";     // real and effective user ID, real and effective group ID
inline constexpr char fd[] = "fd";       // one an open descriptor
inline constexpr char limit[] = "limit"; // NAME SOFT HARD, "unlimited" for none
inline constexpr char pid[] = "pid";     // the process ID
inline constexpr char cwd[] = "cwd";     // the working directory, as the process sees it
// The working directory's device and inode, "DEV:INO": it names the folder
// even where no path of the process's own namespace leads to it.
inline constexpr char cwd_id[] = "cwd_id";
// The lines of /proc/self/status that say what a process inherited, under
// their own names.
// Uid and Gid hold the real, effective, saved and file system IDs.
inline constexpr const char *status_keys[] = {"SigBlk", "SigIgn", "Umask", "Groups", "Uid", "Gid"};

inline void
put_escaped(FILE *f, const char *key, const char *val)
{
	fprintf(f, "%s\t", key);
	for (const char *p = val; *p; p++) {
		if (*p == '\n')
			fputs("\\n", f);
		else if (*p == '\t')
			fputs("\\t", f);
		else if (*p == '\\')
			fputs("\\\\", f);
		else
			fputc(*p, f);
	}
	fputc('\n', f);
}

inline std::string
unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '\\' && i + 1 < s.size()) {
			i++;
			out += s[i] == 'n' ? '\n' : s[i] == 't' ? '\t' : s[i];
		} else {
			out += s[i];
		}
	}
	return out;
}

} // namespace record_format
