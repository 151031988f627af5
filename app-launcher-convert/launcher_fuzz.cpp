// The launcher converter on any launcher text, in an image of a few files
// and of links that lead out of it. The oracle reads the host copy as the
// host's menu reads a launcher (lines, groups, keys, string escapes, the
// Exec quoting, and a shell's reading of the Exec line for the desktops
// that hand it to one) and fails when a command would run without the
// image's guest-exec in front, when a path that the host opens (TryExec,
// Icon, Path, a file: URL) would leave the image on the host, when a key
// of no launcher's reaches the host, or when the image's mark is not the
// converter's one.
#include "launcher_convert.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string image_root;
launcher_image image;

void
make_image()
{
	char dir[] = "/tmp/launcher-fuzz.XXXXXX";
	if (mkdtemp(dir) == nullptr)
		abort();
	image_root = std::string(dir) + "/debian-8";
	const std::string r = image_root;
	for (const char *d :
	     {"", "/usr", "/usr/bin", "/usr/share", "/usr/share/pixmaps", "/usr/share/icons",
	      "/usr/share/icons/hicolor", "/usr/share/icons/hicolor/48x48",
	      "/usr/share/icons/hicolor/48x48/apps", "/var", "/var/lib", "/var/lib/foo", "/etc"})
		mkdir((r + d).c_str(), 0755);
	for (const char *f : {"/usr/bin/foo", "/usr/share/pixmaps/foo.png",
	                      "/usr/share/icons/hicolor/48x48/apps/bar.svg", "/etc/passwd"})
		close(open((r + f).c_str(), O_WRONLY | O_CREAT, 0644));
	std::string outside = std::string(dir) + "/outside";
	mkdir(outside.c_str(), 0755);
	// Links that lead out of the image when the host follows them.
	if (symlink("../../../../outside", (r + "/usr/bin/up").c_str()) != 0 ||
	    symlink(outside.c_str(), (r + "/usr/share/out").c_str()) != 0 ||
	    symlink("/etc/passwd", (r + "/usr/bin/pw").c_str()) != 0 ||
	    symlink("/var/lib/foo", (r + "/usr/lib").c_str()) != 0 ||
	    mkfifo((r + "/usr/bin/fifo").c_str(), 0644) != 0)
		abort();
	int fd = open(r.c_str(), O_PATH | O_DIRECTORY);
	if (fd < 0)
		abort();
	image = {image_root.c_str(), image_root.size(), "debian-8", fd};
}

[[noreturn]] void
fault(const std::string &why, const std::string &copy)
{
	fprintf(stderr, "%s\n--- the host copy:\n%s\n", why.c_str(), copy.c_str());
	abort();
}

// A string value's text, escapes undone.
std::string
unescape(const std::string &v)
{
	std::string t;
	for (size_t i = 0; i < v.size(); i++) {
		if (v[i] == '\\' && i + 1 < v.size()) {
			static const std::string from = "sntr\\", to = " \n\t\r\\";
			size_t at = from.find(v[i + 1]);
			if (at != std::string::npos) {
				t += to[at];
				i++;
				continue;
			}
		}
		t += v[i];
	}
	return t;
}

// The words of a command line as a POSIX shell splits it; a fault when
// the shell would take anything there for more than the words of one
// simple command.
std::vector<std::string>
shell_words(const std::string &line, const std::string &copy)
{
	std::vector<std::string> w;
	std::string word;
	bool in_word = false;
	for (size_t i = 0; i < line.size(); i++) {
		char c = line[i];
		if (c == ' ' || c == '\t') {
			if (in_word)
				w.push_back(word);
			word.clear();
			in_word = false;
			continue;
		}
		in_word = true;
		if (c == '\'') {
			size_t close = line.find('\'', i + 1);
			if (close == std::string::npos)
				fault("an open single quote in Exec", copy);
			word += line.substr(i + 1, close - i - 1);
			i = close;
		} else if (c == '"') {
			for (i++; i < line.size() && line[i] != '"'; i++) {
				if (line[i] == '\\' && i + 1 < line.size() &&
				    strchr("\"\\`$\n", line[i + 1]) != nullptr)
					i++;
				else if (line[i] == '$' || line[i] == '`')
					fault("an expansion in double quotes in Exec", copy);
				word += line[i];
			}
			if (i == line.size())
				fault("an open double quote in Exec", copy);
		} else if (c == '\\' && i + 1 < line.size()) {
			word += line[++i];
		} else if (strchr(";&|<>()`$\n", c) != nullptr) {
			fault("a shell character outside quotes in Exec", copy);
		} else {
			word += c;
		}
	}
	if (in_word)
		w.push_back(word);
	return w;
}

// A host path that must stay in the image: the root or beneath it, no "."
// or "..", and no link on its way that the host would follow.
void
check_host_path(const std::string &path, const std::string &what, const std::string &copy)
{
	if (path == image_root)
		return; // the guest's own root
	if (path.compare(0, image_root.size() + 1, image_root + "/") != 0)
		fault(what + " outside the image: " + path, copy);
	std::string at = image_root;
	for (size_t i = image_root.size() + 1; i <= path.size();) {
		size_t slash = path.find('/', i);
		if (slash == std::string::npos)
			slash = path.size();
		std::string name = path.substr(i, slash - i);
		if (name.empty() || name == "." || name == "..")
			fault(what + " with an empty, . or .. name: " + path, copy);
		at += "/" + name;
		struct stat st;
		if (lstat(at.c_str(), &st) != 0)
			return; // what the host lacks, it cannot follow
		if (S_ISLNK(st.st_mode))
			fault(what + " through a link the host would follow: " + path, copy);
		i = slash + 1;
	}
}

bool
base_is(const std::string &key, const char *name)
{
	return key.compare(0, key.find('['), name) == 0;
}

void
read_host_copy(const std::string &copy)
{
	static const char *const keys[] = {"Type",
	                                   "Version",
	                                   "Name",
	                                   "GenericName",
	                                   "NoDisplay",
	                                   "Comment",
	                                   "Icon",
	                                   "Hidden",
	                                   "OnlyShowIn",
	                                   "NotShowIn",
	                                   "TryExec",
	                                   "Exec",
	                                   "Path",
	                                   "Terminal",
	                                   "Actions",
	                                   "MimeType",
	                                   "Categories",
	                                   "Implements",
	                                   "Keywords",
	                                   "StartupNotify",
	                                   "StartupWMClass",
	                                   "URL",
	                                   "PrefersNonDefaultGPU",
	                                   "SingleMainWindow",
	                                   "X-Korvane-Guest-Image"};
	const std::string guest_exec = image_root + "/.korvane/guest-exec";
	if (copy.find('\r') != std::string::npos)
		fault("a carriage return, which some readers take for a line end", copy);
	std::string group;
	int marks = 0;
	bool first_in_group = false;
	for (size_t at = 0; at < copy.size();) {
		size_t nl = copy.find('\n', at);
		if (nl == std::string::npos)
			fault("a last line without a line feed", copy);
		std::string line = copy.substr(at, nl - at);
		at = nl + 1;
		for (char c : line)
			if ((unsigned char)c < 0x20 && c != '\t')
				fault("a control character", copy);
		if (line.empty() || line[0] == '#')
			continue;
		if (line[0] == '[') {
			group = line;
			if (group != "[Desktop Entry]" &&
			    group.compare(0, 16, "[Desktop Action ") != 0)
				fault("a group of no launcher's: " + group, copy);
			first_in_group = true;
			continue;
		}
		size_t eq = line.find('=');
		if (eq == std::string::npos || group.empty())
			fault("a line that is neither a group, a key nor a comment: " + line, copy);
		std::string key = line.substr(0, eq);
		while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
			key.pop_back();
		std::string value =
		    line.substr(line.find_first_not_of(" \t", eq + 1) == std::string::npos
		                    ? line.size()
		                    : line.find_first_not_of(" \t", eq + 1));
		bool known = false;
		for (const char *k : keys)
			known |= base_is(key, k);
		if (!known)
			fault("a key of no launcher's: " + key, copy);
		if (base_is(key, "X-Korvane-Guest-Image")) {
			if (!first_in_group || group != "[Desktop Entry]" ||
			    key != "X-Korvane-Guest-Image" || value != "debian-8")
				fault("a mark that is not the converter's: " + line, copy);
			marks++;
		}
		first_in_group = false;
		std::string text = unescape(value);
		if (base_is(key, "Exec")) {
			std::vector<std::string> w = shell_words(text, copy);
			if (w.empty() || w[0] != guest_exec)
				fault("a command without guest-exec in front: " + line, copy);
		} else if (base_is(key, "TryExec") || base_is(key, "Path") ||
		           (base_is(key, "Icon") && text[0] == '/')) {
			check_host_path(text, key, copy);
		} else if (base_is(key, "Icon") && text.find('/') != std::string::npos) {
			fault("an icon name that a theme would take for a path: " + line, copy);
		} else if (base_is(key, "URL") && strncasecmp(text.c_str(), "file:", 5) == 0) {
			if (text.compare(0, 7, "file://") != 0)
				fault("a file address without its //: " + line, copy);
			check_host_path(text.substr(7), key, copy);
		} else if (base_is(key, "URL") && strncasecmp(text.c_str(), "http://", 7) != 0 &&
		           strncasecmp(text.c_str(), "https://", 8) != 0) {
			fault("an address of another scheme: " + line, copy);
		}
	}
	if (marks != 1)
		fault("not exactly one mark", copy);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (image_root.empty())
		make_image();
	static char buf[1 << 20];
	launcher_out out = {buf, 0, sizeof buf, false};
	refusal why = {};
	if (!convert_launcher(&image, reinterpret_cast<const char *>(data), size, &out, &why,
	                      nullptr)) {
		if (why.why[0] == '\0')
			fault("a refusal without a reason", "");
		return 0;
	}
	read_host_copy(std::string(buf, out.len));
	return 0;
}
