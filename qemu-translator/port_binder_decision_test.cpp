// Which binds the binder of privileged ports does itself, from the address
// as the guest passed it and the task's capability.
#include "port_binder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace
{

struct address_t {
	sockaddr_storage bytes;
	size_t len;
};

address_t
inet(unsigned short port, size_t len = sizeof(sockaddr_in))
{
	address_t a = {};
	sockaddr_in in = {};
	in.sin_family = AF_INET;
	in.sin_port = htons(port);
	in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	memcpy(&a.bytes, &in, sizeof in);
	a.len = len;
	return a;
}

address_t
inet6(unsigned short port, size_t len = sizeof(sockaddr_in6))
{
	address_t a = {};
	sockaddr_in6 in = {};
	in.sin6_family = AF_INET6;
	in.sin6_port = htons(port);
	in.sin6_addr = in6addr_loopback;
	memcpy(&a.bytes, &in, sizeof in);
	a.len = len;
	return a;
}

address_t
family(sa_family_t f, unsigned short port)
{
	address_t a = inet(port);
	reinterpret_cast<sockaddr_in *>(&a.bytes)->sin_family = f;
	return a;
}

TEST(PortBinderDecision, PrivilegedPortsOfTheInternetFamiliesForAPrivilegedTask)
{
	const struct {
		const char *what;
		address_t address;
		bool privileged;
		bind_decision_t want;
	} cases[] = {
	    {"IPv4 port 69", inet(69), true, BIND_FOR_GUEST},
	    {"IPv4 port 1", inet(1), true, BIND_FOR_GUEST},
	    {"IPv4 port 1023", inet(1023), true, BIND_FOR_GUEST},
	    {"IPv6 port 80", inet6(80), true, BIND_FOR_GUEST},
	    {"IPv6 port 80 without scope ID (24 bytes)", inet6(80, 24), true, BIND_FOR_GUEST},
	    {"IPv4 port 69, longer buffer", inet(69, sizeof(sockaddr_storage)), true,
	     BIND_FOR_GUEST},
	    // The kernel's own answer: EACCES for a task without the capability.
	    {"IPv4 port 69, task without the capability", inet(69), false, BIND_CONTINUE},
	    {"IPv6 port 80, task without the capability", inet6(80), false, BIND_CONTINUE},
	    // Ports any task may take, and the kernel's choice.
	    {"IPv4 port 0", inet(0), true, BIND_CONTINUE},
	    {"IPv4 port 1024", inet(1024), true, BIND_CONTINUE},
	    {"IPv6 port 8080", inet6(8080), true, BIND_CONTINUE},
	    {"IPv4 port 65535", inet(65535), true, BIND_CONTINUE},
	    // Addresses the kernel refuses itself, in the task's own context.
	    {"IPv4 cut short (15 bytes)", inet(69, sizeof(sockaddr_in) - 1), true, BIND_CONTINUE},
	    {"IPv6 cut short (23 bytes)", inet6(80, 23), true, BIND_CONTINUE},
	    {"one byte", inet(69, 1), true, BIND_CONTINUE},
	    {"nothing", inet(69, 0), true, BIND_CONTINUE},
	    // Other families, with a port-like field of 69.
	    {"unix", family(AF_UNIX, 69), true, BIND_CONTINUE},
	    {"unspecified", family(AF_UNSPEC, 69), true, BIND_CONTINUE},
	    {"netlink", family(AF_NETLINK, 69), true, BIND_CONTINUE},
	    {"packet", family(AF_PACKET, 69), true, BIND_CONTINUE},
	};
	for (const auto &c : cases)
		EXPECT_EQ(decide_bind(&c.address.bytes, c.address.len, c.privileged), c.want)
		    << c.what;
}

} // namespace
