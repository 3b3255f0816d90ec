// SPDX-License-Identifier: GPL-2.0
// The result codes the internal chip steps return after a failed exchange. No caller reads most of
// them (the bring-up ignores the configuration steps, the tune ignores the tuner programming), so
// nothing else would notice a step that returns 0 after a failure. One table: each step, the
// exchanges of its fault-free run that a fault is put on, and what the step then returns:
//  - Exchange: the exchange's result (every single-command step), or for a first-initialisation
//    step that stops the sequence, that step's code;
//  - AsClean: the failure is not looked at, so the step returns what its fault-free run returns;
//  - NonZero: only 0 means success; which non-zero code comes back is not fixed
//    (zarn_tuner_setFreq and zarn_tuner_tuneFreq);
//  - WakeUp: the wake-up check's own rule, 0 for a status byte with clear-to-send (error bit or
//    not), 0xFE otherwise; zarn_tuner_init returns that code when the check fails.
// An exchange that does not fail (an error bit or a withheld reply on a frame that asks for no
// reply) is no failure: the step returns what its fault-free run returns. Exchanges whose code the
// step's contract does not fix are left out (the DVB-T2 FEF-on write at the end of zarn_tuner_setFreq).
// Each faulted run also checks last_result: the code of the faulted exchange, except for a wake-up
// check that counts the status byte as awake.
#include "sim_fixture.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <utility>

namespace zarn::test {
namespace {

using sim::FaultKind;

enum class Expect { Exchange, AsClean, NonZero, WakeUp };

const char *expect_name(Expect e)
{
	switch (e) {
	case Expect::Exchange:
		return "the exchange's code";
	case Expect::AsClean:
		return "as without the fault";
	case Expect::NonZero:
		return "not 0";
	case Expect::WakeUp:
		return "the wake-up rule";
	}
	return "?";
}

// An exchange of the step: the nth write to `chip` that `frame` accepts, or (frame empty) the nth
// status poll made without a command.
struct Target {
	const char *what;
	ChipId chip;
	std::function<bool(const Bytes &)> frame;
	std::size_t nth;
	Expect expect;
};

struct Row {
	const char *step;
	std::function<void()> arrange; // from power-on
	std::function<u8()> run;
	std::vector<Target> targets;
};

auto frame_is(Bytes want)
{
	return [want](const Bytes &b) { return b == want; };
}

auto frame_starts(Bytes prefix, std::size_t len)
{
	return [prefix, len](const Bytes &b) { return b.size() == len && std::equal(prefix.begin(), prefix.end(), b.begin()); };
}

const std::function<bool(const Bytes &)> status_poll; // empty: a status poll

Bytes tuner_line(std::size_t i)
{
	const firmware_struct &l = zarn_tuner_A20_FW[i];
	return {l.firmware_table, l.firmware_table + l.firmware_len};
}

Bytes a20_record(std::size_t i)
{
	return {zarn_patch_A20 + 8 * i, zarn_patch_A20 + 8 * i + 8};
}

class StepResults : public SimFrontEnd {
protected:
	// The tuner behind an open gate, running its firmware as after a first initialisation (a tune
	// command needs it), the demodulator awake; nothing of this in the trace.
	void brought_up()
	{
		fe.tracing = false;
		zarn_drv_init(&state);
		zarn_demod_tuner_i2c_enable(&state, 1);
		fe.tracing = true;
	}
	void gate_open() { fe.demod.back_door().live().gate_open = true; }

	void start(const Row &row)
	{
		fe.reset();
		fe.tuner.back_door().settings().answers = true;
		fe.demod.back_door().settings().answers = true;
		zarn_op_attach(&state, fe.adapter(), 0, 0);
		row.arrange();
		fe.clear_trace();
	}

	// Transfer index of the target's first transfer in the run just made; false if not found.
	bool locate(const Target &t, std::size_t *index, bool *has_reply) const
	{
		const std::vector<TraceEvent> tr = transfers();
		std::size_t nth = t.nth;
		for (std::size_t i = 0; i < tr.size(); i++) {
			const TraceEvent &e = tr[i];
			if (!e.chip || *e.chip != t.chip)
				continue;
			if (t.frame) {
				if (e.dir != Direction::Write || !t.frame(e.bytes) || nth-- != 0)
					continue;
				*has_reply = i + 1 < tr.size() && tr[i + 1].dir == Direction::Read && tr[i + 1].addr == e.addr;
			} else {
				// A read that continues no command's poll: the first transfer, or one after a
				// read that showed clear-to-send.
				const bool starts_poll =
					e.dir == Direction::Read &&
					(i == 0 || (tr[i - 1].dir == Direction::Read && !tr[i - 1].bytes.empty() &&
						    (tr[i - 1].bytes[0] & 0x80) != 0));
				if (!starts_poll || nth-- != 0)
					continue;
				*has_reply = true;
			}
			*index = e.index;
			return true;
		}
		return false;
	}
};

// The code of the faulted exchange: write not acknowledged 0xFE, read not acknowledged 2, a reply
// that never shows clear-to-send 1, the error bit 0xFE; a frame without a reply fails only when its
// write does.
u8 exchange_code(FaultKind kind, bool has_reply)
{
	switch (kind) {
	case FaultKind::WriteNack:
		return ZARN_FAILED;
	case FaultKind::ReadNack:
		return ZARN_READ_FAILED;
	case FaultKind::NoCts:
		return has_reply ? ZARN_NO_CTS : ZARN_OK;
	case FaultKind::ErrorBit:
		return has_reply ? ZARN_FAILED : ZARN_OK;
	}
	return ZARN_OK;
}

TEST_F(StepResults, CodeAfterAFailedExchange)
{
	const ChipId T = ChipId::Tuner, D = ChipId::Demod;
	const auto property = frame_starts({0x14, 0x00}, 6);
	// clang-format off
	const Row rows[] = {
		// Tuner bring-up.
		{"zarn_tuner_wakeUp", [&] { gate_open(); }, [&] { return zarn_tuner_wakeUp(&state); },
		 {{"status poll", T, status_poll, 0, Expect::WakeUp}}},
		{"zarn_tuner_powerUp", [&] { gate_open(); }, [&] { return zarn_tuner_powerUp(&state); },
		 {{"power-up", T, frame_starts({0xC0, 0x00}, 15), 0, Expect::Exchange}}},
		{"zarn_tuner_xout_enable on", [&] { gate_open(); }, [&] { return zarn_tuner_xout_enable(&state, 1); },
		 {{"xout", T, frame_is({0xC0, 0x00, 0x0C}), 0, Expect::Exchange}}},
		{"zarn_tuner_xout_enable off", [&] { gate_open(); }, [&] { return zarn_tuner_xout_enable(&state, 0); },
		 {{"xout", T, frame_is({0xC0, 0x00, 0x00}), 0, Expect::Exchange}}},
		{"zarn_tuner_standby", [&] { gate_open(); }, [&] { return zarn_tuner_standby(&state); },
		 {{"standby", T, frame_is({0x16, 0x00}), 0, Expect::Exchange}}},
		{"zarn_tuner_init",
		 [&] { gate_open(); },
		 [&] { return zarn_tuner_init(&state); },
		 {{"wake-up check", T, status_poll, 0, Expect::WakeUp},
		  {"power-up", T, frame_starts({0xC0, 0x00}, 15), 0, Expect::Exchange},
		  {"part information", T, frame_is({0x02}), 0, Expect::Exchange},
		  {"first firmware line", T, frame_is(tuner_line(0)), 0, Expect::Exchange},
		  {"last firmware line", T, frame_is(tuner_line(ZARN_TUNER_A20_LINES - 1)), 0, Expect::Exchange},
		  {"start firmware", T, frame_is({0x01, 0x01}), 0, Expect::Exchange},
		  {"first property", T, property, 0, Expect::AsClean},
		  {"property row 20", T, property, 19, Expect::AsClean},
		  {"last property", T, property, 40, Expect::AsClean}}},
		// Demodulator bring-up.
		{"zarn_demod_wakeUp (1, 0)", [] {}, [&] { return zarn_demod_wakeUp(&state, 1, 0); },
		 {{"frame 1", D, frame_starts({0xC0, 0x12}, 13), 0, Expect::Exchange},
		  {"frame 2", D, frame_starts({0xC0, 0x06}, 8), 0, Expect::Exchange}}},
		{"zarn_demod_setMP", [] {}, [&] { return zarn_demod_setMP(&state, 1, 2, 1, 1); },
		 {{"MP", D, frame_starts({0x88}, 5), 0, Expect::Exchange}}},
		{"zarn_demod_setExtAGC", [] {}, [&] { return zarn_demod_setExtAGC(&state, 1, 0, 6, 0, 2, 0, 18, 0); },
		 {{"external AGC", D, frame_starts({0x89}, 6), 0, Expect::Exchange}}},
		{"zarn_demod_setDvbt2FEF", [] {}, [&] { return zarn_demod_setDvbt2FEF(&state, 3, 0); },
		 {{"DVB-T2 FEF", D, frame_starts({0x51}, 2), 0, Expect::Exchange}}},
		{"zarn_demod_setGPIO", [] {}, [&] { return zarn_demod_setGPIO(&state, 8, 0, 4, 0); },
		 {{"GPIO", D, frame_starts({0x12}, 3), 0, Expect::Exchange}}},
		{"zarn_demod_powerDown", [] {}, [&] { return zarn_demod_powerDown(&state); },
		 {{"power-down", D, frame_is({0x13}), 0, Expect::Exchange}}},
		{"zarn_demod_init",
		 [] {},
		 [&] { return zarn_demod_init(&state); },
		 {{"wake-up frame 1", D, frame_starts({0xC0, 0x12}, 13), 0, Expect::Exchange},
		  {"wake-up frame 2", D, frame_starts({0xC0, 0x06}, 8), 0, Expect::Exchange},
		  {"part information", D, frame_is({0x02}), 0, Expect::Exchange},
		  {"first record", D, frame_is(a20_record(0)), 0, Expect::Exchange},
		  {"last record", D, frame_is(a20_record(ZARN_PATCH_A20_BYTES / 8 - 1)), 0, Expect::Exchange},
		  {"start firmware", D, frame_is({0x01, 0x01}), 0, Expect::Exchange},
		  {"MP", D, frame_starts({0x88}, 5), 0, Expect::AsClean},
		  {"external AGC", D, frame_starts({0x89}, 6), 0, Expect::AsClean},
		  {"DVB-T2 FEF", D, frame_starts({0x51}, 2), 0, Expect::AsClean},
		  {"GPIO", D, frame_starts({0x12}, 3), 0, Expect::AsClean},
		  {"first property", D, property, 0, Expect::AsClean},
		  {"TS output property", D, frame_starts({0x14, 0x00, 0x01, 0x10}, 6), 0, Expect::AsClean},
		  {"last property", D, property, 3, Expect::AsClean}}},
		// Delivery-system switch steps.
		{"zarn_tuner_enable_FEF", [&] { gate_open(); }, [&] { return zarn_tuner_enable_FEF(&state, 1); },
		 {{"0x0711 = 3", T, frame_is({0x14, 0x00, 0x11, 0x07, 0x03, 0x00}), 0, Expect::Exchange}}},
		{"zarn_tuner_setup_FEFMode",
		 [&] { gate_open(); },
		 [&] { return zarn_tuner_setup_FEFMode(&state, 1); },
		 {{"FEF set-up command", T, frame_starts({0x12, 0x01}, 6), 0, Expect::Exchange},
		  {"0x070E = 0", T, frame_is({0x14, 0x00, 0x0E, 0x07, 0x00, 0x00}), 0, Expect::AsClean},
		  {"0x0708 = 0", T, frame_is({0x14, 0x00, 0x08, 0x07, 0x00, 0x00}), 0, Expect::AsClean},
		  {"0x0711 = 3", T, frame_is({0x14, 0x00, 0x11, 0x07, 0x03, 0x00}), 0, Expect::AsClean}}},
		{"zarn_demod_reStart", [] {}, [&] { return zarn_demod_reStart(&state); },
		 {{"restart", D, frame_is({0x85}), 0, Expect::Exchange}}},
		// Tuner frequency programming.
		{"zarn_tuner_setFreq DVB-T2",
		 [&] { brought_up(); },
		 [&] { return zarn_tuner_setFreq(&state, 474000000, SYS_DVBT2, 8); },
		 {{"FEF off", T, frame_is({0x14, 0x00, 0x11, 0x07, 0x01, 0x00}), 0, Expect::AsClean},
		  {"bandwidth property", T, frame_starts({0x14, 0x00, 0x03, 0x07}, 6), 0, Expect::NonZero},
		  {"tune command", T, frame_starts({0x41, 0x00}, 8), 0, Expect::NonZero},
		  {"tunint poll", T, status_poll, 0, Expect::NonZero},
		  {"dtvint poll", T, status_poll, 1, Expect::NonZero}}},
		{"zarn_tuner_setFreq DVB-C",
		 [&] { brought_up(); },
		 [&] { return zarn_tuner_setFreq(&state, 346000000, SYS_DVBC_ANNEX_A, 8); },
		 {{"FEF off", T, frame_is({0x14, 0x00, 0x11, 0x07, 0x01, 0x00}), 0, Expect::AsClean},
		  {"bandwidth property", T, frame_starts({0x14, 0x00, 0x03, 0x07}, 6), 0, Expect::NonZero},
		  {"tune command", T, frame_starts({0x41, 0x00}, 8), 0, Expect::NonZero},
		  {"tunint poll", T, status_poll, 0, Expect::NonZero},
		  {"dtvint poll", T, status_poll, 1, Expect::NonZero}}},
		{"zarn_tuner_tuneFreq",
		 [&] { brought_up(); },
		 [&] { return zarn_tuner_tuneFreq(&state, 474000000); },
		 {{"tune command", T, frame_starts({0x41, 0x00}, 8), 0, Expect::NonZero},
		  {"tunint poll", T, status_poll, 0, Expect::NonZero},
		  {"dtvint poll", T, status_poll, 1, Expect::NonZero}}},
		// The PLP select returns the code of its exchange.
		{"zarn_demod_selectPlp", [] {}, [&] { return zarn_demod_selectPlp(&state, 1, 1); },
		 {{"PLP select", D, frame_is({0x52, 0x01, 0x01}), 0, Expect::Exchange}}},
	};
	// clang-format on

	std::size_t checked = 0;
	for (const Row &row : rows) {
		start(row);
		const std::size_t base = fe.transfer_count();
		const u8 clean = row.run();
		ASSERT_EQ(clean, ZARN_OK) << row.step << ": the fault-free run succeeds";
		ASSERT_TRUE(fe.protocol_errors().empty()) << row.step << ": " << fe.protocol_errors().front();
		// Where each target is in the fault-free run (transfers from the step's first on).
		std::vector<std::pair<std::size_t, bool>> located;
		for (const Target &t : row.targets) {
			std::size_t at = 0;
			bool has_reply = false;
			ASSERT_TRUE(locate(t, &at, &has_reply)) << row.step << ": no " << t.what << " in the fault-free run";
			located.emplace_back(at - base, has_reply);
		}

		for (std::size_t ti = 0; ti < row.targets.size(); ti++) {
			const Target &t = row.targets[ti];
			const auto [at, has_reply] = located[ti];
			for (const FaultKind kind :
			     {FaultKind::WriteNack, FaultKind::ReadNack, FaultKind::NoCts, FaultKind::ErrorBit}) {
				const bool poll = !t.frame;
				if (poll && kind == FaultKind::WriteNack)
					continue; // a status poll writes nothing
				if (!poll && !has_reply && kind == FaultKind::ReadNack)
					continue; // nothing is read
				start(row);
				const std::size_t first = fe.transfer_count() + at;
				if (poll && kind == FaultKind::NoCts) {
					// Every read of this poll without clear-to-send: the poll runs out.
					fe.inject({FaultKind::NoCts,
						   [first](const sim::TransferInfo &i) {
							   return i.dir == Direction::Read && i.index >= first &&
								  i.index < first + ZARN_POLL_ATTEMPTS;
						   },
						   false});
				} else {
					const bool on_read = !poll && kind == FaultKind::ReadNack;
					fe.inject(sim::fault_at(kind, first + (on_read ? 1 : 0)));
				}
				state.last_result = ZARN_OK;
				const u8 got = row.run();
				const std::string what = std::string(row.step) + ", " + t.what + ", " + sim::fault_name(kind) +
							 " (expected " + expect_name(t.expect) + ")";

				const u8 code = exchange_code(kind, has_reply);
				const bool awake = kind == FaultKind::ErrorBit; // clear-to-send with the error bit
				if (code == ZARN_OK) {
					EXPECT_EQ(got, clean) << what << ": no failure";
				} else {
					switch (t.expect) {
					case Expect::Exchange:
						EXPECT_EQ(got, code) << what;
						break;
					case Expect::AsClean:
						EXPECT_EQ(got, clean) << what;
						break;
					case Expect::NonZero:
						EXPECT_NE(got, ZARN_OK) << what;
						break;
					case Expect::WakeUp:
						EXPECT_EQ(got, awake ? clean : u8{ZARN_FAILED}) << what;
						break;
					}
				}
				const u8 recorded = t.expect == Expect::WakeUp && awake ? u8{ZARN_OK} : code;
				EXPECT_EQ(state.last_result, recorded) << what << ": last_result";
				checked++;
			}
		}
	}
	EXPECT_GT(checked, 150u);
	RecordProperty("faulted_runs", static_cast<int>(checked));
	std::cout << "[ steps    ] " << checked << " faulted runs of " << std::size(rows) << " steps\n";
}

// Not a failure: a tuner wait that runs out of polls (either phase) after a tune command that
// succeeded: running out of polls is not an error.
TEST_F(StepResults, TunerWaitThatRunsOutIsNoFailure)
{
	struct Case {
		std::optional<unsigned int> tunint_after, dtvint_after;
	};
	for (const Case c : {Case{std::nullopt, 0}, Case{0, std::nullopt}}) {
		fe.reset();
		zarn_op_attach(&state, fe.adapter(), 0, 0);
		fe.tracing = false;
		zarn_drv_init(&state);
		zarn_demod_tuner_i2c_enable(&state, 1);
		fe.tracing = true;
		fe.tuner.back_door().flag_timing().tunint_after_polls = c.tunint_after;
		fe.tuner.back_door().flag_timing().dtvint_after_polls = c.dtvint_after;
		fe.clear_trace();
		state.last_result = ZARN_OK;
		EXPECT_EQ(zarn_tuner_tuneFreq(&state, 474000000), ZARN_OK);
		EXPECT_EQ(zarn_tuner_setFreq(&state, 474000000, SYS_DVBT2, 8), ZARN_OK);
		EXPECT_FALSE(sleeps().empty()) << "the wait ran out";
		EXPECT_EQ(state.last_result, ZARN_OK) << "nothing recorded";
	}
}

} // namespace
} // namespace zarn::test
