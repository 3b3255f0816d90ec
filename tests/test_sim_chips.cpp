// SPDX-License-Identifier: GPL-2.0
// The simulated chips' power states and firmware: what a chip asleep ignores and what wakes it,
// which firmware runs after a start, and what the demodulator acquires with chips that run none.
#include "air_fixture.h"

#include <gmock/gmock.h>

#include <functional>

namespace zarn::test {
namespace {

using ::testing::HasSubstr;

constexpr Byte demod_addr = 0x64;
constexpr Byte tuner_addr = 0x60;

const Bytes wake1 = {0xC0, 0x12, 0x00, 0x00, 0x00, 0x0D, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes wake2_warm = {0xC0, 0x06, 0x08, 0x0F, 0x00, 0x20, 0x21, 0x01};
const Bytes power_up = {0xC0, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00, 0x01};

// One step on the bus: a frame (none: a bare status read) and, when reply_len is not 0, one read
// of the reply, which must show clear-to-send or not.
struct Step {
	Bytes frame;
	std::size_t reply_len = 1;
	bool cts = true;
};

class ChipStates : public SimFrontEnd {
protected:
	// Writes the frame (if any) and reads the reply once; returns the status byte (0 when the
	// write was not acknowledged or nothing was read).
	Byte ask(Byte addr, const Bytes &frame, std::size_t reply_len)
	{
		if (!frame.empty()) {
			Bytes out = frame;
			i2c_msg w{addr, 0, static_cast<u16>(out.size()), out.data()};
			if (fe.transfer(std::span<i2c_msg>(&w, 1)) != 1)
				return 0;
		}
		if (reply_len == 0)
			return 0;
		Bytes in(reply_len);
		i2c_msg r{addr, I2C_M_RD, static_cast<u16>(in.size()), in.data()};
		EXPECT_EQ(fe.transfer(std::span<i2c_msg>(&r, 1)), 1);
		return in[0];
	}

	void run(Byte addr, const std::vector<Step> &steps, const std::string &what)
	{
		for (std::size_t i = 0; i < steps.size(); i++) {
			const Step &s = steps[i];
			const Byte status = ask(addr, s.frame, s.reply_len);
			if (s.reply_len != 0) {
				EXPECT_EQ((status & 0x80) != 0, s.cts) << what << ", step " << i + 1 << " " << hex(s.frame);
			}
		}
	}
};

TEST_F(ChipStates, DemodulatorPoweredDownIgnoresAllButGateAndWakeUp)
{
	struct Case {
		const char *what;
		std::vector<Step> steps;
		std::function<bool(const sim::Demodulator &)> check;
	};
	const Case cases[] = {
		{"gate", {{{0xC0, 0x0D, 0x01}, 0}}, [](const sim::Demodulator &d) { return d.live().gate_open; }},
		{"property write",
		 {{{0x14, 0x00, 0x0A, 0x10, 0xF8, 0x02}, 4, false}},
		 [](const sim::Demodulator &d) { return d.state().properties.empty(); }},
		{"restart", {{{0x85}, 1, false}}, [](const sim::Demodulator &d) { return d.live().restarts == 0; }},
		{"DD status", {{{0x87, 0x01}, 8, false}}, nullptr},
		{"part information", {{{0x02}, 13, false}}, nullptr},
		{"PLP select",
		 {{{0x52, 0x05, 0x01}, 1, false}},
		 [](const sim::Demodulator &d) { return !d.live().selected_plp.has_value(); }},
		{"bare status read", {{{}, 1, false}}, nullptr},
		{"wake-up frame 2 alone",
		 {{wake2_warm, 1, false}, {{}, 1, false}},
		 [](const sim::Demodulator &d) { return d.live().powered_down; }},
		{"wake-up frames with a command between",
		 {{wake1, 0}, {{0x87, 0x00}, 8, false}, {wake2_warm, 1, false}},
		 [](const sim::Demodulator &d) { return d.live().powered_down; }},
		{"wake-up frames",
		 {{wake1, 0}, {wake2_warm, 1, true}, {{0x87, 0x00}, 8, true}, {{0x85}, 1, true}},
		 [](const sim::Demodulator &d) { return !d.live().powered_down && d.live().awake && d.live().restarts == 1; }},
	};
	for (const Case &c : cases) {
		fe.reset();
		fe.start_initialised();
		ask(demod_addr, {0x13}, 0);
		ASSERT_TRUE(fe.demod.live().powered_down);
		run(demod_addr, c.steps, c.what);
		if (c.check) {
			EXPECT_TRUE(c.check(fe.demod)) << c.what;
		}
		EXPECT_THAT(fe.protocol_errors(), ::testing::IsEmpty()) << c.what;
	}
}

TEST_F(ChipStates, TunerInStandbyIgnoresCommandsUntilC000)
{
	struct Case {
		const char *what;
		std::vector<Step> steps;
		std::function<bool(const sim::Tuner &)> check;
	};
	const Bytes tune = {0x41, 0x00, 0x00, 0x00, 0x80, 0xAA, 0x40, 0x1C};
	const Case cases[] = {
		// The wake-up check of the later initialisation reads the status byte alone.
		{"bare status read", {{{}, 1, true}, {{}, 1, true}}, nullptr},
		{"property write",
		 {{{0x14, 0x00, 0x03, 0x07, 0x28, 0x00}, 4, false}},
		 [](const sim::Tuner &t) { return t.state().property_log.empty(); }},
		{"tune", {{tune, 1, false}}, [](const sim::Tuner &t) { return !t.live().tuned; }},
		{"tuner status", {{{0x42, 0x00}, 12, false}}, nullptr},
		{"FEF set-up", {{{0x12, 0x01, 0x01, 0x01, 0x01, 0x01}, 6, false}}, nullptr},
		{"standby again", {{{0x16, 0x00}, 1, false}}, nullptr},
		// A command it ignored is never done: the reads that follow it show no clear-to-send.
		{"status read after an ignored command", {{tune, 1, false}, {{}, 1, false}}, nullptr},
		{"xout on wakes it",
		 {{{0xC0, 0x00, 0x0C}, 1, true}, {tune, 1, true}},
		 [](const sim::Tuner &t) { return !t.live().standby && t.live().xout && t.live().tuned; }},
		{"xout off wakes it too",
		 {{{0xC0, 0x00, 0x00}, 1, true}, {{0x42, 0x00}, 12, true}},
		 [](const sim::Tuner &t) { return !t.live().standby && !t.live().xout; }},
		{"power-up wakes it cold",
		 {{power_up, 1, true}, {{0x14, 0x00, 0x03, 0x07, 0x28, 0x00}, 4, true}},
		 [](const sim::Tuner &t) {
			 return !t.live().standby && !t.state().firmware_running && t.state().property_log.size() == 1;
		 }},
	};
	for (const Case &c : cases) {
		fe.reset();
		fe.start_initialised();
		fe.demod.back_door().live().gate_open = true;
		ASSERT_EQ(ask(tuner_addr, {0x16, 0x00}, 1) & 0x80, 0x80) << "the standby command is answered";
		ASSERT_TRUE(fe.tuner.live().standby);
		run(tuner_addr, c.steps, c.what);
		if (c.check) {
			EXPECT_TRUE(c.check(fe.tuner)) << c.what;
		}
		EXPECT_THAT(fe.protocol_errors(), ::testing::IsEmpty()) << c.what;
	}
}

TEST_F(ChipStates, PowerOnRunsNoFirmwareAndTheBackDoorRunsIt)
{
	sim::Frontend fresh;
	EXPECT_FALSE(fresh.demod.state().firmware_running);
	EXPECT_FALSE(fresh.tuner.state().firmware_running);
	fresh.demod.back_door().settings().revision = '3';
	fresh.start_initialised();
	EXPECT_TRUE(fresh.demod.state().firmware_running);
	EXPECT_TRUE(fresh.tuner.state().firmware_running);
	EXPECT_THAT(fresh.demod.firmware_report(), HasSubstr("patch_A30 1337/1337 pieces, started"));
	fresh.reset();
	EXPECT_FALSE(fresh.demod.state().firmware_running) << "a reset is a power-on";
	EXPECT_FALSE(fresh.tuner.state().firmware_running);
	EXPECT_EQ(fresh.demod.firmware_report(), "no image, not started");
}

// Without running firmware the demodulator demodulates nothing: whatever the conditions on the
// air, its status commands report no flags and no lock until firmware runs.
TEST_F(ChipStates, DemodulatorWithoutFirmwareReportsNoLock)
{
	fe.reset(); // power-on: no firmware in either chip
	fe.tuner.back_door().install_firmware();
	fe.fixed_air().conditions.dd_status = 0x06; // pcl and dl
	fe.fixed_air().conditions.standard = ZARN_STD_DVBT;
	fe_status_t status{};
	ASSERT_EQ(zarn_drv_read_status(&state, &status), 0);
	EXPECT_EQ(status, FE_NONE);
	fe.demod.back_door().install_firmware();
	ASSERT_EQ(zarn_drv_read_status(&state, &status), 0);
	EXPECT_EQ(status, FE_HAS_SIGNAL | FE_HAS_CARRIER | FE_HAS_VITERBI | FE_HAS_SYNC | FE_HAS_LOCK);
}

// ---- firmware and lock

// The first initialisation step by step, with one flaw in it, and then a tune of the channel.
enum class Flaw { None, WrongPiece, LastPieceMissing, NotStarted };

// The words of a trace are made from what each event keeps (its command, bytes and the chip's
// note) when it is read; every kind of event reads as it happened.
TEST_F(ChipStates, TraceReadsAsItHappened)
{
	fe.reset();
	fe.tuner.back_door().settings().busy_reads = 1;
	const std::size_t pieces = 295; // tuner_A20_FW's non-empty lines
	ask(demod_addr, {0xC0, 0x0D, 0x01}, 0);
	ask(tuner_addr, {}, 1);
	ask(tuner_addr, {0x02}, 13);
	ask(tuner_addr, {}, 13);
	ASSERT_EQ(fe.tuner.state().expected_firmware.size(), pieces);
	const Bytes first_piece = fe.tuner.state().expected_firmware[0];
	ask(tuner_addr, first_piece, 0);
	ask(tuner_addr, {0xEE}, 0);
	ask(tuner_addr, {0x01, 0x01}, 0);
	ask(0x61, {0x00}, 0);
	ask(demod_addr, {0x77}, 0);
	fe.inject(sim::fault_at(sim::FaultKind::ReadNack, fe.transfer_count()));
	Bytes in(8);
	i2c_msg r{demod_addr, I2C_M_RD, 8, in.data()};
	EXPECT_LT(fe.transfer(std::span<i2c_msg>(&r, 1)), 0);
	ask(demod_addr, {0x13}, 0);
	ask(demod_addr, {0x87, 0x01}, 0);

	std::vector<std::string> lines;
	for (const TraceEvent &e : fe.trace()) {
		const std::string line = sim::format_event(e);
		lines.push_back(line.substr(line.find(" ms  ") + 5));
	}
	const std::string zeros13 = "00 00 00 00 00 00 00 00 00 00 00 00 00";
	const std::vector<std::string> want = {
		"demod W C0 0D 01  gate open",
		"tuner R 80  reply to status",
		"tuner W 02  part info revision '2' -> tuner_A20_FW, 295 pieces",
		"tuner R " + zeros13 + "  reply to part info busy",
		"tuner R 80 1C 00 32 41 00 00 00 00 00 00 00 00  reply to part info",
		"tuner W " + hex(first_piece) + "  firmware 1/295",
		"tuner W EE  firmware 2/295 MISMATCH",
		"tuner W 01 01  start firmware tuner_A20_FW 2/295 pieces, mismatch at piece 2 of tuner_A20_FW",
		"0x61  W 00  no acknowledge [-6]",
		"demod W 77  unknown frame",
		"demod R   not acknowledged (fault) (8 bytes) [-6]",
		"demod W 13  power-down",
		"demod W 87 01  DD status intack 1, ignored: powered down",
	};
	ASSERT_EQ(lines.size(), want.size()) << sim::format_trace(fe.trace());
	for (std::size_t i = 0; i < want.size(); i++)
		EXPECT_EQ(lines[i].substr(0, want[i].size()), want[i]) << "event " << i;
	EXPECT_THAT(lines[7], ::testing::EndsWith("started without its whole image: runs nothing usable"));

	// Words given from outside take the place of the made ones.
	TraceEvent e = fe.trace().front();
	e.set_name("write");
	EXPECT_EQ(e.name(), "write");
	EXPECT_EQ(e.detail(), "");
}

class FirmwareOnAir : public OnAir {
protected:
	void SetUp() override
	{
		OnAir::SetUp();
		fe.reset();
		on_air(quick({channel(sim::System::DvbT2, 474)}));
	}

	// Sends the image the chip's revision calls for (if any), with the flaw, then starts it.
	void load(bool tuner, Byte revision, Flaw flaw)
	{
		u8 id = 0;
		zarn_demod_partId(&state, &id, tuner);
		ASSERT_EQ(id, revision);
		const firmware_struct *lines = tuner && revision == '2'    ? zarn_tuner_A20_FW
					       : !tuner && revision == '4' ? zarn_patch_B40
									   : nullptr;
		const std::size_t n_lines = tuner ? ZARN_TUNER_A20_LINES : ZARN_PATCH_B40_LINES;
		const u8 *records = !tuner && revision == '2' ? zarn_patch_A20 : nullptr;
		const std::size_t cut = flaw == Flaw::LastPieceMissing ? 1 : 0;
		if (lines != nullptr) {
			std::vector<firmware_struct> image(lines, lines + n_lines);
			if (flaw == Flaw::WrongPiece)
				image[100].firmware_table[1] ^= 0x01;
			zarn_demod_downloadFW_16(&state, image.data(), static_cast<u32>(image.size() - cut), tuner);
		} else if (records != nullptr) {
			std::vector<u8> image(records, records + ZARN_PATCH_A20_BYTES);
			if (flaw == Flaw::WrongPiece)
				image[8 * 400 + 3] ^= 0x80;
			zarn_demod_downloadFW(&state, image.data(), static_cast<u32>(image.size() - 8 * cut), 8);
		}
		if (flaw != Flaw::NotStarted)
			zarn_startFirmware(&state, tuner);
	}

	void bring_up(Byte tuner_rev, Flaw tuner_flaw, Byte demod_rev, Flaw demod_flaw)
	{
		fe.tuner.back_door().settings().revision = tuner_rev;
		fe.demod.back_door().settings().revision = demod_rev;
		zarn_demod_tuner_i2c_enable(&state, 1);
		zarn_tuner_powerUp(&state);
		load(true, tuner_rev, tuner_flaw);
		zarn_demod_wakeUp(&state, 1, 0);
		load(false, demod_rev, demod_flaw);
		zarn_demod_tuner_i2c_enable(&state, 0);
		state.isInited = true;
	}
};

TEST_F(FirmwareOnAir, OnlyWholeStartedFirmwareLocks)
{
	struct Case {
		const char *what;
		Byte tuner_rev;
		Flaw tuner_flaw;
		Byte demod_rev;
		Flaw demod_flaw;
		bool locks;
	};
	const Case cases[] = {
		{"both images whole", '2', Flaw::None, '2', Flaw::None, true},
		{"line-framed patch whole", '2', Flaw::None, '4', Flaw::None, true},
		{"no image called for: both run their ROM", '1', Flaw::None, '5', Flaw::None, true},
		{"one demodulator record wrong", '2', Flaw::None, '2', Flaw::WrongPiece, false},
		{"one demodulator line wrong", '2', Flaw::None, '4', Flaw::WrongPiece, false},
		{"demodulator patch one record short", '2', Flaw::None, '2', Flaw::LastPieceMissing, false},
		{"demodulator never started", '2', Flaw::None, '2', Flaw::NotStarted, false},
		{"demodulator ROM never started", '1', Flaw::None, '5', Flaw::NotStarted, false},
		{"one tuner line wrong", '2', Flaw::WrongPiece, '2', Flaw::None, false},
		{"tuner image one line short", '2', Flaw::LastPieceMissing, '2', Flaw::None, false},
		{"tuner never started", '2', Flaw::NotStarted, '2', Flaw::None, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fe.reset();
		zarn_op_attach(&state, fe.adapter(), 0, 0);
		bring_up(c.tuner_rev, c.tuner_flaw, c.demod_rev, c.demod_flaw);
		EXPECT_EQ(fe.tuner.state().firmware_running, c.tuner_flaw == Flaw::None) << fe.tuner.firmware_report();
		EXPECT_EQ(fe.demod.state().firmware_running, c.demod_flaw == Flaw::None) << fe.demod.firmware_report();
		tune_t2(474000000, 8000000, 0);
		EXPECT_EQ(lock_report(), c.locks ? 0x1F : 0);
		EXPECT_EQ(acquisition().carrier(), c.locks) << "no carrier either";
		EXPECT_EQ(acquisition().gave_up(), !c.locks && c.demod_flaw == Flaw::None)
			<< "a demodulator that runs nothing raises no flag; one that runs finds nothing here";
		// A tuner without firmware refuses to tune: the error bit, and no frequency.
		EXPECT_EQ(fe.tuner.live().tuned, c.tuner_flaw == Flaw::None);
		for (const sim::Chip *chip :
		     {static_cast<const sim::Chip *>(&fe.tuner), static_cast<const sim::Chip *>(&fe.demod)}) {
			if (chip->state().firmware_started && !chip->state().firmware_running) {
				EXPECT_THAT(chip->firmware_report(), HasSubstr("runs nothing usable"));
			}
		}
	}
}

// The demodulator's wake-up with reset code 8 resumes the firmware it runs; a chip that runs none
// (it lost power) answers it with the error bit, the driver's sign to bring it up again.
TEST_F(FirmwareOnAir, WarmWakeUpWithoutFirmwareShowsTheErrorBit)
{
	struct Case {
		const char *what;
		// From power-on, device context attached.
		std::function<void(sim::Frontend &, zarn_state &, sim::Air &)> before;
		Byte wake_status;
		bool locks;
	};
	const Case cases[] = {
		{"initialised before, then asleep",
		 [](sim::Frontend &fe, zarn_state &state, sim::Air &) {
			 fe.start_initialised();
			 state.isInited = true;
			 zarn_drv_sleep(&state);
		 },
		 0x80, true},
		{"brought up by this driver, then asleep",
		 [](sim::Frontend &, zarn_state &state, sim::Air &) {
			 zarn_drv_init(&state);
			 zarn_drv_sleep(&state);
		 },
		 0x80, true},
		{"power lost: the context thinks it initialised the chips",
		 [](sim::Frontend &, zarn_state &state, sim::Air &) { state.isInited = true; }, 0xC0, false},
		{"power lost after a sleep",
		 [](sim::Frontend &fe, zarn_state &state, sim::Air &) {
			 zarn_drv_init(&state);
			 zarn_drv_sleep(&state);
			 fe.reset();
		 },
		 0xC0, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fe.reset();
		zarn_op_attach(&state, fe.adapter(), 0, 0);
		c.before(fe, state, *air);
		fe.clear_trace();
		zarn_drv_init(&state);
		std::optional<Byte> status;
		bool after_wake2 = false;
		for (const TraceEvent &e : fe.trace()) {
			if (e.dir == Direction::Write)
				after_wake2 = e.name() == "wake-up 2";
			else if (after_wake2 && e.dir == Direction::Read)
				status = e.bytes.at(0);
		}
		ASSERT_TRUE(status.has_value()) << sim::format_trace(fe.trace());
		EXPECT_EQ(*status, c.wake_status);
		EXPECT_EQ(state.demod_reply.err, c.wake_status == 0xC0 ? 1 : 0);
		tune_t2(474000000, 8000000, 0);
		EXPECT_EQ(lock_report(), c.locks ? 0x1F : 0);
	}
}

TEST_F(FirmwareOnAir, ColdStartOfTheDemodulatorEndsTheAcquisition)
{
	zarn_drv_init(&state);
	tune_t2(474000000);
	ASSERT_EQ(lock_report(), 0x1F);
	zarn_demod_wakeUp(&state, 1, 0);
	EXPECT_EQ(lock_report(), 0);
	EXPECT_EQ(acquisition().request(), nullptr);
}

// One reset brings both chips to power-on (nothing acquired, no firmware, gate closed,
// tuner not powered up) and keeps what the test set, alike for both chips.
TEST_F(FirmwareOnAir, OneResetIsAPowerOnThatKeepsTheSettings)
{
	zarn_drv_init(&state);
	tune_t2(474000000);
	ASSERT_EQ(lock_report(), 0x1F);
	fe.demod.back_door().settings() = {.revision = '4', .busy_reads = 2, .answers = true};
	fe.tuner.back_door().settings() = {.revision = '1', .busy_reads = 3, .answers = true};
	fe.tuner.back_door().flag_timing() = {.tunint_after_polls = 4, .dtvint_after_polls = std::nullopt};

	fe.reset();
	EXPECT_EQ(acquisition().request(), nullptr) << "the demodulator forgot the acquisition";
	EXPECT_FALSE(acquisition().carrier() || acquisition().locked());
	for (const sim::Chip *chip : {static_cast<const sim::Chip *>(&fe.demod), static_cast<const sim::Chip *>(&fe.tuner)}) {
		SCOPED_TRACE(sim::chip_name(chip->id()));
		EXPECT_TRUE(chip->state().properties.empty());
		EXPECT_FALSE(chip->state().firmware_running);
		EXPECT_EQ(chip->pending().command, nullptr);
	}
	EXPECT_FALSE(fe.demod.live().gate_open || fe.demod.live().awake || fe.demod.live().restarts != 0);
	EXPECT_FALSE(fe.tuner.live().powered_up || fe.tuner.live().tuned || fe.tuner.live().xout);
	EXPECT_EQ(fe.demod.settings().revision, '4');
	EXPECT_EQ(fe.demod.settings().busy_reads, 2u);
	EXPECT_EQ(fe.tuner.settings().revision, '1');
	EXPECT_EQ(fe.tuner.settings().busy_reads, 3u);
	EXPECT_EQ(fe.tuner.flag_timing().tunint_after_polls, 4u);
	EXPECT_EQ(fe.tuner.flag_timing().dtvint_after_polls, std::nullopt);
}

} // namespace
} // namespace zarn::test
