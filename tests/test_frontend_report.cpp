// SPDX-License-Identifier: GPL-2.0
// The report of detected transmission parameters: the five code conversions, which outputs each
// standard writes and which it leaves alone, and the bits of the reply each output is taken from.
#include "readings_support.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

namespace zarn::test {
namespace {

// One conversion: each code of the chip with what it stands for; every other code from `first` to
// 255 gives `fallback`.
template <typename T, typename Convert>
void expect_codes(const char *what, Convert convert, std::initializer_list<std::pair<int, T>> codes, T fallback, int first)
{
	for (const auto &[code, value] : codes)
		EXPECT_EQ(convert(code), value) << what << " " << code;
	for (int code = first; code < 256; code++) {
		const bool listed = std::any_of(codes.begin(), codes.end(), [&](const auto &c) { return c.first == code; });
		if (!listed) {
			EXPECT_EQ(convert(code), fallback) << what << " " << code << " names nothing";
		}
	}
}

// The demodulator's codes (per-standard status replies) and the API values they stand for. The
// constellation and FFT codes arrive as a byte; the others as an int, where -1 is no code too.
TEST(Conversions, EachCodeAndTheCodesBetween)
{
	// clang-format off
	expect_codes<fe_modulation_t>("constellation", [](int c) { return zarn_convert_modulation(static_cast<u8>(c)); },
				      {{3, QPSK}, {7, QAM_16}, {8, QAM_32}, {9, QAM_64}, {10, QAM_128}, {11, QAM_256}},
				      QAM_AUTO, 0);
	expect_codes<fe_transmit_mode_t>(
		"FFT", [](int c) { return zarn_convert_fftcode(static_cast<u8>(c)); },
		{{10, TRANSMISSION_MODE_1K}, {11, TRANSMISSION_MODE_2K}, {12, TRANSMISSION_MODE_4K},
		 {13, TRANSMISSION_MODE_8K}, {14, TRANSMISSION_MODE_16K}, {15, TRANSMISSION_MODE_32K}},
		TRANSMISSION_MODE_AUTO, 0);
	expect_codes<fe_guard_interval_t>("guard interval", zarn_convert_gicode,
					  {{1, GUARD_INTERVAL_1_32}, {2, GUARD_INTERVAL_1_16}, {3, GUARD_INTERVAL_1_8},
					   {4, GUARD_INTERVAL_1_4}, {5, GUARD_INTERVAL_1_128}, {6, GUARD_INTERVAL_19_128},
					   {7, GUARD_INTERVAL_19_256}},
					  GUARD_INTERVAL_AUTO, -1);
	// Code 4 is the chip's "automatic"; alpha 4 is code 5.
	expect_codes<fe_hierarchy_t>("hierarchy", zarn_convert_hierarchycode,
				     {{1, HIERARCHY_NONE}, {2, HIERARCHY_1}, {3, HIERARCHY_2}, {4, HIERARCHY_AUTO},
				      {5, HIERARCHY_4}},
				     HIERARCHY_AUTO, -1);
	// No code 6; 3/5 (DVB-T2 only) is code 13.
	expect_codes<fe_code_rate_t>("code rate", zarn_convert_coderate,
				     {{1, FEC_1_2}, {2, FEC_2_3}, {3, FEC_3_4}, {4, FEC_4_5}, {5, FEC_5_6}, {7, FEC_7_8},
				      {13, FEC_3_5}},
				     FEC_AUTO, -1);
	// clang-format on
}

class FrontendReport : public SimFrontEnd {
protected:
	sim::DemodConditions &cond() { return fe.fixed_air().conditions; }

	// Per-standard status reply byte n (1 = the first byte after the status byte).
	Byte &reply_byte(Byte standard, std::size_t n)
	{
		switch (standard) {
		case ZARN_STD_DVBT:
			return cond().dvbt.at(n - 1);
		case ZARN_STD_DVBT2:
			return cond().dvbt2.at(n - 1);
		default:
			return cond().dvbc.at(n - 1);
		}
	}

	// Each value in turn as byte `byte` of `standard`'s reply; `apply` sets what the value gives on the
	// outputs that an all-zero reply gives.
	template <typename Row, std::size_t N, typename Apply>
	void expect_bytes(Byte standard, std::size_t byte, const Row (&rows)[N], Apply apply)
	{
		cond() = {};
		cond().standard = standard;
		Report zero;
		ASSERT_EQ(get_frontend(state, zero), 0);
		for (const Row &row : rows) {
			reply_byte(standard, byte) = row.value;
			Report expected = zero;
			apply(expected, row);
			Report r;
			get_frontend(state, r);
			EXPECT_EQ(r, expected) << "standard " << int(standard) << " byte " << byte << " = " << int(row.value);
		}
	}
};

// Each standard writes its own outputs and leaves the others as the caller had them.
TEST_F(FrontendReport, OutputsEachStandardWrites)
{
	state.dvbc_symrate = 6900000;
	struct Case {
		const char *what;
		Byte standard;
		std::vector<std::pair<std::size_t, Byte>> bytes; // reply byte number, value
		Report expected;
		Bytes second_command;
	};
	auto report = [](auto &&...set) {
		Report r;
		(set(r), ...);
		return r;
	};
	const Case cases[] = {
		{"DVB-T",
		 ZARN_STD_DVBT,
		 {{8, 0x49}, {9, 0x21}, {10, 0xBD}, {11, 0xFD}, {12, 0x0D}},
		 report([](Report &r) { r.modulation = QAM_64; }, [](Report &r) { r.inversion = INVERSION_ON; },
			[](Report &r) { r.code_rate_HP = FEC_1_2; }, [](Report &r) { r.code_rate_LP = FEC_2_3; },
			[](Report &r) { r.transmission_mode = TRANSMISSION_MODE_8K; },
			[](Report &r) { r.guard_interval = GUARD_INTERVAL_1_8; }, [](Report &r) { r.hierarchy = HIERARCHY_4; }),
		 {0xA0, 0x00}},
		{"DVB-T2",
		 ZARN_STD_DVBT2,
		 {{8, 0x87}, {9, 0xFE}, {10, 0x3D}, {11, 0x05}, {12, 0xFD}},
		 report([](Report &r) { r.modulation = QAM_16; }, [](Report &r) { r.inversion = INVERSION_OFF; },
			[](Report &r) { r.transmission_mode = TRANSMISSION_MODE_16K; },
			[](Report &r) { r.guard_interval = GUARD_INTERVAL_19_256; }, [](Report &r) { r.fec_inner = FEC_3_5; }),
		 {0x50, 0x00}},
		{"DVB-C",
		 ZARN_STD_DVBC,
		 {{1, 0x21}, {2, 0x3D}, {4, 0x05}, {8, 0x4B}},
		 report([](Report &r) { r.symbol_rate = 6900000; }, [](Report &r) { r.modulation = QAM_256; },
			[](Report &r) { r.inversion = INVERSION_ON; }),
		 {0x90, 0x00}},
	};
	for (const Case &c : cases) {
		fe.clear_trace();
		cond() = {};
		cond().standard = c.standard;
		for (const auto &[n, value] : c.bytes)
			reply_byte(c.standard, n) = value;
		Report r;
		EXPECT_EQ(get_frontend(state, r), 0);
		EXPECT_EQ(r, c.expected) << c.what;
		EXPECT_EQ(writes_to(ChipId::Demod), (std::vector<Bytes>{{0x87, 0x00}, c.second_command})) << c.what;
	}
}

TEST_F(FrontendReport, UnknownStandardWritesNothing)
{
	for (auto *bytes : {&cond().dvbt, &cond().dvbt2})
		bytes->fill(0x49);
	cond().dvbc.fill(0x49);
	state.dvbc_symrate = 6900000;
	for (Byte code = 0; code < 16; code++) {
		if (code == ZARN_STD_DVBT || code == ZARN_STD_DVBT2 || code == ZARN_STD_DVBC)
			continue;
		fe.clear_trace();
		cond().standard = code;
		Report r;
		EXPECT_EQ(get_frontend(state, r), 0);
		EXPECT_EQ(r, Report{}) << "code " << int(code);
		EXPECT_EQ(event_lines(), (std::vector<std::string>{"demod W 87 00", "demod R 8"})) << "code " << int(code);
	}
}

// Values of each reply byte an output is taken from, with all other bytes zero: each output follows
// exactly its bits of its byte. The values set the bits next to a field (a wider or narrower field
// reads another code) and the bits no output uses.
struct ConstellationByte {
	Byte value;
	fe_modulation_t modulation;        // bits 0-5
	fe_spectral_inversion_t inversion; // bit 6
};
const ConstellationByte constellation_bytes[] = {
	{0x00, QAM_AUTO, INVERSION_OFF}, {0x03, QPSK, INVERSION_OFF},   {0x13, QAM_AUTO, INVERSION_OFF},
	{0x23, QAM_AUTO, INVERSION_OFF}, {0x43, QPSK, INVERSION_ON},    {0x83, QPSK, INVERSION_OFF},
	{0x0A, QAM_128, INVERSION_OFF},  {0xCB, QAM_256, INVERSION_ON}, {0xFF, QAM_AUTO, INVERSION_ON},
};

struct FrameByte {
	Byte value;
	fe_transmit_mode_t fft;    // bits 0-3
	fe_guard_interval_t guard; // bits 4-6
};
const FrameByte frame_bytes[] = {
	{0x00, TRANSMISSION_MODE_AUTO, GUARD_INTERVAL_AUTO},  {0x0D, TRANSMISSION_MODE_8K, GUARD_INTERVAL_AUTO},
	{0x1B, TRANSMISSION_MODE_2K, GUARD_INTERVAL_1_32},    {0x3D, TRANSMISSION_MODE_8K, GUARD_INTERVAL_1_8},
	{0xBD, TRANSMISSION_MODE_8K, GUARD_INTERVAL_1_8},     {0x4A, TRANSMISSION_MODE_1K, GUARD_INTERVAL_1_4},
	{0x7F, TRANSMISSION_MODE_32K, GUARD_INTERVAL_19_256}, {0xF7, TRANSMISSION_MODE_AUTO, GUARD_INTERVAL_19_256},
	{0x8F, TRANSMISSION_MODE_32K, GUARD_INTERVAL_AUTO},
};

struct CodeRateByte {
	Byte value;
	fe_code_rate_t low;  // bits 0-3
	fe_code_rate_t high; // bits 4-7
};
const CodeRateByte code_rate_bytes[] = {
	{0x00, FEC_AUTO, FEC_AUTO}, {0x21, FEC_1_2, FEC_2_3}, {0x12, FEC_2_3, FEC_1_2},  {0x35, FEC_5_6, FEC_3_4},
	{0x7D, FEC_3_5, FEC_7_8},   {0xD7, FEC_7_8, FEC_3_5}, {0x04, FEC_4_5, FEC_AUTO}, {0xFF, FEC_AUTO, FEC_AUTO},
};

struct HierarchyByte {
	Byte value;
	fe_hierarchy_t hierarchy; // bits 0-2
};
const HierarchyByte hierarchy_bytes[] = {
	{0x00, HIERARCHY_AUTO}, {0x01, HIERARCHY_NONE}, {0x02, HIERARCHY_1},    {0x03, HIERARCHY_2}, {0x04, HIERARCHY_AUTO},
	{0x05, HIERARCHY_4},    {0x07, HIERARCHY_AUTO}, {0x09, HIERARCHY_NONE}, {0xFD, HIERARCHY_4},
};

TEST_F(FrontendReport, EachOutputTakesItsBitsOfItsByte)
{
	state.dvbc_symrate = 0x01020304;
	fe.tracing = false;
	auto constellation = [](Report &r, const ConstellationByte &b) {
		r.modulation = b.modulation;
		r.inversion = b.inversion;
	};
	auto frame = [](Report &r, const FrameByte &b) {
		r.transmission_mode = b.fft;
		r.guard_interval = b.guard;
	};
	expect_bytes(ZARN_STD_DVBT, 8, constellation_bytes, constellation);
	expect_bytes(ZARN_STD_DVBT, 9, code_rate_bytes, [](Report &r, const CodeRateByte &b) {
		r.code_rate_HP = b.low;
		r.code_rate_LP = b.high;
	});
	expect_bytes(ZARN_STD_DVBT, 10, frame_bytes, frame);
	expect_bytes(ZARN_STD_DVBT, 11, hierarchy_bytes, [](Report &r, const HierarchyByte &b) { r.hierarchy = b.hierarchy; });
	expect_bytes(ZARN_STD_DVBT2, 8, constellation_bytes, constellation);
	expect_bytes(ZARN_STD_DVBT2, 9, frame_bytes, frame);
	// The FEC is the low nibble of byte 12: the code-rate values' low halves.
	expect_bytes(ZARN_STD_DVBT2, 12, code_rate_bytes, [](Report &r, const CodeRateByte &b) { r.fec_inner = b.low; });
	expect_bytes(ZARN_STD_DVBC, 8, constellation_bytes, constellation);
}

} // namespace
} // namespace zarn::test
