// SPDX-License-Identifier: GPL-2.0
/*
 * A board with one zarn front end on each virtual I2C bus.
 *
 * It does what the bridge driver of a real receiver card does, once per
 * frontend: registers a DVB adapter, binds the zarn frontend on the card's
 * I2C bus (here a virtual bus of zarn_vi2c) and registers it with the DVB
 * core, which then offers it as /dev/dvb/adapterN/frontend0, and sets up
 * the DVB core's software demultiplexer (demux0, dvr0) that tools such as
 * dvbv5-scan and dvbv5-zap open beside the frontend. The adapters are
 * registered in the order of their buses, so on a system with no other
 * DVB adapter bus N's frontend is adapterN's.
 *
 * How the frontends are bound (module parameter "bind"):
 * - of: the board is the device tree's node compatible "zarn,vi2c-board",
 *   whose "zarn,frontends" lists the demodulator nodes (compatible
 *   "zarn,fe", children of the "zarn,vi2c-bus" nodes), one DVB adapter
 *   each. The I2C core made their clients and the I2C driver zarn_fe
 *   bound them; the board takes their frontends with
 *   zarn_fe_client_frontend() and defers its probe until every one is
 *   bound, even until zarn_fe is loaded. A device link from each client
 *   to the board removes the board first if a client's binding goes.
 * - probe: for each bus, the I2C driver zarn_fe on a client with struct
 *   zarn_fe_platform_data, the steps of dvb_module_probe(), as current
 *   bridge drivers bind their demodulators; the probe needs the bus
 *   server running.
 * - attach: for each bus, dvb_attach(zarn_fe_attach, ...), which sends
 *   nothing on the bus.
 * - auto (the default): of when the device tree has a board node, probe
 *   otherwise.
 * The kernel log says, for each adapter, which way its frontend was bound
 * ("bind=of", "bind=probe", "bind=attach").
 *
 * On a real card the demodulator's transport-stream output feeds the
 * demultiplexer. Here the stream comes from user space, from whoever
 * simulates the demodulator: whole 188-byte packets written to the bus's
 * /dev/zarn-tsN, which zarn_vi2c hands to the board while the board is
 * attached to the bus as its stream's sink.
 *
 * Across a system suspend or hibernation it suspends and resumes the
 * frontends with dvb_frontend_suspend() and dvb_frontend_resume(), as
 * bridge drivers do (see board_pm_notify() for when).
 */

#include <linux/device.h>
#include <linux/i2c.h>
#include <linux/kmod.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/notifier.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/pm.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/suspend.h>

#include <media/dmxdev.h>
#include <media/dvb_demux.h>
#include <media/dvb_frontend.h>
#include <media/dvbdev.h>

#include "zarn_fe.h"
#include "zarn_vi2c.h"

#define BOARD_DRIVER_NAME "zarn_board"
#define BOARD_FILTERS 32
#define BOARD_DEMOD_ADDR 0x64

DVB_DEFINE_MOD_OPT_ADAPTER_NR(adapter_nr);

static u8 ts_bus_mode = ZARN_FE_TS_BUS_MODE_A;
module_param(ts_bus_mode, byte, 0444);
MODULE_PARM_DESC(ts_bus_mode, "transport-stream bus mode of probe and attach (default 1)");

static u8 ts_clock_mode = ZARN_FE_TS_CLOCK_MODE_A;
module_param(ts_clock_mode, byte, 0444);
MODULE_PARM_DESC(ts_clock_mode, "transport-stream clock mode of probe and attach (default 0)");

enum board_bind {
	BOARD_BIND_AUTO,
	BOARD_BIND_PROBE,
	BOARD_BIND_ATTACH,
	BOARD_BIND_OF,
};

static const char *const board_bind_names[] = {
	[BOARD_BIND_AUTO] = "auto",
	[BOARD_BIND_PROBE] = "probe",
	[BOARD_BIND_ATTACH] = "attach",
	[BOARD_BIND_OF] = "of",
};

static char *bind_param = "auto";
module_param_named(bind, bind_param, charp, 0444);
MODULE_PARM_DESC(bind, "how the frontends are bound: auto (default), probe, attach or of");

/* What bind gave, auto resolved; set before the driver is registered. */
static enum board_bind board_bind;

/* One frontend with its DVB adapter, demultiplexer and stream. */
struct board_fe {
	struct i2c_adapter *i2c;
	struct i2c_client *client; /* probe: board_module_probe()'s; of: the node's, referenced */
	struct zarn_fe_platform_data pdata; /* probe's, kept while the client is bound */
	struct dvb_frontend *fe;	    /* the board's until dvb_frontend_detach(), then NULL */
	struct dvb_adapter adapter;
	struct dvb_demux demux;
	struct dmxdev dmxdev;
	struct zarn_vi2c_ts_sink ts;
	bool suspended; /* by board_pm_notify(), to be resumed */
};

struct board {
	struct device *dev;
	enum board_bind bind;
	unsigned int count;
	struct board_fe *fes;
	struct notifier_block pm_nb;
	/* of: zarn_fe_client_frontend() through symbol_get(), which holds zarn_fe */
	struct dvb_frontend *(*client_frontend)(struct i2c_client *client);
};

/* The demultiplexer filters in software what is fed to it: starting a feed needs no hardware. */
static int board_start_feed(struct dvb_demux_feed *feed)
{
	return 0;
}

static int board_stop_feed(struct dvb_demux_feed *feed)
{
	return 0;
}

static int board_demux_init(struct board_fe *bfe)
{
	int ret;

	bfe->demux.dmx.capabilities =
		DMX_TS_FILTERING | DMX_SECTION_FILTERING | DMX_MEMORY_BASED_FILTERING;
	bfe->demux.filternum = BOARD_FILTERS;
	bfe->demux.feednum = BOARD_FILTERS;
	bfe->demux.start_feed = board_start_feed;
	bfe->demux.stop_feed = board_stop_feed;
	ret = dvb_dmx_init(&bfe->demux);
	if (ret < 0)
		return ret;

	bfe->dmxdev.filternum = BOARD_FILTERS;
	bfe->dmxdev.demux = &bfe->demux.dmx;
	ret = dvb_dmxdev_init(&bfe->dmxdev, &bfe->adapter);
	if (ret < 0)
		dvb_dmx_release(&bfe->demux);
	return ret;
}

static void board_demux_release(struct board_fe *bfe)
{
	dvb_dmxdev_release(&bfe->dmxdev);
	dvb_dmx_release(&bfe->demux);
}

/* The bus's stream, as if it came off the demodulator's transport-stream output. */
static void board_ts_feed(struct zarn_vi2c_ts_sink *sink, const u8 *packets, unsigned int count)
{
	struct board_fe *bfe = container_of(sink, struct board_fe, ts);

	dvb_dmx_swfilter_packets(&bfe->demux, packets, count);
}

/*
 * probe: the steps of dvb_module_probe() (the driver's module asked for, a
 * client with the platform data, the driver's module held while it is
 * bound), with what failed said by its error. dvb_module_probe() leaves the
 * client on the bus when no driver binds it, and the address stays taken;
 * here that client, the one made here and no other, goes again. Another
 * client at the address (one made through the bus's new_device, a
 * device-tree client) is its maker's to remove, and makes this one -EBUSY.
 */
static int board_module_probe(struct board *board, struct board_fe *bfe)
{
	struct i2c_board_info info = {
		.type = "zarn_fe",
		.addr = BOARD_DEMOD_ADDR,
		.platform_data = &bfe->pdata,
	};
	struct device_driver *drv;
	struct i2c_client *client;
	bool held;

	request_module("zarn_fe");
	client = i2c_new_client_device(bfe->i2c, &info);
	if (IS_ERR(client)) {
		if (PTR_ERR(client) == -EBUSY)
			dev_err(board->dev, "%s: 0x%02x is taken by another client (%pe)\n",
				bfe->i2c->name, BOARD_DEMOD_ADDR, client);
		else
			dev_err(board->dev, "%s: no client at 0x%02x (%pe)\n", bfe->i2c->name,
				BOARD_DEMOD_ADDR, client);
		return PTR_ERR(client);
	}
	/* Under the client's lock, its driver cannot go between the look and the hold. */
	device_lock(&client->dev);
	drv = client->dev.driver;
	held = drv && try_module_get(drv->owner);
	device_unlock(&client->dev);
	if (held) {
		bfe->client = client;
		return 0;
	}

	/* A frontend that a bound driver handed out goes back with the unbinding. */
	i2c_unregister_device(client);
	bfe->fe = NULL;
	if (drv)
		dev_err(board->dev, "%s: the I2C driver zarn_fe is being unloaded\n",
			bfe->i2c->name);
	else if (!driver_find("zarn_fe", &i2c_bus_type))
		dev_err(board->dev,
			"%s: the I2C driver zarn_fe is not registered (is zarn_fe loaded?)\n",
			bfe->i2c->name);
	else
		dev_err(board->dev,
			"%s: the I2C driver zarn_fe did not bind at 0x%02x: its probe failed (its message says why; does the bus server run?)\n",
			bfe->i2c->name, BOARD_DEMOD_ADDR);
	return -ENODEV;
}

/* Binds a frontend on bfe->i2c the way bind= says (of has bound it already). */
static int board_bind_fe(struct board *board, struct board_fe *bfe)
{
	switch (board->bind) {
	case BOARD_BIND_PROBE:
		bfe->pdata.ts_bus_mode = ts_bus_mode;
		bfe->pdata.ts_clock_mode = ts_clock_mode;
		bfe->pdata.fe = &bfe->fe;
		return board_module_probe(board, bfe);
	case BOARD_BIND_ATTACH:
		/* dvb_attach holds the frontend module until dvb_frontend_detach. */
		bfe->fe = dvb_attach(zarn_fe_attach, bfe->i2c, ts_bus_mode, ts_clock_mode);
		if (!bfe->fe) {
			dev_err(board->dev,
				"%s: dvb_attach(zarn_fe_attach) gave no frontend (is zarn_fe loaded? if so, its message says why)\n",
				bfe->i2c->name);
			return -ENODEV;
		}
		return 0;
	default:
		return 0;
	}
}

/* probe: the client goes, and with it the module reference board_module_probe() took. */
static void board_unbind_fe(struct board *board, struct board_fe *bfe)
{
	if (board->bind != BOARD_BIND_PROBE)
		return;
	dvb_module_release(bfe->client);
	bfe->client = NULL;
}

/* Which way the frontend was bound, for the kernel log: "bind=of", "bind=probe", "bind=attach". */
static void board_log_fe(struct board *board, struct board_fe *bfe)
{
	int num = bfe->adapter.num;
	struct i2c_client *client = bfe->client;

	if (board->bind == BOARD_BIND_OF)
		dev_info(board->dev, "adapter %d: %pOF on %s, bound by zarn_fe as %s (bind=of)\n",
			 num, client->dev.of_node, bfe->i2c->name, dev_name(&client->dev));
	else if (board->bind == BOARD_BIND_PROBE)
		dev_info(board->dev,
			 "adapter %d: %s, bound by zarn_fe as %s with platform data (bind=probe)\n",
			 num, bfe->i2c->name, dev_name(&client->dev));
	else
		dev_info(board->dev, "adapter %d: %s, attached with dvb_attach() (bind=attach)\n",
			 num, bfe->i2c->name);
}

static int board_fe_setup(struct board *board, struct board_fe *bfe)
{
	int ret;

	ret = dvb_register_adapter(&bfe->adapter, "zarn virtual board", THIS_MODULE, &bfe->i2c->dev,
				   adapter_nr);
	if (ret < 0)
		return ret; /* of: the frontend is still held; board_put_of() detaches it */
	ret = board_bind_fe(board, bfe);
	if (ret < 0)
		goto err_adapter;
	ret = dvb_register_frontend(&bfe->adapter, bfe->fe);
	if (ret < 0)
		goto err_detach;
	ret = board_demux_init(bfe);
	if (ret < 0)
		goto err_frontend;
	bfe->ts.feed = board_ts_feed;
	ret = zarn_vi2c_ts_attach(bfe->i2c, &bfe->ts);
	if (ret < 0) {
		dev_err(board->dev, "%s: the bus's transport stream cannot be attached (%d)\n",
			bfe->i2c->name, ret);
		goto err_demux;
	}
	board_log_fe(board, bfe);
	return 0;

err_demux:
	board_demux_release(bfe);
err_frontend:
	dvb_unregister_frontend(bfe->fe);
err_detach:
	dvb_frontend_detach(bfe->fe);
	bfe->fe = NULL;
err_adapter:
	board_unbind_fe(board, bfe);
	dvb_unregister_adapter(&bfe->adapter);
	return ret;
}

/* The undo of board_fe_setup(); of's clients stay referenced (board_put_of()). */
static void board_fe_teardown(struct board *board, struct board_fe *bfe)
{
	zarn_vi2c_ts_detach(bfe->i2c, &bfe->ts);
	board_demux_release(bfe);
	dvb_unregister_frontend(bfe->fe);
	dvb_frontend_detach(bfe->fe);
	bfe->fe = NULL;
	board_unbind_fe(board, bfe);
	dvb_unregister_adapter(&bfe->adapter);
}

/*
 * of: gives back what board_find_of_frontends() took and no setup used up:
 * the frontends handed out but not set up (dvb_frontend_detach() is their
 * undo, registered or not), the client references and zarn_fe's function.
 */
static void board_put_of(struct board *board)
{
	unsigned int i;

	if (board->bind != BOARD_BIND_OF)
		return;
	for (i = 0; i < board->count; i++) {
		struct board_fe *bfe = &board->fes[i];

		if (bfe->fe)
			dvb_frontend_detach(bfe->fe);
		bfe->fe = NULL;
		if (bfe->client)
			put_device(&bfe->client->dev);
		bfe->client = NULL;
	}
	if (board->client_frontend)
		symbol_put(zarn_fe_client_frontend);
	board->client_frontend = NULL;
}

/*
 * of: entry i of zarn,frontends, an available node compatible "zarn,fe"
 * that no earlier entry names; its client, and the frontend zarn_fe bound
 * to it. The I2C core makes the client when the node's bus registers; the
 * probe waits (-EPROBE_DEFER) for it and for its binding.
 */
static int board_find_of_frontend(struct board *board, unsigned int i)
{
	struct board_fe *bfe = &board->fes[i];
	struct device_node *fe_np;
	unsigned int j;
	int ret = 0;

	fe_np = of_parse_phandle(board->dev->of_node, "zarn,frontends", i);
	if (!fe_np) {
		dev_err(board->dev,
			"zarn,frontends entry %u is no node; accepted: phandles of \"zarn,fe\" nodes\n",
			i);
		return -EINVAL;
	}
	if (!of_device_is_compatible(fe_np, "zarn,fe")) {
		dev_err(board->dev,
			"zarn,frontends entry %u: %pOF is not compatible \"zarn,fe\"; accepted: the frontends' nodes\n",
			i, fe_np);
		ret = -EINVAL;
		goto out;
	}
	if (!of_device_is_available(fe_np)) {
		dev_err(board->dev,
			"zarn,frontends entry %u: %pOF is disabled; accepted: available nodes (status \"okay\" or none)\n",
			i, fe_np);
		ret = -ENODEV;
		goto out;
	}
	for (j = 0; j < i; j++) {
		if (board->fes[j].client->dev.of_node == fe_np) {
			dev_err(board->dev,
				"zarn,frontends entry %u: %pOF is entry %u's already; accepted: each frontend once\n",
				i, fe_np, j);
			ret = -EINVAL;
			goto out;
		}
	}
	bfe->client = of_find_i2c_device_by_node(fe_np);
	if (!bfe->client) {
		ret = dev_err_probe(board->dev, -EPROBE_DEFER, "%pOF: no I2C client yet\n", fe_np);
		goto out;
	}
	bfe->fe = board->client_frontend(bfe->client);
	if (!bfe->fe) {
		ret = dev_err_probe(board->dev, -EPROBE_DEFER,
				    "%pOF: the I2C driver zarn_fe is not bound to it yet\n", fe_np);
		goto out;
	}
	bfe->i2c = bfe->client->adapter;
out:
	of_node_put(fe_np);
	return ret;
}

/*
 * of: the frontends of the nodes that zarn,frontends lists, once every one
 * is bound; until then the probe is deferred (the driver core tries again
 * when another driver binds), with what it took given back. zarn_fe's
 * function comes through symbol_get(), so the board loads, and waits,
 * before zarn_fe does. A managed device link from each client to the board
 * has the driver core remove the board before a client's binding goes, and
 * goes with the board's binding.
 */
static int board_find_of_frontends(struct board *board)
{
	unsigned int i;
	int n, ret;

	n = of_count_phandle_with_args(board->dev->of_node, "zarn,frontends", NULL);
	if (n <= 0) {
		dev_err(board->dev, "zarn,frontends lists no frontend\n");
		return -EINVAL;
	}
	board->fes = devm_kcalloc(board->dev, n, sizeof(*board->fes), GFP_KERNEL);
	if (!board->fes)
		return -ENOMEM;
	board->count = n;
	board->client_frontend = symbol_get(zarn_fe_client_frontend);
	if (!board->client_frontend)
		return dev_err_probe(board->dev, -EPROBE_DEFER, "zarn_fe is not loaded yet\n");
	for (i = 0; i < board->count; i++) {
		ret = board_find_of_frontend(board, i);
		if (ret)
			goto err;
	}
	for (i = 0; i < board->count; i++) {
		if (!device_link_add(board->dev, &board->fes[i].client->dev,
				     DL_FLAG_AUTOREMOVE_CONSUMER)) {
			dev_err(board->dev, "no device link from %s to the board\n",
				dev_name(&board->fes[i].client->dev));
			ret = -EINVAL;
			goto err;
		}
	}
	return 0;

err:
	board_put_of(board);
	return ret;
}

/* probe and attach: a frontend on each virtual bus, 0 up to the first number with no bus. */
static int board_find_buses(struct board *board)
{
	unsigned int i, n = 0;

	while (n < ZARN_VI2C_MAX_BUSES && zarn_vi2c_adapter(n))
		n++;
	if (!n) {
		dev_err(board->dev, "there is no virtual I2C bus\n");
		return -ENODEV;
	}
	board->fes = devm_kcalloc(board->dev, n, sizeof(*board->fes), GFP_KERNEL);
	if (!board->fes)
		return -ENOMEM;
	board->count = n;
	for (i = 0; i < n; i++)
		board->fes[i].i2c = zarn_vi2c_adapter(i);
	return 0;
}

/*
 * A bridge driver suspends and resumes its frontend from its device's PM
 * callbacks, while the freezer holds every task, the DVB core's frontend
 * thread included: dvb_frontend_resume() flags the frontend as exiting
 * while it runs, and a frontend thread that wakes up meanwhile ends for
 * good. This board resumes the frontends the same way, from its device's
 * resume callback. Their suspend comes earlier, from the PM notifier before
 * the freezer runs: on this board the chips live in the bus servers,
 * user-space processes, which the freezer stops before any device callback,
 * and the frontend's sleep must reach them (its resume only hands the
 * bring-up to the frontend's worker, which waits for the server to thaw).
 * Both run under the PM core's system_transition_mutex, so the suspended
 * flags need no lock of their own.
 */
static void board_resume_fes(struct board *board)
{
	unsigned int i;

	for (i = 0; i < board->count; i++) {
		if (board->fes[i].suspended) {
			board->fes[i].suspended = false;
			dvb_frontend_resume(board->fes[i].fe);
		}
	}
}

static int board_pm_notify(struct notifier_block *nb, unsigned long event, void *unused)
{
	struct board *board = container_of(nb, struct board, pm_nb);
	unsigned int i;

	switch (event) {
	case PM_SUSPEND_PREPARE:
	case PM_HIBERNATION_PREPARE:
		for (i = 0; i < board->count; i++) {
			dvb_frontend_suspend(board->fes[i].fe);
			board->fes[i].suspended = true;
		}
		break;
	case PM_POST_SUSPEND:
	case PM_POST_HIBERNATION:
		/* The system did not get as far as the devices' callbacks. */
		board_resume_fes(board);
		break;
	}
	return NOTIFY_DONE;
}

static int board_resume(struct device *dev)
{
	board_resume_fes(dev_get_drvdata(dev));
	return 0;
}

static DEFINE_SIMPLE_DEV_PM_OPS(board_pm_ops, NULL, board_resume);

static int board_probe(struct platform_device *pdev)
{
	bool of = board_bind == BOARD_BIND_OF;
	struct board *board;
	unsigned int i;
	int ret;

	/* The device tree's board is bind=of's alone; the others use the module's own device. */
	if (of != !!pdev->dev.of_node)
		return -ENODEV;

	board = devm_kzalloc(&pdev->dev, sizeof(*board), GFP_KERNEL);
	if (!board)
		return -ENOMEM;
	board->dev = &pdev->dev;
	board->bind = board_bind;
	if (of)
		ret = board_find_of_frontends(board);
	else
		ret = board_find_buses(board);
	if (ret)
		return ret;

	for (i = 0; i < board->count; i++) {
		ret = board_fe_setup(board, &board->fes[i]);
		if (ret)
			goto err_fes;
	}
	board->pm_nb.notifier_call = board_pm_notify;
	ret = register_pm_notifier(&board->pm_nb);
	if (ret)
		goto err_fes;
	platform_set_drvdata(pdev, board);
	return 0;

err_fes:
	while (i--)
		board_fe_teardown(board, &board->fes[i]);
	board_put_of(board);
	return ret;
}

static int board_remove(struct platform_device *pdev)
{
	struct board *board = platform_get_drvdata(pdev);
	unsigned int i = board->count;

	unregister_pm_notifier(&board->pm_nb);
	while (i--)
		board_fe_teardown(board, &board->fes[i]);
	board_put_of(board);
	return 0;
}

static const struct of_device_id board_of_match[] = { { .compatible = "zarn,vi2c-board" }, {} };
MODULE_DEVICE_TABLE(of, board_of_match);

static struct platform_driver board_driver = {
	.driver = {
		.name = BOARD_DRIVER_NAME,
		.of_match_table = board_of_match,
		.pm = pm_sleep_ptr(&board_pm_ops),
		/* The frontends and streams are the board's for as long as the module is loaded. */
		.suppress_bind_attrs = true,
	},
	.probe = board_probe,
	.remove = board_remove,
};

static struct platform_device *board_pdev;

/* Whether the device tree has a board node that is not disabled. */
static bool board_of_node(void)
{
	struct device_node *np;

	/* of_find_matching_node() puts the node it starts from. */
	for (np = of_find_matching_node(NULL, board_of_match); np;
	     np = of_find_matching_node(np, board_of_match)) {
		if (of_device_is_available(np)) {
			of_node_put(np);
			return true;
		}
	}
	return false;
}

static int __init zarn_board_init(void)
{
	bool of_node;
	int ret;

	ret = sysfs_match_string(board_bind_names, bind_param);
	if (ret < 0) {
		pr_err(BOARD_DRIVER_NAME ": bind=%s; accepted: auto, probe, attach or of\n",
		       bind_param);
		return ret;
	}
	board_bind = ret;
	of_node = board_of_node();
	if (board_bind == BOARD_BIND_AUTO)
		board_bind = of_node ? BOARD_BIND_OF : BOARD_BIND_PROBE;
	if (board_bind == BOARD_BIND_OF && !of_node) {
		pr_err(BOARD_DRIVER_NAME
		       ": bind=of, but the device tree has no available zarn,vi2c-board node\n");
		return -ENODEV;
	}

	ret = platform_driver_register(&board_driver);
	if (ret < 0 || board_bind == BOARD_BIND_OF)
		return ret;

	board_pdev =
		platform_device_register_simple(BOARD_DRIVER_NAME, PLATFORM_DEVID_NONE, NULL, 0);
	if (IS_ERR(board_pdev)) {
		platform_driver_unregister(&board_driver);
		return PTR_ERR(board_pdev);
	}
	/* Bound at once, or its probe failed (and said why). */
	if (!platform_get_drvdata(board_pdev)) {
		platform_device_unregister(board_pdev);
		platform_driver_unregister(&board_driver);
		return -ENODEV;
	}
	return 0;
}

static void __exit zarn_board_exit(void)
{
	platform_device_unregister(board_pdev);
	platform_driver_unregister(&board_driver);
}

module_init(zarn_board_init);
module_exit(zarn_board_exit);

MODULE_DESCRIPTION("zarn front ends on the virtual I2C buses");
MODULE_LICENSE("GPL");
