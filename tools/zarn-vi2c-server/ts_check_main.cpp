// SPDX-License-Identifier: GPL-2.0
// zarn-ts-check: checks a recorded transport stream (ts_check.h).
#include "ts_check.h"

#include <iostream>

int main(int argc, char **argv)
{
	return zarn::ts::ts_check_main(argc, argv, std::cout, std::cerr);
}
