// SPDX-License-Identifier: GPL-2.0
/*
 * Virtual I2C buses served from user space.
 *
 * Each bus is a platform device of the driver below: from a device-tree
 * node (compatible "zarn,vi2c-bus", its number in "zarn,index"), or, when
 * the tree has none, one of the "buses" devices that the module makes
 * itself. A bus registers an i2c_adapter, whose device-tree node is the
 * bus's own, so that the I2C core makes the clients of its child nodes,
 * and two misc character devices:
 *
 * - /dev/zarn-vi2cN: each message of a transfer on the adapter is handed
 *   to the process that holds the device open (the bus server) as one
 *   struct zarn_vi2c_request, read() from the device; the server answers
 *   with one struct zarn_vi2c_answer, write()n to the device. The transfer
 *   waits for that answer at most timeout_ms and then fails with
 *   -ETIMEDOUT, as a bus whose slave holds the clock forever would. With
 *   no server attached every transfer fails at once with -EREMOTEIO.
 * - /dev/zarn-tsN: whole transport-stream packets, written by the server
 *   for the demodulator it simulates, go to the sink a board attached to
 *   the bus (zarn_vi2c_ts_attach()), and are dropped while there is none.
 *   The device belongs to the bus, not to the board, so a server keeps
 *   feeding it whichever of the two starts first, and across a reload of
 *   the board.
 *
 * The I2C core holds the adapter's bus lock around master_xfer, so at most
 * one transfer, and so one message, is outstanding on a bus at any time.
 *
 * A bus goes only with the module (its driver has no bind attributes), and
 * the module cannot go while a server or a board uses it: their files hold
 * it, and so do the board's calls of the exported functions. The bus's
 * memory is counted (kref): the device holds it while bound, each open
 * file until its release, so that a file opened while a probe that then
 * failed had a device registered never points into freed memory.
 */

#include <linux/bitops.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/i2c.h>
#include <linux/kref.h>
#include <linux/miscdevice.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/poll.h>
#include <linux/property.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "zarn_vi2c.h"

#define VI2C_DRIVER_NAME "zarn_vi2c"
/* The packets of a stream write copied and fed at a time. */
#define VI2C_TS_WRITE_PACKETS 64

static unsigned int timeout_ms = 1000;
module_param(timeout_ms, uint, 0644);
MODULE_PARM_DESC(timeout_ms, "how long a message waits for the server's answer (ms, default 1000)");

static unsigned int buses = 1;
module_param(buses, uint, 0444);
MODULE_PARM_DESC(buses, "buses to make when the device tree has none (1 to 8, default 1)");

struct zarn_vi2c_bus {
	struct kref ref; /* the bound device's and each open file's */
	struct i2c_adapter adap;
	struct miscdevice misc;	   /* /dev/zarn-vi2cN, the server's */
	struct miscdevice ts_misc; /* /dev/zarn-tsN, the stream's */
	unsigned int index;
	char misc_name[16];
	char ts_name[16];

	struct mutex lock;	  /* protects the fields from here to ans */
	wait_queue_head_t req_wq; /* the server waits for a request */
	wait_queue_head_t ans_wq; /* a transfer waits for its answer */
	bool server_attached;
	bool req_pending;    /* req is waiting to be read */
	u32 outstanding_seq; /* seq an answer is expected for, 0 for none */
	bool ans_ready;	     /* ans holds the answer to the last request */
	u32 next_seq;
	struct zarn_vi2c_request req;
	struct zarn_vi2c_answer ans;

	struct mutex ts_lock; /* protects ts_sink, held across a feed */
	struct zarn_vi2c_ts_sink *ts_sink;
};

static void vi2c_bus_free(struct kref *ref)
{
	kfree(container_of(ref, struct zarn_vi2c_bus, ref));
}

static void vi2c_bus_put(struct zarn_vi2c_bus *bus)
{
	kref_put(&bus->ref, vi2c_bus_free);
}

/*
 * The buses by number. A number is claimed in vi2c_claimed while its bus is
 * set up or taken down; vi2c_bus[] holds it while its adapter is registered.
 */
static DEFINE_MUTEX(vi2c_buses_lock);
static unsigned long vi2c_claimed;
static struct zarn_vi2c_bus *vi2c_bus[ZARN_VI2C_MAX_BUSES];

/* The devices the module made, when the device tree has no buses. */
static struct platform_device *vi2c_pdev[ZARN_VI2C_MAX_BUSES];

/* The answer has come, or the server that was to give it has gone. */
static bool vi2c_answered(struct zarn_vi2c_bus *bus)
{
	return READ_ONCE(bus->ans_ready) || !READ_ONCE(bus->server_attached);
}

/* Hands one message to the server and waits for its outcome. */
static int vi2c_xfer_one(struct zarn_vi2c_bus *bus, struct i2c_msg *msg)
{
	bool is_read = msg->flags & I2C_M_RD;
	unsigned int wait_ms = READ_ONCE(timeout_ms);
	long left;
	int ret;

	/*
	 * The quirks keep longer messages away; a read whose length the slave
	 * sends first (SMBus block read) does not fit the fixed-length records.
	 */
	if (msg->len > ZARN_VI2C_MAX_LEN || (msg->flags & I2C_M_RECV_LEN))
		return -EOPNOTSUPP;

	mutex_lock(&bus->lock);
	if (!bus->server_attached) {
		mutex_unlock(&bus->lock);
		return -EREMOTEIO;
	}
	if (++bus->next_seq == 0)
		bus->next_seq = 1;
	memset(&bus->req, 0, sizeof(bus->req));
	bus->req.seq = bus->next_seq;
	bus->req.addr = msg->addr;
	bus->req.flags = msg->flags;
	bus->req.len = msg->len;
	if (!is_read)
		memcpy(bus->req.data, msg->buf, msg->len);
	bus->req_pending = true;
	bus->outstanding_seq = bus->req.seq;
	bus->ans_ready = false;
	mutex_unlock(&bus->lock);
	wake_up_interruptible(&bus->req_wq);

	left = wait_event_killable_timeout(bus->ans_wq, vi2c_answered(bus),
					   msecs_to_jiffies(wait_ms));

	mutex_lock(&bus->lock);
	if (bus->ans_ready) {
		ret = bus->ans.result;
		if (ret == 0 && is_read)
			memcpy(msg->buf, bus->ans.data, msg->len);
	} else if (!bus->server_attached) {
		ret = -EREMOTEIO;
	} else if (left < 0) {
		ret = left; /* a fatal signal */
	} else {
		dev_warn_ratelimited(&bus->adap.dev,
				     "no answer to message %u (addr 0x%02x) within %u ms\n",
				     bus->req.seq, msg->addr, wait_ms);
		ret = -ETIMEDOUT;
	}
	/* A late answer to this message is refused from now on. */
	bus->req_pending = false;
	bus->outstanding_seq = 0;
	bus->ans_ready = false;
	mutex_unlock(&bus->lock);
	return ret;
}

static int vi2c_master_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	struct zarn_vi2c_bus *bus = i2c_get_adapdata(adap);
	int i, ret;

	for (i = 0; i < num; i++) {
		ret = vi2c_xfer_one(bus, &msgs[i]);
		if (ret < 0)
			return ret;
	}
	return num;
}

static u32 vi2c_functionality(struct i2c_adapter *adap)
{
	return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
}

static const struct i2c_algorithm vi2c_algo = {
	.master_xfer = vi2c_master_xfer,
	.functionality = vi2c_functionality,
};

/* The records carry at most ZARN_VI2C_MAX_LEN bytes; the I2C core refuses longer messages. */
static const struct i2c_adapter_quirks vi2c_quirks = {
	.max_write_len = ZARN_VI2C_MAX_LEN,
	.max_read_len = ZARN_VI2C_MAX_LEN,
};

struct i2c_adapter *zarn_vi2c_adapter(unsigned int index)
{
	struct i2c_adapter *adap = NULL;

	if (index >= ZARN_VI2C_MAX_BUSES)
		return NULL;
	mutex_lock(&vi2c_buses_lock);
	if (vi2c_bus[index])
		adap = &vi2c_bus[index]->adap;
	mutex_unlock(&vi2c_buses_lock);
	return adap;
}
EXPORT_SYMBOL_GPL(zarn_vi2c_adapter);

/* The bus of an adapter, or NULL when the adapter is not a virtual bus. */
static struct zarn_vi2c_bus *vi2c_bus_of(struct i2c_adapter *adap)
{
	return adap && adap->algo == &vi2c_algo ? i2c_get_adapdata(adap) : NULL;
}

int zarn_vi2c_ts_attach(struct i2c_adapter *adap, struct zarn_vi2c_ts_sink *sink)
{
	struct zarn_vi2c_bus *bus = vi2c_bus_of(adap);
	int ret = 0;

	if (!bus || !sink || !sink->feed)
		return -EINVAL;
	mutex_lock(&bus->ts_lock);
	if (bus->ts_sink)
		ret = -EBUSY;
	else
		bus->ts_sink = sink;
	mutex_unlock(&bus->ts_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(zarn_vi2c_ts_attach);

void zarn_vi2c_ts_detach(struct i2c_adapter *adap, struct zarn_vi2c_ts_sink *sink)
{
	struct zarn_vi2c_bus *bus = vi2c_bus_of(adap);

	if (!bus)
		return;
	mutex_lock(&bus->ts_lock);
	if (bus->ts_sink == sink)
		bus->ts_sink = NULL;
	mutex_unlock(&bus->ts_lock);
}
EXPORT_SYMBOL_GPL(zarn_vi2c_ts_detach);

/*
 * One server at a time: a second open would steal half of the requests.
 * The misc core calls open under its lock, which misc_deregister() takes
 * too: the bus is there while open takes its reference.
 */
static int vi2c_open(struct inode *inode, struct file *file)
{
	struct zarn_vi2c_bus *bus = container_of(file->private_data, struct zarn_vi2c_bus, misc);
	int ret = 0;

	mutex_lock(&bus->lock);
	if (bus->server_attached)
		ret = -EBUSY;
	else
		bus->server_attached = true;
	mutex_unlock(&bus->lock);
	if (ret)
		return ret;
	kref_get(&bus->ref);
	file->private_data = bus;
	return 0;
}

/* The server went away: the message it left unanswered fails now, not at its time-out. */
static int vi2c_release(struct inode *inode, struct file *file)
{
	struct zarn_vi2c_bus *bus = file->private_data;

	mutex_lock(&bus->lock);
	bus->server_attached = false;
	bus->req_pending = false;
	mutex_unlock(&bus->lock);
	wake_up(&bus->ans_wq);
	vi2c_bus_put(bus);
	return 0;
}

static ssize_t vi2c_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct zarn_vi2c_bus *bus = file->private_data;
	struct zarn_vi2c_request req;
	int ret;

	if (count < sizeof(req))
		return -EINVAL;
	for (;;) {
		mutex_lock(&bus->lock);
		if (bus->req_pending) {
			req = bus->req;
			bus->req_pending = false;
			mutex_unlock(&bus->lock);
			break;
		}
		mutex_unlock(&bus->lock);
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		ret = wait_event_interruptible(bus->req_wq, READ_ONCE(bus->req_pending));
		if (ret)
			return ret;
	}
	if (copy_to_user(buf, &req, sizeof(req))) {
		/* Not delivered: offer it again while its transfer still waits. */
		mutex_lock(&bus->lock);
		if (bus->outstanding_seq == req.seq && !bus->ans_ready)
			bus->req_pending = true;
		mutex_unlock(&bus->lock);
		return -EFAULT;
	}
	return sizeof(req);
}

static ssize_t vi2c_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct zarn_vi2c_bus *bus = file->private_data;
	struct zarn_vi2c_answer ans;
	bool is_read;
	ssize_t ret = sizeof(ans);

	if (count != sizeof(ans))
		return -EINVAL;
	if (copy_from_user(&ans, buf, sizeof(ans)))
		return -EFAULT;
	if (ans.result > 0 || ans.result < -MAX_ERRNO)
		return -EINVAL;

	mutex_lock(&bus->lock);
	if (ans.seq == 0 || ans.seq != bus->outstanding_seq || bus->req_pending) {
		/* Nothing waits for it: its message has timed out, or it was never sent. */
		ret = -ESTALE;
		goto out;
	}
	is_read = bus->req.flags & I2C_M_RD;
	if (ans.result == 0 && ans.len != (is_read ? bus->req.len : 0)) {
		ret = -EINVAL;
		goto out;
	}
	bus->ans = ans;
	bus->ans_ready = true;
	bus->outstanding_seq = 0;
out:
	mutex_unlock(&bus->lock);
	if (ret > 0)
		wake_up(&bus->ans_wq);
	return ret;
}

static __poll_t vi2c_poll(struct file *file, poll_table *wait)
{
	struct zarn_vi2c_bus *bus = file->private_data;
	__poll_t mask = EPOLLOUT | EPOLLWRNORM;

	poll_wait(file, &bus->req_wq, wait);
	if (READ_ONCE(bus->req_pending))
		mask |= EPOLLIN | EPOLLRDNORM;
	return mask;
}

static const struct file_operations vi2c_fops = {
	.owner = THIS_MODULE,
	.open = vi2c_open,
	.release = vi2c_release,
	.read = vi2c_read,
	.write = vi2c_write,
	.poll = vi2c_poll,
	.llseek = noop_llseek,
};

/* As vi2c_open(): the misc core's lock keeps the bus there while the reference is taken. */
static int vi2c_ts_open(struct inode *inode, struct file *file)
{
	struct zarn_vi2c_bus *bus = container_of(file->private_data, struct zarn_vi2c_bus, ts_misc);

	kref_get(&bus->ref);
	file->private_data = bus;
	return 0;
}

static int vi2c_ts_release(struct inode *inode, struct file *file)
{
	vi2c_bus_put(file->private_data);
	return 0;
}

/*
 * Takes whole packets only: a partial one would shift every packet after it.
 * Without a sink they are taken all the same, and dropped. The packets are
 * copied from user space before the stream lock is taken, so that a write
 * whose pages fault in slowly never holds up the board's detach.
 */
static ssize_t vi2c_ts_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct zarn_vi2c_bus *bus = file->private_data;
	size_t chunk = min_t(size_t, count, ZARN_VI2C_TS_PACKET_SIZE * VI2C_TS_WRITE_PACKETS);
	size_t done = 0;
	u8 *packets;

	if (count % ZARN_VI2C_TS_PACKET_SIZE)
		return -EINVAL;
	if (!count || !READ_ONCE(bus->ts_sink))
		return count;
	packets = kmalloc(chunk, GFP_KERNEL);
	if (!packets)
		return -ENOMEM;
	while (done < count && READ_ONCE(bus->ts_sink)) {
		size_t n = min(count - done, chunk);

		if (copy_from_user(packets, buf + done, n)) {
			kfree(packets);
			return done ? done : -EFAULT;
		}
		mutex_lock(&bus->ts_lock);
		if (bus->ts_sink)
			bus->ts_sink->feed(bus->ts_sink, packets, n / ZARN_VI2C_TS_PACKET_SIZE);
		mutex_unlock(&bus->ts_lock);
		done += n;
	}
	kfree(packets);
	return count;
}

static const struct file_operations vi2c_ts_fops = {
	.owner = THIS_MODULE,
	.open = vi2c_ts_open,
	.release = vi2c_ts_release,
	.write = vi2c_ts_write,
	.llseek = noop_llseek,
};

/* The bus number: the node's zarn,index, or the number of a device the module made. */
static int vi2c_bus_index(struct platform_device *pdev, unsigned int *index)
{
	u32 value;
	int ret;

	if (dev_fwnode(&pdev->dev)) {
		ret = device_property_read_u32(&pdev->dev, "zarn,index", &value);
		if (ret) {
			dev_err(&pdev->dev, "no zarn,index: the bus needs its number\n");
			return ret;
		}
	} else {
		value = pdev->id;
	}
	if (value >= ZARN_VI2C_MAX_BUSES) {
		dev_err(&pdev->dev, "bus number %u; accepted: 0 to %u\n", value,
			ZARN_VI2C_MAX_BUSES - 1);
		return -EINVAL;
	}
	*index = value;
	return 0;
}

static int vi2c_claim(unsigned int index)
{
	int ret = 0;

	mutex_lock(&vi2c_buses_lock);
	if (vi2c_claimed & BIT(index))
		ret = -EBUSY;
	else
		vi2c_claimed |= BIT(index);
	mutex_unlock(&vi2c_buses_lock);
	return ret;
}

static void vi2c_unclaim(unsigned int index)
{
	mutex_lock(&vi2c_buses_lock);
	vi2c_claimed &= ~BIT(index);
	mutex_unlock(&vi2c_buses_lock);
}

static void vi2c_publish(unsigned int index, struct zarn_vi2c_bus *bus)
{
	mutex_lock(&vi2c_buses_lock);
	vi2c_bus[index] = bus;
	mutex_unlock(&vi2c_buses_lock);
}

/*
 * The adapter first, then the devices a process can open: a server finds a
 * bus whose adapter is there. A device registered before a later step
 * fails may have been opened meanwhile; the file keeps the bus's memory
 * (its reference) and finds a bus that no transfer reaches.
 */
static int vi2c_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct zarn_vi2c_bus *bus;
	unsigned int index;
	int ret;

	ret = vi2c_bus_index(pdev, &index);
	if (ret)
		return ret;
	ret = vi2c_claim(index);
	if (ret) {
		dev_err(dev, "there is a bus %u already\n", index);
		return ret;
	}
	bus = kzalloc(sizeof(*bus), GFP_KERNEL);
	if (!bus) {
		ret = -ENOMEM;
		goto err_unclaim;
	}

	kref_init(&bus->ref);
	bus->index = index;
	mutex_init(&bus->lock);
	init_waitqueue_head(&bus->req_wq);
	init_waitqueue_head(&bus->ans_wq);
	mutex_init(&bus->ts_lock);
	snprintf(bus->misc_name, sizeof(bus->misc_name), ZARN_VI2C_DEVICE_NAME "%u", index);
	snprintf(bus->ts_name, sizeof(bus->ts_name), ZARN_VI2C_TS_DEVICE_NAME "%u", index);

	bus->adap.owner = THIS_MODULE;
	snprintf(bus->adap.name, sizeof(bus->adap.name), "zarn virtual I2C bus %u", index);
	bus->adap.algo = &vi2c_algo;
	bus->adap.quirks = &vi2c_quirks;
	bus->adap.dev.parent = dev;
	/* The I2C core makes the clients of the node's children. */
	bus->adap.dev.of_node = dev->of_node;
	i2c_set_adapdata(&bus->adap, bus);
	ret = i2c_add_adapter(&bus->adap);
	if (ret)
		goto err_put;

	bus->ts_misc.minor = MISC_DYNAMIC_MINOR;
	bus->ts_misc.name = bus->ts_name;
	bus->ts_misc.fops = &vi2c_ts_fops;
	bus->ts_misc.parent = dev;
	bus->ts_misc.mode = 0200;
	ret = misc_register(&bus->ts_misc);
	if (ret)
		goto err_adapter;

	bus->misc.minor = MISC_DYNAMIC_MINOR;
	bus->misc.name = bus->misc_name;
	bus->misc.fops = &vi2c_fops;
	bus->misc.parent = dev;
	bus->misc.mode = 0600;
	ret = misc_register(&bus->misc);
	if (ret)
		goto err_ts_misc;

	platform_set_drvdata(pdev, bus);
	vi2c_publish(index, bus);
	dev_info(&bus->adap.dev, "%s: served through /dev/%s, its stream through /dev/%s\n",
		 bus->adap.name, bus->misc_name, bus->ts_name);
	return 0;

err_ts_misc:
	misc_deregister(&bus->ts_misc);
err_adapter:
	i2c_del_adapter(&bus->adap);
err_put:
	vi2c_bus_put(bus);
err_unclaim:
	vi2c_unclaim(index);
	return ret;
}

static int vi2c_remove(struct platform_device *pdev)
{
	struct zarn_vi2c_bus *bus = platform_get_drvdata(pdev);

	vi2c_publish(bus->index, NULL);
	misc_deregister(&bus->misc);
	misc_deregister(&bus->ts_misc);
	i2c_del_adapter(&bus->adap);
	/* A board detaches its sink before it lets the module go. */
	WARN_ON(bus->ts_sink);
	vi2c_unclaim(bus->index);
	vi2c_bus_put(bus);
	return 0;
}

static const struct of_device_id vi2c_of_match[] = { { .compatible = "zarn,vi2c-bus" }, {} };
MODULE_DEVICE_TABLE(of, vi2c_of_match);

static struct platform_driver vi2c_driver = {
	.driver = {
		.name = VI2C_DRIVER_NAME,
		.of_match_table = vi2c_of_match,
		/* Files and boards point into a bus: it goes with the module only. */
		.suppress_bind_attrs = true,
	},
	.probe = vi2c_probe,
	.remove = vi2c_remove,
};

static void vi2c_unregister_devices(void)
{
	int i;

	for (i = ZARN_VI2C_MAX_BUSES - 1; i >= 0; i--) {
		platform_device_unregister(vi2c_pdev[i]);
		vi2c_pdev[i] = NULL;
	}
}

/* Without buses in the device tree, the module's own: buses 0 to buses - 1. */
static int vi2c_register_devices(void)
{
	unsigned int i;

	if (buses < 1 || buses > ZARN_VI2C_MAX_BUSES) {
		pr_err(VI2C_DRIVER_NAME ": buses=%u; accepted: 1 to %u\n", buses,
		       ZARN_VI2C_MAX_BUSES);
		return -EINVAL;
	}
	for (i = 0; i < buses; i++) {
		struct platform_device *pdev;

		pdev = platform_device_register_simple(VI2C_DRIVER_NAME, i, NULL, 0);
		if (IS_ERR(pdev)) {
			vi2c_unregister_devices();
			return PTR_ERR(pdev);
		}
		vi2c_pdev[i] = pdev;
		/* Bound at once, or its probe failed (and said why). */
		if (!zarn_vi2c_adapter(i)) {
			vi2c_unregister_devices();
			return -ENODEV;
		}
	}
	return 0;
}

/* Whether the device tree has a bus node that is not disabled. */
static bool vi2c_of_buses(void)
{
	struct device_node *np;

	/* of_find_matching_node() puts the node it starts from. */
	for (np = of_find_matching_node(NULL, vi2c_of_match); np;
	     np = of_find_matching_node(np, vi2c_of_match)) {
		if (of_device_is_available(np)) {
			of_node_put(np);
			return true;
		}
	}
	return false;
}

static int __init zarn_vi2c_init(void)
{
	int ret;

	ret = platform_driver_register(&vi2c_driver);
	if (ret)
		return ret;
	if (vi2c_of_buses()) {
		pr_info(VI2C_DRIVER_NAME ": the buses are the device tree's\n");
		return 0;
	}
	ret = vi2c_register_devices();
	if (ret)
		platform_driver_unregister(&vi2c_driver);
	return ret;
}

static void __exit zarn_vi2c_exit(void)
{
	vi2c_unregister_devices();
	platform_driver_unregister(&vi2c_driver);
}

module_init(zarn_vi2c_init);
module_exit(zarn_vi2c_exit);

MODULE_DESCRIPTION("zarn virtual I2C buses served from user space");
MODULE_LICENSE("GPL");
