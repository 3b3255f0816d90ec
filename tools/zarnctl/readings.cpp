// SPDX-License-Identifier: GPL-2.0
#include "readings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace zarn::ctl {

std::string result_text(std::uint8_t code)
{
	switch (code) {
	case ZARN_NO_CTS:
		return "no clear-to-send";
	case ZARN_READ_FAILED:
		return "the read failed";
	case ZARN_TOO_LONG:
		return "a frame too long";
	case ZARN_FAILED:
		return "the write failed or the reply had the error bit";
	default:
		return fmt::format("result code {}", code);
	}
}

namespace {

// What zarn_drv_read_ber() leaves untouched when the chip has no measurement.
constexpr std::uint32_t ber_untouched = 0xFFFFFFFF;

// How a group came out of one pass.
enum class Outcome : std::uint8_t {
	read,   // its values are there
	failed, // one of the core's readings, whose exchange failed
	unread, // a raw group that was not read
	none,   // a raw group with nothing to read, which is no failure
};

constexpr std::size_t core_index(Group g)
{
	return static_cast<std::size_t>(g);
}

// The valid bits of the raw groups, in Group order after the core's readings.
constexpr std::array<std::uint8_t, 4> raw_bits = {ZARN_RAW_SNR, ZARN_RAW_BER, ZARN_RAW_UNCOR, ZARN_RAW_LEVEL};
static_assert(core_index(Group::raw_snr) == core_readings && core_index(Group::raw_level) == core_readings + 3);

// The SNR byte comes from the per-standard status: without a standard detected there is none,
// which is no failure.
bool no_standard(const zarn_raw_readings &raw)
{
	return (raw.valid & ZARN_RAW_STATUS) != 0 && raw.standard != ZARN_STD_DVBT && raw.standard != ZARN_STD_DVBT2 &&
	       raw.standard != ZARN_STD_DVBC;
}

Outcome outcome(const Readings &r, Group g)
{
	if (core_index(g) < core_readings)
		return r.results[core_index(g)] == ZARN_OK ? Outcome::read : Outcome::failed;
	if ((r.raw.valid & raw_bits.at(core_index(g) - core_readings)) != 0)
		return Outcome::read;
	return g == Group::raw_snr && no_standard(r.raw) ? Outcome::none : Outcome::unread;
}

double strength_percent(std::uint16_t strength)
{
	return static_cast<double>(strength) * 100.0 / 65535.0;
}

std::uint32_t uncorrected_of(const zarn_raw_readings &raw)
{
	return raw.uncor_low | (std::uint32_t{raw.uncor_high} << 8);
}

// The bit-error rate the BER reply gives: mantissa / 10 x 10^-exponent, the scale of the core's
// reading (which is this with the fraction dropped). None when the exponent is 0 (no measurement).
std::optional<std::string> ber_rate_text(const zarn_raw_readings &raw)
{
	if (raw.ber_exponent == 0)
		return std::nullopt;
	// Written as d.de-N: the mantissa's digits, moved to one before the point.
	unsigned int m = raw.ber_mantissa; // tenths
	int exp10 = -static_cast<int>(raw.ber_exponent) - 1;
	if (m == 0)
		return fmt::format("0.0e{}", exp10 + 1);
	while (m >= 100) {
		m /= 10; // the digits after the first decimal are dropped, as the core drops them
		exp10++;
	}
	while (m < 10) {
		m *= 10;
		exp10--;
	}
	return fmt::format("{}.{}e{}", m / 10, m % 10, exp10 + 1);
}

using Value = Json (*)(const Readings &r);
using Text = std::string (*)(const Readings &r);

// A reading's column of the monitor line: its place (1 the first; 0: not in the line), label and
// cell, padded to `width`. A group that failed or was not read has `error` there, one with nothing
// to read `-`.
struct Column {
	std::uint8_t place = 0;
	const char *label = nullptr;
	std::uint8_t width = 0;
	Text cell = nullptr;
};

// One reading. Its value and texts are made only from a group that was read.
struct Reading {
	const char *key; // the JSON key; in upper case the text's
	Group group;
	Value value;
	Text text = nullptr;        // its text in `signal`; null (or empty): the value as it renders
	const char *none = nullptr; // its text in `signal` when the group had nothing to read
	Column column = {};
};

// In the order `signal` prints them and JSON holds them. A group that failed says so once, at its
// first reading (`error (why)`, and KEY_error); its other readings are left out, as are those of
// a raw group that was not read.
constexpr std::array<Reading, 9> table = {{
	{.key = "snr", .group = Group::snr, .value = [](const Readings &r) { return Json(r.snr); }},
	{.key = "snr_byte",
	 .group = Group::raw_snr,
	 .value = [](const Readings &r) { return Json(r.raw.snr); },
	 .text = [](const Readings &r) { return fmt::format("0x{:02X} ({} of 255)", r.raw.snr, r.raw.snr); },
	 .none = "none (no standard detected)",
	 .column = {2, "snr", 4, [](const Readings &r) { return fmt::format("0x{:02X}", r.raw.snr); }}},
	{.key = "ber",
	 .group = Group::ber,
	 .value = [](const Readings &r) { return r.ber ? Json(*r.ber) : Json(nullptr); },
	 .text = [](const Readings &r) { return std::string(r.ber ? "" : "none (no measurement)"); }},
	{.key = "ber_raw",
	 .group = Group::raw_ber,
	 .value =
		 [](const Readings &r) {
			 Json b;
			 b["mantissa"] = r.raw.ber_mantissa;
			 b["exponent"] = r.raw.ber_exponent;
			 const auto rate = ber_rate_text(r.raw);
			 b["rate"] = rate ? Json(std::stod(*rate)) : Json(nullptr);
			 return b;
		 },
	 .text =
		 [](const Readings &r) {
			 const auto rate = ber_rate_text(r.raw);
			 return rate ? fmt::format("{} (mantissa {} / 10 x 10^-{})", *rate, r.raw.ber_mantissa,
						   r.raw.ber_exponent)
				     : std::string("none (exponent 0: no measurement)");
		 },
	 .column = {3, "ber", 0, [](const Readings &r) { return ber_rate_text(r.raw).value_or("-"); }}},
	{.key = "uncorrected_blocks", .group = Group::uncorrected, .value = [](const Readings &r) { return Json(r.ucblocks); }},
	{.key = "uncorrected_raw",
	 .group = Group::raw_uncor,
	 .value = [](const Readings &r) { return Json(uncorrected_of(r.raw)); },
	 .text =
		 [](const Readings &r) {
			 return fmt::format("{} (reply bytes {:02X} {:02X}, low byte first)", uncorrected_of(r.raw),
					    r.raw.uncor_low, r.raw.uncor_high);
		 },
	 .column = {4, "unc", 0, [](const Readings &r) { return fmt::format("{}", uncorrected_of(r.raw)); }}},
	{.key = "strength", .group = Group::strength, .value = [](const Readings &r) { return Json(r.strength); }},
	{.key = "strength_percent",
	 .group = Group::strength,
	 .value = [](const Readings &r) { return Json(std::round(strength_percent(r.strength) * 10.0) / 10.0); },
	 .text = [](const Readings &r) { return fmt::format("{:.1f}", strength_percent(r.strength)); }},
	{.key = "level_byte",
	 .group = Group::raw_level,
	 .value = [](const Readings &r) { return Json(r.raw.level); },
	 .text =
		 [](const Readings &r) {
			 return fmt::format("{} (0x{:02X}, the tuner's signed signal level, -128 to 127)", r.raw.level,
					    static_cast<std::uint8_t>(r.raw.level));
		 },
	 .column = {1, "signal", 9,
		    [](const Readings &r) {
			    return fmt::format("0x{:02X} {:4}", static_cast<std::uint8_t>(r.raw.level), r.raw.level);
		    }}},
}};

// The monitor line's columns of readings.
constexpr std::size_t columns = [] {
	std::size_t n = 0;
	for (const Reading &row : table)
		n = std::max<std::size_t>(n, row.column.place);
	return n;
}();

// The reading that says a failed group's error: the group's first.
bool says_error(const Reading &row)
{
	for (const Reading &other : table)
		if (other.group == row.group)
			return &other == &row;
	return false;
}

} // namespace

bool Readings::failed() const
{
	return std::any_of(results.begin(), results.end(), [](std::uint8_t result) { return result != ZARN_OK; });
}

Readings read_readings(zarn_state &state)
{
	Readings r;
	auto read = [&](Group g) {
		r.results[core_index(g)] = state.last_result;
		return state.last_result == ZARN_OK;
	};
	zarn_drv_read_snr(&state, &r.snr);
	read(Group::snr);
	std::uint32_t ber = ber_untouched;
	zarn_drv_read_ber(&state, &ber);
	if (read(Group::ber) && ber != ber_untouched)
		r.ber = ber;
	zarn_drv_read_ucblocks(&state, &r.ucblocks);
	read(Group::uncorrected);
	zarn_drv_read_signal_strength(&state, &r.strength);
	read(Group::strength);
	zarn_drv_read_raw(&state, &r.raw);
	return r;
}

void expect_readings(Reporter &reporter)
{
	for (const Reading &row : table)
		reporter.expect({row.key});
}

void report_readings(Reporter &reporter, const Readings &r)
{
	for (const Reading &row : table) {
		switch (outcome(r, row.group)) {
		case Outcome::read:
			reporter.field(row.key, row.value(r), row.text ? row.text(r) : std::string());
			break;
		case Outcome::failed:
			if (says_error(row)) {
				const std::string why = result_text(r.results[core_index(row.group)]);
				reporter.field(row.key, nullptr, "error (" + why + ")", Tone::Bad);
				reporter.field(std::string(row.key) + "_error", why, {}, Tone::Bad);
			}
			break;
		case Outcome::none:
			if (row.none)
				reporter.field(row.key, nullptr, row.none);
			break;
		case Outcome::unread:
			break;
		}
	}
	// What was left out is null: the result has every key.
	for (const Reading &row : table)
		reporter.json_default(row.key, nullptr);
}

Json readings_json(const Readings &r)
{
	Json j = Json::object();
	for (const Reading &row : table)
		j[row.key] = outcome(r, row.group) == Outcome::read ? row.value(r) : Json(nullptr);
	return j;
}

Json reading_errors(const Readings &r)
{
	// By key, as samples have always listed them.
	std::map<std::string, std::string> errors;
	for (const Reading &row : table)
		if (outcome(r, row.group) == Outcome::failed && says_error(row))
			errors[std::string(row.key) + "_error"] = result_text(r.results[core_index(row.group)]);
	Json j = Json::object();
	for (const auto &[key, why] : errors)
		j[key] = why;
	return j;
}

std::string reading_columns(const Readings &r)
{
	std::vector<std::string> cells(columns);
	for (const Reading &row : table) {
		const Column &c = row.column;
		if (c.place == 0)
			continue;
		const Outcome o = outcome(r, row.group);
		const std::string cell = o == Outcome::read ? c.cell(r) : o == Outcome::none ? "-" : "error";
		cells.at(c.place - 1) = fmt::format("{} {:<{}}", c.label, cell, c.width);
	}
	std::string line;
	for (const std::string &cell : cells) {
		if (!line.empty())
			line += " | ";
		line += cell;
	}
	return line;
}

} // namespace zarn::ctl
