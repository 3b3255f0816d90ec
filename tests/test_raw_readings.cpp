// SPDX-License-Identifier: GPL-2.0
// The adapter's two additions: the raw reply bytes of every reading in one pass
// (zarn_drv_read_raw) and the standard code of the DD status (zarn_drv_read_standard). Checked for
// the exact exchanges they make, the bytes they return, which groups they mark valid, what they
// leave alone when an exchange fails, and what they record in last_result.
#include "readings_support.h"

#include <algorithm>
#include <tuple>

namespace zarn::test {
namespace {

using sim::FaultKind;

constexpr u8 ALL_GROUPS = ZARN_RAW_STATUS | ZARN_RAW_SNR | ZARN_RAW_BER | ZARN_RAW_UNCOR | ZARN_RAW_LEVEL;
constexpr u8 STANDARD_SENTINEL = 0xEE;

// Raw readings filled with values no reply below carries; `valid` too, so that clearing it shows.
zarn_raw_readings sentinel_raw()
{
	zarn_raw_readings r;
	r.valid = 0xE0;
	r.standard = 0xE1;
	r.ts_bit_rate = 0xE2E3;
	r.snr = 0xE4;
	r.ber_exponent = 0xE5;
	r.ber_mantissa = 0xE6;
	r.uncor_low = 0xE7;
	r.uncor_high = 0xE8;
	r.level = -23; // 0xE9
	return r;
}

// The fields as a tuple, for comparisons with readable failure messages.
auto fields(const zarn_raw_readings &r)
{
	return std::make_tuple(int(r.valid), int(r.standard), int(r.ts_bit_rate), int(r.snr), int(r.ber_exponent),
			       int(r.ber_mantissa), int(r.uncor_low), int(r.uncor_high), int(r.level));
}

// What a reply of the chips carries into the raw readings.
struct Replies {
	Byte dd_byte3;   // DD status byte 3: the standard code in the low nibble
	u16 ts_bit_rate; // DD status bytes 4 and 5
	Byte snr;        // per-standard status byte 3
	Byte ber_exponent, ber_mantissa;
	u16 uncor;         // bytes 1 (low) and 2 (high)
	std::int8_t level; // tuner status byte 3
};

class RawReadings : public SimFrontEnd {
protected:
	void set(const Replies &r)
	{
		auto &c = fe.fixed_air().conditions;
		c.standard = r.dd_byte3;
		c.ts_bit_rate = r.ts_bit_rate;
		c.snr = r.snr;
		c.ber_exponent = r.ber_exponent;
		c.ber_mantissa = r.ber_mantissa;
		c.uncor = r.uncor;
		fe.fixed_air().level = r.level;
	}

	zarn_raw_readings read_raw()
	{
		zarn_raw_readings raw = sentinel_raw();
		state.last_result = 0x5A; // the operation clears it
		EXPECT_EQ(zarn_drv_read_raw(&state, &raw), 0);
		return raw;
	}

	u8 read_standard()
	{
		u8 standard = STANDARD_SENTINEL;
		state.last_result = 0x5A;
		EXPECT_EQ(zarn_drv_read_standard(&state, &standard), 0);
		return standard;
	}
};

// The per-standard status command each standard code names, as event lines; none for the others.
std::vector<std::string> per_standard_lines(Byte code)
{
	switch (code) {
	case ZARN_STD_DVBT:
		return {"demod W A0 00", "demod R 13"};
	case ZARN_STD_DVBT2:
		return {"demod W 50 00", "demod R 14"};
	case ZARN_STD_DVBC:
		return {"demod W 90 00", "demod R 9"};
	default:
		return {};
	}
}

std::vector<std::string> raw_lines(Byte code)
{
	std::vector<std::string> lines = {"demod W 87 00", "demod R 8"};
	const std::vector<std::string> per_standard = per_standard_lines(code);
	lines.insert(lines.end(), per_standard.begin(), per_standard.end());
	lines.insert(lines.end(), {"demod W 82 00", "demod R 3", "demod W 84 00", "demod R 3", "demod W C0 0D 01",
				   "tuner W 42 00", "tuner R 12", "demod W C0 0D 00"});
	return lines;
}

// Every exchange, in order, and the bytes exactly as the chips sent them: the level signed, the
// standard the low nibble of DD byte 3, and no SNR for a code that names no per-standard command.
TEST_F(RawReadings, ExchangesAndBytes)
{
	const Replies cases[] = {
		{0x02, 0x1234, 0x00, 0, 0, 0x0000, -128},
		{0x07, 0xBEEF, 0xFF, 1, 200, 0x1234, -1},
		{0x03, 0x0001, 0x28, 255, 255, 0xFFFF, 0},
		{0xF7, 0xFFFF, 0x77, 2, 99, 0x00FF, 127}, // the high nibble is not part of the standard
		{0x04, 0x8000, 0x99, 9, 17, 0xFF00, -60}, // names no per-standard command
		{0x00, 0x0000, 0x99, 0, 0, 0x0001, 1},
		{0xFC, 0x4321, 0x99, 0x80, 0x7F, 0xA55A, 0x40}, // 12: none either
	};
	for (const Replies &c : cases) {
		fe.clear_trace();
		set(c);
		const zarn_raw_readings raw = read_raw();
		const Byte code = c.dd_byte3 & 0x0F;
		const bool named = !per_standard_lines(code).empty();
		zarn_raw_readings want = sentinel_raw();
		want.valid = named ? ALL_GROUPS : ALL_GROUPS & ~ZARN_RAW_SNR;
		want.standard = code;
		want.ts_bit_rate = c.ts_bit_rate;
		if (named)
			want.snr = c.snr;
		want.ber_exponent = c.ber_exponent;
		want.ber_mantissa = c.ber_mantissa;
		want.uncor_low = static_cast<u8>(c.uncor);
		want.uncor_high = static_cast<u8>(c.uncor >> 8);
		want.level = c.level;
		EXPECT_EQ(fields(raw), fields(want)) << "DD byte 3 = " << int(c.dd_byte3);
		EXPECT_EQ(event_lines(), raw_lines(code)) << "DD byte 3 = " << int(c.dd_byte3) << ": no sleep, no retry";
		EXPECT_EQ(state.last_result, ZARN_OK);
		EXPECT_FALSE(fe.demod.live().gate_open);
	}
	EXPECT_TRUE(fe.protocol_errors().empty());
}

TEST_F(RawReadings, StandardExchangeAndCode)
{
	for (const Byte byte3 : {0x02, 0x07, 0x03, 0xF7, 0x0C, 0x00, 0xFF}) {
		fe.clear_trace();
		fe.fixed_air().conditions.standard = byte3;
		EXPECT_EQ(read_standard(), byte3 & 0x0F) << "DD byte 3 = " << int(byte3);
		EXPECT_EQ(event_lines(), (std::vector<std::string>{"demod W 87 00", "demod R 8"}));
		EXPECT_EQ(state.last_result, ZARN_OK);
	}
	for (const FaultKind kind : {FaultKind::WriteNack, FaultKind::ReadNack, FaultKind::NoCts, FaultKind::ErrorBit}) {
		fe.clear_trace();
		fe.fixed_air().conditions.standard = ZARN_STD_DVBT2;
		const bool on_read = kind == FaultKind::ReadNack;
		fe.inject(sim::fault_at(kind, fe.transfer_count() + (on_read ? 1 : 0)));
		EXPECT_EQ(read_standard(), STANDARD_SENTINEL) << sim::fault_name(kind) << ": untouched";
		const u8 code = kind == FaultKind::ReadNack ? ZARN_READ_FAILED
				: kind == FaultKind::NoCts  ? ZARN_NO_CTS
							    : ZARN_FAILED;
		EXPECT_EQ(state.last_result, code) << sim::fault_name(kind);
		EXPECT_EQ(writes_to(ChipId::Demod), (std::vector<Bytes>{{0x87, 0x00}})) << sim::fault_name(kind);
	}
}

// One group's exchange fails: only its bits are missing from `valid`, only its fields keep what
// they held, every other group is read fresh, and the gate is closed at the end whatever happened.
TEST_F(RawReadings, FailedGroupKeepsItsFields)
{
	const Replies replies{0x02, 0x1234, 0x55, 1, 200, 0x0101, -60};
	struct Case {
		const char *exchange;
		std::size_t write; // transfer offset of the exchange's write within a clean DVB-T run
		bool has_reply;
		u8 lost;                          // ZARN_RAW_* bits a failure of this exchange costs
		std::vector<std::string> skipped; // event lines the failure leaves out of a clean run
	};
	const Case cases[] = {
		{"DD status", 0, true, ZARN_RAW_STATUS | ZARN_RAW_SNR, {"demod W A0 00", "demod R 13"}},
		{"DVB-T status", 2, true, ZARN_RAW_SNR, {}},
		{"BER", 4, true, ZARN_RAW_BER, {}},
		{"uncorrected blocks", 6, true, ZARN_RAW_UNCOR, {}},
		// The tuner does not answer behind a gate that did not open: its status write fails.
		{"gate open", 8, false, ZARN_RAW_LEVEL, {}},
		{"tuner status", 9, true, ZARN_RAW_LEVEL, {}},
		// The level was read fresh; only the closing frame was lost (the chip keeps its gate open).
		{"gate close", 11, false, 0, {}},
	};
	for (const Case &c : cases) {
		for (const FaultKind kind :
		     {FaultKind::WriteNack, FaultKind::ReadNack, FaultKind::NoCts, FaultKind::ErrorBit}) {
			if (kind == FaultKind::ReadNack && !c.has_reply)
				continue;
			fe.reset();
			fe.start_initialised(); // chips running, as the fixture starts them
			set(replies);
			const bool on_read = kind == FaultKind::ReadNack;
			fe.inject(sim::fault_at(kind, c.write + (on_read ? 1 : 0)));
			const zarn_raw_readings raw = read_raw();
			const std::string what = std::string(c.exchange) + ", " + sim::fault_name(kind);

			// A frame without a reply fails only when its write does.
			const bool fails = c.has_reply || kind == FaultKind::WriteNack;
			const u8 lost = fails ? c.lost : 0;
			const zarn_raw_readings old = sentinel_raw();
			zarn_raw_readings want = old;
			want.valid = ALL_GROUPS & ~lost;
			if (!(lost & ZARN_RAW_STATUS)) {
				want.standard = ZARN_STD_DVBT;
				want.ts_bit_rate = replies.ts_bit_rate;
			}
			if (!(lost & ZARN_RAW_SNR))
				want.snr = replies.snr;
			if (!(lost & ZARN_RAW_BER)) {
				want.ber_exponent = replies.ber_exponent;
				want.ber_mantissa = replies.ber_mantissa;
			}
			if (!(lost & ZARN_RAW_UNCOR)) {
				want.uncor_low = 0x01;
				want.uncor_high = 0x01;
			}
			if (!(lost & ZARN_RAW_LEVEL))
				want.level = replies.level;
			EXPECT_EQ(fields(raw), fields(want)) << what;

			const u8 code = !fails                        ? ZARN_OK
					: kind == FaultKind::ReadNack ? ZARN_READ_FAILED
					: kind == FaultKind::NoCts    ? ZARN_NO_CTS
								      : ZARN_FAILED;
			EXPECT_EQ(state.last_result, code) << what;

			// The commands of a clean run, less what the failure skips; the gate close comes last.
			// (Frames only: behind a gate that did not open the tuner's address is nobody's.)
			std::vector<std::string> writes;
			for (const TraceEvent &e : fe.trace())
				if (e.dir == Direction::Write)
					writes.push_back(hex(e.bytes));
			std::vector<std::string> expected_writes;
			for (const std::string &line : raw_lines(ZARN_STD_DVBT)) {
				const std::size_t w = line.find(" W ");
				if (w != std::string::npos &&
				    !(fails && std::find(c.skipped.begin(), c.skipped.end(), line) != c.skipped.end()))
					expected_writes.push_back(line.substr(w + 3));
			}
			EXPECT_EQ(writes, expected_writes) << what;
			EXPECT_EQ(writes.back(), "C0 0D 00") << what << ": the gate is closed whatever happened";
			const bool close_lost = c.write == 11 && kind == FaultKind::WriteNack;
			EXPECT_EQ(fe.demod.live().gate_open, close_lost) << what;
		}
	}
}

// The tuner does not answer at all: the whole poll with the gate open, then the close; the
// demodulator's groups are read.
TEST_F(RawReadings, TunerThatDoesNotAnswer)
{
	set({0x07, 0x0042, 0x10, 1, 150, 0x0203, 5});
	fe.tuner.back_door().settings().answers = false;
	const zarn_raw_readings raw = read_raw();
	EXPECT_EQ(raw.valid, ALL_GROUPS & ~ZARN_RAW_LEVEL);
	EXPECT_EQ(raw.level, sentinel_raw().level);
	EXPECT_EQ(raw.snr, 0x10);
	EXPECT_EQ(state.last_result, ZARN_NO_CTS);
	EXPECT_EQ(write_lines().back(), "demod C0 0D 00");
	EXPECT_FALSE(fe.demod.live().gate_open);
	EXPECT_EQ(sleeps(), std::vector<unsigned int>(ZARN_POLL_ATTEMPTS, 20));
	fe.tuner.back_door().settings().answers = true;
}

} // namespace
} // namespace zarn::test
