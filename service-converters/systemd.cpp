#include "convert.h"

#include "check.h"
#include "prefixer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <initializer_list>
#include <iterator>
#include <strings.h>

// Every setting that may reach a host unit, with what it becomes there.
// Anything else refuses the unit, or is left out with a note where leaving
// it out can only make the host do less (a dependency, an action).
enum section_bit { UNIT = 1, SERVICE = 2, INSTALL = 4 };
enum setting_kind {
	PLAIN,        // passes as written
	COMMAND,      // runs behind guest-exec (and the guest's setpriv, for User=)
	PATH,         // one path that systemd opens, after marks: into the image
	PATHS,        // blank-separated paths, each after marks
	STDIO,        // file:PATH, append:PATH, truncate:PATH, or a word
	PATH_PAIRS,   // [-]SOURCE[:DESTINATION[:OPTIONS]], both paths into the image
	PATH_OPTIONS, // PATH[:OPTIONS]
	CREDENTIAL,   // ID:PATH, an absolute path into the image; others left out
	ORDERING,     // unit names: ordering only, any unit
	DEPENDENCY,   // the standard targets below and this image's own services
	OWN_UNITS,    // this image's own services only
	CONFLICTS,    // shutdown.target, umount.target and this image's own services
	ACTION,       // "none" only: the host is not rebooted or stopped for a guest
	AMBIENT,      // refused with User=, which the guest's setpriv serves
	USER,         // these are served by the guest's setpriv and install,
	GROUP,        // and are not written themselves
	SUPPLEMENTARY_GROUPS,
	DYNAMIC_USER, // "no" only
	START_ONLY,
	DIRECTORY,
	DIRECTORY_MODE,
	DIRECTORY_PRESERVE,
	REFUSED, // moves the command out of reach of guest-exec
};
struct setting {
	const char *key;
	unsigned sections;
	setting_kind kind;
	const char *marks; // PATH, PATHS: what may stand in front of a path
};

// clang-format off
static const setting settings[] = {
    {"Description", UNIT, PLAIN, ""},
    {"Documentation", UNIT, PLAIN, ""},
    {"SourcePath", UNIT, PLAIN, ""},
    {"After", UNIT, ORDERING, ""},
    {"Before", UNIT, ORDERING, ""},
    {"Wants", UNIT, DEPENDENCY, ""},
    {"Requires", UNIT, DEPENDENCY, ""},
    {"Requisite", UNIT, DEPENDENCY, ""},
    {"BindsTo", UNIT, DEPENDENCY, ""},
    {"PartOf", UNIT, DEPENDENCY, ""},
    {"Upholds", UNIT, DEPENDENCY, ""},
    {"Conflicts", UNIT, CONFLICTS, ""},
    {"OnFailure", UNIT, OWN_UNITS, ""},
    {"OnSuccess", UNIT, OWN_UNITS, ""},
    {"PropagatesReloadTo", UNIT, OWN_UNITS, ""},
    {"ReloadPropagatedFrom", UNIT, OWN_UNITS, ""},
    {"DefaultDependencies", UNIT, PLAIN, ""},
    {"IgnoreOnIsolate", UNIT, PLAIN, ""},
    {"StopWhenUnneeded", UNIT, PLAIN, ""},
    {"OnFailureJobMode", UNIT, PLAIN, ""},
    {"RequiresMountsFor", UNIT, PATHS, ""},
    {"RefuseManualStart", UNIT, PLAIN, ""},
    {"RefuseManualStop", UNIT, PLAIN, ""},
    {"AllowIsolate", UNIT, PLAIN, ""},
    {"CollectMode", UNIT, PLAIN, ""},
    {"JobTimeoutSec", UNIT, PLAIN, ""},
    {"JobRunningTimeoutSec", UNIT, PLAIN, ""},
    {"JobTimeoutAction", UNIT, ACTION, ""},
    {"StartLimitIntervalSec", UNIT, PLAIN, ""},
    {"StartLimitInterval", UNIT | SERVICE, PLAIN, ""},
    {"StartLimitBurst", UNIT | SERVICE, PLAIN, ""},
    {"StartLimitAction", UNIT | SERVICE, ACTION, ""},
    {"FailureAction", UNIT | SERVICE, ACTION, ""},
    {"SuccessAction", UNIT | SERVICE, ACTION, ""},
    {"ConditionPathExists", UNIT, PATH, "|!"},
    {"ConditionPathExistsGlob", UNIT, PATH, "|!"},
    {"ConditionPathIsDirectory", UNIT, PATH, "|!"},
    {"ConditionPathIsSymbolicLink", UNIT, PATH, "|!"},
    {"ConditionPathIsMountPoint", UNIT, PATH, "|!"},
    {"ConditionPathIsReadWrite", UNIT, PATH, "|!"},
    {"ConditionPathIsEncrypted", UNIT, PATH, "|!"},
    {"ConditionDirectoryNotEmpty", UNIT, PATH, "|!"},
    {"ConditionFileNotEmpty", UNIT, PATH, "|!"},
    {"ConditionFileIsExecutable", UNIT, PATH, "|!"},
    {"AssertPathExists", UNIT, PATH, "|!"},
    {"AssertPathExistsGlob", UNIT, PATH, "|!"},
    {"AssertPathIsDirectory", UNIT, PATH, "|!"},
    {"AssertPathIsSymbolicLink", UNIT, PATH, "|!"},
    {"AssertPathIsMountPoint", UNIT, PATH, "|!"},
    {"AssertPathIsReadWrite", UNIT, PATH, "|!"},
    {"AssertPathIsEncrypted", UNIT, PATH, "|!"},
    {"AssertDirectoryNotEmpty", UNIT, PATH, "|!"},
    {"AssertFileNotEmpty", UNIT, PATH, "|!"},
    {"AssertFileIsExecutable", UNIT, PATH, "|!"},
    // Conditions on the machine, not on a file: the guest's daemon runs
    // on the host's kernel, so the host's answer is the right one.
    {"ConditionVirtualization", UNIT, PLAIN, ""},
    {"ConditionHost", UNIT, PLAIN, ""},
    {"ConditionKernelCommandLine", UNIT, PLAIN, ""},
    {"ConditionKernelVersion", UNIT, PLAIN, ""},
    {"ConditionArchitecture", UNIT, PLAIN, ""},
    {"ConditionSecurity", UNIT, PLAIN, ""},
    {"ConditionCapability", UNIT, PLAIN, ""},
    {"ConditionACPower", UNIT, PLAIN, ""},
    {"ConditionFirstBoot", UNIT, PLAIN, ""},
    {"ConditionMemory", UNIT, PLAIN, ""},
    {"ConditionCPUs", UNIT, PLAIN, ""},
    {"ConditionEnvironment", UNIT, PLAIN, ""},
    {"ConditionControlGroupController", UNIT, PLAIN, ""},
    {"ConditionNeedsUpdate", UNIT, PLAIN, ""},
    {"ConditionCredential", UNIT, PLAIN, ""},
    {"AssertCredential", UNIT, PLAIN, ""},
    {"AssertVirtualization", UNIT, PLAIN, ""},
    {"AssertKernelCommandLine", UNIT, PLAIN, ""},
    {"AssertArchitecture", UNIT, PLAIN, ""},
    {"AssertCapability", UNIT, PLAIN, ""},

    {"Type", SERVICE, PLAIN, ""},
    {"ExitType", SERVICE, PLAIN, ""},
    {"RemainAfterExit", SERVICE, PLAIN, ""},
    {"GuessMainPID", SERVICE, PLAIN, ""},
    {"PIDFile", SERVICE, PATH, ""},
    {"BusName", SERVICE, PLAIN, ""},
    // The command keys of exec-prefixer's rule (find_exec_key) are
    // commands too; this one it leaves alone.
    {"ExecCondition", SERVICE, COMMAND, ""},
    {"Restart", SERVICE, PLAIN, ""},
    {"RestartSec", SERVICE, PLAIN, ""},
    {"RestartSteps", SERVICE, PLAIN, ""},
    {"RestartMaxDelaySec", SERVICE, PLAIN, ""},
    {"RestartMode", SERVICE, PLAIN, ""},
    {"RestartPreventExitStatus", SERVICE, PLAIN, ""},
    {"RestartForceExitStatus", SERVICE, PLAIN, ""},
    {"SuccessExitStatus", SERVICE, PLAIN, ""},
    {"TimeoutSec", SERVICE, PLAIN, ""},
    {"TimeoutStartSec", SERVICE, PLAIN, ""},
    {"TimeoutStopSec", SERVICE, PLAIN, ""},
    {"TimeoutAbortSec", SERVICE, PLAIN, ""},
    {"TimeoutStartFailureMode", SERVICE, PLAIN, ""},
    {"TimeoutStopFailureMode", SERVICE, PLAIN, ""},
    {"RuntimeMaxSec", SERVICE, PLAIN, ""},
    {"RuntimeRandomizedExtraSec", SERVICE, PLAIN, ""},
    {"WatchdogSec", SERVICE, PLAIN, ""},
    {"NotifyAccess", SERVICE, PLAIN, ""},
    {"FileDescriptorStoreMax", SERVICE, PLAIN, ""},
    {"NonBlocking", SERVICE, PLAIN, ""},
    {"OOMPolicy", SERVICE, PLAIN, ""},
    {"KillMode", SERVICE, PLAIN, ""},
    {"KillSignal", SERVICE, PLAIN, ""},
    {"RestartKillSignal", SERVICE, PLAIN, ""},
    {"FinalKillSignal", SERVICE, PLAIN, ""},
    {"WatchdogSignal", SERVICE, PLAIN, ""},
    {"SendSIGKILL", SERVICE, PLAIN, ""},
    {"SendSIGHUP", SERVICE, PLAIN, ""},
    {"Sockets", SERVICE, OWN_UNITS, ""},

    {"User", SERVICE, USER, ""},
    {"Group", SERVICE, GROUP, ""},
    {"SupplementaryGroups", SERVICE, SUPPLEMENTARY_GROUPS, ""},
    {"DynamicUser", SERVICE, DYNAMIC_USER, ""},
    {"PermissionsStartOnly", SERVICE, START_ONLY, ""},
    // The directory settings and their modes are those of the table of
    // directories below.
    {"RuntimeDirectoryPreserve", SERVICE, DIRECTORY_PRESERVE, ""},

    {"Environment", SERVICE, PLAIN, ""},
    {"EnvironmentFile", SERVICE, PATH, "-"},
    {"PassEnvironment", SERVICE, PLAIN, ""},
    {"UnsetEnvironment", SERVICE, PLAIN, ""},
    {"WorkingDirectory", SERVICE, PATH, "-"},
    {"RootDirectory", SERVICE, REFUSED, ""},
    {"RootImage", SERVICE, REFUSED, ""},
    {"StandardInput", SERVICE, STDIO, ""},
    {"StandardOutput", SERVICE, STDIO, ""},
    {"StandardError", SERVICE, STDIO, ""},
    {"StandardInputText", SERVICE, PLAIN, ""},
    {"StandardInputData", SERVICE, PLAIN, ""},
    {"TTYPath", SERVICE, PATH, ""},
    {"TTYReset", SERVICE, PLAIN, ""},
    {"TTYVHangup", SERVICE, PLAIN, ""},
    {"TTYVTDisallocate", SERVICE, PLAIN, ""},
    {"IgnoreSIGPIPE", SERVICE, PLAIN, ""},
    {"UtmpIdentifier", SERVICE, PLAIN, ""},
    {"UtmpMode", SERVICE, PLAIN, ""},
    {"SyslogIdentifier", SERVICE, PLAIN, ""},
    {"SyslogFacility", SERVICE, PLAIN, ""},
    {"SyslogLevel", SERVICE, PLAIN, ""},
    {"SyslogLevelPrefix", SERVICE, PLAIN, ""},
    {"LogLevelMax", SERVICE, PLAIN, ""},
    {"LogExtraFields", SERVICE, PLAIN, ""},
    {"LogRateLimitIntervalSec", SERVICE, PLAIN, ""},
    {"LogRateLimitBurst", SERVICE, PLAIN, ""},
    {"UMask", SERVICE, PLAIN, ""},
    {"Nice", SERVICE, PLAIN, ""},
    {"OOMScoreAdjust", SERVICE, PLAIN, ""},
    {"IOSchedulingClass", SERVICE, PLAIN, ""},
    {"IOSchedulingPriority", SERVICE, PLAIN, ""},
    {"CPUSchedulingPolicy", SERVICE, PLAIN, ""},
    {"CPUSchedulingPriority", SERVICE, PLAIN, ""},
    {"CPUSchedulingResetOnFork", SERVICE, PLAIN, ""},
    {"CPUAffinity", SERVICE, PLAIN, ""},
    {"TimerSlackNSec", SERVICE, PLAIN, ""},
    {"Personality", SERVICE, PLAIN, ""},
    {"LimitCPU", SERVICE, PLAIN, ""},
    {"LimitFSIZE", SERVICE, PLAIN, ""},
    {"LimitDATA", SERVICE, PLAIN, ""},
    {"LimitSTACK", SERVICE, PLAIN, ""},
    {"LimitCORE", SERVICE, PLAIN, ""},
    {"LimitRSS", SERVICE, PLAIN, ""},
    {"LimitNOFILE", SERVICE, PLAIN, ""},
    {"LimitAS", SERVICE, PLAIN, ""},
    {"LimitNPROC", SERVICE, PLAIN, ""},
    {"LimitMEMLOCK", SERVICE, PLAIN, ""},
    {"LimitLOCKS", SERVICE, PLAIN, ""},
    {"LimitSIGPENDING", SERVICE, PLAIN, ""},
    {"LimitMSGQUEUE", SERVICE, PLAIN, ""},
    {"LimitNICE", SERVICE, PLAIN, ""},
    {"LimitRTPRIO", SERVICE, PLAIN, ""},
    {"LimitRTTIME", SERVICE, PLAIN, ""},
    // The sandbox the guest's unit asks for: it can only take from what
    // the daemon may do.
    {"ProtectSystem", SERVICE, PLAIN, ""},
    {"ProtectHome", SERVICE, PLAIN, ""},
    {"PrivateTmp", SERVICE, PLAIN, ""},
    {"PrivateDevices", SERVICE, PLAIN, ""},
    {"PrivateNetwork", SERVICE, PLAIN, ""},
    {"PrivateUsers", SERVICE, PLAIN, ""},
    {"PrivateIPC", SERVICE, PLAIN, ""},
    {"PrivateMounts", SERVICE, PLAIN, ""},
    {"ProtectKernelTunables", SERVICE, PLAIN, ""},
    {"ProtectKernelModules", SERVICE, PLAIN, ""},
    {"ProtectKernelLogs", SERVICE, PLAIN, ""},
    {"ProtectControlGroups", SERVICE, PLAIN, ""},
    {"ProtectClock", SERVICE, PLAIN, ""},
    {"ProtectHostname", SERVICE, PLAIN, ""},
    {"ProtectProc", SERVICE, PLAIN, ""},
    {"ProcSubset", SERVICE, PLAIN, ""},
    {"RestrictAddressFamilies", SERVICE, PLAIN, ""},
    {"RestrictNamespaces", SERVICE, PLAIN, ""},
    {"RestrictRealtime", SERVICE, PLAIN, ""},
    {"RestrictSUIDSGID", SERVICE, PLAIN, ""},
    {"RestrictFileSystems", SERVICE, PLAIN, ""},
    {"NoNewPrivileges", SERVICE, PLAIN, ""},
    {"LockPersonality", SERVICE, PLAIN, ""},
    {"MemoryDenyWriteExecute", SERVICE, PLAIN, ""},
    {"SystemCallFilter", SERVICE, PLAIN, ""},
    {"SystemCallArchitectures", SERVICE, PLAIN, ""},
    {"SystemCallErrorNumber", SERVICE, PLAIN, ""},
    {"SystemCallLog", SERVICE, PLAIN, ""},
    {"CapabilityBoundingSet", SERVICE, PLAIN, ""},
    {"AmbientCapabilities", SERVICE, AMBIENT, ""},
    {"SecureBits", SERVICE, PLAIN, ""},
    {"KeyringMode", SERVICE, PLAIN, ""},
    {"RemoveIPC", SERVICE, PLAIN, ""},
    {"IPAddressAllow", SERVICE, PLAIN, ""},
    {"IPAddressDeny", SERVICE, PLAIN, ""},
    {"DevicePolicy", SERVICE, PLAIN, ""},
    {"DeviceAllow", SERVICE, PLAIN, ""},
    {"MountFlags", SERVICE, PLAIN, ""},
    {"AppArmorProfile", SERVICE, PLAIN, ""},
    {"ReadWritePaths", SERVICE, PATHS, "-+"},
    {"ReadOnlyPaths", SERVICE, PATHS, "-+"},
    {"InaccessiblePaths", SERVICE, PATHS, "-+"},
    {"ExecPaths", SERVICE, PATHS, "-+"},
    {"NoExecPaths", SERVICE, PATHS, "-+"},
    {"ReadWriteDirectories", SERVICE, PATHS, "-+"},
    {"ReadOnlyDirectories", SERVICE, PATHS, "-+"},
    {"InaccessibleDirectories", SERVICE, PATHS, "-+"},
    {"BindPaths", SERVICE, PATH_PAIRS, ""},
    {"BindReadOnlyPaths", SERVICE, PATH_PAIRS, ""},
    {"TemporaryFileSystem", SERVICE, PATH_OPTIONS, ""},
    {"LoadCredential", SERVICE, CREDENTIAL, ""},
    {"LoadCredentialEncrypted", SERVICE, CREDENTIAL, ""},
    {"ImportCredential", SERVICE, CREDENTIAL, ""},
    {"SetCredential", SERVICE, PLAIN, ""},
    {"Slice", SERVICE, PLAIN, ""},
    {"Delegate", SERVICE, PLAIN, ""},
    {"CPUAccounting", SERVICE, PLAIN, ""},
    {"CPUQuota", SERVICE, PLAIN, ""},
    {"CPUWeight", SERVICE, PLAIN, ""},
    {"CPUShares", SERVICE, PLAIN, ""},
    {"StartupCPUWeight", SERVICE, PLAIN, ""},
    {"MemoryAccounting", SERVICE, PLAIN, ""},
    {"MemoryMin", SERVICE, PLAIN, ""},
    {"MemoryLow", SERVICE, PLAIN, ""},
    {"MemoryHigh", SERVICE, PLAIN, ""},
    {"MemoryMax", SERVICE, PLAIN, ""},
    {"MemorySwapMax", SERVICE, PLAIN, ""},
    {"MemoryLimit", SERVICE, PLAIN, ""},
    {"TasksAccounting", SERVICE, PLAIN, ""},
    {"TasksMax", SERVICE, PLAIN, ""},
    {"IOAccounting", SERVICE, PLAIN, ""},
    {"IOWeight", SERVICE, PLAIN, ""},
    {"BlockIOAccounting", SERVICE, PLAIN, ""},
    {"BlockIOWeight", SERVICE, PLAIN, ""},

    {"WantedBy", INSTALL, DEPENDENCY, ""},
    {"RequiredBy", INSTALL, DEPENDENCY, ""},
    {"UpheldBy", INSTALL, DEPENDENCY, ""},
    {"Alias", INSTALL, OWN_UNITS, ""},
    {"Also", INSTALL, OWN_UNITS, ""},
    {"DefaultInstance", INSTALL, PLAIN, ""},
};
// clang-format on

// The targets a guest's service may pull in or be pulled in by: the host
// reaches them anyway in a normal run, and none of them stops, reboots or
// isolates it.
static const char *const standard_targets[] = {
    "basic.target",          "sysinit.target",
    "multi-user.target",     "graphical.target",
    "default.target",        "network.target",
    "network-online.target", "network-pre.target",
    "nss-lookup.target",     "nss-user-lookup.target",
    "remote-fs.target",      "remote-fs-pre.target",
    "local-fs.target",       "local-fs-pre.target",
    "sockets.target",        "timers.target",
    "paths.target",          "time-sync.target",
    "time-set.target",       "rpcbind.target",
    "swap.target",           "getty.target",
    "syslog.target",         "mail-transfer-agent.target",
    "cryptsetup.target",     "remote-cryptsetup.target",
    "printer.target",        "sound.target",
    "bluetooth.target",      "smartcard.target",
};

// The directories that systemd makes for a service, as the guest's daemon
// finds them: beneath the image, made by the guest's own install(1) before
// the service starts, owned as systemd would own them.
struct directory_setting {
	const char *key, *mode_key, *base, *variable;
	bool owned_by_user;
};
static const directory_setting directory_settings[] = {
    {"RuntimeDirectory", "RuntimeDirectoryMode", "/run", "RUNTIME_DIRECTORY", true},
    {"StateDirectory", "StateDirectoryMode", "/var/lib", "STATE_DIRECTORY", true},
    {"CacheDirectory", "CacheDirectoryMode", "/var/cache", "CACHE_DIRECTORY", true},
    {"LogsDirectory", "LogsDirectoryMode", "/var/log", "LOGS_DIRECTORY", true},
    {"ConfigurationDirectory", "ConfigurationDirectoryMode", "/etc", "CONFIGURATION_DIRECTORY",
     false},
};
enum { DIRECTORY_KINDS = sizeof directory_settings / sizeof *directory_settings };

// The guest programs that serve User= and the directories.
static const char guest_setpriv[] = "/usr/bin/setpriv";
static const char guest_install[] = "/usr/bin/install";
static const char guest_rm[] = "/bin/rm";

// The specifiers that name the unit, never a path of the host. In a path
// that systemd opens only the fixed parts of the name may stand: an
// instance name (%i, %I, %j, %J, %f) could be "..", or unescape to a path
// of its own. Elsewhere the value goes to the guest's program, which reads
// a path inside its own root.
static const char unit_specifiers[] = "nNpPiIjJf%";
static const char path_specifiers[] = "nNp%";

// The longest line: the one that exec-prefixer's rule examines whole.
enum { UNIT_LINE_MAX = EXEC_PIECE_MAX, GROUPS_MAX = 64 };

static bool
is_blank(char c)
{
	return c == ' ' || c == '\t';
}

static bool
word_is(const char *s, size_t n, const char *word)
{
	return strlen(word) == n && memcmp(s, word, n) == 0;
}

bool
take_crlf_line_ends(char *text, size_t *len, refusal *r)
{
	size_t to = 0;
	int line = 1;
	for (size_t from = 0; from < *len; from++) {
		char c = text[from];
		if (c == '\r' && (from + 1 == *len || text[from + 1] != '\n'))
			return refuse(r, line, "", 0,
			              "a carriage return that systemd takes for a line end");
		if (c == '\r')
			continue;
		line += c == '\n';
		text[to++] = c;
	}
	text[to] = '\0';
	*len = to;
	return true;
}

void
guest_exec_path(const char *root, char *path, size_t size)
{
	// Plain characters only: a unit would take others as quotes, escapes
	// or specifiers.
	for (const char *p = root; *p != '\0'; p++)
		if (strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+",
		           *p) == nullptr)
			errx(1,
			     "the image root %s holds a character that a unit cannot hold plainly; "
			     "not converted",
			     root);
	if ((size_t)snprintf(path, size, "%s.korvane/guest-exec", root) >= size)
		errx(1, "the image root %s is too long", root);
}

// ---- Reading: the unit's lines as systemd reads them ----

// One logical line: continued lines joined. A line that ends in an odd
// run of backslashes goes on in the next one, the last backslash and the
// line feed becoming a space; comment lines do not go on, and inside a
// continued line they are skipped.
struct unit_line {
	int number; // of its first physical line
	char text[UNIT_LINE_MAX];
	size_t len;
};
struct unit_reader {
	const char *p;
	int next_number;
};

static bool
is_comment(const char *s)
{
	while (is_blank(*s))
		s++;
	return *s == '#' || *s == ';';
}

static bool
ends_continued(const char *s, size_t n)
{
	size_t run = 0;
	while (run < n && s[n - 1 - run] == '\\')
		run++;
	return run % 2 == 1;
}

// The next logical line, blanks at its ends removed; false at the end.
static bool
read_line(unit_reader *rd, unit_line *l, refusal *r)
{
	if (*rd->p == '\0')
		return false;
	l->number = rd->next_number;
	l->len = 0;
	for (bool first = true;; first = false) {
		size_t n = strcspn(rd->p, "\n");
		const char *s = rd->p;
		rd->p += n + (rd->p[n] == '\n');
		rd->next_number++;
		bool comment = is_comment(s);
		if (comment && !first) {
			if (*rd->p == '\0')
				break;
			continue;
		}
		if (n >= UNIT_LINE_MAX - l->len)
			return refuse(r, l->number, "", 0, "a line of more than %d bytes",
			              UNIT_LINE_MAX - 1);
		memcpy(l->text + l->len, s, n);
		l->len += n;
		l->text[l->len] = '\0';
		if (comment || !ends_continued(s, n))
			break;
		// The host unit goes on after the guest's lines: a line left
		// open at the end would take in what follows it.
		if (*rd->p == '\0')
			return refuse(r, l->number, "", 0,
			              "a continued line at the end of the unit");
		l->text[l->len - 1] = ' ';
	}
	size_t from = 0;
	while (from < l->len && is_blank(l->text[from]))
		from++;
	size_t to = l->len;
	while (to > from && is_blank(l->text[to - 1]))
		to--;
	memmove(l->text, l->text + from, to - from);
	l->len = to - from;
	l->text[l->len] = '\0';
	// Blanks after a last backslash kept the guest's line from going on;
	// written without them, the host's line would.
	if (!is_comment(l->text) && ends_continued(l->text, l->len))
		return refuse(r, l->number, "", 0,
		              "a backslash at the end of a line, before blanks");
	return true;
}

// ---- What the unit asks that the converter serves itself ----

struct unit_plan {
	char user[64], group[64], supplementary[1024];
	bool start_only, dynamic_user;
	char directories[DIRECTORY_KINDS][1024];
	unsigned modes[DIRECTORY_KINDS];
	bool preserve_runtime;
	// From the guest's files:
	bool switch_user;
	guest_user u;
	unsigned gid, groups[GROUPS_MAX];
	int ngroups;
};

// The row of the table of directories that key names (its mode's, with
// mode); -1 for none.
static int
directory_index(const char *key, size_t len, bool mode)
{
	for (int i = 0; i < DIRECTORY_KINDS; i++)
		if (word_is(key, len,
		            mode ? directory_settings[i].mode_key : directory_settings[i].key))
			return i;
	return -1;
}

static const setting *
setting_of(const char *key, size_t len)
{
	static const setting command = {"", SERVICE, COMMAND, ""};
	static const setting directory = {"", SERVICE, DIRECTORY, ""};
	static const setting directory_mode = {"", SERVICE, DIRECTORY_MODE, ""};
	if (directory_index(key, len, false) >= 0)
		return &directory;
	if (directory_index(key, len, true) >= 0)
		return &directory_mode;
	exec_split split;
	if (find_exec_key(key, len, &split) && split.key_at == 0 && split.key_len == len)
		return &command;
	const setting *end = settings + sizeof settings / sizeof *settings;
	const setting *s = std::find_if(
	    settings, end, [key, len](const setting &t) { return word_is(key, len, t.key); });
	return s == end ? nullptr : s;
}

// A setting line: its key, and its value after the "=" and the blanks
// around it.
static bool
split_setting(const char *line, size_t len, size_t *key_len, const char **value)
{
	size_t k = 0;
	while (k < len && (isalnum((unsigned char)line[k]) || line[k] == '_' || line[k] == '-'))
		k++;
	size_t at = k;
	while (at < len && is_blank(line[at]))
		at++;
	if (k == 0 || at == len || line[at] != '=')
		return false;
	at++;
	while (at < len && is_blank(line[at]))
		at++;
	*key_len = k;
	*value = line + at;
	return true;
}

static bool
parse_boolean(const char *v, bool *b)
{
	auto is = [v](const char *word) { return strcasecmp(v, word) == 0; };
	static const char *const yes[] = {"1", "yes", "y", "true", "t", "on"};
	static const char *const no[] = {"0", "no", "n", "false", "f", "off"};
	bool is_yes = std::any_of(std::begin(yes), std::end(yes), is);
	bool is_no = std::any_of(std::begin(no), std::end(no), is);
	*b = is_yes;
	return is_yes || is_no;
}

static bool
copy_value(char *to, size_t size, const char *v, int line, const char *key, refusal *r)
{
	if ((size_t)snprintf(to, size, "%s", v) >= size)
		return refuse(r, line, key, strlen(key), "too long a value");
	return true;
}

// A list setting: an empty value empties it, others add to it.
static bool
add_words(char *to, size_t size, const char *v, int line, const char *key, refusal *r)
{
	if (*v == '\0') {
		to[0] = '\0';
		return true;
	}
	size_t have = strlen(to);
	if ((size_t)snprintf(to + have, size - have, "%s%s", have > 0 ? " " : "", v) >= size - have)
		return refuse(r, line, key, strlen(key), "too long a list");
	return true;
}

static bool
plan_setting(unit_plan *plan, const char *key, size_t key_len, const char *v, int line, refusal *r)
{
	const setting *s = setting_of(key, key_len);
	if (s == nullptr)
		return true;
	char k[64];
	snprintf(k, sizeof k, "%.*s", (int)key_len, key);
	int i = 0;
	bool b = false;
	switch (s->kind) {
	case USER:
		return copy_value(plan->user, sizeof plan->user, v, line, k, r);
	case GROUP:
		return copy_value(plan->group, sizeof plan->group, v, line, k, r);
	case SUPPLEMENTARY_GROUPS:
		return add_words(plan->supplementary, sizeof plan->supplementary, v, line, k, r);
	case START_ONLY:
	case DYNAMIC_USER:
	case DIRECTORY_PRESERVE:
		if (!parse_boolean(v, &b) &&
		    !(s->kind == DIRECTORY_PRESERVE && strcmp(v, "restart") == 0))
			return refuse(r, line, k, key_len, "not a yes or no");
		if (s->kind == START_ONLY)
			plan->start_only = b;
		else if (s->kind == DYNAMIC_USER)
			plan->dynamic_user = b;
		else
			// "restart" keeps it across a restart: kept across a stop too.
			plan->preserve_runtime = strcmp(v, "restart") == 0 || b;
		return true;
	case DIRECTORY:
		i = directory_index(key, key_len, false);
		return add_words(plan->directories[i], sizeof plan->directories[i], v, line, k, r);
	case DIRECTORY_MODE: {
		i = directory_index(key, key_len, true);
		char *end;
		unsigned long mode = strtoul(v, &end, 8);
		if (*v == '\0' || *end != '\0' || mode > 07777)
			return refuse(r, line, k, key_len, "not an octal mode");
		plan->modes[i] = (unsigned)mode;
		return true;
	}
	default:
		return true;
	}
}

// The identity that the guest's setpriv takes on for the commands, from
// the guest's own users and groups.
static bool
plan_identity(unit_plan *plan, const guest_facts *facts, refusal *r)
{
	if (plan->dynamic_user)
		return refuse(r, 0, "DynamicUser", 11,
		              "a user made on the host for the run, which the guest does not know");
	plan->switch_user =
	    plan->user[0] != '\0' || plan->group[0] != '\0' || plan->supplementary[0] != '\0';
	if (!plan->switch_user)
		return true;
	if (plan->user[0] != '\0' && !facts->user(facts->ctx, plan->user, &plan->u))
		return refuse(r, 0, "User", 4, "no user \"%s\" in the guest's /etc/passwd",
		              plan->user);
	if (plan->user[0] == '\0')
		plan->u = guest_user{0, 0, "root", "/root", "/bin/sh"};
	// Root as root: nothing for setpriv to do, and the capabilities that
	// the unit gives stay with the command.
	plan->switch_user =
	    plan->u.uid != 0 || plan->group[0] != '\0' || plan->supplementary[0] != '\0';
	plan->gid = plan->u.gid;
	if (plan->group[0] != '\0' && !facts->group(facts->ctx, plan->group, &plan->gid))
		return refuse(r, 0, "Group", 5, "no group \"%s\" in the guest's /etc/group",
		              plan->group);
	plan->groups[0] = plan->gid;
	plan->ngroups = 1;
	if (plan->user[0] != '\0') {
		int n = facts->member_groups(facts->ctx, plan->u.name, plan->groups + 1,
		                             GROUPS_MAX - 1);
		if (n < 0)
			return refuse(r, 0, "User", 4, "a member of more than %d groups",
			              GROUPS_MAX - 1);
		plan->ngroups += n;
	}
	for (const char *p = plan->supplementary; *p != '\0';) {
		size_t n = strcspn(p, " \t");
		char name[64];
		if (n >= sizeof name)
			return refuse(r, 0, "SupplementaryGroups", 19, "too long a group name");
		snprintf(name, sizeof name, "%.*s", (int)n, p);
		if (plan->ngroups == GROUPS_MAX)
			return refuse(r, 0, "SupplementaryGroups", 19, "more than %d groups",
			              GROUPS_MAX);
		if (!facts->group(facts->ctx, name, &plan->groups[plan->ngroups++]))
			return refuse(r, 0, "SupplementaryGroups", 19,
			              "no group \"%s\" in the guest's /etc/group", name);
		p += n;
		while (is_blank(*p))
			p++;
	}
	return true;
}

// ---- Writing the host unit ----

struct unit_writer {
	text_out *out;
	const char *root, *prefix;
	const guest_facts *facts;
	unit_plan *plan;
	refusal *r;
	int line;
	const char *key;
	size_t key_len;
	bool injected;
};

static bool
refuse_here(unit_writer *w, const char *why, const char *detail = "")
{
	return refuse(w->r, w->line, w->key, w->key_len, "%s%s", why, detail);
}

static void
note_here(unit_writer *w, const char *why)
{
	char key[64];
	snprintf(key, sizeof key, "%.*s", (int)w->key_len, w->key);
	w->facts->note(w->facts->ctx, w->line, key, why);
}

// Specifiers other than the unit's names would name a path or a user of
// the host.
static bool
check_specifiers(unit_writer *w, const char *v, const char *allowed)
{
	for (const char *p = v; (p = strchr(p, '%')) != nullptr; p += 2)
		if (p[1] == '\0' || strchr(allowed, p[1]) == nullptr) {
			char which[3] = {'%', p[1], '\0'};
			return refuse(w->r, w->line, w->key, w->key_len,
			              "the specifier \"%s\", which names something of the host",
			              which);
		}
	return true;
}

// The image root without its last slash, to put in front of a guest path.
static void
put_root(unit_writer *w)
{
	put(w->out, w->root, strlen(w->root) - 1);
}

static bool
is_kernel_path(const char *p)
{
	for (const char *dir : {"/proc", "/sys", "/dev"}) {
		size_t n = strlen(dir);
		if (strncmp(p, dir, n) == 0 && (p[n] == '\0' || p[n] == '/'))
			return true;
	}
	return false;
}

// Whether the path's ".." components ever climb above its root.
static bool
climbs_out(const char *path)
{
	int depth = 0;
	for (const char *p = path; *p != '\0';) {
		while (*p == '/')
			p++;
		size_t n = strcspn(p, "/");
		if (n == 2 && p[0] == '.' && p[1] == '.')
			depth--;
		else if (n > 0 && !(n == 1 && p[0] == '.'))
			depth++;
		if (depth < 0)
			return true;
		p += n;
	}
	return false;
}

static bool
has_dot_dot(const char *path)
{
	for (const char *p = path; (p = strstr(p, "..")) != nullptr; p += 2)
		if ((p == path || p[-1] == '/') && (p[2] == '\0' || p[2] == '/'))
			return true;
	return false;
}

// Whether a resolved path, which the guest's links may have spelled, reads
// back as that one path in a unit: no blank that would split a list, no
// quote or backslash that systemd would take as such (a last one would go
// on in the next line), no control character, and no specifier but the
// unit's fixed names.
static bool
is_plain_path(const char *p)
{
	for (; *p != '\0'; p++) {
		unsigned char c = (unsigned char)*p;
		if (c <= ' ' || c == 0x7f || strchr("\\\"';", c) != nullptr)
			return false;
		if (c == '%' && (p[1] == '\0' || strchr(path_specifiers, p[1]) == nullptr))
			return false;
		if (c == '%')
			p++;
	}
	return true;
}

// One path (n bytes at p) of a path setting, after its marks: the guest's
// path as the guest resolves it, beneath the image; a path of the kernel's
// own file systems stays as it is.
static bool
put_path(unit_writer *w, const char *p, size_t n, const char *marks)
{
	size_t m = 0;
	while (m < n && strchr(marks, p[m]) != nullptr && p[m] != '\0')
		m++;
	put(w->out, p, m);
	char path[4096];
	if (n - m >= sizeof path)
		return refuse_here(w, "too long a path");
	snprintf(path, sizeof path, "%.*s", (int)(n - m), p + m);
	if (path[0] != '/')
		return refuse_here(w, "not an absolute path: ", path);
	if (climbs_out(path))
		return refuse_here(w, "a path whose \"..\" leaves the image: ", path);
	if (is_kernel_path(path) && !has_dot_dot(path)) {
		put(w->out, path);
		return true;
	}
	char resolved[4096];
	if (!w->facts->resolve_path(w->facts->ctx, path, resolved, sizeof resolved))
		return refuse_here(w, "a path that does not resolve inside the image: ", path);
	if (!is_plain_path(resolved))
		return refuse_here(w, "a path that a unit cannot hold as it is: ", path);
	put_root(w);
	put(w->out, resolved);
	return true;
}

// Blank-separated words, each through put_word.
template <typename F>
static bool
put_words(unit_writer *w, const char *v, F put_word)
{
	for (const char *p = v; *p != '\0';) {
		size_t n = 0;
		while (p[n] != '\0' && !is_blank(p[n]))
			n++;
		if (!put_word(p, n))
			return false;
		p += n;
		while (is_blank(*p))
			put(w->out, p++, 1);
	}
	return true;
}

static bool
put_stdio(unit_writer *w, const char *v)
{
	for (const char *kind : {"file:", "append:", "truncate:"})
		if (strncmp(v, kind, strlen(kind)) == 0) {
			put(w->out, kind);
			return put_path(w, v + strlen(kind), strlen(v) - strlen(kind), "");
		}
	put(w->out, v);
	return true;
}

// SOURCE[:DESTINATION[:OPTIONS]] (pairs) or PATH[:OPTIONS]: the paths
// into the image, the options as written.
static bool
put_path_and_options(unit_writer *w, const char *p, size_t n, bool pair)
{
	size_t m = p[0] == '-' ? 1 : 0;
	put(w->out, p, m);
	const char *colon = static_cast<const char *>(memchr(p + m, ':', n - m));
	size_t first = colon != nullptr ? (size_t)(colon - p) : n;
	if (!put_path(w, p + m, first - m, ""))
		return false;
	if (colon == nullptr)
		return true;
	put(w->out, ":");
	const char *rest = colon + 1;
	size_t rest_n = n - first - 1;
	if (!pair) {
		put(w->out, rest, rest_n);
		return true;
	}
	const char *colon2 = static_cast<const char *>(memchr(rest, ':', rest_n));
	size_t second = colon2 != nullptr ? (size_t)(colon2 - rest) : rest_n;
	if (!put_path(w, rest, second, ""))
		return false;
	put(w->out, rest + second, rest_n - second);
	return true;
}

// ID:PATH, the path absolute.
static bool
put_credential(unit_writer *w, const char *v)
{
	const char *colon = strchr(v, ':');
	put(w->out, v, (size_t)(colon + 1 - v));
	return put_path(w, colon + 1, strlen(colon + 1), "");
}

static bool
is_unit_name(const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (!isalnum((unsigned char)p[i]) && strchr(":_.\\@-%", p[i]) == nullptr)
			return false;
	return n > 0;
}

static bool
is_standard_target(const char *p, size_t n)
{
	return std::any_of(std::begin(standard_targets), std::end(standard_targets),
	                   [p, n](const char *t) { return word_is(p, n, t); });
}

static bool
is_own_service(unit_writer *w, const char *p, size_t n)
{
	char unit[256];
	if (n >= sizeof unit || n < 9 || memcmp(p + n - 8, ".service", 8) != 0)
		return false;
	snprintf(unit, sizeof unit, "%.*s", (int)n, p);
	return w->facts->own_unit(w->facts->ctx, unit);
}

// A list of unit names: those the kind allows stay, the others are left
// out with a note.
static bool
put_units(unit_writer *w, setting_kind kind, const char *v)
{
	size_t start = w->out->len;
	put(w->out, w->key, w->key_len);
	put(w->out, "=");
	bool any = false, left_out = false;
	for (const char *p = v; *p != '\0';) {
		size_t n = 0;
		while (p[n] != '\0' && !is_blank(p[n]))
			n++;
		if (!is_unit_name(p, n))
			return refuse_here(w, "not a unit name");
		bool keep = kind == ORDERING || (kind == DEPENDENCY && is_standard_target(p, n)) ||
		            (kind == CONFLICTS && (word_is(p, n, "shutdown.target") ||
		                                   word_is(p, n, "umount.target"))) ||
		            is_own_service(w, p, n);
		if (keep) {
			if (any)
				put(w->out, " ");
			put(w->out, p, n);
			any = true;
		}
		left_out = left_out || !keep;
		p += n;
		while (is_blank(*p))
			p++;
	}
	if (left_out)
		note_here(w,
		          "a unit that is neither a standard target nor a service of this image");
	// An empty value empties the list; a list left empty is no line.
	if (!any && *v != '\0')
		w->out->len = start;
	else
		put(w->out, "\n");
	return true;
}

// Whether a command value holds a semicolon that stands alone between
// blanks: systemd starts a second command after it, which would have no
// guest-exec in front. Quotes are not looked at, so one inside them
// counts too.
static bool
holds_lone_semicolon(const char *v)
{
	for (size_t i = 0; v[i] != '\0'; i++)
		if (v[i] == ';' && (i == 0 || is_blank(v[i - 1])) &&
		    (v[i + 1] == '\0' || is_blank(v[i + 1])))
			return true;
	return false;
}

// The command of a command setting's value: after its marks and blanks.
// A semicolon right behind the marks stands alone once guest-exec and a
// blank are put in front of it.
static const char *
command_of(const char *v)
{
	while (*v != '\0' && strchr("@-:+!", *v) != nullptr)
		v++;
	while (is_blank(*v))
		v++;
	return v;
}

static void
put_number(text_out *out, unsigned n)
{
	char s[16];
	snprintf(s, sizeof s, "%u", n);
	put(out, s);
}

// The guest's setpriv, which takes on the unit's user and groups inside
// the image before it runs the command.
static void
put_setpriv(unit_writer *w)
{
	const unit_plan *plan = w->plan;
	put(w->out, " ");
	put(w->out, guest_setpriv);
	put(w->out, " --reuid=");
	put_number(w->out, plan->u.uid);
	put(w->out, " --regid=");
	put_number(w->out, plan->gid);
	put(w->out, " --groups=");
	for (int i = 0; i < plan->ngroups; i++) {
		if (i > 0)
			put(w->out, ",");
		put_number(w->out, plan->groups[i]);
	}
	put(w->out, " --");
}

// A command setting: the marks that ask things of the host's service
// manager go in front of guest-exec, "@" stays behind it for guest-exec to
// take the next word as argv[0]. An empty value (the list reset) stays
// empty.
static bool
put_command(unit_writer *w, const char *v)
{
	if (holds_lone_semicolon(v) || holds_lone_semicolon(command_of(v)))
		return refuse_here(w,
		                   "more than one command (a lone \";\"), which guest-exec cannot "
		                   "serve");
	put(w->out, w->key, w->key_len);
	put(w->out, "=");
	size_t m = 0;
	while (v[m] != '\0' && strchr("@-:+!", v[m]) != nullptr)
		m++;
	const char *command = v + m;
	while (is_blank(*command))
		command++;
	if (*command == '\0') {
		if (m > 0)
			return refuse_here(w, "marks without a command");
		if (w->injected && word_is(w->key, w->key_len, "ExecStartPre"))
			return refuse_here(w, "an emptied list, which would drop the making of the "
			                      "service's directories");
		put(w->out, "\n");
		return true;
	}
	bool own_argv0 = memchr(v, '@', m) != nullptr;
	// "+" and a single "!" run the command without the unit's user; "!!"
	// is for systems without ambient capabilities and changes nothing here.
	size_t bangs = 0;
	for (size_t i = 0; i < m; i++)
		bangs += v[i] == '!';
	bool privileged = memchr(v, '+', m) != nullptr || bangs == 1;
	bool as_user = w->plan->switch_user && !privileged &&
	               (!w->plan->start_only || word_is(w->key, w->key_len, "ExecStart"));
	if (as_user && own_argv0)
		return refuse_here(w, "an argv[0] of its own (\"@\") with User=, which the guest's "
		                      "setpriv cannot give");
	for (size_t i = 0; i < m; i++)
		if (v[i] != '@')
			put(w->out, v + i, 1);
	put(w->out, w->prefix);
	if (as_user)
		put_setpriv(w);
	put(w->out, own_argv0 ? " @" : " ");
	put(w->out, command);
	put(w->out, "\n");
	return true;
}

// What a user or a directory of the guest may be named in a unit without
// quotes.
static bool
is_plain_word(const char *s, const char *also = "")
{
	for (; *s != '\0'; s++)
		if (!isalnum((unsigned char)*s) && strchr("._-/+@", *s) == nullptr &&
		    strchr(also, *s) == nullptr)
			return false;
	return true;
}

static void
put_guest_command(unit_writer *w, const char *key, const char *program)
{
	put(w->out, key);
	put(w->out, "=");
	put(w->out, w->prefix);
	put(w->out, " ");
	put(w->out, program);
}

// Each directory (a relative path without "..") under base; false when one
// is not such a path.
template <typename F>
static bool
each_directory(const char *list, F each)
{
	for (const char *p = list; *p != '\0';) {
		size_t n = strcspn(p, " \t");
		char d[1024];
		snprintf(d, sizeof d, "%.*s", (int)n, p);
		if (d[0] == '/' || has_dot_dot(d) || !is_plain_word(d, "%") ||
		    memchr(d, ':', n) != nullptr)
			return false;
		each(d);
		p += n;
		while (is_blank(*p))
			p++;
	}
	return true;
}

// Right after the first [Service]: the user's variables as systemd sets
// them for User=, and the directories, made before any command of the
// guest's runs.
static bool
put_service_start(unit_writer *w)
{
	const unit_plan *plan = w->plan;
	w->injected = true;
	if (plan->user[0] != '\0') {
		const guest_user &u = plan->u;
		if (is_plain_word(u.name) && is_plain_word(u.home) && is_plain_word(u.shell)) {
			put(w->out, "Environment=USER=");
			put(w->out, u.name);
			put(w->out, " LOGNAME=");
			put(w->out, u.name);
			put(w->out, " HOME=");
			put(w->out, u.home);
			put(w->out, " SHELL=");
			put(w->out, u.shell);
			put(w->out, "\n");
		}
	}
	for (int i = 0; i < DIRECTORY_KINDS; i++) {
		const directory_setting &d = directory_settings[i];
		if (plan->directories[i][0] == '\0')
			continue;
		char mode[8];
		snprintf(mode, sizeof mode, "%04o", plan->modes[i]);
		put_guest_command(w, "ExecStartPre", guest_install);
		put(w->out, " -d -m ");
		put(w->out, mode);
		put(w->out, " -o ");
		put_number(w->out, d.owned_by_user ? plan->u.uid : 0);
		put(w->out, " -g ");
		put_number(w->out, d.owned_by_user ? plan->gid : 0);
		put(w->out, " --");
		bool ok = each_directory(plan->directories[i], [w, &d](const char *dir) {
			put(w->out, " ");
			put(w->out, d.base);
			put(w->out, "/");
			put(w->out, dir);
		});
		if (!ok)
			return refuse(w->r, 0, d.key, strlen(d.key),
			              "a directory that is not a plain relative path");
		put(w->out, "\nEnvironment=");
		put(w->out, d.variable);
		put(w->out, "=");
		const char *sep = "";
		each_directory(plan->directories[i], [w, &d, &sep](const char *dir) {
			put(w->out, sep);
			put(w->out, d.base);
			put(w->out, "/");
			put(w->out, dir);
			sep = ":";
		});
		put(w->out, "\n");
	}
	return true;
}

// The runtime directories go when the service stops, as systemd's own do.
static void
put_service_end(unit_writer *w)
{
	const char *runtime = w->plan->directories[0];
	if (runtime[0] == '\0' || w->plan->preserve_runtime)
		return;
	put(w->out, "[Service]\n");
	put_guest_command(w, "ExecStopPost", guest_rm);
	put(w->out, " -rf --");
	each_directory(runtime, [w](const char *dir) {
		put(w->out, " /run/");
		put(w->out, dir);
	});
	put(w->out, "\n");
}

// Even a setting that the rules above let through cannot write to the
// host: the host's file system is read-only to the service but for the
// image, and the image's integration directory stays read-only.
static void
put_sandbox(unit_writer *w)
{
	put(w->out, "# The sandbox that every unit made for a guest gets:\n[Service]\n"
	            "ProtectSystem=strict\nReadWritePaths=");
	put_root(w);
	put(w->out, "\nReadOnlyPaths=");
	put_root(w);
	put(w->out, "/.korvane\nProtectHome=yes\nPrivateTmp=yes\nProtectKernelModules=yes\n"
	            "ProtectKernelLogs=yes\nProtectControlGroups=yes\nProtectHostname=yes\n");
}

static bool
put_setting(unit_writer *w, const setting *s, const char *v)
{
	// A description is only shown; elsewhere a specifier could name a path.
	bool path = s->kind == PATH || s->kind == PATHS || s->kind == STDIO ||
	            s->kind == PATH_PAIRS || s->kind == PATH_OPTIONS || s->kind == CREDENTIAL;
	if (!word_is(w->key, w->key_len, "Description") &&
	    !check_specifiers(w, v, path ? path_specifiers : unit_specifiers))
		return false;
	switch (s->kind) {
	case USER:
	case GROUP:
	case SUPPLEMENTARY_GROUPS:
	case DYNAMIC_USER:
	case START_ONLY:
	case DIRECTORY:
	case DIRECTORY_MODE:
	case DIRECTORY_PRESERVE:
		return true;
	case COMMAND:
		return put_command(w, v);
	case ORDERING:
	case DEPENDENCY:
	case OWN_UNITS:
	case CONFLICTS:
		return put_units(w, s->kind, v);
	case ACTION:
		if (*v != '\0' && strcmp(v, "none") != 0)
			return refuse_here(w, "an action on the whole host: ", v);
		break;
	case CREDENTIAL: {
		const char *colon = strchr(v, ':');
		if (*v != '\0' && (colon == nullptr || colon[1] != '/')) {
			note_here(w, "a credential that systemd would look for on the host");
			return true;
		}
		break;
	}
	case AMBIENT:
		if (w->plan->switch_user)
			return refuse_here(
			    w, "capabilities for a User=, which the guest's setpriv does "
			       "not pass on");
		break;
	case REFUSED:
		return refuse_here(w, "a setting that guest-exec cannot serve");
	default:
		break;
	}
	put(w->out, w->key, w->key_len);
	put(w->out, "=");
	bool ok = true;
	if (*v == '\0')
		;
	else if (s->kind == PATH)
		ok = put_path(w, v, strlen(v), s->marks);
	else if (s->kind == PATHS)
		ok = put_words(
		    w, v, [w, s](const char *p, size_t n) { return put_path(w, p, n, s->marks); });
	else if (s->kind == STDIO)
		ok = put_stdio(w, v);
	else if (s->kind == PATH_PAIRS || s->kind == PATH_OPTIONS)
		ok = put_words(w, v, [w, s](const char *p, size_t n) {
			return put_path_and_options(w, p, n, s->kind == PATH_PAIRS);
		});
	else if (s->kind == CREDENTIAL)
		ok = put_credential(w, v);
	else
		put(w->out, v);
	put(w->out, "\n");
	return ok;
}

static unsigned
section_of(const char *line, size_t len)
{
	if (word_is(line, len, "[Unit]"))
		return UNIT;
	if (word_is(line, len, "[Service]"))
		return SERVICE;
	if (word_is(line, len, "[Install]"))
		return INSTALL;
	return 0;
}

static bool
is_extension_section(const char *line, size_t len)
{
	return len > 3 && line[0] == '[' && line[1] == 'X' && line[2] == '-' &&
	       line[len - 1] == ']';
}

// The first pass: what the converter serves itself, and the checks on the
// unit's shape.
static bool
plan_unit(const char *guest, unit_plan *plan, refusal *r)
{
	static unit_line l;
	unit_reader rd = {guest, 1};
	*plan = unit_plan{};
	std::fill(std::begin(plan->modes), std::end(plan->modes), 0755u);
	unsigned section = 0;
	while (read_line(&rd, &l, r)) {
		if (l.len == 0 || is_comment(l.text))
			continue;
		if (l.text[0] == '[') {
			section = section_of(l.text, l.len);
			if (section == 0 && !is_extension_section(l.text, l.len))
				return refuse(r, l.number, "", 0,
				              "a section that the converter does not know");
			continue;
		}
		size_t key_len;
		const char *v;
		if (!split_setting(l.text, l.len, &key_len, &v))
			return refuse(r, l.number, "", 0,
			              "neither a section, a setting nor a comment");
		if (section == SERVICE && !plan_setting(plan, l.text, key_len, v, l.number, r))
			return false;
	}
	return r->why[0] == '\0';
}

bool
make_systemd_unit(text_out *out, const char *root, const char *prefix, const char *guest,
                  const guest_facts *facts, refusal *r)
{
	*r = refusal{};
	static unit_plan plan;
	if (!plan_unit(guest, &plan, r) || !plan_identity(&plan, facts, r))
		return false;
	unit_writer w = {out, root, prefix, facts, &plan, r, 0, "", 0, false};
	put(out, "# ");
	put(out, wrap_marker);
	put(out,
	    "\n# Made from the guest's unit: its commands run through guest-exec and the\n"
	    "# translator wrapper, and the paths that systemd opens name the image's files.\n");
	static unit_line l;
	unit_reader rd = {guest, 1};
	unsigned section = 0;
	bool skipping = false;
	while (read_line(&rd, &l, r)) {
		w.line = l.number;
		w.key = "";
		w.key_len = 0;
		if (l.len == 0 || (is_comment(l.text) && l.text[l.len - 1] != '\\')) {
			if (!skipping) {
				put(out, l.text, l.len);
				put(out, "\n");
			}
			continue;
		}
		if (is_comment(l.text))
			continue;
		if (l.text[0] == '[') {
			section = section_of(l.text, l.len);
			skipping = section == 0;
			if (skipping) {
				w.key = l.text;
				w.key_len = l.len;
				note_here(&w, "a section that systemd leaves to others");
				continue;
			}
			put(out, l.text, l.len);
			put(out, "\n");
			if (section == SERVICE && !w.injected && !put_service_start(&w))
				return false;
			continue;
		}
		if (skipping)
			continue;
		size_t key_len = 0;
		const char *v = "";
		if (!split_setting(l.text, l.len, &key_len, &v))
			return refuse_here(&w, "neither a section, a setting nor a comment");
		w.key = l.text;
		w.key_len = key_len;
		if (section == 0)
			return refuse_here(&w, "a setting outside any section");
		const setting *s = setting_of(l.text, key_len);
		if (s == nullptr && key_len > 2 && l.text[0] == 'X' && l.text[1] == '-') {
			note_here(&w, "a setting that systemd leaves to others");
			continue;
		}
		if (s == nullptr)
			return refuse_here(&w, "a setting that the converter does not know");
		if ((s->sections & section) == 0)
			return refuse_here(&w, "a setting out of its section");
		if (!put_setting(&w, s, v))
			return false;
	}
	if (r->why[0] != '\0')
		return false;
	if (!w.injected && plan.switch_user)
		return refuse(r, 0, "User", 4, "a user without a [Service] section");
	put_service_end(&w);
	put_sandbox(&w);
	return true;
}
