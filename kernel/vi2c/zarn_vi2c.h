/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * Virtual I2C buses whose devices live in user-space servers.
 *
 * The kernel side registers an i2c_adapter per bus. Each message of a
 * transfer on bus N becomes one request record that the bus's server
 * read()s from the character device /dev/zarn-vi2cN; the server carries
 * the message out on its own model of the bus and write()s one answer
 * record back. Records have a fixed size, one record per read() or write()
 * call.
 *
 * Each bus also takes a transport stream: whole 188-byte packets written
 * to /dev/zarn-tsN go to the board that has attached to the bus as its
 * stream's sink, as a demodulator's output would; with no sink attached
 * they are dropped.
 *
 * This header is shared by the module and the server.
 */
#ifndef ZARN_VI2C_H
#define ZARN_VI2C_H

#include <linux/types.h>

/* The devices of bus N are /dev/zarn-vi2cN and /dev/zarn-tsN. */
#define ZARN_VI2C_DEVICE_NAME "zarn-vi2c"
#define ZARN_VI2C_TS_DEVICE_NAME "zarn-ts"

/* Buses 0 to ZARN_VI2C_MAX_BUSES - 1. */
#define ZARN_VI2C_MAX_BUSES 8

/* The stream's packets: write() takes whole packets only. */
#define ZARN_VI2C_TS_PACKET_SIZE 188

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

/**
 * zarn_vi2c_adapter() - the adapter of a virtual bus
 * @index: the bus number
 *
 * The buses live as long as the module: a board that uses one holds the
 * module through its calls of this header's functions.
 *
 * Return: the bus's adapter, or NULL when there is no bus @index.
 */
struct i2c_adapter *zarn_vi2c_adapter(unsigned int index);

/**
 * struct zarn_vi2c_ts_sink - where a bus's transport stream goes
 * @feed: takes @count whole packets; called in process context, one call
 *        at a time, never after zarn_vi2c_ts_detach() has returned
 *
 * Embedded in the board's own state, which @feed finds with container_of().
 */
struct zarn_vi2c_ts_sink {
	void (*feed)(struct zarn_vi2c_ts_sink *sink, const u8 *packets, unsigned int count);
};

/**
 * zarn_vi2c_ts_attach() - take a virtual bus's transport stream
 * @adap: the bus, one of zarn_vi2c_adapter()'s
 * @sink: the sink; its feed is called from now on
 *
 * Return: 0, -EINVAL when @adap is not a virtual bus, or -EBUSY when the bus
 * already has a sink.
 */
int zarn_vi2c_ts_attach(struct i2c_adapter *adap, struct zarn_vi2c_ts_sink *sink);

/**
 * zarn_vi2c_ts_detach() - give the transport stream back
 * @adap: the bus given to zarn_vi2c_ts_attach()
 * @sink: the sink given to it
 *
 * Waits for a feed under way; the packets that come afterwards are dropped.
 */
void zarn_vi2c_ts_detach(struct i2c_adapter *adap, struct zarn_vi2c_ts_sink *sink);
#endif

#endif /* ZARN_VI2C_H */
