// The translator's two readings of what it is given, as pure functions:
// the host path split into the image and the guest path, and a script's
// interpreter read from its header as the kernel reads the "#!" line.
#include "binfmt_rules.h"
#include "host_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

TEST(HostPath, SplitIntoImageAndGuestPath)
{
	struct Case {
		std::string path;
		bool split;
		std::string root, guest;
	} cases[] = {
	    {"/opt/korvane/images/debian-8//usr/bin/perl", true, "/opt/korvane/images/debian-8",
	     "/usr/bin/perl"},
	    {"/opt/korvane/images/debian-8/bin/sh", true, "/opt/korvane/images/debian-8",
	     "/bin/sh"},
	    {"/opt/korvane/images/a///x", true, "/opt/korvane/images/a", "/x"},
	    {"/opt/korvane/images/..x/bin/sh", true, "/opt/korvane/images/..x", "/bin/sh"},
	    {"/opt/korvane/images/../etc/passwd", false, "", ""},
	    {"/opt/korvane/images/./bin/sh", false, "", ""},
	    {"/opt/korvane/images//bin/sh", false, "", ""},
	    {"/opt/korvane/images/debian-8", false, "", ""},
	    {"/opt/korvane/images/debian-8/", false, "", ""},
	    {"/opt/korvane/images/debian-8//", false, "", ""},
	    {"/opt/korvane/imagesX/debian-8/bin/sh", false, "", ""},
	    {"/usr/bin/perl", false, "", ""},
	    {"opt/korvane/images/debian-8/bin/sh", false, "", ""},
	};
	for (const Case &c : cases) {
		char root[4096] = "untouched";
		const char *guest = nullptr;
		bool split = split_host_path(c.path.c_str(), root, sizeof root, &guest);
		EXPECT_EQ(split, c.split) << c.path;
		if (c.split && split) {
			EXPECT_EQ(std::string(root), c.root) << c.path;
			EXPECT_EQ(std::string(guest), c.guest) << c.path;
		}
	}
	// A root that does not fit is no split.
	char small[28];
	const char *guest = nullptr;
	EXPECT_FALSE(
	    split_host_path("/opt/korvane/images/debian-8/bin/sh", small, sizeof small, &guest));
	char fits[29];
	EXPECT_TRUE(
	    split_host_path("/opt/korvane/images/debian-8/bin/sh", fits, sizeof fits, &guest));
}

header_t
header_of(const std::string &bytes)
{
	header_t h = {};
	h.len = bytes.size() < HEADER_SIZE ? bytes.size() : HEADER_SIZE;
	memcpy(h.bytes, bytes.data(), h.len);
	return h;
}

TEST(ScriptInterpreter, AsTheKernelReadsTheLine)
{
	struct Case {
		std::string header;
		bool found;
		std::string interpreter;
	} cases[] = {
	    {"#!/bin/sh\necho\n", true, "/bin/sh"},
	    {"#! /usr/bin/perl -w\n", true, "/usr/bin/perl"},
	    {"#!\t/bin/bash\t-e\n", true, "/bin/bash"},
	    {"#!/usr/bin/env python3\n", true, "/usr/bin/env"},
	    {"#!/bin/sh\r\n", true, "/bin/sh\r"},
	    {"#!relative/interp\n", true, "relative/interp"},
	    {"#!/bin/sh", true, "/bin/sh"}, // a short file: the bytes after its end read as zeros
	    {"#!\n", false, ""},            // no word
	    {"#!   \n", false, ""},         // blanks only
	    {"#/bin/sh\n", false, ""},      // not the marker
	    {"\x7f"
	     "ELF\x02\x01\x01",
	     false, ""},
	    {"", false, ""},
	};
	for (const Case &c : cases) {
		header_t h = header_of(c.header);
		char into[256] = "untouched";
		bool found = script_interpreter(&h, into, sizeof into);
		EXPECT_EQ(found, c.found) << testing::PrintToString(c.header);
		if (c.found && found) {
			EXPECT_EQ(std::string(into), c.interpreter)
			    << testing::PrintToString(c.header);
		}
	}
	// A header cut at its end in the middle of the word names none; one
	// whose word ends before the header's end does.
	std::string long_word = "#!/" + std::string(HEADER_SIZE, 'x');
	header_t cut = header_of(long_word);
	char into[512];
	EXPECT_FALSE(script_interpreter(&cut, into, sizeof into));
	header_t fits = header_of("#!/bin/sh -e\n" + std::string(HEADER_SIZE, 'y'));
	EXPECT_TRUE(script_interpreter(&fits, into, sizeof into));
	EXPECT_STREQ(into, "/bin/sh");
	// An interpreter that does not fit the buffer is none.
	header_t sh = header_of("#!/bin/sh\n");
	char tiny[7];
	EXPECT_FALSE(script_interpreter(&sh, tiny, sizeof tiny));
}

} // namespace
