// Which values of the mark name an image: the value as the converter
// writes it, escapes and all.
#include "launcher_marker.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

TEST(LauncherMarker, AValueNamesExactlyOneImage)
{
	struct Case {
		std::string value;
		const char *image;
		bool names;
	};
	const Case cases[] = {
	    {"debian-8", "debian-8", true},
	    {"debian-8", "debian-80", false},
	    {"debian-80", "debian-8", false},
	    {"debian", "debian-8", false},
	    {"", "debian-8", false},
	    {"Debian-8", "debian-8", false},
	    {"debian-8 ", "debian-8", false},
	    // The escapes of a string value, undone.
	    {"\\sa\\\\b", " a\\b", true},
	    {"a\\tb", "a\tb", true},
	    {"a\\\\sb", "a\\sb", true},
	    {"a\\sb", "a\\sb", false},
	    // A zero byte in the file ends no name.
	    {std::string("deb\0", 4), "deb", false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(marker_names_image(c.value.data(), c.value.size(), c.image), c.names)
		    << c.value << " / " << c.image;
}

} // namespace
