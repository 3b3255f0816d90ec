/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Empty stand-in for the kernel's internal <linux/compiler.h>.
 *
 * The C++ core is compiled against the kernel tree's raw user-space API
 * headers only, never against its internal headers (those are not C++).
 * Older trees include this name from the raw <linux/stddef.h>; the
 * exported copy that headers_install writes for user space has that line
 * removed. Nothing the core uses from the API headers needs it, so this
 * file ends the include there.
 */
