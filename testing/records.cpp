// The recorder stand-in in a sandbox root, and its records read back.
#include "sandbox.h"

#include "record_format.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace sandbox
{

void
put_recorder(const std::string &root, const std::string &path, const std::string &behaviour)
{
	put_copy(root, path, built("recorder"));
	put_file(root, path + ".behaviour", behaviour);
	// put_file sets the mode with fchmod, so 0666 stands whatever the umask.
	put_file(root, path + ".record", "", 0666);
}

std::vector<Record>
records(const std::string &root, const std::string &recorder_path)
{
	std::vector<Record> out;
	std::istringstream in(slurp(root, recorder_path + ".record"));
	std::string line;
	while (std::getline(in, line)) {
		// Each "begin" starts a new Record, and lines before the first one are dropped; a run that
		// stopped early keeps finished false.
		if (line == record_format::begin) {
			out.emplace_back();
			continue;
		}
		if (out.empty())
			continue;
		Record &r = out.back();
		size_t tab = line.find('\t');
		std::string key = line.substr(0, tab);
		// A line with no tab gives an empty value, as the "finished" line does.
		std::string val =
		    tab == std::string::npos ? "" : record_format::unescape(line.substr(tab + 1));
		if (key == record_format::arg) {
			r.argv.push_back(val);
		} else if (key == record_format::env) {
			size_t eq = val.find('=');
			// "A=b=c" gives the name A and the value "b=c"; an entry with no '=' maps to "". A
			// repeated name keeps its last value in env but shows twice in env_order.
			r.env[val.substr(0, eq)] =
			    eq == std::string::npos ? "" : val.substr(eq + 1);
			r.env_order.push_back(val.substr(0, eq));
		} else if (key == record_format::ids) {
			unsigned long a, b, c, d;
			// The four IDs stay 0 unless all four numbers parse.
			if (sscanf(val.c_str(), "%lu %lu %lu %lu", &a, &b, &c, &d) == 4) {
				r.ruid = (uid_t)a;
				r.euid = (uid_t)b;
				r.rgid = (gid_t)c;
				r.egid = (gid_t)d;
			}
		} else if (key == record_format::fd) {
			r.fds.push_back(atoi(val.c_str()));
		} else if (key == "SigBlk") {
			r.sig_blocked = val;
		} else if (key == "SigIgn") {
			r.sig_ignored = val;
		} else if (key == "Umask") {
			r.umask = val;
		} else if (key == "Groups") {
			r.groups = val;
		} else if (key == "Uid") {
			r.uids = val;
		} else if (key == "Gid") {
			r.gids = val;
		} else if (key == record_format::limit) {
			size_t blank = val.find(' ');
			// "fsize 100 unlimited" gives limits["fsize"] = "100 unlimited".
			r.limits[val.substr(0, blank)] = val.substr(blank + 1);
		} else if (key == record_format::pid) {
			r.pid = (pid_t)atol(val.c_str());
		} else if (key == record_format::cwd) {
			r.cwd = val;
		} else if (key == record_format::cwd_id) {
			r.cwd_id = val;
		} else if (key == record_format::finished) {
			r.finished = true;
		}
	}
	return out;
}

} // namespace sandbox
