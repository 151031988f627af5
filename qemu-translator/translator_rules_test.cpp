// The translator's two readings of what it is given, as pure functions:
// the host path split into the image and the guest path, and a script's
// interpreter read from its header as the kernel reads the "#!" line.
#include "binfmt_rules.h"
#include "host_path.h"
#include "session_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

// The places of a caller's session that a guest program shares: taken
// from the environment, only as clean absolute paths, each once, a place
// inside another left to the outer one.
TEST(SessionPaths, FromTheEnvironment)
{
	using Env = std::vector<const char *>;
	using Paths = std::vector<std::string>;
	struct Case {
		Env env;
		Paths paths;
	} cases[] = {
	    {{}, {}},
	    {{"HOME=/home/ann", "XDG_RUNTIME_DIR=/run/user/1000", "DISPLAY=:0",
	      "XAUTHORITY=/run/user/1000/xauth_x", "WAYLAND_DISPLAY=wayland-0",
	      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"},
	     {"/home/ann", "/run/user/1000", "/tmp/.X11-unix"}},
	    // A place outside the others is its own; an outer one replaces those inside it.
	    {{"XAUTHORITY=/home/ann/.Xauthority", "HOME=/home/ann/"}, {"/home/ann"}},
	    {{"XAUTHORITY=/var/lib/gdm/.Xauth", "HOME=/home/ann"},
	     {"/home/ann", "/var/lib/gdm/.Xauth"}},
	    {{"WAYLAND_DISPLAY=/srv/w/wayland-1"}, {"/srv/w/wayland-1"}},
	    // Only a unix path of the bus address; an escaped one is left out.
	    {{"DBUS_SESSION_BUS_ADDRESS=unix:abstract=/tmp/dbus-x,guid=1;unix:guid=2,path=/run/b"},
	     {"/run/b"}},
	    {{"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/a%20b"}, {}},
	    {{"DBUS_SESSION_BUS_ADDRESS=tcp:host=x,port=1"}, {}},
	    // Refused: relative, the root, "." or ".." or an empty component.
	    {{"HOME=home/ann", "XDG_RUNTIME_DIR=/", "XAUTHORITY=/home/../etc/shadow"}, {}},
	    {{"HOME=/home/./ann", "XDG_RUNTIME_DIR=/run//user", "XAUTHORITY="}, {}},
	    // A name that only begins like another's is not inside it.
	    {{"HOME=/home/ann", "XAUTHORITY=/home/anna/.Xauthority", "HOMEX=/x"},
	     {"/home/ann", "/home/anna/.Xauthority"}},
	};
	for (const Case &c : cases) {
		std::vector<char *> env;
		for (const char *e : c.env)
			env.push_back(const_cast<char *>(e));
		env.push_back(nullptr);
		shared_paths s;
		session_paths(env.data(), &s);
		Paths got(s.path, s.path + s.count);
		EXPECT_EQ(got, c.paths) << (c.env.empty() ? "(empty)" : c.env[0]);
	}
}

} // namespace
