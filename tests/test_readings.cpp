// SPDX-License-Identifier: GPL-2.0
// The signal-quality readings: SNR, bit-error rate, uncorrected blocks and signal strength, driven
// through the simulated chips' conditions. Each reading is checked over its whole input range, for
// the frames it sends, and for what it leaves alone when an exchange it depends on fails.
#include "readings_support.h"

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

namespace zarn::test {
namespace {

using sim::FaultKind;

constexpr u16 SNR_SENTINEL = 0xBEEF;
constexpr u32 BER_SENTINEL = 0xDEADBEEF;
constexpr u32 UCBLOCKS_SENTINEL = 0xFEEDFACE;
constexpr u16 STRENGTH_SENTINEL = 0xABCD;

constexpr Byte STANDARDS[] = {ZARN_STD_DVBT, ZARN_STD_DVBT2, ZARN_STD_DVBC};
constexpr FaultKind FAULT_KINDS[] = {FaultKind::WriteNack, FaultKind::ReadNack, FaultKind::NoCts, FaultKind::ErrorBit};

class Readings : public SimFrontEnd {
protected:
	sim::DemodConditions &cond() { return fe.fixed_air().conditions; }

	u16 read_snr()
	{
		u16 snr = SNR_SENTINEL;
		EXPECT_EQ(zarn_drv_read_snr(&state, &snr), 0);
		return snr;
	}
	u32 read_ber()
	{
		u32 ber = BER_SENTINEL;
		EXPECT_EQ(zarn_drv_read_ber(&state, &ber), 0);
		return ber;
	}
	u32 read_ucblocks()
	{
		u32 ucblocks = UCBLOCKS_SENTINEL;
		EXPECT_EQ(zarn_drv_read_ucblocks(&state, &ucblocks), 0);
		return ucblocks;
	}
	u16 read_strength()
	{
		u16 strength = STRENGTH_SENTINEL;
		EXPECT_EQ(zarn_drv_read_signal_strength(&state, &strength), 0);
		return strength;
	}

	Report report()
	{
		Report r;
		EXPECT_EQ(get_frontend(state, r), 0);
		return r;
	}

	// Frames written to the demodulator since transfer number `from`.
	std::vector<Bytes> demod_writes_since(std::size_t from) const
	{
		std::vector<Bytes> out;
		for (const TraceEvent &e : fe.trace())
			if (e.index >= from && e.dir == Direction::Write && e.chip == ChipId::Demod)
				out.push_back(e.bytes);
		return out;
	}
};

// The SNR reading moves in steps of 40 units of the SNR byte.
u16 snr_steps(unsigned int snr_byte)
{
	u16 steps = 0;
	for (unsigned int threshold : {40, 80, 120, 160, 200, 240})
		steps += snr_byte >= threshold ? 1 : 0;
	return steps;
}

TEST_F(Readings, SnrEveryByteOfEveryStandard)
{
	for (Byte standard : STANDARDS) {
		cond().standard = standard;
		for (unsigned int b = 0; b < 256; b++) {
			cond().snr = static_cast<Byte>(b);
			ASSERT_EQ(read_snr(), snr_steps(b)) << "standard " << int(standard) << " SNR byte " << b;
		}
	}
	cond().snr = 39;
	EXPECT_EQ(read_snr(), 0);
	cond().snr = 40;
	EXPECT_EQ(read_snr(), 1);
	cond().snr = 255;
	EXPECT_EQ(read_snr(), 6);
}

// DD status byte 3 carries the standard code in its low nibble; the high nibble is not part of it.
// Byte 3 is made 0xF0 | code, so that reading its quotient by 40 would give 6 rather than 0.
TEST_F(Readings, SnrWithUnknownStandardIsZeroAndSendsOnlyDdStatus)
{
	ReplyEditor editor;
	editor.edit = [](std::string_view command, Bytes &data, const sim::DemodConditions &c) {
		if (command == "DD status")
			data[2] = static_cast<Byte>(0xF0 | c.standard);
	};
	fe.set_observer(&editor);
	cond().snr = 200;
	for (Byte code = 0; code < 16; code++) {
		cond().standard = code;
		const std::size_t from = fe.transfer_count();
		const u16 snr = read_snr();
		if (code == ZARN_STD_DVBT || code == ZARN_STD_DVBT2 || code == ZARN_STD_DVBC) {
			EXPECT_EQ(snr, 5) << "code " << int(code) << ": the high nibble does not hide the standard";
			EXPECT_EQ(demod_writes_since(from).size(), 2u);
		} else {
			EXPECT_EQ(snr, 0) << "code " << int(code);
			EXPECT_EQ(demod_writes_since(from), (std::vector<Bytes>{{0x87, 0x00}})) << "code " << int(code);
		}
	}
	fe.set_observer(nullptr);
}

// floor(floor(m / 10) / 10^e) = floor(m / 10^(e + 1)), and 10^(e + 1) exceeds any byte from e = 2
// on; the power is taken in 64 bits only as far as it can grow.
u32 exact_ber(unsigned int exponent, unsigned int mantissa)
{
	if (exponent + 1 > 18)
		return 0;
	std::uint64_t power = 1;
	for (unsigned int i = 0; i <= exponent; i++)
		power *= 10;
	return static_cast<u32>(mantissa / power);
}

// All 65536 replies. An int overflow in the core stops the run under the undefined-behaviour
// sanitizer, so the sanitizer build proves the quotient is taken without one for every exponent.
TEST_F(Readings, BerExactForEveryExponentAndMantissa)
{
	fe.tracing = false;
	for (unsigned int e = 0; e < 256; e++) {
		for (unsigned int m = 0; m < 256; m++) {
			cond().ber_exponent = static_cast<Byte>(e);
			cond().ber_mantissa = static_cast<Byte>(m);
			const u32 expected = e == 0 ? BER_SENTINEL : exact_ber(e, m);
			ASSERT_EQ(read_ber(), expected) << "exponent " << e << " mantissa " << m;
		}
	}
	fe.tracing = true;

	struct Case {
		Byte exponent, mantissa;
		u32 ber;
	};
	for (const Case c : {Case{1, 99, 0}, Case{1, 100, 1}, Case{1, 200, 2}, Case{1, 255, 2}, Case{2, 255, 0},
			     Case{9, 255, 0}, Case{10, 255, 0}, Case{255, 255, 0}, Case{0, 255, BER_SENTINEL}}) {
		cond().ber_exponent = c.exponent;
		cond().ber_mantissa = c.mantissa;
		EXPECT_EQ(read_ber(), c.ber) << "exponent " << int(c.exponent) << " mantissa " << int(c.mantissa);
	}
}

TEST_F(Readings, BerWithExponentZeroKeepsThePreviousValue)
{
	cond().ber_exponent = 1;
	cond().ber_mantissa = 200;
	u32 ber = 0;
	zarn_drv_read_ber(&state, &ber);
	ASSERT_EQ(ber, 2u);
	cond().ber_exponent = 0;
	EXPECT_EQ(zarn_drv_read_ber(&state, &ber), 0);
	EXPECT_EQ(ber, 2u);
	EXPECT_EQ(writes_to(ChipId::Demod).size(), 2u) << "the command is still sent";
}

// Byte 1 fills bits 0-7 and byte 2 bits 16-23, as the chip's counter is laid out: every value of
// each byte, with the other byte held at a value whose bits would show any overlap.
TEST_F(Readings, UncorrectedBlocksEveryByte)
{
	for (unsigned int b = 0; b < 256; b++) {
		cond().uncor = static_cast<std::uint16_t>(0xA500 | b);
		ASSERT_EQ(read_ucblocks(), 0xA50000u | b) << "byte 1 = " << b;
		cond().uncor = static_cast<std::uint16_t>((b << 8) | 0x5A);
		ASSERT_EQ(read_ucblocks(), (b << 16) | 0x5Au) << "byte 2 = " << b;
	}
	cond().uncor = 0x1234; // byte 1 = 0x34, byte 2 = 0x12
	EXPECT_EQ(read_ucblocks(), 0x120034u);
	cond().uncor = 0xFFFF;
	EXPECT_EQ(read_ucblocks(), 0xFF00FFu) << "bits 8-15 and 24-31 stay 0";
}

TEST_F(Readings, SignalStrengthEveryLevel)
{
	for (int level = -128; level <= 127; level++) {
		fe.fixed_air().level = static_cast<std::int8_t>(level);
		ASSERT_EQ(read_strength(), static_cast<u16>((level + 128) * 257)) << "level " << level;
		ASSERT_FALSE(fe.demod.live().gate_open) << "level " << level;
	}
	struct Case {
		Byte level_byte;
		u16 strength;
	};
	for (const Case c : {Case{0x80, 0}, Case{0xFF, 32639}, Case{0x00, 32896}, Case{0x7F, 65535}, Case{0xC4, 17476}}) {
		fe.fixed_air().level = static_cast<std::int8_t>(c.level_byte);
		EXPECT_EQ(read_strength(), c.strength) << "level byte " << int(c.level_byte);
	}
}

// Frames and reply lengths of each reading and of the report, and nothing else on the bus: no
// sleeps, no retries.
TEST_F(Readings, FramesAndReplyLengths)
{
	struct Case {
		const char *reading;
		Byte standard;
		std::function<void()> run;
		std::vector<std::string> events;
	};
	const std::vector<std::string> dd = {"demod W 87 00", "demod R 8"};
	auto with_dd = [&](std::vector<std::string> more) {
		std::vector<std::string> all = dd;
		all.insert(all.end(), more.begin(), more.end());
		return all;
	};
	const Case cases[] = {
		{"SNR", 2, [&] { read_snr(); }, with_dd({"demod W A0 00", "demod R 13"})},
		{"SNR", 7, [&] { read_snr(); }, with_dd({"demod W 50 00", "demod R 14"})},
		{"SNR", 3, [&] { read_snr(); }, with_dd({"demod W 90 00", "demod R 9"})},
		{"SNR", 4, [&] { read_snr(); }, dd},
		{"BER", 2, [&] { read_ber(); }, {"demod W 82 00", "demod R 3"}},
		{"uncorrected blocks", 2, [&] { read_ucblocks(); }, {"demod W 84 00", "demod R 3"}},
		{"signal strength",
		 2,
		 [&] { read_strength(); },
		 {"demod W C0 0D 01", "tuner W 42 00", "tuner R 12", "demod W C0 0D 00"}},
		{"get_frontend", 2, [&] { report(); }, with_dd({"demod W A0 00", "demod R 13"})},
		{"get_frontend", 7, [&] { report(); }, with_dd({"demod W 50 00", "demod R 14"})},
		{"get_frontend", 3, [&] { report(); }, with_dd({"demod W 90 00", "demod R 9"})},
		{"get_frontend", 15, [&] { report(); }, dd},
	};
	for (const Case &c : cases) {
		fe.clear_trace();
		cond().standard = c.standard;
		c.run();
		EXPECT_EQ(event_lines(), c.events) << c.reading << ", standard " << int(c.standard);
	}
	EXPECT_TRUE(fe.protocol_errors().empty());
}

// The gate is opened and closed exactly once around the tuner status command, whatever the
// tuner or the demodulator answer, and the reading reports only a reply the tuner just gave.
TEST_F(Readings, SignalStrengthGateAroundEveryOutcome)
{
	const Bytes open = {0xC0, 0x0D, 0x01};
	const Bytes close = {0xC0, 0x0D, 0x00};
	fe.fixed_air().level = 0x10;
	const u16 fresh = (0x10 + 128) * 257;
	struct Case {
		const char *what;
		std::function<void()> arrange;
		u16 strength;
		bool gate_left_open;
	};
	const Case cases[] = {
		{"answered", [] {}, fresh, false},
		{"gate open not acknowledged", [&] { fe.inject(sim::fault_at(FaultKind::WriteNack, 0)); }, STRENGTH_SENTINEL,
		 false},
		{"tuner status write not acknowledged", [&] { fe.inject(sim::fault_at(FaultKind::WriteNack, 1)); },
		 STRENGTH_SENTINEL, false},
		{"tuner status read not acknowledged", [&] { fe.inject(sim::fault_at(FaultKind::ReadNack, 2)); },
		 STRENGTH_SENTINEL, false},
		{"tuner status error bit", [&] { fe.inject(sim::fault_at(FaultKind::ErrorBit, 1)); }, STRENGTH_SENTINEL, false},
		{"tuner never clear-to-send", [&] { fe.inject(sim::fault_at(FaultKind::NoCts, 1)); }, STRENGTH_SENTINEL, false},
		{"tuner does not answer", [&] { fe.tuner.back_door().settings().answers = false; }, STRENGTH_SENTINEL, false},
		// The tuner's reply is fresh; only the closing frame was lost, and the chip keeps its gate open.
		{"gate close not acknowledged", [&] { fe.inject(sim::fault_at(FaultKind::WriteNack, 3)); }, fresh, true},
	};
	for (const Case &c : cases) {
		fe.reset();
		fe.start_initialised(); // chips running, as the fixture starts them
		fe.fixed_air().level = 0x10;
		fe.tuner.back_door().settings().answers = true;
		c.arrange();
		EXPECT_EQ(read_strength(), c.strength) << c.what;
		EXPECT_EQ(writes_to(ChipId::Demod), (std::vector<Bytes>{open, close})) << c.what;
		EXPECT_EQ(fe.demod.live().gate_open, c.gate_left_open) << c.what;
	}

	// A tuner that never answers costs the whole poll, with the gate open, then the close.
	fe.reset();
	fe.start_initialised(); // chips running, as the fixture starts them
	fe.tuner.back_door().settings().answers = false;
	read_strength();
	std::vector<std::string> expected = {"demod W C0 0D 01", "tuner W 42 00"};
	for (unsigned int i = 0; i < ZARN_POLL_ATTEMPTS; i++) {
		expected.push_back("tuner R 12");
		expected.push_back("sleep 20");
	}
	expected.push_back("demod W C0 0D 00");
	EXPECT_EQ(event_lines(), expected);
}

// A reading and the exchanges it depends on, by the offset of their write within the reading.
struct Dependent {
	const char *reading;
	std::vector<std::size_t> exchange_writes;
	// Runs the reading on sentinel-filled outputs; true when every output kept its sentinel.
	std::function<bool()> run_untouched;
};

// Every fault on every exchange a reading depends on leaves its outputs as they were, and no
// stale byte chooses a further command.
TEST_F(Readings, FailedExchangeLeavesOutputsUntouched)
{
	for (Byte standard : STANDARDS) {
		fe.reset();
		fe.start_initialised(); // chips running, as the fixture starts them
		cond().standard = standard;
		cond().snr = 200;
		cond().ber_exponent = 1;
		cond().ber_mantissa = 200;
		cond().uncor = 0x0101;
		for (auto *bytes : {&cond().dvbt, &cond().dvbt2})
			bytes->fill(0x33);
		cond().dvbc.fill(0x33);
		fe.fixed_air().level = 0x10;
		state.dvbc_symrate = 6900000;

		const Dependent readings[] = {
			{"SNR", {0, 2}, [&] { return read_snr() == SNR_SENTINEL; }},
			{"BER", {0}, [&] { return read_ber() == BER_SENTINEL; }},
			{"uncorrected blocks", {0}, [&] { return read_ucblocks() == UCBLOCKS_SENTINEL; }},
			{"signal strength", {1}, [&] { return read_strength() == STRENGTH_SENTINEL; }},
			{"get_frontend", {0, 2}, [&] { return report() == Report{}; }},
		};
		for (const Dependent &d : readings) {
			ASSERT_FALSE(d.run_untouched()) << d.reading << ": a reading without faults writes its outputs";
			for (std::size_t ex = 0; ex < d.exchange_writes.size(); ex++) {
				for (FaultKind kind : FAULT_KINDS) {
					const std::size_t base = fe.transfer_count();
					const bool on_read = kind == FaultKind::ReadNack || kind == FaultKind::ErrorBit;
					fe.inject(sim::fault_at(kind, base + d.exchange_writes[ex] + (on_read ? 1 : 0)));
					EXPECT_TRUE(d.run_untouched()) << d.reading << ", standard " << int(standard)
								       << ", exchange " << ex << ", " << sim::fault_name(kind);
					fe.clear_faults();
					if (ex == 0 && d.exchange_writes[0] == 0) {
						EXPECT_EQ(demod_writes_since(base).size(), 1u)
							<< d.reading << ", " << sim::fault_name(kind)
							<< ": nothing more is sent after a failed first exchange";
					}
				}
			}
		}
	}
}

// An output with guard bytes on both sides, every byte preset to 0xA5.
template <typename T>
struct Guarded {
	std::array<Byte, 4> before{};
	T value{};
	std::array<Byte, 4> after{};

	Guarded()
	{
		before.fill(0xA5);
		after.fill(0xA5);
		std::memset(&value, 0xA5, sizeof value);
	}
	bool guards_kept() const
	{
		const auto kept = [](const std::array<Byte, 4> &g) { return g == std::array<Byte, 4>{0xA5, 0xA5, 0xA5, 0xA5}; };
		return kept(before) && kept(after);
	}
};

// The readings share one body that stores through a pointer of the type each reading's kind
// names: each reading stores its whole output (u8, u16 or u32) and not a byte next to it.
TEST_F(Readings, EachReadingStoresExactlyItsOutput)
{
	cond().dd_status = 0x06; // pcl and dl: locked
	cond().standard = ZARN_STD_DVBT;
	cond().snr = 255;
	cond().ber_exponent = 1;
	cond().ber_mantissa = 255;
	cond().uncor = 0xFFFF;
	fe.fixed_air().level = 0x7F;

	const auto check = [&](std::string_view reading, auto read, auto expected) {
		Guarded<decltype(expected)> out;
		EXPECT_EQ(read(&state, &out.value), 0) << reading;
		EXPECT_EQ(out.value, expected) << reading;
		EXPECT_TRUE(out.guards_kept()) << reading << ": a byte beside the output was written";
	};
	check("status", zarn_drv_read_status,
	      static_cast<fe_status_t>(FE_HAS_SIGNAL | FE_HAS_CARRIER | FE_HAS_VITERBI | FE_HAS_SYNC | FE_HAS_LOCK));
	check("SNR", zarn_drv_read_snr, u16{6});
	check("BER", zarn_drv_read_ber, u32{2});
	check("uncorrected blocks", zarn_drv_read_ucblocks, u32{0xFF00FF});
	check("signal strength", zarn_drv_read_signal_strength, u16{65535});
	check("standard", zarn_drv_read_standard, u8{ZARN_STD_DVBT});
}

} // namespace
} // namespace zarn::test
