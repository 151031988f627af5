// Differential fuzzing of the rewrite: the streaming filter, fed in pieces
// of fuzzer-chosen sizes, must write exactly what a plain line-by-line
// model of the rule writes, for any bytes.
#include "prefixer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

bool
blank(char c)
{
	return c == ' ' || c == '\t';
}

bool
separator(char c)
{
	return c == '-' || c == '=' || blank(c);
}

std::string
model_piece(const std::string &piece, const std::string &prefix)
{
	size_t k = 0;
	while (k < piece.size() && blank(piece[k]))
		k++;
	static const char *const keys[] = {"ExecStartPre", "ExecStartPost", "ExecStart",
	                                   "ExecReload", "ExecStop"};
	std::string key;
	for (const char *candidate : keys)
		if (piece.compare(k, strlen(candidate), candidate) == 0) {
			key = candidate;
			break;
		}
	if (key.empty())
		return piece;
	if (key == "ExecStop" && piece.compare(k + 8, 4, "Post") == 0)
		key = "ExecStopPost";
	size_t after = k + key.size();
	if (after < piece.size() && piece[after] != '\n' && !separator(piece[after]))
		return piece;
	size_t value = after;
	while (value < piece.size() && separator(piece[value]))
		value++;
	return piece.substr(k, value - k) + prefix + " " + piece.substr(value);
}

std::string
model(const std::string &in, const std::string &prefix)
{
	std::string out;
	for (size_t i = 0; i < in.size();) {
		size_t nl = in.find('\n', i);
		size_t end = nl == std::string::npos ? in.size() : nl + 1;
		size_t piece = std::min(end - i, (size_t)EXEC_PIECE_MAX);
		out += model_piece(in.substr(i, piece), prefix);
		out += in.substr(i + piece, end - i - piece);
		i = end;
	}
	return out;
}

struct feed {
	const char *data;
	size_t size, at;
	uint32_t rng; // chooses how much each read returns
};

ssize_t
read_feed(void *context, char *into, size_t size)
{
	feed *f = static_cast<feed *>(context);
	f->rng = f->rng * 1103515245u + 12345u;
	size_t n = 1 + (f->rng >> 8) % 70000;
	n = std::min<size_t>({n, size, f->size - f->at});
	memcpy(into, f->data + f->at, n);
	f->at += n;
	return (ssize_t)n;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	// Two bytes seed the read sizes, one picks the prefix command.
	feed f = {reinterpret_cast<const char *>(data) + 3, size - 3, 0,
	          (uint32_t)data[0] << 8 | data[1]};
	const char *prefix = data[2] & 1 ? "" : "/usr/bin/nice -n 10";

	char *out = nullptr;
	size_t out_len = 0;
	FILE *mem = open_memstream(&out, &out_len);
	prefix_exec_lines(read_feed, &f, mem, prefix);
	fclose(mem);

	std::string expected = model(std::string(f.data, f.size), prefix);
	if (out_len != expected.size() || memcmp(out, expected.data(), out_len) != 0) {
		fprintf(stderr, "rewrite differs from the model: %zu bytes against %zu\n", out_len,
		        expected.size());
		abort();
	}
	free(out);
	return 0;
}
