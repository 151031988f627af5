// The route's wire rules: which headers a daemon serves, how the strings of
// a request split into its vectors, and the names it accepts.
#include "route_wire.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace
{

// A literal with its zero bytes, the one the compiler adds left out.
template <size_t N>
std::string
bytes(const char (&lit)[N])
{
	// N counts the terminator the compiler adds, so N - 1 keeps every written byte, the written
	// zero bytes included: bytes("a\0") is the two bytes 'a' and '\0'.
	return std::string(lit, N - 1);
}

// A header that route_header_fault accepts as it stands, as the "a plain request" case checks, so
// each case below changes one field and names the fault that field alone causes.
route_request_t
header(uint32_t argc, uint32_t envc, uint32_t strings_len)
{
	route_request_t r = {};
	r.magic = ROUTE_MAGIC;
	r.tool = ROUTE_SERVICE;
	r.umask = 022;
	r.fd_mask = ROUTE_FD_STDIN | ROUTE_FD_STDOUT | ROUTE_FD_STDERR | ROUTE_FD_CWD;
	r.argc = argc;
	r.envc = envc;
	r.strings_len = strings_len;
	return r;
}

// The faults are compared as exact text, so changing a message in route_header_fault means
// changing it here too.
TEST(RouteWire, HeaderBounds)
{
	struct Case {
		const char *what;
		void (*shape)(route_request_t *);
		const char *fault;
	} cases[] = {
	    {"a plain request", [](route_request_t *) {}, nullptr},
	    {"the last tool", [](route_request_t *r) { r->tool = ROUTE_TOOL_COUNT - 1; }, nullptr},
	    {"no descriptors", [](route_request_t *r) { r->fd_mask = 0; }, nullptr},
	    {"the largest strings", [](route_request_t *r) { r->strings_len = ROUTE_STRINGS_MAX; },
	     nullptr},
	    {"the most entries",
	     [](route_request_t *r) {
		     r->argc = ROUTE_ARGC_MAX;
		     r->envc = ROUTE_ENVC_MAX;
		     // One byte per entry, the fewest that can hold each entry's zero byte; the "fewer
		     // bytes than entries" case shows that 2 bytes for 3 entries is refused.
		     r->strings_len = ROUTE_ARGC_MAX + ROUTE_ENVC_MAX;
	     },
	     nullptr},
	    {"the magic of an earlier install",
	     [](route_request_t *r) { r->magic = ROUTE_MAGIC_V1; }, nullptr},
	    {"another magic", [](route_request_t *r) { r->magic ^= 1; },
	     "not a request of this route"},

	    {"a fourth tool", [](route_request_t *r) { r->tool = ROUTE_TOOL_COUNT; },
	     "no such tool"},
	    {"a fifth descriptor", [](route_request_t *r) { r->fd_mask = 16; },
	     "unknown descriptors"},
	    {"a umask with more than permission bits", [](route_request_t *r) { r->umask = 01000; },
	     "not a umask"},
	    {"no argv[0]",
	     [](route_request_t *r) {
		     // The strings go to zero with the counts, so the missing argv[0] is the only fault
		     // left.
		     r->argc = 0;
		     r->envc = 0;
		     r->strings_len = 0;
	     },
	     "no argv[0]"},
	    {"strings over the bound",
	     [](route_request_t *r) { r->strings_len = ROUTE_STRINGS_MAX + 1; },
	     "argument list too long"},
	    {"too many arguments",
	     [](route_request_t *r) {
		     r->argc = ROUTE_ARGC_MAX + 1;
		     // At the largest length, the byte bound holds and there is still at least a byte per
		     // entry, so the count of entries is the only thing over its bound.
		     r->strings_len = ROUTE_STRINGS_MAX;
	     },
	     "argument list too long"},
	    {"too many variables",
	     [](route_request_t *r) {
		     r->envc = ROUTE_ENVC_MAX + 1;
		     r->strings_len = ROUTE_STRINGS_MAX;
	     },
	     "argument list too long"},
	    {"fewer bytes than entries", [](route_request_t *r) { r->strings_len = 2; },
	     "strings shorter than their entries"},
	};
	for (const Case &c : cases) {
		// header(2, 1, 20) is fresh for each case, so one case's change never carries into the
		// next.
		route_request_t r = header(2, 1, 20);
		c.shape(&r);
		const char *fault = route_header_fault(&r);
		EXPECT_STREQ(fault, c.fault) << c.what;
	}
}

TEST(RouteWire, StringsSplitIntoExactlyTheAnnouncedEntries)
{
	struct Case {
		std::string strings;
		uint32_t argc, envc;
		std::vector<std::string> argv, envp;
		const char *fault;
	} cases[] = {
	    {bytes("service\0cron\0start\0PATH=/bin\0"),
	     3,
	     1,
	     {"service", "cron", "start"},
	     {"PATH=/bin"},
	     nullptr},
	    // Empty arguments are arguments.
	    {bytes("service\0\0\0"), 3, 0, {"service", "", ""}, {}, nullptr},
	    {bytes("service\0"), 1, 0, {"service"}, {}, nullptr},
	    {bytes("service\0cron"), 1, 1, {}, {}, "the last string has no end"},
	    {bytes("service\0cron\0"), 1, 0, {}, {}, "more strings than entries"},
	    {bytes("service\0"), 1, 1, {}, {}, "fewer strings than entries"},
	};
	for (const Case &c : cases) {
		std::string buf = c.strings;
		route_request_t r = header(c.argc, c.envc, (uint32_t)buf.size());
		// The vectors start out full of buf.data(), not NULL, so a NULL found at argv[argc] or
		// envp[envc] can only have been written by route_split_strings.
		std::vector<char *> argv(c.argc + 1, buf.data()), envp(c.envc + 1, buf.data());
		const char *fault = route_split_strings(buf.data(), &r, argv.data(), envp.data());
		EXPECT_STREQ(fault, c.fault) << c.argc << " " << c.envc;
		// After a refusal the vectors are left unchecked.
		if (fault != nullptr)
			continue;
		for (size_t i = 0; i < c.argv.size(); i++)
			EXPECT_EQ(argv[i], c.argv[i]);
		EXPECT_EQ(argv[c.argc], nullptr);
		for (size_t i = 0; i < c.envp.size(); i++)
			EXPECT_EQ(envp[i], c.envp[i]);
		EXPECT_EQ(envp[c.envc], nullptr);
	}
}

TEST(RouteWire, NamesAndSignals)
{
	EXPECT_EQ(route_tool_by_name("invoke-rc.d"), ROUTE_INVOKE_RC_D);
	EXPECT_EQ(route_tool_by_name("update-rc.d"), ROUTE_UPDATE_RC_D);
	EXPECT_EQ(route_tool_by_name("service"), ROUTE_SERVICE);
	// A name matches only as the whole tool name: a trailing blank, a path or another tool is not
	// one.
	for (const char *other :
	     {"", "initctl", "systemctl", "service ", "/usr/sbin/service", "sh"})
		EXPECT_EQ(route_tool_by_name(other), -1) << other;

	for (const char *name : {"debian-8", "a", "x.y", "name with blank"})
		EXPECT_TRUE(route_is_image_name(name)) << name;
	// Refused: the empty name, the dot entries, anything with a slash, and control bytes such as
	// newline and DEL.
	for (const char *name : {"", ".", "..", "a/b", "/", "line\nfeed", "del\x7f"})
		EXPECT_FALSE(route_is_image_name(name)) << name;
	// 255 bytes is the longest name accepted, 256 the shortest refused.
	EXPECT_FALSE(route_is_image_name(std::string(256, 'a').c_str()));
	EXPECT_TRUE(route_is_image_name(std::string(255, 'a').c_str()));

	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		EXPECT_TRUE(route_is_passed_signal((uint32_t)sig)) << sig;
	// Only the four signals that interrupt a program pass, not SIGKILL, SIGSTOP, other signals or
	// numbers outside the signal range.
	for (int sig : {0, SIGKILL, SIGSTOP, SIGUSR1, SIGCHLD, 65, 1000})
		EXPECT_FALSE(route_is_passed_signal((uint32_t)sig)) << sig;
	EXPECT_EQ(route_fd_count(0), 0);
	EXPECT_EQ(route_fd_count(ROUTE_FD_STDERR | ROUTE_FD_CWD), 2);
	// 15 sets all four descriptor bits.
	EXPECT_EQ(route_fd_count(15), 4);
}

} // namespace
