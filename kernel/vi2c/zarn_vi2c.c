// SPDX-License-Identifier: GPL-2.0
/*
 * Virtual I2C bus served from user space.
 *
 * The module registers one i2c_adapter and one misc character device,
 * /dev/zarn-vi2c. Each message of a transfer on the adapter is handed to
 * the process that holds the device open (the bus server) as one
 * struct zarn_vi2c_request, read() from the device; the server answers
 * with one struct zarn_vi2c_answer, write()n to the device. The transfer
 * waits for that answer at most timeout_ms and then fails with
 * -ETIMEDOUT, as a bus whose slave holds the clock forever would. With no
 * server attached every transfer fails at once with -EREMOTEIO.
 *
 * The I2C core holds the adapter's bus lock around master_xfer, so at most
 * one transfer, and so one message, is outstanding at any time.
 */

#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/i2c.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/poll.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "zarn_vi2c.h"

static unsigned int timeout_ms = 1000;
module_param(timeout_ms, uint, 0644);
MODULE_PARM_DESC(timeout_ms, "how long a message waits for the server's answer (ms, default 1000)");

struct zarn_vi2c {
	struct mutex lock;	  /* protects everything below */
	wait_queue_head_t req_wq; /* the server waits for a request */
	wait_queue_head_t ans_wq; /* a transfer waits for its answer */
	bool server_attached;
	bool req_pending;    /* req is waiting to be read */
	u32 outstanding_seq; /* seq an answer is expected for, 0 for none */
	bool ans_ready;	     /* ans holds the answer to the last request */
	u32 next_seq;
	struct zarn_vi2c_request req;
	struct zarn_vi2c_answer ans;
};

static struct zarn_vi2c vbus = {
	.lock = __MUTEX_INITIALIZER(vbus.lock),
	.req_wq = __WAIT_QUEUE_HEAD_INITIALIZER(vbus.req_wq),
	.ans_wq = __WAIT_QUEUE_HEAD_INITIALIZER(vbus.ans_wq),
};

static struct i2c_adapter vi2c_adapter;

/* Hands one message to the server and waits for its outcome. */
static int vi2c_xfer_one(struct i2c_msg *msg)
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

	mutex_lock(&vbus.lock);
	if (!vbus.server_attached) {
		mutex_unlock(&vbus.lock);
		return -EREMOTEIO;
	}
	if (++vbus.next_seq == 0)
		vbus.next_seq = 1;
	memset(&vbus.req, 0, sizeof(vbus.req));
	vbus.req.seq = vbus.next_seq;
	vbus.req.addr = msg->addr;
	vbus.req.flags = msg->flags;
	vbus.req.len = msg->len;
	if (!is_read)
		memcpy(vbus.req.data, msg->buf, msg->len);
	vbus.req_pending = true;
	vbus.outstanding_seq = vbus.req.seq;
	vbus.ans_ready = false;
	mutex_unlock(&vbus.lock);
	wake_up_interruptible(&vbus.req_wq);

	left = wait_event_killable_timeout(vbus.ans_wq,
					   READ_ONCE(vbus.ans_ready) ||
					   !READ_ONCE(vbus.server_attached),
					   msecs_to_jiffies(wait_ms));

	mutex_lock(&vbus.lock);
	if (vbus.ans_ready) {
		ret = vbus.ans.result;
		if (ret == 0 && is_read)
			memcpy(msg->buf, vbus.ans.data, msg->len);
	} else if (!vbus.server_attached) {
		ret = -EREMOTEIO;
	} else if (left < 0) {
		ret = left; /* a fatal signal */
	} else {
		dev_warn_ratelimited(&vi2c_adapter.dev,
				     "no answer to message %u (addr 0x%02x) within %u ms\n",
				     vbus.req.seq, msg->addr, wait_ms);
		ret = -ETIMEDOUT;
	}
	/* A late answer to this message is refused from now on. */
	vbus.req_pending = false;
	vbus.outstanding_seq = 0;
	vbus.ans_ready = false;
	mutex_unlock(&vbus.lock);
	return ret;
}

static int vi2c_master_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	int i, ret;

	for (i = 0; i < num; i++) {
		ret = vi2c_xfer_one(&msgs[i]);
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

static struct i2c_adapter vi2c_adapter = {
	.owner = THIS_MODULE,
	.name = "zarn virtual I2C bus",
	.algo = &vi2c_algo,
	.quirks = &vi2c_quirks,
};

struct i2c_adapter *zarn_vi2c_adapter(void)
{
	return &vi2c_adapter;
}
EXPORT_SYMBOL_GPL(zarn_vi2c_adapter);

/* One server at a time: a second open would steal half of the requests. */
static int vi2c_open(struct inode *inode, struct file *file)
{
	int ret = 0;

	mutex_lock(&vbus.lock);
	if (vbus.server_attached)
		ret = -EBUSY;
	else
		vbus.server_attached = true;
	mutex_unlock(&vbus.lock);
	return ret;
}

/* The server went away: the message it left unanswered fails now, not at its time-out. */
static int vi2c_release(struct inode *inode, struct file *file)
{
	mutex_lock(&vbus.lock);
	vbus.server_attached = false;
	vbus.req_pending = false;
	mutex_unlock(&vbus.lock);
	wake_up(&vbus.ans_wq);
	return 0;
}

static ssize_t vi2c_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct zarn_vi2c_request req;
	int ret;

	if (count < sizeof(req))
		return -EINVAL;
	for (;;) {
		mutex_lock(&vbus.lock);
		if (vbus.req_pending) {
			req = vbus.req;
			vbus.req_pending = false;
			mutex_unlock(&vbus.lock);
			break;
		}
		mutex_unlock(&vbus.lock);
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		ret = wait_event_interruptible(vbus.req_wq, READ_ONCE(vbus.req_pending));
		if (ret)
			return ret;
	}
	if (copy_to_user(buf, &req, sizeof(req))) {
		/* Not delivered: offer it again while its transfer still waits. */
		mutex_lock(&vbus.lock);
		if (vbus.outstanding_seq == req.seq && !vbus.ans_ready)
			vbus.req_pending = true;
		mutex_unlock(&vbus.lock);
		return -EFAULT;
	}
	return sizeof(req);
}

static ssize_t vi2c_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct zarn_vi2c_answer ans;
	bool is_read;
	ssize_t ret = sizeof(ans);

	if (count != sizeof(ans))
		return -EINVAL;
	if (copy_from_user(&ans, buf, sizeof(ans)))
		return -EFAULT;
	if (ans.result > 0 || ans.result < -MAX_ERRNO)
		return -EINVAL;

	mutex_lock(&vbus.lock);
	if (ans.seq == 0 || ans.seq != vbus.outstanding_seq || vbus.req_pending) {
		/* Nothing waits for it: its message has timed out, or it was never sent. */
		ret = -ESTALE;
		goto out;
	}
	is_read = vbus.req.flags & I2C_M_RD;
	if (ans.result == 0 && ans.len != (is_read ? vbus.req.len : 0)) {
		ret = -EINVAL;
		goto out;
	}
	vbus.ans = ans;
	vbus.ans_ready = true;
	vbus.outstanding_seq = 0;
out:
	mutex_unlock(&vbus.lock);
	if (ret > 0)
		wake_up(&vbus.ans_wq);
	return ret;
}

static __poll_t vi2c_poll(struct file *file, poll_table *wait)
{
	__poll_t mask = EPOLLOUT | EPOLLWRNORM;

	poll_wait(file, &vbus.req_wq, wait);
	if (READ_ONCE(vbus.req_pending))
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

static struct miscdevice vi2c_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = ZARN_VI2C_DEVICE_NAME,
	.fops = &vi2c_fops,
	.mode = 0600,
};

static int __init zarn_vi2c_init(void)
{
	int ret;

	ret = misc_register(&vi2c_misc);
	if (ret)
		return ret;
	ret = i2c_add_adapter(&vi2c_adapter);
	if (ret) {
		misc_deregister(&vi2c_misc);
		return ret;
	}
	dev_info(&vi2c_adapter.dev, "served through /dev/%s\n", ZARN_VI2C_DEVICE_NAME);
	return 0;
}

static void __exit zarn_vi2c_exit(void)
{
	i2c_del_adapter(&vi2c_adapter);
	misc_deregister(&vi2c_misc);
}

module_init(zarn_vi2c_init);
module_exit(zarn_vi2c_exit);

MODULE_DESCRIPTION("zarn virtual I2C bus served from user space");
MODULE_LICENSE("GPL");
