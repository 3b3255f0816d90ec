// SPDX-License-Identifier: GPL-2.0
// The delivery-system switch in every direction, reads and writes byte for byte: from no system
// yet (fresh, and woken after a sleep), DVB-T, DVB-T2, DVB-C and a system without a lock wait, to
// each of those (and to no system), through both tune entry points. A switch is the gate opened,
// the tuner's FEF set-up and its three properties (0x0711: 3 for DVB-T2, else 1), the gate closed
// and a demodulator restart, each reply polled until clear-to-send; the same system again sends
// none of it. The tune's own frames follow at once.
#include "air.h"
#include "sim_fixture.h"

#include <string>
#include <vector>

namespace zarn::test {
namespace {

struct Request {
	const char *name;
	fe_delivery_system_t system;
	u32 hz;
	u32 symbol_rate;
	fe_modulation_t modulation;
	u32 stream_id;
	// The first frames the tune sends of its own, which follow the switch (or come first without it).
	std::vector<std::string> tune_start;
};

// Channels of the built-in air; the systems without a lock wait poll once. Explicit stream ids,
// so that the PLP choice does not depend on the tune before.
const Request kNone{
	"none", SYS_UNDEFINED, 474000000, 0, QAM_AUTO, ZARN_NO_STREAM_ID, {"demod W C0 0D 01", "tuner W 14 00 11 07 01 00"}};
const Request kT{"DVB-T", SYS_DVBT, 506000000, 0, QAM_AUTO, 0, {"demod W 52 00 01"}};
const Request kT2{"DVB-T2", SYS_DVBT2, 474000000, 0, QAM_AUTO, 1, {"demod W 52 01 01"}};
const Request kC{"DVB-C", SYS_DVBC_ANNEX_A, 346000000, 6900000, QAM_256, ZARN_NO_STREAM_ID, {"demod W 14 00 0A 10 38 00"}};
const Request kOther{"DVB-C annex B",
		     SYS_DVBC_ANNEX_B,
		     346000000,
		     6900000,
		     QAM_256,
		     ZARN_NO_STREAM_ID,
		     {"demod W C0 0D 01", "tuner W 14 00 11 07 01 00"}};

class Switch : public SimFrontEnd {
public:
	using SimFrontEnd::fe;
	using SimFrontEnd::state;
	sim::Air air{sim::default_scenario()};

	void SetUp() override
	{
		SimFrontEnd::SetUp();
		air.attach(fe);
	}

	// Power-on, then the chips brought up as before by an earlier driver: the initialisation is
	// their wake-up.
	void fresh()
	{
		fe.reset();
		fe.set_busy_reads(0);
		fe.start_initialised();
		zarn_op_attach(&state, fe.adapter(), 0, 0);
		state.isInited = true;
		zarn_drv_init(&state);
	}

	void tune(const Request &r)
	{
		zarn_drv_set_frontend(&state, r.system, r.hz, 8000000, r.symbol_rate, r.modulation, r.stream_id);
	}

	void tune_program(const Request &r)
	{
		zarn_lock_wait wait;
		zarn_drv_tune_program(&state, r.system, r.hz, 8000000, r.symbol_rate, r.modulation, r.stream_id, &wait);
	}

	// Every transfer with its bytes, reads too ("tuner R 85 00 00 00"); sleeps as "sleep 20".
	std::vector<std::string> lines() const
	{
		std::vector<std::string> out;
		for (const TraceEvent &e : fe.trace()) {
			if (e.dir == Direction::Sleep)
				out.push_back("sleep " + std::to_string(e.sleep_ms));
			else
				out.push_back(std::string(e.chip ? sim::chip_name(*e.chip) : "none") +
					      (e.dir == Direction::Read ? " R " : " W ") + hex(e.bytes));
		}
		return out;
	}
};

// The switch as the chips see it, each command's reply read once while the chip is busy (all
// zeros, then the poll's sleep) and again with clear-to-send. `tuner` is the tuner's status byte
// in its replies (clear-to-send with the flags the last tune left), `fef` the value of 0x0711.
std::vector<std::string> switch_frames(const std::string &tuner, const std::string &fef)
{
	return {
		"demod W C0 0D 01",
		"tuner W 12 01 01 01 01 01",
		"tuner R 00 00 00 00 00 00",
		"sleep 20",
		"tuner R " + tuner + " 00 00 00 00 00",
		"tuner W 14 00 0E 07 00 00",
		"tuner R 00 00 00 00",
		"sleep 20",
		"tuner R " + tuner + " 00 00 00",
		"tuner W 14 00 08 07 00 00",
		"tuner R 00 00 00 00",
		"sleep 20",
		"tuner R " + tuner + " 00 00 00",
		"tuner W 14 00 11 07 " + fef + " 00",
		"tuner R 00 00 00 00",
		"sleep 20",
		"tuner R " + tuner + " 00 00 00",
		"demod W C0 0D 00",
		"demod W 85",
		"demod R 00",
		"sleep 20",
		"demod R 80",
	};
}

struct From {
	const char *name;
	void (*reach)(Switch &); // after fresh()
	const Request *system;   // the system the chips were switched to; null: none yet
	const char *tuner;       // the tuner's status byte in its replies
};

TEST_F(Switch, EveryDirectionReadsAndWritesByteForByte)
{
	// How each start is reached: whole tunes, a sleep and the wake-up.
	const From froms[] = {
		{"none (fresh)", [](Switch &) {}, nullptr, "80"},
		{"none (after sleep)",
		 [](Switch &s) {
			 s.tune(kT2);
			 zarn_drv_sleep(&s.state);
			 zarn_drv_init(&s.state);
		 },
		 nullptr, "85"}, // the flags of the tune before the sleep
		{"DVB-T", [](Switch &s) { s.tune(kT); }, &kT, "85"},
		{"DVB-T2", [](Switch &s) { s.tune(kT2); }, &kT2, "85"},
		{"DVB-C", [](Switch &s) { s.tune(kC); }, &kC, "85"},
		{"DVB-C annex B", [](Switch &s) { s.tune(kOther); }, &kOther, "85"},
	};
	const Request *const tos[] = {&kNone, &kT, &kT2, &kC, &kOther};
	struct Entry {
		const char *name;
		void (*tune)(Switch &, const Request &);
	};
	const Entry entries[] = {
		{"zarn_drv_set_frontend", [](Switch &s, const Request &r) { s.tune(r); }},
		{"zarn_drv_tune_program", [](Switch &s, const Request &r) { s.tune_program(r); }},
	};

	for (const Entry &entry : entries) {
		for (const From &from : froms) {
			for (const Request *to : tos) {
				SCOPED_TRACE(std::string(entry.name) + ": " + from.name + " -> " + to->name);
				fresh();
				from.reach(*this);
				ASSERT_EQ(state.current_system, from.system ? from.system->system : SYS_UNDEFINED);
				fe.clear_trace();
				fe.set_busy_reads(1);

				entry.tune(*this, *to);

				const fe_delivery_system_t from_system = from.system ? from.system->system : SYS_UNDEFINED;
				std::vector<std::string> want;
				if (to->system != from_system)
					want = switch_frames(from.tuner, to->system == SYS_DVBT2 ? "03" : "01");
				want.insert(want.end(), to->tune_start.begin(), to->tune_start.end());
				const std::vector<std::string> got = lines();
				ASSERT_GE(got.size(), want.size());
				EXPECT_EQ(std::vector<std::string>(got.begin(),
								   got.begin() + static_cast<std::ptrdiff_t>(want.size())),
					  want);
				EXPECT_EQ(state.current_system, to->system);
				EXPECT_EQ(fe.protocol_errors(), std::vector<std::string>{});
			}
		}
	}
}

} // namespace
} // namespace zarn::test
