// The scan for the next line that may hold a key, with the candidate at
// every offset around the 16- and 32-byte steps of the vector scan. The
// same tests run a second time against the byte loop alone.
#include "key_line_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// What the scan finds in text, as an offset; -1 for nothing.
long
found(const std::string &text)
{
	const char *p = text.data();
	const char *next = next_key_line(p, p + text.size());
	return next == nullptr ? -1 : next - p;
}

TEST(KeyLineScan, EachKeyByteAtEveryOffset)
{
	for (char first : {'E', ' ', '\t'}) {
		for (size_t len = 0; len <= 100; len++) {
			for (size_t at = 0; at < len; at++) {
				std::string text(len, 'x');
				text[at] = '\n';
				if (at + 1 < len)
					text[at + 1] = first;
				long expected = at + 1 < len ? (long)at + 1 : -1;
				ASSERT_EQ(found(text), expected)
				    << "line feed at " << at << " of " << len << ", then '" << first
				    << "'";
			}
		}
	}
}

TEST(KeyLineScan, BytesThatBeginNoKeyLine)
{
	struct Case {
		const char *what;
		std::string text;
		long expected;
	} cases[] = {
	    {"empty", "", -1},
	    {"line feeds only", std::string(70, '\n'), -1},
	    {"other line starts", "a\nb\nx\n#\n\v\ne\n" + std::string(40, 'x') + "\nD\nF", -1},
	    {"E and blanks without a line feed", std::string(40, 'E') + "  \t\t" + "EEE", -1},
	    {"a line feed last", std::string(33, 'x') + "\n", -1},
	    {"the first of two counts", std::string(20, 'x') + "\nE" + std::string(20, 'x') + "\n ",
	     21},
	    {"a decoy in the same chunk", "x\nx\nEx", 4},
	    {"a decoy one chunk before",
	     std::string(15, 'x') + "\nx" + std::string(16, 'x') + "\n\t", 34},
	    {"a zero byte is just a byte", std::string("\0\n\0\nE", 5), 4},
	    {"high bytes", std::string(40, '\xc5') + "\n\xc5\nE", 43},
	};
	for (const Case &c : cases)
		EXPECT_EQ(found(c.text), c.expected) << c.what;
}

} // namespace
