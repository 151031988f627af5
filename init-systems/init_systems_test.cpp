// The definition file name each init system makes of a service name, and
// the lookup of a system by its converter's or cleaner's name.
#include "init_systems.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

TEST(InitSystems, DefinitionFileName)
{
	// This is one byte past NAME_MAX, so it is too long as a systemd base name, though Upstart
	// takes it whole because only the output buffer limits that system.
	const std::string long_base(NAME_MAX + 1, 'b');
	struct {
		init_system_id sys;
		std::string service;
		bool made;
		std::string file;
	} cases[] = {
	    {INIT_UPSTART, "foo", true, "foo.conf"},
	    {INIT_SYSV, "foo", true, "foo"},
	    {INIT_SYSV, "hwclock.sh", true, "hwclock.sh"},
	    {INIT_SYSTEMD, "hwclock.sh", true, "hwclock.service"},
	    {INIT_SYSTEMD, "a:b_c-d@e\\x2d", true, "a:b_c-d@e\\x2d.service"},
	    {INIT_SYSTEMD, ".hidden", false, ""},
	    {INIT_SYSTEMD, "a b", false, ""},
	    {INIT_SYSTEMD, long_base.substr(1) + ".sh", true, long_base.substr(1) + ".service"},
	    {INIT_SYSTEMD, long_base, false, ""},
	    {INIT_UPSTART, long_base, true, long_base + ".conf"},
	};
	for (const auto &c : cases) {
		// Twice NAME_MAX, so for systemd only the unit base name limit, not this buffer, rejects
		// long_base.
		char file[2 * NAME_MAX];
		EXPECT_EQ(
		    definition_file_name(init_systems[c.sys], c.service.c_str(), file, sizeof file),
		    c.made)
		    << init_systems[c.sys].name << " " << c.service;
		if (c.made) {
			EXPECT_EQ(file, c.file) << init_systems[c.sys].name;
		}
	}
}

// A file name and its terminator must fit whole: no shortened name.
TEST(InitSystems, NameThatDoesNotFit)
{
	// Nine bytes hold "foo.conf" and its terminator exactly. Eight do not, and neither do nine
	// digits plus a terminator for SysV, whose file name is the service name unchanged.
	char file[9];
	EXPECT_TRUE(definition_file_name(init_systems[INIT_UPSTART], "foo", file, sizeof file));
	EXPECT_STREQ(file, "foo.conf");
	EXPECT_FALSE(
	    definition_file_name(init_systems[INIT_UPSTART], "foo", file, sizeof file - 1));
	EXPECT_FALSE(definition_file_name(init_systems[INIT_SYSV], "123456789", file, sizeof file));
}

TEST(InitSystems, ProgramLookup)
{
	struct {
		const char *program;
		const init_system *sys;
		bool converter;
	} cases[] = {
	    {"guest-service-converter", &init_systems[INIT_SYSV], true},
	    {"guest-service-cleaner", &init_systems[INIT_SYSV], false},
	    {"upstart-service-converter", &init_systems[INIT_UPSTART], true},
	    {"systemd-service-cleaner", &init_systems[INIT_SYSTEMD], false},
	    {"service-converter", nullptr, false},
	    {"systemd-service-cleaner ", nullptr, false},
	};
	// A trailing space or a bare suffix matches nothing, because program names are compared whole.
	for (const auto &c : cases) {
		// Starting from the opposite of the expected flag shows that the lookup really writes it.
		bool converter = !c.converter;
		EXPECT_EQ(init_system_of_program(c.program, &converter), c.sys) << c.program;
		// On a miss the flag is left unchecked, since the lookup writes it only on a match.
		if (c.sys != nullptr) {
			EXPECT_EQ(converter, c.converter) << c.program;
		}
	}
}
