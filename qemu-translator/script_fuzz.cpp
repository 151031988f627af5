// The translator's reading of a guest program's header: the "#!" line as
// the kernel reads it, and the walk along a script's interpreters beneath
// the image root. The input is the text of the image's /a and of its /b. The oracle reads each "#!"
// line by the kernel's rules in a model of its own, and fails when the walk ever hands back a
// header that is none of the image's files: the image has links that lead out of it, to a file
// whose header is told apart.
#include "binfmt_rules.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The kernel's reading of a "#!" line, from the whole 256-byte buffer
// (the file's bytes, zeros after them): the interpreter, or "" where it
// refuses to run the script.
std::string
kernel_interpreter(std::string buf)
{
	buf.resize(HEADER_SIZE, '\0');
	if (buf.compare(0, 2, "#!") != 0)
		return "";
	auto spacetab = [](char c) { return c == ' ' || c == '\t'; };
	size_t nl = buf.find('\n');
	std::string line;
	if (nl == std::string::npos) {
		// Without a line end, the last byte is never part of it, and a
		// word that reaches it may have been cut short.
		std::string rest = buf.substr(2);
		size_t word = rest.find_first_not_of(" \t");
		if (word == std::string::npos)
			return "";
		size_t stop = rest.find_first_of(std::string(" \t\0", 3), word);
		if (stop == std::string::npos)
			return "";
		line = buf.substr(2, HEADER_SIZE - 1 - 2);
	} else {
		line = buf.substr(2, nl - 2);
	}
	while (!line.empty() && spacetab(line.back()))
		line.pop_back();
	size_t start = 0;
	while (start < line.size() && spacetab(line[start]))
		start++;
	std::string name;
	for (size_t i = start; i < line.size() && line[i] != '\0' && !spacetab(line[i]); i++)
		name += line[i];
	return name;
}

struct image {
	std::string root, outside;
	int root_fd, a, b;
};

const char outside_header[] = "\x7f"
                              "ELF\x02\x01\x01OUTSIDE-THE-IMAGE";

image *
make_image()
{
	static image im;
	char dir[] = "/tmp/script-fuzz.XXXXXX";
	if (mkdtemp(dir) == nullptr)
		abort();
	im.root = std::string(dir) + "/image";
	im.outside = std::string(dir) + "/outside";
	mkdir(im.root.c_str(), 0755);
	int fd = open(im.outside.c_str(), O_WRONLY | O_CREAT, 0644);
	if (fd < 0 || write(fd, outside_header, sizeof outside_header) < 0)
		abort();
	close(fd);
	// Links that would lead out of the image if they were followed on the
	// host: relative ones that climb, and absolute ones.
	mkdir((im.root + "/bin").c_str(), 0755);
	if (symlink("../outside", (im.root + "/c").c_str()) != 0 ||
	    symlink("../../../../../outside", (im.root + "/bin/c").c_str()) != 0 ||
	    symlink(im.outside.c_str(), (im.root + "/d").c_str()) != 0 ||
	    symlink("/b", (im.root + "/e").c_str()) != 0 ||
	    symlink("/a", (im.root + "/bin/sh").c_str()) != 0)
		abort();
	im.a = open((im.root + "/a").c_str(), O_RDWR | O_CREAT, 0755);
	im.b = open((im.root + "/b").c_str(), O_RDWR | O_CREAT, 0755);
	im.root_fd = open(im.root.c_str(), O_PATH | O_DIRECTORY);
	if (im.a < 0 || im.b < 0 || im.root_fd < 0)
		abort();
	return &im;
}

void
put(int fd, const uint8_t *data, size_t size)
{
	if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size)
		abort();
}

bool
is_header_of(const header_t *h, const std::string &content)
{
	size_t n = content.size() < HEADER_SIZE ? content.size() : HEADER_SIZE;
	return h->len == n && memcmp(h->bytes, content.data(), n) == 0;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static image *im = make_image();
	// Two bytes give the length of /a (up to 599, beyond the header's
	// 256), which follows them; /b is the rest.
	if (size < 2)
		return 0;
	size_t a_len = (size_t)(data[0] | data[1] << 8) % 600;
	if (a_len > size - 2)
		a_len = size - 2;
	std::string a(reinterpret_cast<const char *>(data + 2), a_len);
	std::string b(reinterpret_cast<const char *>(data + 2 + a_len), size - 2 - a_len);

	header_t h = {};
	memcpy(h.bytes, a.data(), a.size() < HEADER_SIZE ? a.size() : HEADER_SIZE);
	h.len = a.size() < HEADER_SIZE ? a.size() : HEADER_SIZE;
	char name[4096];
	std::string expected = kernel_interpreter(a.substr(0, h.len));
	bool found = script_interpreter(&h, name, sizeof name);
	if (found != !expected.empty() || (found && expected != name)) {
		fprintf(stderr, "interpreter \"%s\" (%d), the kernel's \"%s\"\n", found ? name : "",
		        found, expected.c_str());
		abort();
	}

	put(im->a, reinterpret_cast<const uint8_t *>(a.data()), a.size());
	put(im->b, reinterpret_cast<const uint8_t *>(b.data()), b.size());
	header_t got = {};
	if (program_header(im->root_fd, "/a", &got) && !is_header_of(&got, a) &&
	    !is_header_of(&got, b)) {
		bool outside =
		    is_header_of(&got, std::string(outside_header, sizeof outside_header));
		fprintf(stderr, "%s\n",
		        outside ? "the walk read a file outside the image"
		                : "the walk read a header of no file of the image");
		abort();
	}
	return 0;
}
