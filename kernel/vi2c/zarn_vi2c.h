/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * Virtual I2C bus whose devices live in a user-space server.
 *
 * The kernel side registers an i2c_adapter. Each message of a transfer
 * becomes one request record that the server read()s from the character
 * device /dev/zarn-vi2c; the server carries the message out on its own
 * model of the bus and write()s one answer record back. Records have a
 * fixed size, one record per read() or write() call.
 *
 * This header is shared by the module and the server.
 */
#ifndef ZARN_VI2C_H
#define ZARN_VI2C_H

#include <linux/types.h>

#define ZARN_VI2C_DEVICE_NAME "zarn-vi2c"

/* Largest message either direction; longer ones are refused by the adapter. */
#define ZARN_VI2C_MAX_LEN 64

/*
 * One I2C message, kernel to server.
 * @seq:   sequence number, echoed by the answer; never 0
 * @addr:  7-bit slave address
 * @flags: i2c_msg flags (I2C_M_RD for a read)
 * @len:   bytes to write (data holds them) or to read
 */
struct zarn_vi2c_request {
	__u32 seq;
	__u16 addr;
	__u16 flags;
	__u16 len;
	__u16 reserved;
	__u8 data[ZARN_VI2C_MAX_LEN];
};

/*
 * The outcome of one message, server to kernel.
 * @seq:    the request's sequence number
 * @result: 0 when the slave acknowledged the message, otherwise a negative
 *          errno (-ENXIO for an address nobody acknowledges, -EREMOTEIO for
 *          data that was not acknowledged)
 * @len:    bytes read (data holds them); must equal the request's length
 *          for a successful read, 0 for a write
 */
struct zarn_vi2c_answer {
	__u32 seq;
	__s32 result;
	__u16 len;
	__u16 reserved;
	__u8 data[ZARN_VI2C_MAX_LEN];
};

#ifdef __KERNEL__
struct i2c_adapter;

/* The adapter of the virtual bus, for the board module. */
struct i2c_adapter *zarn_vi2c_adapter(void);
#endif

#endif /* ZARN_VI2C_H */
