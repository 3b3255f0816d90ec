// SPDX-License-Identifier: GPL-2.0
/*
 * The layout of the public records as a C11 compiler sees it. Built by the project's C compiler
 * and, where one is at hand, by a second compiler for the same target (clang beside gcc, gcc
 * beside clang) under another table name; the C++ side compares both with its own view.
 */
#include "zarn_op.h"

#include <stddef.h>

#include "zarn_layout.h"

#ifndef ZARN_C_LAYOUT
#define ZARN_C_LAYOUT zarn_c_layout
#endif
#define ZARN_PASTE2(a, b) a##b
#define ZARN_PASTE(a, b) ZARN_PASTE2(a, b)

/* Records, then fields, then an empty row. (The size of the bus pointer field is meant.) */
/* NOLINTBEGIN(bugprone-sizeof-expression) */
const struct zarn_layout_row ZARN_C_LAYOUT[] = {
	ZARN_LAYOUT_RECORDS(ZARN_LAYOUT_RECORD_ROW) ZARN_LAYOUT_FIELDS(ZARN_LAYOUT_FIELD_ROW){NULL, 0, 0},
};
/* NOLINTEND(bugprone-sizeof-expression) */

/* Which compiler made the table, for the test's messages. */
const char ZARN_PASTE(ZARN_C_LAYOUT, _compiler)[] = __VERSION__;
