// Sandbox roots for the translator: a host root whose
// /opt/korvane/bin/hxr_wrapper is the built qemu-translator, with an image
// at /opt/korvane/images/debian-8, either empty (for same-architecture
// fixtures) or the arm64 guest that tools/make-foreign-guest built, seen
// copy-on-write so that a test changes nothing of it.
//
// The host root hides the machine's own binfmt_misc, so that the
// translator finds no handler there, whatever the machine has registered.
#pragma once

#include "id_range.h"
#include "sandbox.h"

#include <string>

inline const std::string image = "/opt/korvane/images/debian-8";
inline const std::string wrapper = "/opt/korvane/bin/hxr_wrapper";
// The image's range of host IDs: the first slot's.
inline const unsigned guest_first = ID_RANGE_BASE;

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

// A host root with the translator as the wrapper and an image with a range
// of host IDs, as korvane-image install gives it; the image is the foreign
// guest when foreign is true, else an empty directory. The root's /run is
// a shared mount, so that the guest's user namespace that one call pins
// there is there for the next.
std::string make_translator_root(bool foreign);

// Shifts the owners of the image's files that are still the guest's own
// numbers (below the range's size) into its range, as the installer does:
// the guest's ID N becomes the host's guest_first + N. The image's root
// folder and its .korvane stay root's, and mounts below the image (a
// bound /usr) keep theirs.
void give_image_range(const std::string &root);

// Runs the guest program PATH (a guest path) through the wrapper of the
// root, entered as a container is, with the argument vector argv; the
// image's files put there since are given its range first.
sandbox::Result translate(const std::string &root, const std::string &path,
                          const std::vector<std::string> &argv,
                          sandbox::Options opts = sandbox::Options());
