#include "sandbox.h"

// Every process-level test binary enters its private mount namespace here,
// before GoogleTest starts any test and while the process has one thread.
int
main(int argc, char **argv)
{
	sandbox::init();
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
