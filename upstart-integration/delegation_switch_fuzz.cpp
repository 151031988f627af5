// The delegation switch read from any configuration text: the switch is on
// exactly when the first occurrence of the key, in the text up to its first
// zero byte, is followed after one byte of any kind by a "Y" that lies
// within the file.
#include "upstart_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The text as map_file_as_string hands it out: the file and a zero byte.
	std::string file(reinterpret_cast<const char *>(data), size);
	std::string text = file + '\0';

	bool on = false;
	bool found = read_delegation_switch(text.c_str(), (off_t)size, &on);

	const std::string key = "DELEGATE_RC_SCRIPTS_AUTOMATICALLY";
	std::string visible = file.substr(0, file.find('\0'));
	size_t k = visible.find(key);
	if (found != (k != std::string::npos))
		abort();
	if (found) {
		size_t value_at = k + key.size() + 1;
		bool expected = value_at < size && file[value_at] == 'Y';
		if (on != expected)
			abort();
	}
	return 0;
}
