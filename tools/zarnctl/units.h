// SPDX-License-Identifier: GPL-2.0
// The values zarnctl takes on its command line, in the units people write them in, checked
// against what the front end accepts. Every parse function throws UsageError with a message that
// names the value, says what was wrong and what is accepted.
#pragma once

#include "zarn_op.h"

#include <linux/dvb/frontend.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::ctl {

enum class System : std::uint8_t { DVBT, DVBT2, DVBC };

fe_delivery_system_t delivery_system(System system);
const char *system_word(System system);  // "dvbt2": what the command line takes
const char *system_title(System system); // "DVB-T2": what reports show

// What the front end accepts (zarn_op.h), as the kernel frontend publishes it: the tuner range, the
// same for every system; DVB-C (Annex A) symbol rates; each system's channel bandwidths.
constexpr std::uint32_t min_frequency_hz = ZARN_FREQUENCY_MIN_HZ;
constexpr std::uint32_t max_frequency_hz = ZARN_FREQUENCY_MAX_HZ;
constexpr std::uint32_t min_symbol_rate = ZARN_SYMBOL_RATE_MIN;
constexpr std::uint32_t max_symbol_rate = ZARN_SYMBOL_RATE_MAX;
inline constexpr std::array dvbt_bandwidths_hz{ZARN_DVBT_BANDWIDTHS_HZ};
inline constexpr std::array dvbt2_bandwidths_hz{ZARN_DVBT2_BANDWIDTHS_HZ};
constexpr std::uint32_t default_symbol_rate = 6900000;
constexpr std::uint32_t default_bandwidth_hz = 8000000;

// A PLP choice: a PLP id 0-255, or the demodulator's automatic choice.
struct Plp {
	bool automatic = false;
	std::uint8_t id = 0;
	bool operator==(const Plp &) const = default;
};

// "dvbt", "dvbt2", "dvbc" (case, '-' and '_' ignored: DVB-T2 works too).
System parse_system(std::string_view text);
// Hz: 474000000, 474000k, 474M, 474MHz, 474.5MHz, 0.474GHz.
std::uint32_t parse_frequency(std::string_view text);
// A scan step in Hz, with the same units: 100 kHz to 100 MHz.
std::uint32_t parse_frequency_step(std::string_view text);
// Hz, with the same units; only the channel bandwidths the system has.
std::uint32_t parse_bandwidth(std::string_view text, System system);
// Symbols per second: 6900000, 6900k, 6.9M, 6.9Msym/s, 6900ksym/s, 6.9MBd.
std::uint32_t parse_symbol_rate(std::string_view text);
// DVB-C constellations: qam16 ... qam256 (also QAM-256, 256qam, 256) or auto.
fe_modulation_t parse_constellation(std::string_view text);
// 0 to 255, or auto.
Plp parse_plp(std::string_view text);
// Interval: 500ms, 1s, 1.5s, 2 (seconds), 1min, 1h; 10 ms to 1 hour.
unsigned int parse_interval_ms(std::string_view text);
// A count of readings: 0 (until interrupted) to 1000000.
unsigned int parse_count(std::string_view text);

// For people: "474 MHz", "1.7 MHz", "474.25 MHz"; "6.9 Msym/s"; "500 ms", "1.5 s".
std::string format_hz(std::uint32_t hz);
std::string format_symbol_rate(std::uint32_t rate);
std::string format_ms(unsigned int ms);

} // namespace zarn::ctl
