// SPDX-License-Identifier: GPL-2.0
// Many front ends at once. Device contexts share nothing but the constant firmware images, so
// front ends driven from several threads at the same time must each give exactly the trace (every
// transfer, every sleep, at the same virtual times) and the readings they give when run alone.
// Built also on its own for the ThreadSanitizer run (zarn_concurrency_tests).
//
// Half of the threads bind their bus's clock with ClockBinding; the other half rely on msleep()
// finding the clock of the bus the thread last spoke on. The threads pass a barrier between the
// initialisation, the tunes with their readings, and the sleep and wake-up, so that the same kind
// of work runs at the same time in every thread (the thread sanitizer sees a race only between
// accesses close in time).
#include "air.h"
#include "frontend.h"
#include "zarn_op.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <barrier>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zarn::test {
namespace {

struct TuneRequest {
	fe_delivery_system_t system;
	u32 frequency_hz;
	u32 bandwidth_hz;
	u32 symbol_rate;
	fe_modulation_t modulation;
	u32 stream_id;
};

// Channels of the built-in air, and one frequency with nothing on it.
const TuneRequest kT2{SYS_DVBT2, 474000000, 8000000, 0, QAM_AUTO, 1};
const TuneRequest kT{SYS_DVBT, 506000000, 8000000, 0, QAM_AUTO, ZARN_NO_STREAM_ID};
const TuneRequest kT7{SYS_DVBT, 177500000, 7000000, 0, QAM_AUTO, ZARN_NO_STREAM_ID};
const TuneRequest kT2InT{SYS_DVBT, 538000000, 8000000, 0, QAM_AUTO, ZARN_NO_STREAM_ID};
const TuneRequest kC{SYS_DVBC_ANNEX_A, 346000000, 8000000, 6900000, QAM_256, ZARN_NO_STREAM_ID};
const TuneRequest kC64{SYS_DVBC_ANNEX_A, 354000000, 8000000, 6875000, QAM_64, ZARN_NO_STREAM_ID};
const TuneRequest kNothing{SYS_DVBT2, 610000000, 8000000, 0, QAM_AUTO, 0};

struct Job {
	sim::Byte tuner_revision;
	sim::Byte demod_revision;
	u8 ts_bus_mode;
	u8 ts_clock_mode;
	std::vector<TuneRequest> tunes;
	bool bind_clock;
};

struct Outcome {
	std::string trace;
	std::vector<std::uint64_t> readings;
	bool operator==(const Outcome &) const = default;
};

// A tune and every reading after it; the readings are noted in `out`.
void tune_and_read(zarn_state &state, const TuneRequest &r, std::vector<std::uint64_t> &out)
{
	zarn_drv_set_frontend(&state, r.system, r.frequency_hz, r.bandwidth_hz, r.symbol_rate, r.modulation, r.stream_id);
	fe_status_t status{};
	u16 snr = 0, strength = 0;
	u32 ber = 0, ucblocks = 0, symbol_rate = 0;
	fe_modulation_t modulation{};
	fe_transmit_mode_t mode{};
	fe_guard_interval_t guard{};
	fe_hierarchy_t hierarchy{};
	fe_code_rate_t hp{}, lp{}, fec{};
	fe_spectral_inversion_t inversion{};
	zarn_drv_read_status(&state, &status);
	zarn_drv_read_snr(&state, &snr);
	zarn_drv_read_ber(&state, &ber);
	zarn_drv_read_ucblocks(&state, &ucblocks);
	zarn_drv_read_signal_strength(&state, &strength);
	zarn_drv_get_frontend(&state, &symbol_rate, &modulation, &mode, &guard, &hierarchy, &hp, &lp, &inversion, &fec);
	for (std::uint64_t v :
	     {std::uint64_t{status}, std::uint64_t{snr}, std::uint64_t{ber}, std::uint64_t{ucblocks}, std::uint64_t{strength},
	      std::uint64_t{symbol_rate}, std::uint64_t{modulation}, std::uint64_t{mode}, std::uint64_t{guard},
	      std::uint64_t{hierarchy}, std::uint64_t{hp}, std::uint64_t{lp}, std::uint64_t{inversion}, std::uint64_t{fec}})
		out.push_back(v);
}

// One front end's life: first initialisation, its tunes each followed by every reading (twice
// over), sleep, and a later initialisation; `phase` is called between the three.
Outcome drive(const Job &job, const std::function<void()> &phase)
{
	sim::Frontend fe;
	sim::Air air;
	air.attach(fe);
	fe.tuner.back_door().settings().revision = job.tuner_revision;
	fe.demod.back_door().settings().revision = job.demod_revision;
	std::optional<host::ClockBinding> binding;
	if (job.bind_clock)
		binding.emplace(fe);

	zarn_state state{};
	zarn_op_attach(&state, fe.adapter(), job.ts_bus_mode, job.ts_clock_mode);
	Outcome out;
	zarn_drv_init(&state);
	phase();
	for (int pass = 0; pass < 2; pass++)
		for (const TuneRequest &r : job.tunes)
			tune_and_read(state, r, out.readings);
	phase();
	zarn_drv_sleep(&state);
	zarn_drv_init(&state);
	out.readings.push_back(fe.now_us());
	out.trace = sim::format_trace(fe.trace());
	return out;
}

// Each front end differs (revisions and so images, transport-stream modes, channels), so that
// anything one context left in another would show in the other's trace.
std::vector<Job> jobs()
{
	return {
		{'2', '2', 0, 0, {kT2, kT, kC}, true}, {'2', '3', 1, 1, {kT, kT2InT}, false},
		{'1', '4', 2, 0x81, {kC, kT2}, true},  {'2', '5', 1, 0x80, {kT7, kNothing}, false},
		{'3', '2', 0, 0x11, {kC64, kC}, true}, {'2', '4', 2, 1, {kT2InT, kT2, kT}, false},
	};
}

// Runs one job per thread, all released at once and kept in step at each phase.
std::vector<Outcome> drive_together(const std::vector<Job> &all)
{
	std::vector<Outcome> out(all.size());
	std::barrier sync(static_cast<std::ptrdiff_t>(all.size()));
	const std::function<void()> phase = [&] { sync.arrive_and_wait(); };
	std::vector<std::thread> threads;
	for (std::size_t i = 0; i < all.size(); i++)
		threads.emplace_back([&, i] {
			sync.arrive_and_wait();
			out[i] = drive(all[i], phase);
		});
	for (std::thread &t : threads)
		t.join();
	return out;
}

TEST(ManyFrontEnds, EachTraceEqualsItsTraceAlone)
{
	const std::vector<Job> all = jobs();
	// Alone: one after the other, each in a fresh thread (msleep's per-thread clock choice starts
	// clean, as it does for the threads below).
	std::vector<Outcome> alone;
	for (const Job &job : all) {
		std::thread t([&] { alone.push_back(drive(job, [] {})); });
		t.join();
	}
	for (std::size_t i = 0; i < all.size(); i++)
		for (std::size_t j = i + 1; j < all.size(); j++)
			ASSERT_NE(alone[i].trace, alone[j].trace) << "front ends " << i << " and " << j << " must differ";

	for (int round = 0; round < 3; round++) {
		const std::vector<Outcome> together = drive_together(all);
		for (std::size_t i = 0; i < all.size(); i++) {
			EXPECT_EQ(together[i].readings, alone[i].readings) << "front end " << i << ", round " << round;
			EXPECT_TRUE(together[i].trace == alone[i].trace) << "front end " << i << ", round " << round;
		}
	}
}

} // namespace
} // namespace zarn::test
