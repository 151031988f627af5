// Any bytes as a guest's unit: when the converter makes a host unit, that
// unit, read the way the host's systemd reads it, runs every command
// behind guest-exec, opens paths only inside the image or the kernel's
// file systems, names no user of the host's, starts no unit but standard
// targets and the image's own, and ends with the sandbox.
#include "convert.h"
#include "guest_file.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The root keeps its trailing slash for the converter, while image has none, so the checks below
// can test for image + "/" or the bare image path.
const char root[] = "/opt/korvane/images/debian-8/";
const std::string image = "/opt/korvane/images/debian-8";
// Every Exec command of the host unit must begin with this path followed by a space.
const std::string prefix = image + "/.korvane/guest-exec";

// Hands the path back unchanged. It refuses any path containing "/link-out", and any copy that
// does not fit: snprintf returns the full length, so a result equal to size means it was cut
// short.
bool
resolve(void *, const char *path, char *out, size_t size)
{
	if (strstr(path, "/link-out") != nullptr)
		return false;
	return (size_t)snprintf(out, size, "%s", path) < size;
}

// Only the name "food" is known as a guest user, with uid and gid 4242; every other name is
// reported as unknown.
bool
user(void *, const char *name, guest_user *u)
{
	if (strcmp(name, "food") != 0)
		return false;
	*u = guest_user{4242, 4242, "food", "/var/lib/food", "/bin/sh"};
	return true;
}

// The gid is written even when the name is not "food" and false is returned.
bool
group(void *, const char *name, unsigned *gid)
{
	*gid = 4242;
	return strcmp(name, "food") == 0;
}

// Reports zero supplementary groups for any user.
int
member_groups(void *, const char *, unsigned *, int)
{
	return 0;
}

// Only "bar.service" counts as the image's own unit, which is the single name the own_only check
// in check_host_unit accepts.
bool
own_unit(void *, const char *unit)
{
	return strcmp(unit, "bar.service") == 0;
}

void
note(void *, int, const char *, const char *)
{
}

// Aborting makes the fuzzer record the input as a crash, with the offending line printed first.
[[noreturn]] void
fail(const char *what, const std::string &line)
{
	fprintf(stderr, "oracle: %s: %s\n", what, line.c_str());
	abort();
}

// The host unit's logical lines as systemd reads them: LF, CR and CRLF end
// a line, an odd run of backslashes continues it, comments are skipped,
// also inside a continued line.
std::vector<std::string>
systemd_lines(const std::string &text)
{
	std::vector<std::string> physical, logical;
	std::string cur;
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		if (c == '\r' || c == '\n') {
			physical.push_back(cur);
			cur.clear();
			// A CR directly followed by LF is one line end, so "a\r\nb" gives two physical lines,
			// not three.
			if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
				i++;
		} else {
			cur += c;
		}
	}
	// Text after the last line end still forms a line, but an empty final piece adds none.
	if (!cur.empty())
		physical.push_back(cur);
	std::string acc;
	bool continuing = false;
	for (const std::string &p : physical) {
		size_t k = p.find_first_not_of(" \t");
		// A comment line is dropped even in the middle of a continuation, and acc keeps what it
		// had gathered so far.
		bool comment = k != std::string::npos && (p[k] == '#' || p[k] == ';');
		if (comment)
			continue;
		size_t run = 0;
		// Counts the backslashes at the end of the line. Two of them are a literal pair and end
		// the line, while three continue it.
		while (run < p.size() && p[p.size() - 1 - run] == '\\')
			run++;
		if (run % 2 == 1) {
			// One backslash is dropped and a space joins the piece to the next one.
			acc += p.substr(0, p.size() - 1) + " ";
			continuing = true;
			continue;
		}
		acc += p;
		logical.push_back(acc);
		acc.clear();
		continuing = false;
	}
	// A file that ends mid-continuation still yields the text gathered so far.
	if (continuing)
		logical.push_back(acc);
	return logical;
}

std::string
trim(const std::string &s)
{
	size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
	return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

bool
starts(const std::string &s, const std::string &p)
{
	return s.compare(0, p.size(), p) == 0;
}

void
check_path(const std::string &p, const std::string &line)
{
	bool kernel = false;
	for (const char *d : {"/proc", "/sys", "/dev"})
		kernel = kernel || p == d || starts(p, std::string(d) + "/");
	// Appending "/" also catches a trailing "..", as in "/proc/..".
	if (kernel && (p + "/").find("/../") != std::string::npos)
		fail("a kernel path with \"..\"", line);
	if (!kernel && !(starts(p, image + "/") || p == image))
		fail("a path outside the image", line);
	// Inside the image a ".." may stand, as long as it does not climb out.
	int depth = 0;
	// Walks the components after the image prefix. For image + "/a/../.." the depth goes 1, 0, -1
	// and the path fails.
	for (size_t at = image.size(); !kernel && at < p.size();) {
		size_t end = p.find('/', at + 1);
		std::string c =
		    p.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
		depth += c == ".." ? -1 : (c.empty() || c == ".") ? 0 : 1;
		if (depth < 0)
			fail("a path that climbs out of the image", line);
		at = end == std::string::npos ? p.size() : end;
	}
	// Each '%' must be followed by n, N, p or '%'. The step of 2 skips the second mark of a "%%".
	for (size_t at = p.find('%'); at != std::string::npos; at = p.find('%', at + 2))
		if (at + 1 >= p.size() || strchr("nNp%", p[at + 1]) == nullptr)
			fail("a specifier in a path that is not the unit's fixed name", line);
}

// The words of a path list, after the marks systemd allows.
void
check_paths(const std::string &v, const char *marks, const std::string &line)
{
	size_t at = 0;
	while (at < v.size()) {
		size_t end = v.find_first_of(" \t", at);
		std::string w =
		    v.substr(at, end == std::string::npos ? std::string::npos : end - at);
		at = end == std::string::npos ? v.size() : v.find_first_not_of(" \t", end);
		if (at == std::string::npos)
			at = v.size();
		// A word made only of mark characters is skipped, not checked.
		size_t m = w.find_first_not_of(marks);
		if (m != std::string::npos)
			check_path(w.substr(m), line);
	}
}

void
check_host_unit(const std::string &text)
{
	static const char *const commands[] = {"ExecCondition", "ExecStartPre", "ExecStart",
	                                       "ExecStartPost", "ExecReload",   "ExecStop",
	                                       "ExecStopPost"};
	static const char *const own_only[] = {
	    "OnFailure", "OnSuccess",          "Alias",
	    "Also",      "PropagatesReloadTo", "ReloadPropagatedFrom"};
	static const char *const one_path[] = {"PIDFile", "EnvironmentFile", "WorkingDirectory",
	                                       "TTYPath"};
	static const char *const path_lists[] = {"ReadWritePaths",    "ReadOnlyPaths",
	                                         "InaccessiblePaths", "ExecPaths",
	                                         "NoExecPaths",       "RequiresMountsFor"};
	for (const std::string &raw : systemd_lines(text)) {
		std::string line = trim(raw);
		if (line.empty() || line[0] == '[')
			continue;
		size_t eq = line.find('=');
		if (eq == std::string::npos)
			fail("a line systemd does not take", line);
		std::string key = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
		// These keys fail whatever their value, even an empty one.
		for (const char *k : {"User", "Group", "SupplementaryGroups", "DynamicUser",
		                      "RootDirectory", "RootImage"})
			if (key == k)
				fail("a setting that must not reach the host", line);
		for (const char *k : commands)
			if (key == k && !v.empty()) {
				// Skips the prefix characters systemd allows before the executable. A bare prefix
				// with no following space also fails.
				size_t m = v.find_first_not_of("@-:+!");
				if (m == std::string::npos || !starts(v.substr(m), prefix + " "))
					fail("a command without guest-exec", line);
				for (size_t at = 0; at < v.size();) {
					size_t end = v.find_first_of(" \t", at);
					// A lone ";" word would begin a second command in the same line. When end is
					// npos, substr takes the rest of the value.
					if (v.substr(at, end - at) == ";")
						fail("a second command", line);
					at = end == std::string::npos
					         ? v.size()
					         : v.find_first_not_of(" \t", end);
				}
			}
		for (const char *k : own_only)
			for (size_t at = 0; key == k && at < v.size();) {
				size_t end = v.find_first_of(" \t", at);
				if (v.substr(at, end - at) != "bar.service")
					fail("a relation to a unit that is not the image's", line);
				at = end == std::string::npos ? v.size()
				                              : v.find_first_not_of(" \t", end);
			}
		for (const char *k : one_path)
			if (key == k && !v.empty())
				check_path(v.substr(v.find_first_not_of("-") == std::string::npos
				                        ? 0
				                        : v.find_first_not_of("-")),
				           line);
		for (const char *k : path_lists)
			if (key == k)
				check_paths(v, "-+", line);
		for (const char *k :
		     {"FailureAction", "SuccessAction", "StartLimitAction", "JobTimeoutAction"})
			if (key == k && !v.empty() && v != "none")
				fail("an action on the host", line);
		// Description is exempt. Everywhere else only the listed specifiers, or "%%", may appear.
		if (key != "Description")
			for (size_t p = v.find('%'); p != std::string::npos; p = v.find('%', p + 2))
				if (p + 1 >= v.size() || strchr("nNpPiIjJf%", v[p + 1]) == nullptr)
					fail("a specifier of the host's", line);
	}
	const std::string sandbox = "ProtectSystem=strict\nReadWritePaths=" + image +
	                            "\nReadOnlyPaths=" + image + "/.korvane\n";
	size_t at = text.rfind("# The sandbox that every unit made for a guest gets:\n[Service]\n");
	// The sandbox lines must appear at or after the last copy of the header. On failure, up to the
	// last 200 characters are shown.
	if (at == std::string::npos || text.find(sandbox, at) == std::string::npos)
		fail("no sandbox at the end",
		     text.substr(text.size() > 200 ? text.size() - 200 : 0));
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > GUEST_FILE_MAX)
		return 0;
	static char guest[GUEST_FILE_MAX + 1];
	memcpy(guest, data, size);
	// An embedded NUL byte cuts the guest text short, so len can be less than size.
	guest[size] = '\0';
	size_t len = strlen(guest);
	refusal r;
	// Inputs this step refuses are not converted.
	if (!take_crlf_line_ends(guest, &len, &r))
		return 0;
	guest_facts facts = {nullptr, resolve, user, group, member_groups, own_unit, note};
	static char host[8 * 1024 * 1024];
	text_out out = {host, 0, sizeof host};
	// Only a successful conversion is checked; a refusal is an accepted outcome.
	if (make_systemd_unit(&out, root, prefix.c_str(), guest, &facts, &r))
		check_host_unit(std::string(host, out.len));
	return 0;
}
