// Sandbox roots for the translator: a host root whose
// /opt/korvane/bin/hxr_wrapper is the built qemu-translator, with an image
// at /opt/korvane/images/debian-8, either empty (for same-architecture
// fixtures) or the arm64 guest that tools/make-foreign-guest built, seen
// copy-on-write so that a test changes nothing of it.
//
// The host root hides the machine's own binfmt_misc, so that the
// translator finds no handler there, whatever the machine has registered.
#pragma once

#include "sandbox.h"

#include <string>

inline const std::string image = "/opt/korvane/images/debian-8";
inline const std::string wrapper = "/opt/korvane/bin/hxr_wrapper";

// The arm64 guest's directory, from KORVANE_FOREIGN_GUEST (set by
// tools/run-tests), or empty when there is none.
std::string foreign_guest_dir();

// Fails under CI, where the guest must be there; skips elsewhere.
#define REQUIRE_FOREIGN_GUEST()                                                                    \
	do {                                                                                       \
		REQUIRE_SANDBOX();                                                                 \
		if (foreign_guest_dir().empty()) {                                                 \
			if (sandbox::under_ci())                                                   \
				FAIL() << "the foreign guest is needed under CI: set "             \
				          "KORVANE_FOREIGN_GUEST to a root made by "               \
				          "tools/make-foreign-guest";                              \
			GTEST_SKIP() << "no foreign guest: build one with "                        \
			                "tools/make-foreign-guest DIR and set "                    \
			                "KORVANE_FOREIGN_GUEST=DIR";                               \
		}                                                                                  \
	} while (0)

// A host root with the translator as the wrapper and an image with /proc
// and /dev; the image is the foreign guest when foreign is true, else an
// empty directory.
std::string make_translator_root(bool foreign);

// Runs the guest program PATH (a guest path) through the wrapper of the
// root, entered as a container is, with the argument vector argv.
sandbox::Result translate(const std::string &root, const std::string &path,
                          const std::vector<std::string> &argv,
                          sandbox::Options opts = sandbox::Options());
