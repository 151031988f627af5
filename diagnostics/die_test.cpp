// The ways a program ends: the statuses of a failed exec, the usage on the
// right stream, a missing argument and a broken invariant reported at
// their real place in the source.
#include "check.h"
#include "die.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

TEST(Die, ExecFailureStatusTellsMissingFromBroken)
{
	struct Case {
		int error, status;
	} cases[] = {
	    {ENOENT, EXIT_NOT_FOUND},   {ENOTDIR, EXIT_NOT_FOUND}, {EACCES, EXIT_CANNOT_RUN},
	    {ENOEXEC, EXIT_CANNOT_RUN}, {ELOOP, EXIT_CANNOT_RUN},  {E2BIG, EXIT_CANNOT_RUN},
	};
	for (const Case &c : cases)
		EXPECT_EQ(exec_failure_status(c.error), c.status) << c.error;
}

// Standard output goes where standard error was, standard error nowhere:
// what the death test sees is what was written to standard output.
static void
only_standard_output_seen()
{
	int seen = dup(2), none = open("/dev/null", O_WRONLY);
	dup2(none, 2);
	dup2(seen, 1);
}

TEST(Die, UsageAnswersHelpOnStandardOutputAndAMistakeOnStandardError)
{
	EXPECT_EXIT((only_standard_output_seen(), usage("usage: prog ARG", 0)),
	            testing::ExitedWithCode(0), "^usage: prog ARG\n$");
	EXPECT_EXIT((only_standard_output_seen(), usage("usage: prog ARG", EXIT_USAGE)),
	            testing::ExitedWithCode(EXIT_USAGE), "^$");
	EXPECT_EXIT(usage("usage: prog ARG", EXIT_USAGE), testing::ExitedWithCode(EXIT_USAGE),
	            "^usage: prog ARG\n$");
}

TEST(Die, AMissingArgumentNamesItsPlaceThenTheUsage)
{
	const char *arg = nullptr;
	unsigned line = __LINE__ + 1;
	EXPECT_EXIT(require_arg(arg != nullptr, "usage: prog ARG"),
	            testing::ExitedWithCode(EXIT_USAGE),
	            "die_test.cpp:" + std::to_string(line) +
	                ": .*Assertion `arg != nullptr' failed.\nusage: prog ARG\n");
	require_arg(true, "never shown");
}

TEST(Die, ABrokenInvariantAbortsAtItsPlace)
{
	int two = 2;
	unsigned line = __LINE__ + 1;
	EXPECT_DEATH(check(two == 3),
	             "die_test.cpp:" + std::to_string(line) + ": .*Assertion `two == 3' failed.");
	check(two == 2);
}
