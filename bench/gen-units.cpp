// Writes a corpus of systemd unit files to standard output: sections,
// comments, blank lines and about 15% command lines of varied forms, from a
// fixed seed, so that every run measures the same bytes.
// usage: gen-units MEGABYTES
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Fixed nonzero seed, so every run writes the same bytes. A xorshift state of zero would stay zero
// for good.
static uint64_t state = 0x9e3779b97f4a7c15ull;

// One xorshift64 step (shifts 13, 7, 17), then reduced modulo n. n must be nonzero. Each call
// advances the shared state, so the number and order of calls fix the whole corpus.
static unsigned
pick(unsigned n)
{
	state ^= state << 13;
	state ^= state >> 7;
	state ^= state << 17;
	return (unsigned)(state % n);
}

// At most one %u per entry. Entries without one ignore the extra printf argument. The comment
// lines and ExecStartFoo look like command keys but are not, so a filter must pass them unchanged.
static const char *const plain[] = {
    "Description=Example service number %u",
    "Documentation=man:exampled(8) https://example.org/docs/%u",
    "After=network-online.target remote-fs.target nss-lookup.target",
    "Wants=network-online.target",
    "Requires=dbus.socket",
    "ConditionPathExists=/etc/example/%u.conf",
    "Type=notify",
    "Type=forking",
    "PIDFile=/run/example-%u.pid",
    "User=example%u",
    "Group=example",
    "Environment=LANG=C.UTF-8 EXAMPLE_MODE=%u",
    "EnvironmentFile=-/etc/default/example%u",
    "Restart=on-failure",
    "RestartSec=%us",
    "TimeoutStopSec=30",
    "LimitNOFILE=65536",
    "ProtectSystem=full",
    "PrivateTmp=true",
    "NoNewPrivileges=yes",
    "KillMode=process",
    "WantedBy=multi-user.target",
    "Alias=example-%u.service",
    "# Comment mentioning ExecStart=/not/a/command %u",
    "#ExecReload=/bin/kill -HUP $MAINPID",
    "; An old note about unit %u",
    "ExecStartFoo=/not/a/key",
    "RuntimeDirectory=example%u",
};

// Command lines in the forms a filter must handle: leading blanks or tab, blanks around '=', the
// -, @ and + markers, and an empty assignment.
static const char *const command[] = {
    "ExecStart=/usr/sbin/exampled --foreground --config /etc/example/%u.conf",
    "ExecStart=-/usr/bin/example-helper --id %u",
    "  ExecStart=@/usr/lib/example/run example-%u --quiet",
    "ExecStartPre=/bin/mkdir -p /run/example%u",
    "ExecStartPre=+/usr/bin/example-setup %u",
    "ExecStartPost=/bin/sh -c 'echo started %u > /run/example.state'",
    "ExecReload=/bin/kill -HUP $MAINPID",
    "\tExecReload = /usr/sbin/exampled --reload %u",
    "ExecStop=/usr/sbin/exampled --stop --timeout %u",
    "ExecStop = /bin/kill -TERM $MAINPID",
    "ExecStopPost=/bin/rm -f /run/example%u.pid",
    "ExecStart=",
};

// Bytes written so far; main stops once this reaches the requested size.
static long long written;

// The formats are the constant tables above, each with one %u.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
static void
line(const char *const *table, unsigned n)
{
	written += printf(table[pick(n)], pick(1000));
	// putchar counts one byte unless it failed.
	written += putchar('\n') != EOF;
}

static void
text(const char *s)
{
	// Counts the string's length only when fputs succeeded.
	written += fputs(s, stdout) >= 0 ? (long long)strlen(s) : 0;
}

int
main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: gen-units MEGABYTES\n");
		return 2;
	}
	// For example "2" gives 2097152 bytes. The check runs only before each unit, so the output
	// ends on a whole unit and may overshoot by up to one.
	long long want = atoll(argv[1]) * 1024 * 1024;
	const unsigned nplain = sizeof plain / sizeof *plain;
	const unsigned ncommand = sizeof command / sizeof *command;
	while (written < want) {
		text("# Unit file, generated\n[Unit]\n");
		// Three to six lines in [Unit].
		for (unsigned i = 3 + pick(4); i > 0; i--)
			line(plain, nplain);
		text("\n[Service]\n");
		// Six to thirteen lines in [Service], each a command line with odds of 30 in 100.
		for (unsigned i = 6 + pick(8); i > 0; i--) {
			if (pick(100) < 30)
				line(command, ncommand);
			else
				line(plain, nplain);
		}
		text("\n[Install]\n");
		line(plain, nplain);
		text("\n");
	}
	// A failed final flush of buffered output gives status 1.
	return fflush(stdout) == 0 ? 0 : 1;
}
