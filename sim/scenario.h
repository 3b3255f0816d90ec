// SPDX-License-Identifier: GPL-2.0
// What is on the air for the simulated front end: channels with their transmission parameters,
// the demodulator's acquisition times and the tuner's flag timing.
//
// A scenario is a plain value. Build one in code, take the built-in default_scenario(), or read a
// TOML file (format: docs/scenario.md):
//
//     zarn::sim::Scenario sc = zarn::sim::load_scenario("sim/scenarios/example.toml");
//     zarn::sim::Air air(sc);        // air.h
//     air.attach(frontend);
//
// load_scenario() and parse_scenario() throw ScenarioError for a file that cannot be read or
// holds anything it does not accept; what() reads "file:line:column: what was wrong; accepted: ...".
//
// The enumerations carry the demodulator's own codes, the values its status replies report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::sim {

enum class System : std::uint8_t { DvbT, DvbT2, DvbC };

// Constellation codes (per-standard status reply byte 8, bits 0-5; also the DVB-C request code).
enum class Constellation : std::uint8_t { Qpsk = 3, Qam16 = 7, Qam32 = 8, Qam64 = 9, Qam128 = 10, Qam256 = 11 };

// FFT size codes.
enum class Fft : std::uint8_t { K1 = 10, K2 = 11, K4 = 12, K8 = 13, K16 = 14, K32 = 15 };

// Guard-interval codes.
enum class Guard : std::uint8_t { G1_32 = 1, G1_16 = 2, G1_8 = 3, G1_4 = 4, G1_128 = 5, G19_128 = 6, G19_256 = 7 };

// DVB-T hierarchy codes: none, or the alpha of a hierarchical constellation.
enum class Hierarchy : std::uint8_t { None = 1, Alpha1 = 2, Alpha2 = 3, Alpha4 = 5 };

// Code-rate codes. None (0) is the DVB-T low-priority rate of a non-hierarchical signal.
enum class CodeRate : std::uint8_t { None = 0, R1_2 = 1, R2_3 = 2, R3_4 = 3, R4_5 = 4, R5_6 = 5, R7_8 = 7, R3_5 = 13 };

// A delay counted on the virtual clock; nullopt means never.
using DelayMs = std::optional<std::uint32_t>;

// One signal on the air.
struct Channel {
	std::string name;
	System system = System::DvbT2;
	std::uint32_t frequency_hz = 0;       // centre frequency
	std::uint32_t bandwidth_hz = 8000000; // 1.7, 5, 6, 7, 8 or 10 MHz; for DVB-C only its extent

	// DVB-T2: the PLPs it carries (the first is taken when the demodulator chooses), and whether a
	// DVB-T request at this frequency also locks on it.
	std::vector<std::uint8_t> plps{0};
	bool dvbt_locks = false;

	Constellation constellation = Constellation::Qam256;
	Fft fft = Fft::K32;                     // DVB-T and DVB-T2
	Guard guard = Guard::G19_256;           // DVB-T and DVB-T2
	Hierarchy hierarchy = Hierarchy::None;  // DVB-T
	CodeRate code_rate_hp = CodeRate::R2_3; // DVB-T
	CodeRate code_rate_lp = CodeRate::None; // DVB-T
	CodeRate code_rate = CodeRate::R3_5;    // DVB-T2 FEC
	bool inversion = false;
	std::uint32_t symbol_rate = 0; // DVB-C, symbols per second

	// What the chips report while locked on it: raw reply values.
	std::uint8_t snr = 160;         // SNR byte of the per-standard status reply
	std::uint8_t ber_exponent = 0;  // BER reply byte 1
	std::uint8_t ber_mantissa = 0;  // BER reply byte 2
	std::uint16_t uncorrected = 0;  // uncorrected-blocks reply bytes 1 (low) and 2 (high)
	std::int8_t signal_level = -40; // tuner status reply byte 3, also while not locked
	std::uint16_t ts_bit_rate = 0;  // DD status reply bytes 4-5
	std::uint16_t ts_clk_freq = 0;  // DD status reply bytes 6-7

	// Acquisition, counted from the demodulator's restart: carrier found (pcl), then lock (dl).
	DelayMs carrier_ms = 100;
	DelayMs lock_ms = 300;

	bool operator==(const Channel &) const = default;
};

// How the air and the demodulator behave apart from the channels ([air]). The air keeps the
// frequency tolerance and the noise level; the symbol-rate tolerance and the early end are the
// demodulator's, handed to it when the air is attached (Demodulator::BackDoor::configure()).
struct AirSettings {
	std::uint32_t frequency_tolerance_hz = 200000; // tuner frequency within this of a centre
	std::uint32_t symbol_rate_tolerance = 2000;    // DVB-C symbols per second
	// With nothing to lock on, the demodulator gives up (early-end flag) this long after its
	// restart; nullopt: it stays silent.
	DelayMs early_end_ms = 500;
	std::int8_t noise_level = -100; // tuner signal level where no channel is

	bool operator==(const AirSettings &) const = default;
};

// The tuner's status byte after a tune command: polls without tunint, then further polls without
// dtvint (nullopt: the flag never rises). Its busy time: reads of each command's reply that show no
// clear-to-send before the one that does (Chip::Settings::busy_reads).
struct TunerSettings {
	std::optional<unsigned int> tunint_after_polls = 0;
	std::optional<unsigned int> dtvint_after_polls = 0;
	unsigned int busy_reads = 0;

	bool operator==(const TunerSettings &) const = default;
};

// The demodulator's busy time, as the tuner's.
struct DemodSettings {
	unsigned int busy_reads = 0;

	bool operator==(const DemodSettings &) const = default;
};

struct Scenario {
	std::string name;
	AirSettings air;
	TunerSettings tuner;
	DemodSettings demodulator;
	std::vector<Channel> channels;

	bool operator==(const Scenario &) const = default;
};

class ScenarioError : public std::runtime_error {
public:
	ScenarioError(std::string file, std::uint32_t line, std::uint32_t column, const std::string &message);
	const std::string &file() const { return file_; }
	std::uint32_t line() const { return line_; }     // 1-based; 0 when the error has no place
	std::uint32_t column() const { return column_; } // 1-based; 0 when the error has no place

private:
	std::string file_;
	std::uint32_t line_;
	std::uint32_t column_;
};

// A channel of the system with that system's usual parameters (DVB-T: QAM64 8K 1/4 2/3 without
// hierarchy; DVB-T2: QAM256 32K 19/256 3/5 PLP 0; DVB-C: QAM256 at 6.9 Msym/s), frequency unset.
Channel default_channel(System system);

// A few channels of each system: DVB-T2 474 MHz (PLPs 0 and 1) and 538 MHz (also locks for
// DVB-T), DVB-T 506 MHz and 177.5 MHz (7 MHz), DVB-C 346 MHz and 354 MHz: sim/scenarios/example.toml,
// whose text is compiled in and read once.
Scenario default_scenario();

// Reads a scenario file; throws ScenarioError.
Scenario load_scenario(const std::filesystem::path &path);
// Reads scenario text; `source` names it in errors. Throws ScenarioError.
Scenario parse_scenario(std::string_view text, std::string_view source = "scenario");

// Names as scenario files spell them: "DVB-T2", "QAM256", "32K", "19/256", "3/5", ...
const char *system_name(System s);
const char *constellation_name(Constellation c);
const char *fft_name(Fft f);
const char *guard_name(Guard g);
const char *hierarchy_name(Hierarchy h);
const char *code_rate_name(CodeRate r);

} // namespace zarn::sim
