// The mark of a host definition made for the guest. Its text is fixed and
// names one image, whatever the image's directory is called; the front ends
// give that name to every program they start as the image's name, and a
// marked definition counts as that image's.
#pragma once

#define WRAP_MARKED_IMAGE "debian-8"
#define WRAP_MARKER "__WRAPPED_FOR_KORVANE_GUEST_" WRAP_MARKED_IMAGE
