// The report of detected transmission parameters: the five code conversions, which outputs each
// standard writes and which it leaves alone, and the bits of the reply each output is taken from.
#include "readings_support.h"

#include <string>

namespace zarn::test {
namespace {

TEST(Conversions, EveryCodeOfEveryTable)
{
	for (int code = 0; code < 256; code++) {
		const u8 byte = static_cast<u8>(code);
		EXPECT_EQ(zarn_convert_modulation(byte), expected_modulation(code)) << "constellation " << code;
		EXPECT_EQ(zarn_convert_fftcode(byte), expected_fft(code)) << "FFT " << code;
	}
	for (int code = -1; code < 256; code++) {
		EXPECT_EQ(zarn_convert_gicode(code), expected_gi(code)) << "guard interval " << code;
		EXPECT_EQ(zarn_convert_hierarchycode(code), expected_hierarchy(code)) << "hierarchy " << code;
		EXPECT_EQ(zarn_convert_coderate(code), expected_coderate(code)) << "code rate " << code;
	}
	// The rows people look for: code 4 is "automatic", code 5 is alpha 4; 13 is 3/5.
	EXPECT_EQ(zarn_convert_hierarchycode(4), HIERARCHY_AUTO);
	EXPECT_EQ(zarn_convert_hierarchycode(5), HIERARCHY_4);
	EXPECT_EQ(zarn_convert_coderate(6), FEC_AUTO);
	EXPECT_EQ(zarn_convert_coderate(13), FEC_3_5);
	EXPECT_EQ(zarn_convert_fftcode(9), TRANSMISSION_MODE_AUTO);
	EXPECT_EQ(zarn_convert_gicode(0), GUARD_INTERVAL_AUTO);
	EXPECT_EQ(zarn_convert_modulation(5), QAM_AUTO);
}

class FrontendReport : public SimFrontEnd {
protected:
	sim::DemodConditions &cond() { return fe.demod.conditions; }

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
			[](Report &r) { r.guard_interval = GUARD_INTERVAL_1_8; },
			[](Report &r) { r.hierarchy = HIERARCHY_4; }),
		 {0xA0, 0x00}},
		{"DVB-T2",
		 ZARN_STD_DVBT2,
		 {{8, 0x87}, {9, 0xFE}, {10, 0x3D}, {11, 0x05}, {12, 0xFD}},
		 report([](Report &r) { r.modulation = QAM_16; }, [](Report &r) { r.inversion = INVERSION_OFF; },
			[](Report &r) { r.transmission_mode = TRANSMISSION_MODE_16K; },
			[](Report &r) { r.guard_interval = GUARD_INTERVAL_19_256; },
			[](Report &r) { r.fec_inner = FEC_3_5; }),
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

// Every value of every reply byte an output is taken from, with all other bytes zero: each output
// follows exactly its bits of its byte.
TEST_F(FrontendReport, EachOutputTakesItsBitsOfItsByte)
{
	struct Field {
		Byte standard;
		std::size_t byte;
		std::function<void(Report &expected, unsigned int b)> apply;
	};
	auto constellation = [](Report &r, unsigned int b) {
		r.modulation = expected_modulation(static_cast<int>(b & 0x3F));
		r.inversion = (b & 0x40) ? INVERSION_ON : INVERSION_OFF;
	};
	const Field fields[] = {
		{ZARN_STD_DVBT, 8, constellation},
		{ZARN_STD_DVBT, 9,
		 [](Report &r, unsigned int b) {
			 r.code_rate_HP = expected_coderate(static_cast<int>(b & 0x0F));
			 r.code_rate_LP = expected_coderate(static_cast<int>(b >> 4));
		 }},
		{ZARN_STD_DVBT, 10,
		 [](Report &r, unsigned int b) {
			 r.transmission_mode = expected_fft(static_cast<int>(b & 0x0F));
			 r.guard_interval = expected_gi(static_cast<int>((b >> 4) & 0x07));
		 }},
		{ZARN_STD_DVBT, 11,
		 [](Report &r, unsigned int b) { r.hierarchy = expected_hierarchy(static_cast<int>(b & 0x07)); }},
		{ZARN_STD_DVBT2, 8, constellation},
		{ZARN_STD_DVBT2, 9,
		 [](Report &r, unsigned int b) {
			 r.transmission_mode = expected_fft(static_cast<int>(b & 0x0F));
			 r.guard_interval = expected_gi(static_cast<int>((b >> 4) & 0x07));
		 }},
		{ZARN_STD_DVBT2, 12,
		 [](Report &r, unsigned int b) { r.fec_inner = expected_coderate(static_cast<int>(b & 0x0F)); }},
		{ZARN_STD_DVBC, 8, constellation},
	};
	state.dvbc_symrate = 0x01020304;
	fe.tracing = false;
	for (const Field &f : fields) {
		cond() = {};
		cond().standard = f.standard;
		// The outputs of this standard as an all-zero reply gives them.
		Report zero;
		ASSERT_EQ(get_frontend(state, zero), 0);
		for (unsigned int b = 0; b < 256; b++) {
			reply_byte(f.standard, f.byte) = static_cast<Byte>(b);
			Report expected = zero;
			f.apply(expected, b);
			Report r;
			get_frontend(state, r);
			ASSERT_EQ(r, expected) << "standard " << int(f.standard) << " byte " << f.byte << " = " << b;
		}
	}
}

} // namespace
} // namespace zarn::test
