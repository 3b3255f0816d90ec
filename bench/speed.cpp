// SPDX-License-Identifier: GPL-2.0
// Speed report (Google Benchmark): host CPU time the core and the simulator spend per exported
// operation, on the virtual clock (no sleeping). A report, not a test: the figures depend on the
// machine. Run: zarn_speed_report [--benchmark_filter=...]
#include "air.h"
#include "frontend.h"
#include "scenario.h"
#include "zarn_op.h"

#include <benchmark/benchmark.h>

namespace {

// Fresh front end, clock binding, simulated air and attached device context for one benchmark run.
// The order of the members matters: the clock binds to fe, so fe must be constructed first and
// destroyed last.
struct Bench {
	zarn::sim::Frontend fe;
	zarn::host::ClockBinding clock{fe};
	zarn::sim::Air air{zarn::sim::default_scenario()};
	zarn_state state{};

	Bench()
	{
		// Recording a bus trace would add its own cost to the measured time.
		fe.tracing = false;
		air.attach(fe);
		zarn_op_attach(&state, fe.adapter(), 0, 0);
	}
};

void first_init(benchmark::State &s)
{
	Bench b;
	for (auto _ : s) {
		// Attaching again makes each pass a first initialisation; it sends nothing on the bus, so
		// the transfer counter covers init alone.
		zarn_op_attach(&b.state, b.fe.adapter(), 0, 0);
		zarn_drv_init(&b.state);
	}
	s.counters["transfers/op"] =
		benchmark::Counter(static_cast<double>(b.fe.stats().transfers), benchmark::Counter::kAvgIterations);
}
BENCHMARK(first_init);

void later_init(benchmark::State &s)
{
	Bench b;
	// Takes the first initialisation out of the timed loop.
	zarn_drv_init(&b.state);
	for (auto _ : s)
		zarn_drv_init(&b.state);
}
BENCHMARK(later_init);

void tune_dvbt2_locked(benchmark::State &s)
{
	Bench b;
	zarn_drv_init(&b.state);
	// Only the first pass changes the delivery system; later ones repeat the same tune.
	for (auto _ : s)
		zarn_drv_set_frontend(&b.state, SYS_DVBT2, 474000000, 8000000, 0, QAM_AUTO, 1);
}
BENCHMARK(tune_dvbt2_locked);

void tune_nothing_on_air(benchmark::State &s)
{
	Bench b;
	zarn_drv_init(&b.state);
	// Without a lock, a pass runs through the whole cable lock wait, 200 status polls.
	for (auto _ : s)
		zarn_drv_set_frontend(&b.state, SYS_DVBC_ANNEX_A, 700000000, 0, 6900000, QAM_256, ZARN_NO_STREAM_ID);
}
BENCHMARK(tune_nothing_on_air);

void readings(benchmark::State &s)
{
	Bench b;
	zarn_drv_init(&b.state);
	zarn_drv_set_frontend(&b.state, SYS_DVBT2, 474000000, 8000000, 0, QAM_AUTO, 1);
	// One iteration is all five readings together, not one.
	for (auto _ : s) {
		fe_status_t status{};
		u16 snr = 0;
		u16 strength = 0;
		u32 ber = 0;
		u32 ucb = 0;
		zarn_drv_read_status(&b.state, &status);
		zarn_drv_read_snr(&b.state, &snr);
		zarn_drv_read_ber(&b.state, &ber);
		zarn_drv_read_ucblocks(&b.state, &ucb);
		zarn_drv_read_signal_strength(&b.state, &strength);
		benchmark::DoNotOptimize(snr + strength + ber + ucb + status);
	}
}
BENCHMARK(readings);

} // namespace

BENCHMARK_MAIN();
