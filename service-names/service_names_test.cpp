// The one rule for service names and their units, as the front ends and
// the converters both apply it.
#include "service_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(ServiceFileName, OnlySingleFileNames)
{
	const struct {
		const char *name;
		bool accepted;
	} cases[] = {
	    {"foo", true},        {"hwclock.sh", true},  {".hidden", true},  {"...", true},
	    {"-f", true},         {"caf\xc3\xa9", true}, {"~ !", true},      {"", false},
	    {".", false},         {"..", false},         {"a/b", false},     {"/", false},
	    {"../foo", false},    {"foo/", false},       {"a\nb", false},    {"\x01", false},
	    {"tab\there", false}, {"x\x1f", false},      {"del\x7f", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(is_service_file_name(c.name), c.accepted) << "name: " << c.name;
}

// The unit is the name up to its first dot, when that makes a unit name;
// otherwise there is no unit, for the front end that looks for one and for
// the converter that would make one alike.
TEST(UnitBaseName, UpToTheFirstDotWhenItMakesAUnitName)
{
	struct Case {
		std::string service, base;
		bool made;
	} cases[] = {
	    {"hwclock.sh", "hwclock", true},
	    {"foo.service", "foo", true},
	    {"ssh", "ssh", true},
	    {"foo.bar.sh", "foo", true},
	    {"getty@tty1.service", "getty@tty1", true},
	    {"dev-sda\\x2d1", "dev-sda\\x2d1", true},
	    {"a:b_c-d", "a:b_c-d", true},
	    {".hidden", "", false},
	    {"", "", false},
	    {"a b", "", false},
	    {"it's", "", false},
	    {"caf\xc3\xa9", "", false},
	    {"~ !", "", false},
	};
	for (const Case &c : cases) {
		char base[1024] = "untouched";
		EXPECT_EQ(unit_base_name(c.service.c_str(), base, sizeof base), c.made)
		    << c.service;
		EXPECT_EQ(std::string(base), c.made ? c.base : "untouched") << c.service;
	}

	char base[1024] = "untouched";
	EXPECT_TRUE(unit_base_name(std::string(1023, 'a').c_str(), base, sizeof base));
	EXPECT_EQ(std::string(base), std::string(1023, 'a'));
	strcpy(base, "untouched");
	EXPECT_FALSE(unit_base_name(std::string(1024, 'a').c_str(), base, sizeof base));
	EXPECT_FALSE(unit_base_name((std::string(1024, 'a') + ".sh").c_str(), base, sizeof base));
	EXPECT_STREQ(base, "untouched");
	EXPECT_TRUE(unit_base_name((std::string(1023, 'a') + "." + std::string(2000, 'b')).c_str(),
	                           base, sizeof base));
}

// An instance's unit is loaded from its template, which the host may have
// of its own: the name to look for.
TEST(UnitTemplateName, OnlyForAnInstance)
{
	struct Case {
		std::string base, tmpl;
		bool made;
	} cases[] = {
	    {"getty@tty1", "getty@", true}, {"a@b@c", "a@", true}, {"getty@", "", false},
	    {"@tty1", "", false},           {"ssh", "", false},    {"", "", false},
	};
	for (const Case &c : cases) {
		char tmpl[16] = "untouched";
		EXPECT_EQ(unit_template_name(c.base.c_str(), tmpl, sizeof tmpl), c.made) << c.base;
		EXPECT_EQ(std::string(tmpl), c.made ? c.tmpl : "untouched") << c.base;
	}
	char tmpl[4] = "xyz";
	EXPECT_FALSE(unit_template_name("abc@d", tmpl, sizeof tmpl));
	EXPECT_STREQ(tmpl, "xyz");
}
