// SPDX-License-Identifier: GPL-2.0
// The readings of `signal` and of each `monitor` sample: the core's four readings (SNR, BER,
// uncorrected blocks, signal strength) and the raw reply bytes they are made of. One table in
// readings.cpp gives each reading once: its key, the group it is read in, its value and its
// text, and its column of the monitor line. `signal`, the monitor's JSON sample and the monitor
// line are all made from that table.
#pragma once

#include "report.h"
#include "zarn_op.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zarn::ctl {

// The core's result code of an exchange (enum zarn_result), for people: "no clear-to-send".
std::string result_text(std::uint8_t code);

// Where readings come from: each of the core's four readings makes exchanges of its own, which
// fail or not (a failure is its reading's error); the raw readings come in groups from one pass,
// each group read or not (zarn_raw_readings.valid).
enum class Group : std::uint8_t {
	snr,         // zarn_drv_read_snr()
	ber,         // zarn_drv_read_ber()
	uncorrected, // zarn_drv_read_ucblocks()
	strength,    // zarn_drv_read_signal_strength()
	raw_snr,     // zarn_drv_read_raw(): ZARN_RAW_SNR
	raw_ber,     // ZARN_RAW_BER
	raw_uncor,   // ZARN_RAW_UNCOR
	raw_level,   // ZARN_RAW_LEVEL
};
constexpr std::size_t core_readings = 4; // the groups of the core's readings come first

// One pass of the readings.
struct Readings {
	std::uint16_t snr = 0;
	std::optional<std::uint32_t> ber; // none also when the chip had no measurement
	std::uint32_t ucblocks = 0;
	std::uint16_t strength = 0;
	// The result code of each of the core's readings (Group order): ZARN_OK when it was read.
	std::array<std::uint8_t, core_readings> results{};
	zarn_raw_readings raw{};

	// Some reading of the core failed.
	bool failed() const;
};

// Reads them all, in the order the core's operations make their exchanges: SNR, BER,
// uncorrected blocks, strength, then the raw readings.
Readings read_readings(zarn_state &state);

// `signal`: the keys its result has, then its lines. A reading that failed is `error (why)` with
// KEY_error beside it; a raw group that was not read is left out of the text, and null in JSON.
void expect_readings(Reporter &reporter);
void report_readings(Reporter &reporter, const Readings &r);
// A monitor sample's readings: every key, null where a reading failed or was not made; and the
// KEY_error of each reading that failed.
Json readings_json(const Readings &r);
Json reading_errors(const Readings &r);
// The monitor line's columns of the readings: "signal 0xDD  -35 | snr 0xC8 | ber - | unc 0".
std::string reading_columns(const Readings &r);

} // namespace zarn::ctl
