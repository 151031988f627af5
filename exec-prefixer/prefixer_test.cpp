#include "prefixer.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

struct Case {
	const char *piece;
	bool found;
	size_t key_at, key_len, value_at;
};

TEST(FindExecKey, SplitsAtKeyAndSeparators)
{
	const Case cases[] = {
	    {"ExecStart=/bin/x\n", true, 0, 9, 10},
	    {"  ExecStart=-/bin/x\n", true, 2, 9, 13},
	    {"\tExecReload=/bin/true\n", true, 1, 10, 12},
	    {"ExecStop = /bin/kill\n", true, 0, 8, 11},
	    {"ExecStartPre=/bin/true\n", true, 0, 12, 13},
	    {"ExecStartPost=/bin/true\n", true, 0, 13, 14},
	    {"ExecStopPost=/bin/x\n", true, 0, 12, 13},
	    {"ExecStart=\n", true, 0, 9, 10},
	    {"ExecStart=@/bin/x a\n", true, 0, 9, 10},
	    {"ExecStart\n", true, 0, 9, 9},
	    {"ExecStart", true, 0, 9, 9},
	    {"ExecStart=-=-", true, 0, 9, 13},
	    {"Description=x\n", false, 0, 0, 0},
	    {"execstart=/bin/x\n", false, 0, 0, 0},
	    {"#ExecStart=/bin/x\n", false, 0, 0, 0},
	    {"X ExecStart=/bin/x\n", false, 0, 0, 0},
	    {"ExecStartFoo=/bin/x\n", false, 0, 0, 0},
	    {"ExecStopper=/bin/x\n", false, 0, 0, 0},
	    {"ExecStopPostX=/bin/x\n", false, 0, 0, 0},
	    {"ExecStar\n", false, 0, 0, 0},
	    {"   \n", false, 0, 0, 0},
	    {"", false, 0, 0, 0},
	    {"\vExecStart=/bin/x\n", false, 0, 0, 0},
	};
	for (const Case &c : cases) {
		std::string piece = c.piece;
		exec_split split = {99, 99, 99};
		bool found = find_exec_key(piece.data(), piece.size(), &split);
		EXPECT_EQ(found, c.found) << "piece: " << piece;
		if (found && c.found) {
			EXPECT_EQ(split.key_at, c.key_at) << piece;
			EXPECT_EQ(split.key_len, c.key_len) << piece;
			EXPECT_EQ(split.value_at, c.value_at) << piece;
		}
	}
}

TEST(FindExecKey, LooksOnlyInsideThePiece)
{
	// The key is whole but the piece ends inside "Post": ExecStop stands alone.
	std::string piece = "ExecStopPo";
	exec_split split;
	EXPECT_FALSE(find_exec_key(piece.data(), piece.size(), &split));
	EXPECT_TRUE(find_exec_key(piece.data(), 8, &split));
	EXPECT_EQ(split.key_len, 8u);
	// A zero byte is just a byte: it neither matches nor ends the piece.
	std::string zero("Exec\0Start=/x\n", 14);
	EXPECT_FALSE(find_exec_key(zero.data(), zero.size(), &split));
	std::string after("ExecStart=\0/x\n", 14);
	ASSERT_TRUE(find_exec_key(after.data(), after.size(), &split));
	EXPECT_EQ(split.value_at, 10u);
}

} // namespace
