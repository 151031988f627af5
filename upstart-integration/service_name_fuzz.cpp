// The service name found among any arguments, with each verb table and
// offset: it must be an element of the vector, the one at the offset from
// the first argument that equals a verb, or none when there is no verb or
// no argument at that place. A name found is a service file name exactly
// when it is no directory name and holds neither a '/' nor a control
// character.
#include "upstart_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static bool
is_file_name_model(const std::string &name)
{
	if (name.empty() || name == "." || name == "..")
		return false;
	for (unsigned char c : name)
		if (c == '/' || c <= 0x1f || c == 0x7f)
			return false;
	return true;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	// First byte: the table and the offset; the rest: arguments split at
	// zero bytes.
	static const verb_table_t *const tables[3] = {&control_verbs, &update_rc_verbs,
	                                              &systemctl_verbs};
	const verb_table_t &table = *tables[data[0] % 3];
	int offset = data[0] & 4 ? 1 : -1;

	std::vector<std::string> args;
	std::string current;
	for (size_t i = 1; i < size; i++) {
		if (data[i] == 0) {
			args.push_back(current);
			current.clear();
		} else {
			current += (char)data[i];
		}
	}
	args.push_back(current);
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(&a[0]);
	argv.push_back(nullptr);
	int argc = (int)args.size();

	char *name = find_service_name(argc, argv.data(), table, offset);

	int verb_at = -1;
	for (int i = 0; i < argc && verb_at < 0; i++)
		for (int v = 0; v < table.count; v++)
			if (args[i] == table.verbs[v])
				verb_at = i;
	char *expected = nullptr;
	if (verb_at >= 0 && verb_at + offset >= 0 && verb_at + offset < argc)
		expected = argv[verb_at + offset];
	if (name != expected)
		abort();
	if (name != nullptr && is_service_file_name(name) != is_file_name_model(name))
		abort();
	return 0;
}
