// SPDX-License-Identifier: GPL-2.0
// Value parsing with exact decimal arithmetic: 1.7MHz is 1700000 Hz, not a rounded double.
#include "units.h"

#include "errors.h"
#include "report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <span>

namespace zarn::ctl {

// Turns the text people type for tuning into checked integers and enum values, and turns such
// values back into text. Numeric parsers split the text into digits and a unit, find the unit's
// power of ten, scale the digits in 64-bit integers and check the range before narrowing the
// result. Words are folded to one spelling and then compared. Refused input ends in a UsageError
// that quotes the text through shown() and says what is accepted. Nothing here keeps state between
// calls.
fe_delivery_system_t delivery_system(System system)
{
	switch (system) {
	case System::DVBT:
		return SYS_DVBT;
	case System::DVBT2:
		return SYS_DVBT2;
	case System::DVBC:
		return SYS_DVBC_ANNEX_A;
	}
	return SYS_UNDEFINED;
}

// The lower-case word for a system; parse_system reads each of the three back to the same value.
const char *system_word(System system)
{
	switch (system) {
	case System::DVBT:
		return "dvbt";
	case System::DVBT2:
		return "dvbt2";
	case System::DVBC:
		return "dvbc";
	}
	return "?";
}

// The name for messages, as in "not a DVB-T channel bandwidth". parse_system accepts it too,
// because folding removes the hyphen.
const char *system_title(System system)
{
	switch (system) {
	case System::DVBT:
		return "DVB-T";
	case System::DVBT2:
		return "DVB-T2";
	case System::DVBC:
		return "DVB-C";
	}
	return "?";
}

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F may have.
std::string lower(std::string_view text)
{
	std::string out(text);
	std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
	return out;
}

// Lower case without '-', '_' and spaces: "DVB-T2" and "dvb_t2" become "dvbt2".
std::string folded(std::string_view text)
{
	std::string out;
	for (unsigned char c : text)
		if (c != '-' && c != '_' && c != ' ')
			out += static_cast<char>(std::tolower(c));
	return out;
}

// A decimal number split from its unit: "6.9Msym/s" gives digits "69", 1 fraction digit, unit
// "Msym/s".
struct Decimal {
	// All digits with the point left out; the value is this number divided by 10^fraction_digits.
	// Kept as text so that any length can be held before scaled() checks for overflow.
	std::string digits;
	int fraction_digits = 0;
	// As typed, with its case kept; empty when the number stands alone.
	std::string unit;
};

// Returns nothing when no digit comes before the first other character, so "MHz" and "-474M" are
// refused here. A point may lead or trail: ".5" gives digits "5" with one fraction digit.
std::optional<Decimal> split_decimal(std::string_view text)
{
	Decimal d;
	std::size_t i = 0;
	bool point = false;
	for (; i < text.size(); i++) {
		const char c = text[i];
		if (c >= '0' && c <= '9') {
			d.digits += c;
			if (point)
				d.fraction_digits++;
		} else if (c == '.' && !point) {
			point = true;
		} else {
			// A second point also ends the number, so "1.2.3" leaves ".3" as its unit, which the
			// callers then refuse.
			break;
		}
	}
	if (d.digits.empty())
		return std::nullopt;
	// Zeros that end the fraction change nothing: 474.000M is 474M.
	while (d.fraction_digits > 0 && d.digits.back() == '0') {
		d.digits.pop_back();
		d.fraction_digits--;
	}
	// Spaces are skipped between number and unit only: "474 MHz" works, while a space after the
	// unit stays part of it.
	while (i < text.size() && text[i] == ' ')
		i++;
	d.unit = std::string(text.substr(i));
	return d;
}

// The value times 10^exp10, when that is a whole number; values too large for 64 bits come out
// as UINT64_MAX, which every caller rejects as out of range.
std::optional<std::uint64_t> scaled(const Decimal &d, int exp10)
{
	constexpr std::uint64_t saturated = UINT64_MAX;
	// The fraction ends in a digit other than 0 (split_decimal drops the zeros): more fraction
	// digits than the unit's exponent is a fraction of the base unit, however many digits it has.
	if (d.fraction_digits > exp10)
		return std::nullopt;
	std::uint64_t v = 0;
	for (char c : d.digits) {
		const unsigned digit = static_cast<unsigned>(c - '0');
		// Tests v * 10 + digit <= UINT64_MAX without computing it, since unsigned arithmetic would
		// wrap silently and a huge number could come out as a valid one.
		if (v > (saturated - digit) / 10)
			return saturated;
		v = v * 10 + digit;
	}
	// The fraction digits already in v use up part of the exponent: "1.7" with exponent 6 is 17
	// with five zeros to add, 1700000.
	for (int exp = exp10 - d.fraction_digits; exp > 0; exp--) {
		if (v > saturated / 10)
			return saturated;
		v *= 10;
	}
	return v;
}

struct Unit {
	const char *suffix; // lower case
	// Power of ten that the prefix stands for.
	int exp10;
};

// Multiplier prefixes with an optional base unit: "", "k", "khz", "m", "mhz" for Hz.
std::optional<int> unit_exponent(std::string_view unit, std::initializer_list<const char *> base_units)
{
	// Lowering the unit makes "M" and "m" the same, so both mean mega; there is no milli prefix.
	const std::string u = lower(unit);
	static constexpr std::array<Unit, 4> prefixes = {{{"", 0}, {"k", 3}, {"m", 6}, {"g", 9}}};
	for (const Unit &p : prefixes) {
		// The empty prefix matches every unit, so it handles a missing unit and a bare "hz". "mhz"
		// fails there, then matches "m" with "hz" left over and gives 6.
		if (u.rfind(p.suffix, 0) != 0)
			continue;
		const std::string rest = u.substr(std::string_view(p.suffix).size());
		if (rest.empty())
			return p.exp10;
		for (const char *base : base_units)
			if (rest == base)
				return p.exp10;
	}
	return std::nullopt;
}

// Shared path of the parsers for frequency, step, bandwidth and symbol rate. It refuses bad
// numbers, unknown units and fractions of the base unit, but not large values: an overflow comes
// back as UINT64_MAX, so each caller must check the range before it narrows the result.
std::uint64_t parse_quantity(std::string_view text, std::initializer_list<const char *> base_units, const char *unit_name,
			     const std::string &what, const std::string &examples)
{
	const auto d = split_decimal(text);
	const auto exp = d ? unit_exponent(d->unit, base_units) : std::nullopt;
	if (!d || !exp)
		throw UsageError(fmt::format("bad {} '{}': give a number, with or without a unit, e.g. {}", what, shown(text),
					     examples));
	const auto v = scaled(*d, *exp);
	if (!v)
		throw UsageError(fmt::format("bad {} '{}': not a whole number of {}", what, shown(text), unit_name));
	return *v;
}

// Writes value / 10^exp10 exactly, without trailing zeros.
std::string trimmed_decimal(std::uint64_t value, int exp10)
{
	std::uint64_t scale = 1;
	for (int i = 0; i < exp10; i++)
		scale *= 10;
	std::string out = fmt::format("{}", value / scale);
	std::uint64_t frac = value % scale;
	if (frac != 0) {
		// Padding to exp10 digits keeps the zeros after the point: 1050000 with exponent 6 has the
		// remainder 50000, written "050000" and cut to "05", giving "1.05".
		std::string f = fmt::format("{:0{}}", frac, exp10);
		while (!f.empty() && f.back() == '0')
			f.pop_back();
		out += "." + f;
	}
	return out;
}

} // namespace

// Folding lets "DVB-C Annex A" match as "dvbcannexa".
System parse_system(std::string_view text)
{
	const std::string f = folded(text);
	if (f == "dvbt")
		return System::DVBT;
	if (f == "dvbt2")
		return System::DVBT2;
	if (f == "dvbc" || f == "dvbca" || f == "dvbcannexa")
		return System::DVBC;
	throw UsageError(fmt::format("unknown delivery system '{}'; accepted: dvbt, dvbt2, dvbc", shown(text)));
}

// The range is checked on the 64-bit value; narrowing first could wrap a huge input into the
// tuner's range.
std::uint32_t parse_frequency(std::string_view text)
{
	const std::uint64_t hz =
		parse_quantity(text, {"hz"}, "Hz", "frequency", "474000000, 474000k, 474M, 474MHz or 474.5MHz");
	if (hz < min_frequency_hz || hz > max_frequency_hz)
		throw UsageError(fmt::format("frequency '{}' is out of range: the tuner takes {} to {}", shown(text),
					     format_hz(min_frequency_hz), format_hz(max_frequency_hz)));
	return static_cast<std::uint32_t>(hz);
}

std::uint32_t parse_frequency_step(std::string_view text)
{
	const std::uint64_t hz = parse_quantity(text, {"hz"}, "Hz", "frequency step", "8MHz, 8M, 8000000 or 166.67kHz");
	if (hz < 100000 || hz > 100000000)
		throw UsageError(fmt::format("frequency step '{}' is out of range: 100 kHz to 100 MHz", shown(text)));
	return static_cast<std::uint32_t>(hz);
}

std::uint32_t parse_bandwidth(std::string_view text, System system)
{
	if (system == System::DVBC)
		throw UsageError("a bandwidth applies to dvbt and dvbt2 only; DVB-C takes a symbol rate");
	// The two lists differ in length, so both are viewed as spans to give the conditional one
	// type.
	const std::span<const std::uint32_t> known =
		system == System::DVBT2 ? std::span<const std::uint32_t>(dvbt2_bandwidths_hz) : dvbt_bandwidths_hz;
	const std::uint64_t given = parse_quantity(text, {"hz"}, "Hz", "bandwidth", "8MHz, 8M, 8000000 or 1.7MHz");
	// The 1.7 MHz channel of DVB-T2 is 1712 kHz wide; channel lists name it so (1712000).
	const std::uint64_t hz = system == System::DVBT2 && given == 1712000 ? 1700000 : given;
	// Only exact matches pass. A bare "8" means 8 Hz and is refused; the message shows the value
	// as understood, so the lacking unit is visible.
	if (std::find(known.begin(), known.end(), hz) == known.end()) {
		// "1.7, 5, 6, 7, 8 or 10 MHz"
		std::string accepted;
		// The message is built from the same list as the check, so a bandwidth added there is also
		// listed as accepted.
		for (std::size_t i = 0; i < known.size(); i++)
			accepted += (i == 0 ? "" : i + 1 == known.size() ? " or " : ", ") + trimmed_decimal(known[i], 6);
		throw UsageError(fmt::format("bandwidth '{}' ({}) is not a {} channel bandwidth; accepted: {} MHz", shown(text),
					     hz > max_frequency_hz ? std::string("too large")
								   : format_hz(static_cast<std::uint32_t>(hz)),
					     system_title(system), accepted));
	}
	return static_cast<std::uint32_t>(hz);
}

// "hz" is not among the base units, so "6.9MHz" is refused as a bad unit even though its number
// would be in range.
std::uint32_t parse_symbol_rate(std::string_view text)
{
	const std::uint64_t rate = parse_quantity(text, {"sym/s", "s/s", "sps", "bd", "baud"}, "symbols per second",
						  "symbol rate", "6900000, 6900k, 6.9M or 6.9Msym/s");
	if (rate < min_symbol_rate || rate > max_symbol_rate)
		throw UsageError(fmt::format("symbol rate '{}' is out of range: DVB-C takes {} to {}", shown(text),
					     format_symbol_rate(min_symbol_rate), format_symbol_rate(max_symbol_rate)));
	return static_cast<std::uint32_t>(rate);
}

fe_modulation_t parse_constellation(std::string_view text)
{
	std::string f = folded(text);
	if (f == "auto")
		return QAM_AUTO;
	// "qam" is removed from one end only, so "qam64", "64qam" and "64" all reach the table as
	// "64". A lone "qam" becomes empty and matches nothing.
	if (f.rfind("qam", 0) == 0)
		f = f.substr(3);
	else if (f.size() > 3 && f.compare(f.size() - 3, 3, "qam") == 0)
		f.resize(f.size() - 3);
	static constexpr std::array<std::pair<const char *, fe_modulation_t>, 5> table = {
		{{"16", QAM_16}, {"32", QAM_32}, {"64", QAM_64}, {"128", QAM_128}, {"256", QAM_256}}};
	for (const auto &[word, value] : table)
		if (f == word)
			return value;
	throw UsageError(
		fmt::format("unknown constellation '{}'; accepted: qam16, qam32, qam64, qam128, qam256, auto", shown(text)));
}

// The id must have no unit and no fraction. "1.0" passes as 1, because split_decimal drops the
// zero, while "1.5" is refused.
Plp parse_plp(std::string_view text)
{
	if (folded(text) == "auto")
		return Plp{true, 0};
	const auto d = split_decimal(text);
	if (!d || !d->unit.empty() || d->fraction_digits != 0)
		throw UsageError(fmt::format("bad PLP '{}': give a PLP id 0 to {}, or auto", shown(text), ZARN_STREAM_ID_MAX));
	const auto v = scaled(*d, 0);
	if (!v || *v > ZARN_STREAM_ID_MAX)
		throw UsageError(fmt::format("PLP '{}' is out of range: PLP ids are 0 to {} (or auto)", shown(text),
					     ZARN_STREAM_ID_MAX));
	return Plp{false, static_cast<std::uint8_t>(*v)};
}

unsigned int parse_interval_ms(std::string_view text)
{
	const auto d = split_decimal(text);
	// Stays negative until a known unit sets it, and so also marks text without a number or with
	// an unknown unit.
	int exp10 = -1;
	if (d) {
		const std::string u = lower(d->unit);
		if (u == "ms")
			exp10 = 0;
		else if (u.empty() || u == "s")
			exp10 = 3;
	}
	// Minutes and hours are whole multiples of seconds.
	std::uint64_t factor = 1;
	if (d && exp10 < 0) {
		const std::string u = lower(d->unit);
		if (u == "min")
			factor = 60;
		else if (u == "h")
			factor = 3600;
		if (factor != 1)
			exp10 = 3;
	}
	if (exp10 < 0)
		throw UsageError(fmt::format("bad interval '{}': give milliseconds, seconds, minutes or hours, e.g. 500ms, "
					     "1s, 0.5s, 2 (seconds), 1min or 1h",
					     shown(text)));
	// d holds a value here: exp10 is set only when the split succeeded.
	auto ms = scaled(*d, exp10);
	// Values above an hour in milliseconds are left as they are, since the range check below
	// refuses them anyway; this keeps the product within 64 bits. "2h" is 2000 here, becomes
	// 7200000 and is refused below.
	if (ms && *ms <= 3600000)
		*ms *= factor;
	if (!ms)
		throw UsageError(fmt::format("bad interval '{}': not a whole number of milliseconds", shown(text)));
	if (*ms < 10 || *ms > 3600000)
		throw UsageError(fmt::format("interval '{}' is out of range: 10ms to 1 hour", shown(text)));
	return static_cast<unsigned int>(*ms);
}

unsigned int parse_count(std::string_view text)
{
	const auto d = split_decimal(text);
	// A fraction, a unit or a missing number all end as an empty optional and share one message
	// with the range error.
	const auto v = d && d->unit.empty() && d->fraction_digits == 0 ? scaled(*d, 0) : std::nullopt;
	if (!v || *v > 1000000)
		throw UsageError(
			fmt::format("bad count '{}': give a whole number 0 to 1000000 (0: until interrupted)", shown(text)));
	return static_cast<unsigned int>(*v);
}

// Picks the largest unit that leaves a whole part of at least 1: 166500 prints as "166.5 kHz", 8
// as "8 Hz".
std::string format_hz(std::uint32_t hz)
{
	if (hz >= 1000000)
		return trimmed_decimal(hz, 6) + " MHz";
	if (hz >= 1000)
		return trimmed_decimal(hz, 3) + " kHz";
	return fmt::format("{} Hz", hz);
}

// Rates below a million print in ksym/s, so 870000 reads "870 ksym/s".
std::string format_symbol_rate(std::uint32_t rate)
{
	if (rate >= 1000000)
		return trimmed_decimal(rate, 6) + " Msym/s";
	return trimmed_decimal(rate, 3) + " ksym/s";
}

std::string format_ms(unsigned int ms)
{
	if (ms < 1000)
		return fmt::format("{} ms", ms);
	return trimmed_decimal(ms, 3) + " s";
}

} // namespace zarn::ctl
