/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Empty stand-in for the kernel's internal <linux/compiler_types.h>.
 *
 * The C++ core is compiled against the kernel tree's raw user-space API
 * headers only, never against its internal headers (those are not C++).
 * The raw copy of <linux/stddef.h> includes this internal header; the
 * exported copy that headers_install writes for user space has that line
 * removed. Nothing the core uses from the API headers needs it, so this
 * file ends the include there.
 */
