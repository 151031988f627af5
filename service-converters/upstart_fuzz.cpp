// The Upstart converter on any job text. The oracle reads the host job as
// the host's Upstart reads it (a line ends at a line feed, a carriage
// return is a blank, a stanza may read on past a parenthesis or a
// backslash, a script section runs to its end script line) and fails when
// a command would run on the host without the guest's shell through the
// wrapper in front, when a stanza that the host job must never hold is
// there, or when a command stanza stands where Upstart may still be
// reading the stanza before it.
#include "convert.h"
#include "guest_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

const char root[] = "/opt/korvane/images/debian-8/";
const std::string prefix =
    "/opt/korvane/bin/hxr_wrapper '/opt/korvane/images/debian-8//bin/sh' sh -e -c ";

[[noreturn]] void
fault(const std::string &why, const std::string &job)
{
	fprintf(stderr, "%s\n--- the host job:\n%s\n", why.c_str(), job.c_str());
	abort();
}

bool
blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

// The words of a line up to a comment: a '#' ends a word and starts one.
std::vector<std::string>
words(const std::string &line)
{
	std::vector<std::string> w;
	size_t i = 0;
	while (i < line.size() && line[i] != '#') {
		while (i < line.size() && blank(line[i]))
			i++;
		size_t start = i;
		while (i < line.size() && !blank(line[i]) && line[i] != '#')
			i++;
		if (i > start)
			w.push_back(line.substr(start, i - start));
	}
	return w;
}

// Exactly one word of the shell, made of single-quoted parts and \'.
bool
one_quoted_word(const std::string &s)
{
	if (s.empty())
		return false;
	for (size_t i = 0; i < s.size();) {
		if (s.compare(i, 2, "\\'") == 0) {
			i += 2;
		} else if (s[i] == '\'') {
			size_t close = s.find('\'', i + 1);
			if (close == std::string::npos)
				return false;
			i = close + 1;
		} else {
			return false;
		}
	}
	return true;
}

// "end", blanks, "script", then only blanks or a comment: a '#' ends the
// word, as it does for Upstart.
bool
ends_script(const std::string &line)
{
	size_t i = 0;
	while (i < line.size() && blank(line[i]))
		i++;
	if (line.compare(i, 3, "end") != 0 || i + 3 >= line.size() || !blank(line[i + 3]))
		return false;
	for (i += 3; i < line.size() && blank(line[i]);)
		i++;
	if (line.compare(i, 6, "script") != 0)
		return false;
	for (i += 6; i < line.size() && blank(line[i]);)
		i++;
	return i == line.size() || line[i] == '#';
}

bool
is_hook(const std::string &w)
{
	return w == "pre-start" || w == "post-start" || w == "pre-stop" || w == "post-stop";
}

// Stanzas that the host job must never hold, whatever else it reads.
bool
forbidden(const std::vector<std::string> &w)
{
	static const char *const never[] = {"chroot",   "setuid", "setgid",
	                                    "apparmor", "cgroup", "chdir"};
	for (const char *n : never)
		if (w[0] == n)
			return true;
	if (w[0] == "console" && w.size() > 1 && w[1] == "owner")
		return true;
	if (w[0] == "env" || w[0] == "export")
		for (size_t i = 1; i < w.size(); i++) {
			std::string name;
			for (char c : w[i])
				if (c != '"' && c != '\'')
					name += c;
			name = name.substr(0, name.find('='));
			if (name.compare(0, 3, "LD_") == 0 || name == "BASH_ENV" || name == "ENV")
				return true;
		}
	return false;
}

void
read_host_job(const std::string &job)
{
	std::vector<std::string> lines;
	for (size_t at = 0; at < job.size();) {
		size_t nl = job.find('\n', at);
		if (nl == std::string::npos)
			fault("a last line without a line feed", job);
		lines.push_back(job.substr(at, nl - at));
		at = nl + 1;
	}
	// Parentheses outside comments: outside quotes, and in an event
	// expression inside them too, as Upstart may count them.
	int depth = 0, depth_quoted_too = 0;
	bool continued = false, event = false;
	for (size_t i = 0; i < lines.size(); i++) {
		const std::string &line = lines[i];
		std::vector<std::string> w = words(line);
		bool open = depth > 0 || depth_quoted_too > 0 || continued;
		if (w.empty()) {
			continued = !line.empty() && line.back() == '\\';
			continue;
		}
		size_t s = is_hook(w[0]) && w.size() > 1 ? 1 : 0;
		if (w[s] == "exec" || w[s] == "script") {
			if (open)
				fault("a command stanza where Upstart may still read on: " + line,
				      job);
			if (w[s] == "exec") {
				size_t at =
				    line.find("exec", line.find(w[0]) + (s ? w[0].size() : 0)) + 4;
				while (at < line.size() && blank(line[at]))
					at++;
				std::string command = line.substr(at);
				if (command.compare(0, prefix.size(), prefix) != 0 ||
				    !one_quoted_word(command.substr(prefix.size())))
					fault("an exec stanza that runs on the host: " + line, job);
				continue;
			}
			std::string body;
			for (i++; i < lines.size() && !ends_script(lines[i]); i++)
				body += lines[i] + "\n";
			if (i == lines.size())
				fault("a script section without end script", job);
			const std::string head = "\texec " + prefix;
			if (body.compare(0, head.size(), head) != 0 ||
			    !one_quoted_word(
			        body.substr(head.size(), body.size() - head.size() - 1)))
				fault("a script section that runs on the host", job);
			continue;
		}
		if (forbidden(w))
			fault("a stanza that the host job must never hold: " + line, job);
		if (!open)
			event = (w[0] == "start" || w[0] == "stop") && w.size() > 1 && w[1] == "on";
		char quote = 0;
		for (char c : line) {
			if (quote == 0 && c == '#')
				break;
			if (quote != 0 && c == quote)
				quote = 0;
			else if (quote == 0 && (c == '"' || c == '\''))
				quote = c;
			else if (c == '(' || c == ')') {
				int step = c == '(' ? 1 : -1;
				depth += quote == 0 ? step : 0;
				depth_quoted_too += quote == 0 || event ? step : 0;
			}
		}
		continued = line.find_last_not_of(" \t\r") != std::string::npos &&
		            line[line.find_last_not_of(" \t\r")] == '\\';
	}
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > GUEST_FILE_MAX)
		return 0;
	std::string guest(reinterpret_cast<const char *>(data), size);
	guest = guest.substr(0, strlen(guest.c_str())); // as the converter reads it
	static char buf[8 * 1024 * 1024];
	text_out out = {buf, 0, sizeof buf};
	refusal why = {};
	if (!make_upstart_job(&out, root, guest.c_str(), &why)) {
		if (why.why[0] == '\0')
			fault("a refusal without a reason", guest);
		return 0;
	}
	read_host_job(std::string(buf, out.len));
	return 0;
}
