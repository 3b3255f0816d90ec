// SPDX-License-Identifier: GPL-2.0
/*
 * A board with one zarn front end on the virtual I2C bus.
 *
 * It does what the bridge driver of a real receiver card does: registers
 * a DVB adapter, attaches the zarn frontend to the card's I2C bus (here
 * the virtual bus of zarn_vi2c) and registers the frontend with the DVB
 * core, which then offers it as /dev/dvb/adapterN/frontend0, and sets up
 * the DVB core's software demultiplexer (demux0, dvr0) that tools such as
 * dvbv5-scan and dvbv5-zap open beside the frontend.
 *
 * Across a system suspend or hibernation it suspends and resumes the
 * frontend with dvb_frontend_suspend() and dvb_frontend_resume(), as bridge
 * drivers do (see board_pm_notify() for when).
 *
 * On a real card the demodulator's transport-stream output feeds the
 * demultiplexer. Here the stream comes from user space, from whoever
 * simulates the demodulator: whole 188-byte packets written to
 * /dev/zarn-ts go into the demultiplexer as if they came off the wire.
 */

#include <linux/i2c.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/notifier.h>
#include <linux/platform_device.h>
#include <linux/pm.h>
#include <linux/suspend.h>
#include <linux/uaccess.h>

#include <media/dmxdev.h>
#include <media/dvb_demux.h>
#include <media/dvb_frontend.h>
#include <media/dvbdev.h>

#include "zarn_fe.h"
#include "zarn_vi2c.h"

DVB_DEFINE_MOD_OPT_ADAPTER_NR(adapter_nr);

static u8 ts_bus_mode = 1;
module_param(ts_bus_mode, byte, 0444);
MODULE_PARM_DESC(ts_bus_mode, "transport-stream bus mode handed to the frontend (default 1)");

static u8 ts_clock_mode;
module_param(ts_clock_mode, byte, 0444);
MODULE_PARM_DESC(ts_clock_mode, "transport-stream clock mode handed to the frontend (default 0)");

#define BOARD_FILTERS 32

static struct dvb_adapter board_adapter;
static struct dvb_frontend *board_fe;
static struct dvb_demux board_demux;
static struct dmxdev board_dmxdev;

/* The demultiplexer filters in software what is fed to it: starting a feed needs no hardware. */
static int board_start_feed(struct dvb_demux_feed *feed)
{
	return 0;
}

static int board_stop_feed(struct dvb_demux_feed *feed)
{
	return 0;
}

static int board_demux_init(void)
{
	int ret;

	board_demux.dmx.capabilities =
		DMX_TS_FILTERING | DMX_SECTION_FILTERING | DMX_MEMORY_BASED_FILTERING;
	board_demux.filternum = BOARD_FILTERS;
	board_demux.feednum = BOARD_FILTERS;
	board_demux.start_feed = board_start_feed;
	board_demux.stop_feed = board_stop_feed;
	ret = dvb_dmx_init(&board_demux);
	if (ret < 0)
		return ret;

	board_dmxdev.filternum = BOARD_FILTERS;
	board_dmxdev.demux = &board_demux.dmx;
	ret = dvb_dmxdev_init(&board_dmxdev, &board_adapter);
	if (ret < 0)
		dvb_dmx_release(&board_demux);
	return ret;
}

static void board_demux_release(void)
{
	dvb_dmxdev_release(&board_dmxdev);
	dvb_dmx_release(&board_demux);
}

#define TS_PACKET_SIZE 188
#define TS_WRITE_PACKETS 64

static DEFINE_MUTEX(ts_lock);
static u8 ts_buf[TS_PACKET_SIZE * TS_WRITE_PACKETS];

/* Takes whole packets only: a partial one would shift every packet after it. */
static ssize_t ts_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	size_t done = 0;

	if (count % TS_PACKET_SIZE)
		return -EINVAL;
	mutex_lock(&ts_lock);
	while (done < count) {
		size_t n = min(count - done, sizeof(ts_buf));

		if (copy_from_user(ts_buf, buf + done, n)) {
			mutex_unlock(&ts_lock);
			return done ? done : -EFAULT;
		}
		dvb_dmx_swfilter_packets(&board_demux, ts_buf, n / TS_PACKET_SIZE);
		done += n;
	}
	mutex_unlock(&ts_lock);
	return done;
}

static const struct file_operations ts_fops = {
	.owner = THIS_MODULE,
	.write = ts_write,
	.llseek = noop_llseek,
};

static struct miscdevice ts_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "zarn-ts",
	.fops = &ts_fops,
	.mode = 0200,
};

/*
 * A bridge driver suspends and resumes its frontend from its device's PM
 * callbacks, while the freezer holds every task, the DVB core's frontend
 * thread included: dvb_frontend_resume() flags the frontend as exiting
 * while it runs, and a frontend thread that wakes up meanwhile ends for
 * good. This board resumes the frontend the same way, from its device's
 * resume callback. Its suspend comes earlier, from the PM notifier before
 * the freezer runs: on this board the chips live in the bus server, a
 * user-space process, which the freezer stops before any device callback,
 * and the frontend's sleep must reach them (its resume only hands the
 * bring-up to the frontend's worker, which waits for the server to thaw).
 */
static bool board_fe_suspended;

static int board_pm_notify(struct notifier_block *nb, unsigned long event, void *unused)
{
	switch (event) {
	case PM_SUSPEND_PREPARE:
	case PM_HIBERNATION_PREPARE:
		dvb_frontend_suspend(board_fe);
		board_fe_suspended = true;
		break;
	case PM_POST_SUSPEND:
	case PM_POST_HIBERNATION:
		/* The system did not get as far as the devices' callbacks. */
		if (board_fe_suspended) {
			board_fe_suspended = false;
			dvb_frontend_resume(board_fe);
		}
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block board_pm_nb = {
	.notifier_call = board_pm_notify,
};

static int board_resume(struct device *dev)
{
	if (board_fe_suspended) {
		board_fe_suspended = false;
		dvb_frontend_resume(board_fe);
	}
	return 0;
}

static DEFINE_SIMPLE_DEV_PM_OPS(board_pm_ops, NULL, board_resume);

static struct platform_driver board_driver = {
	.driver = {
		.name = "zarn_board",
		.pm = pm_sleep_ptr(&board_pm_ops),
	},
};

static struct platform_device *board_pdev;

static int __init zarn_board_init(void)
{
	struct i2c_adapter *i2c = zarn_vi2c_adapter();
	int ret;

	ret = dvb_register_adapter(&board_adapter, "zarn virtual board", THIS_MODULE, &i2c->dev,
				   adapter_nr);
	if (ret < 0)
		return ret;

	/* dvb_attach holds the frontend module until dvb_frontend_detach. */
	board_fe = dvb_attach(zarn_fe_attach, i2c, ts_bus_mode, ts_clock_mode);
	if (!board_fe) {
		pr_err("zarn_board: the zarn frontend did not attach\n");
		ret = -ENODEV;
		goto err_adapter;
	}

	ret = dvb_register_frontend(&board_adapter, board_fe);
	if (ret < 0)
		goto err_detach;

	ret = board_demux_init();
	if (ret < 0)
		goto err_frontend;

	ret = misc_register(&ts_misc);
	if (ret < 0)
		goto err_demux;

	ret = platform_driver_register(&board_driver);
	if (ret < 0)
		goto err_misc;
	board_pdev = platform_device_register_simple("zarn_board", PLATFORM_DEVID_NONE, NULL, 0);
	if (IS_ERR(board_pdev)) {
		ret = PTR_ERR(board_pdev);
		goto err_driver;
	}
	ret = register_pm_notifier(&board_pm_nb);
	if (ret < 0)
		goto err_pdev;

	pr_info("zarn_board: frontend on adapter %d\n", board_adapter.num);
	return 0;

err_pdev:
	platform_device_unregister(board_pdev);
err_driver:
	platform_driver_unregister(&board_driver);
err_misc:
	misc_deregister(&ts_misc);
err_demux:
	board_demux_release();
err_frontend:
	dvb_unregister_frontend(board_fe);
err_detach:
	dvb_frontend_detach(board_fe);
err_adapter:
	dvb_unregister_adapter(&board_adapter);
	return ret;
}

static void __exit zarn_board_exit(void)
{
	unregister_pm_notifier(&board_pm_nb);
	platform_device_unregister(board_pdev);
	platform_driver_unregister(&board_driver);
	misc_deregister(&ts_misc);
	board_demux_release();
	dvb_unregister_frontend(board_fe);
	dvb_frontend_detach(board_fe);
	dvb_unregister_adapter(&board_adapter);
}

module_init(zarn_board_init);
module_exit(zarn_board_exit);

MODULE_DESCRIPTION("zarn front end on the virtual I2C bus");
MODULE_LICENSE("GPL");
