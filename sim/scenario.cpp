// SPDX-License-Identifier: GPL-2.0
// Scenario values, the reader of scenario files (TOML), and the built-in scenario it reads.
#include "scenario.h"

#include "zarn_op.h"

#include <fmt/format.h>

// Header-only use of toml++: the simulator also links into static executables.
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <span>
#include <sstream>
#include <system_error>

namespace zarn::sim {

// The text of sim/scenarios/example.toml, compiled in (sim/CMakeLists.txt).
extern const std::string_view built_in_scenario_text;

namespace {

// ---- names of codes, with the systems each one exists in

constexpr unsigned T = 1U << static_cast<unsigned>(System::DvbT);
// The enumerator's value is the bit position. Bit 3 is taken by LP below, so no system may have
// the value 3.
constexpr unsigned T2 = 1U << static_cast<unsigned>(System::DvbT2);
constexpr unsigned C = 1U << static_cast<unsigned>(System::DvbC);

// The same bit as T, T2 and C, for a system known only at run time.
unsigned mask_of(System s)
{
	return 1U << static_cast<unsigned>(s);
}

// One table serves both directions: Reader::code() turns a name from a file into its value and
// checks the systems mask, while name_of() turns a value into its name and ignores the mask.
template <typename E>
struct NameRow {
	const char *name;
	E value;
	unsigned systems;
};

// Each row carries all three systems because this table is read before the channel's system is
// known.
constexpr NameRow<System> system_names[] = {
	{"DVB-T", System::DvbT, T | T2 | C},
	{"DVB-T2", System::DvbT2, T | T2 | C},
	{"DVB-C", System::DvbC, T | T2 | C},
};

// A name outside the channel's system is refused with its own message: "QAM32" is accepted for
// DVB-C, but in a DVB-T channel code() reports that it does not exist there.
constexpr NameRow<Constellation> constellation_names[] = {
	{"QPSK", Constellation::Qpsk, T | T2}, {"QAM16", Constellation::Qam16, T | T2 | C},
	{"QAM32", Constellation::Qam32, C},    {"QAM64", Constellation::Qam64, T | T2 | C},
	{"QAM128", Constellation::Qam128, C},  {"QAM256", Constellation::Qam256, T2 | C},
};

constexpr NameRow<Fft> fft_names[] = {
	{"1K", Fft::K1, T2},     {"2K", Fft::K2, T | T2}, {"4K", Fft::K4, T | T2},
	{"8K", Fft::K8, T | T2}, {"16K", Fft::K16, T2},   {"32K", Fft::K32, T2},
};

constexpr NameRow<Guard> guard_names[] = {
	{"1/32", Guard::G1_32, T | T2}, {"1/16", Guard::G1_16, T | T2}, {"1/8", Guard::G1_8, T | T2},
	{"1/4", Guard::G1_4, T | T2},   {"1/128", Guard::G1_128, T2},   {"19/128", Guard::G19_128, T2},
	{"19/256", Guard::G19_256, T2},
};

constexpr NameRow<Hierarchy> hierarchy_names[] = {
	{"none", Hierarchy::None, T},
	{"1", Hierarchy::Alpha1, T},
	{"2", Hierarchy::Alpha2, T},
	{"4", Hierarchy::Alpha4, T},
};

// "none" is only a DVB-T low-priority rate (a signal without hierarchy has no LP stream).
constexpr unsigned LP = 1U << 3;
constexpr NameRow<CodeRate> code_rate_names[] = {
	{"none", CodeRate::None, LP},    {"1/2", CodeRate::R1_2, T | T2}, {"3/5", CodeRate::R3_5, T2},
	{"2/3", CodeRate::R2_3, T | T2}, {"3/4", CodeRate::R3_4, T | T2}, {"4/5", CodeRate::R4_5, T2},
	{"5/6", CodeRate::R5_6, T | T2}, {"7/8", CodeRate::R7_8, T},
};

// Returns a string literal from the table, so the caller owns nothing and may keep the pointer. A
// value without a row gives "?".
template <typename E, std::size_t N>
const char *name_of(const NameRow<E> (&table)[N], E value)
{
	for (const auto &row : table)
		if (row.value == value)
			return row.name;
	return "?";
}

// Bandwidths in kHz, with the systems that use them.
struct BandwidthRow {
	// Whole kHz, so an entry of the lists below must be a multiple of 1000 Hz; bandwidth_rows()
	// would drop a remainder.
	std::uint32_t khz;
	unsigned systems;
};
// Terrestrial channels take the bandwidths a tune accepts (zarn_op.h); a DVB-C channel's bandwidth
// is only the extent of its signal in the air, 6 to 8 MHz.
constexpr std::uint32_t dvbt_bandwidths_hz[] = {ZARN_DVBT_BANDWIDTHS_HZ};
constexpr std::uint32_t dvbt2_bandwidths_hz[] = {ZARN_DVBT2_BANDWIDTHS_HZ};
constexpr std::uint32_t dvbc_bandwidths_hz[] = {6000000, 7000000, 8000000};

constexpr bool listed(std::span<const std::uint32_t> list, std::uint32_t hz)
{
	return std::find(list.begin(), list.end(), hz) != list.end();
}

// DVB-T2's list holds every bandwidth of the other two.
constexpr std::array<BandwidthRow, std::size(dvbt2_bandwidths_hz)> bandwidth_rows()
{
	// Sized by the DVB-T2 list, which is also the only one walked. A bandwidth added to just one
	// of the other lists would get no row here, and bandwidth() would refuse it in a file.
	std::array<BandwidthRow, std::size(dvbt2_bandwidths_hz)> rows{};
	std::size_t n = 0;
	for (const std::uint32_t hz : dvbt2_bandwidths_hz)
		rows[n++] = {hz / 1000,
			     T2 | (listed(dvbt_bandwidths_hz, hz) ? T : 0U) | (listed(dvbc_bandwidths_hz, hz) ? C : 0U)};
	return rows;
}
constexpr auto bandwidths = bandwidth_rows();

// Three decimals with the trailing zeros removed: 1700000 gives "1.700", then "1.7"; 470000000
// gives "470.000", then "470." and "470". The decimal point stops the loop, which keeps the zero
// of 470.
std::string mhz_text(std::uint32_t hz)
{
	std::string s = fmt::format("{:.3f}", hz / 1e6);
	while (s.back() == '0')
		s.pop_back();
	if (s.back() == '.')
		s.pop_back();
	return s;
}

std::string join(const std::vector<std::string> &items)
{
	std::string out;
	for (const std::string &i : items) {
		if (!out.empty())
			out += ", ";
		out += i;
	}
	return out;
}

// ---- the reader

constexpr std::uint32_t min_frequency_hz = ZARN_FREQUENCY_MIN_HZ;
constexpr std::uint32_t max_frequency_hz = ZARN_FREQUENCY_MAX_HZ;
constexpr std::uint32_t min_symbol_rate = ZARN_SYMBOL_RATE_MIN;
constexpr std::uint32_t max_symbol_rate = ZARN_SYMBOL_RATE_MAX;
// Fits in 32 bits, so the casts after the range check in count_or_never() and busy_reads() keep
// the value.
constexpr std::int64_t max_delay = 1000000000; // ms or polls

// The words complete the "..., not {}" part of the error messages, hence the articles.
const char *type_name(const toml::node &n)
{
	switch (n.type()) {
	case toml::node_type::table:
		return "a table";
	case toml::node_type::array:
		return "an array";
	case toml::node_type::string:
		return "a string";
	case toml::node_type::integer:
		return "an integer";
	case toml::node_type::floating_point:
		return "a number with a fraction";
	case toml::node_type::boolean:
		return "a boolean";
	case toml::node_type::date:
	case toml::node_type::time:
	case toml::node_type::date_time:
		return "a date or time";
	case toml::node_type::none:
		break;
	}
	return "nothing";
}

// Turns a parsed TOML tree into a Scenario. The only state is the file name for messages. Any
// problem throws through fail(), so a caller gets a complete scenario or none. Optional keys are
// looked up one by one and leave the default in place when absent; check_keys() is what catches
// misspelt keys, which would otherwise pass as absent.
class Reader {
public:
	explicit Reader(std::string file) : file_(std::move(file)) {}

	// Being noreturn, it can end a function that returns a value, as in number() and code(). The
	// position is the start of the offending key or value.
	[[noreturn]] void fail(const toml::source_region &where, const std::string &message) const
	{
		throw ScenarioError(file_, where.begin.line, where.begin.column, message);
	}

	Scenario read(const toml::table &root) const;

private:
	// Outside channels the mask is 0 and is not looked at, because check_keys() is then called
	// without a system.
	struct Key {
		const char *name;
		unsigned systems; // for channel keys: the systems it applies to
	};

	void check_keys(const toml::table &t, const char *where, std::initializer_list<Key> keys,
			std::optional<System> system = std::nullopt) const;

	std::int64_t integer(const toml::node &n, const std::string &what, std::int64_t min, std::int64_t max) const;
	double number(const toml::node &n, const std::string &what) const;
	bool boolean(const toml::node &n, const std::string &what) const;
	std::string string(const toml::node &n, const std::string &what) const;
	std::optional<std::uint32_t> count_or_never(const toml::node &n, const std::string &what) const;
	template <typename E, std::size_t N>
	E code(const toml::node &n, const std::string &what, const NameRow<E> (&table)[N], unsigned systems,
	       const char *system_text) const;

	void read_air(const toml::table &t, Scenario &sc, DelayMs &carrier_ms, DelayMs &lock_ms) const;
	void read_tuner(const toml::table &t, Scenario &sc) const;
	void read_demodulator(const toml::table &t, Scenario &sc) const;
	unsigned int busy_reads(const toml::table &t) const;
	Channel read_channel(const toml::table &t, std::size_t index, DelayMs carrier_ms, DelayMs lock_ms) const;
	System channel_system(const toml::table &t, std::size_t index) const;
	void check_channel_keys(const toml::table &t, System system) const;
	std::uint32_t channel_frequency(const toml::table &t, std::size_t index) const;
	std::uint32_t bandwidth(const toml::node &n, System system) const;
	std::vector<std::uint8_t> plps(const toml::node &n) const;
	void read_transmission(const toml::table &t, Channel &c) const;
	void read_reported_values(const toml::table &t, Channel &c) const;

	std::string file_;
};

// Accepts a table whose keys are all in the list and, when a system is given, apply to that
// system. A key added to the format must be added to the list as well as to the function that
// reads it.
void Reader::check_keys(const toml::table &t, const char *where, std::initializer_list<Key> keys,
			std::optional<System> system) const
{
	// Collected first, as both messages below list what would have been accepted: for a channel,
	// only the keys of its system.
	std::vector<std::string> accepted;
	for (const Key &k : keys)
		if (!system || (k.systems & mask_of(*system)))
			accepted.emplace_back(k.name);
	for (auto &&[key, node] : t) {
		// Searched without regard to the system, to tell a misplaced key from an unknown one:
		// "fft" in a DVB-C channel is reported as not applying to DVB-C, "ftt" as unknown.
		const Key *found = nullptr;
		for (const Key &k : keys)
			if (key.str() == k.name)
				found = &k;
		if (found != nullptr && (!system || (found->systems & mask_of(*system))))
			continue;
		// A key that was found gets here only when a system was given, since without one the test
		// above has already moved on. So the optional holds a value.
		if (found != nullptr)
			fail(key.source(), fmt::format("'{}' does not apply to {} channels; accepted: {}", key.str(),
						       system_name(*system), join(accepted)));
		fail(key.source(), fmt::format("unknown key '{}' in {}; accepted: {}", key.str(), where, join(accepted)));
	}
}

// Both limits are included. Callers pass limits that fit the type they cast the result to. The
// type is strict: 5.0 is refused as a number with a fraction.
std::int64_t Reader::integer(const toml::node &n, const std::string &what, std::int64_t min, std::int64_t max) const
{
	if (!n.is_integer())
		fail(n.source(), fmt::format("{} must be an integer from {} to {}, not {}", what, min, max, type_name(n)));
	const std::int64_t v = n.as_integer()->get();
	if (v < min || v > max)
		fail(n.source(), fmt::format("{} must be from {} to {}, not {}", what, min, max, v));
	return v;
}

// Takes 474 as well as 474.0. TOML also allows nan and inf as numbers, so the callers' range
// checks have to refuse those.
double Reader::number(const toml::node &n, const std::string &what) const
{
	if (n.is_integer())
		return static_cast<double>(n.as_integer()->get());
	if (n.is_floating_point())
		return n.as_floating_point()->get();
	fail(n.source(), fmt::format("{} must be a number, not {}", what, type_name(n)));
}

bool Reader::boolean(const toml::node &n, const std::string &what) const
{
	if (!n.is_boolean())
		fail(n.source(), fmt::format("{} must be true or false, not {}", what, type_name(n)));
	return n.as_boolean()->get();
}

std::string Reader::string(const toml::node &n, const std::string &what) const
{
	if (!n.is_string())
		fail(n.source(), fmt::format("{} must be a string, not {}", what, type_name(n)));
	return n.as_string()->get();
}

// An empty result means the string "never", not a missing key; callers look the key up first and
// keep their default when it is absent.
std::optional<std::uint32_t> Reader::count_or_never(const toml::node &n, const std::string &what) const
{
	if (n.is_string()) {
		if (n.as_string()->get() == "never")
			return std::nullopt;
		fail(n.source(), fmt::format("{} must be an integer from 0 to {} or \"never\", not \"{}\"", what, max_delay,
					     n.as_string()->get()));
	}
	// Checked here although integer() checks it too, because that function's message would not
	// mention "never" as a choice.
	if (!n.is_integer())
		fail(n.source(),
		     fmt::format("{} must be an integer from 0 to {} or \"never\", not {}", what, max_delay, type_name(n)));
	return static_cast<std::uint32_t>(integer(n, what, 0, max_delay));
}

// Looks a name up in a table, exactly as spelt there. The row must share at least one bit with the
// systems mask; system_text is used only in the message for a name that exists in other systems.
template <typename E, std::size_t N>
E Reader::code(const toml::node &n, const std::string &what, const NameRow<E> (&table)[N], unsigned systems,
	       const char *system_text) const
{
	// Built before any check, since all three failures below list the accepted names.
	std::vector<std::string> accepted;
	for (const auto &row : table)
		if (row.systems & systems)
			accepted.push_back(fmt::format("\"{}\"", row.name));
	if (!n.is_string())
		fail(n.source(), fmt::format("{} must be one of {}, not {}", what, join(accepted), type_name(n)));
	const std::string &text = n.as_string()->get();
	for (const auto &row : table) {
		if (text != row.name)
			continue;
		if (row.systems & systems)
			return row.value;
		fail(n.source(),
		     fmt::format("{} \"{}\" does not exist in {}; accepted: {}", what, text, system_text, join(accepted)));
	}
	fail(n.source(), fmt::format("unknown {} \"{}\"; accepted: {}", what, text, join(accepted)));
}

// The tolerances, the early end and the noise level go into the scenario's air. The carrier and
// lock times go back to read() through the references, to become the starting values of each
// channel; without their keys they keep what read() put in.
void Reader::read_air(const toml::table &t, Scenario &sc, DelayMs &carrier_ms, DelayMs &lock_ms) const
{
	check_keys(t, "[air]",
		   {{"frequency_tolerance_khz", 0},
		    {"symbol_rate_tolerance", 0},
		    {"early_end_ms", 0},
		    {"noise_level", 0},
		    {"carrier_ms", 0},
		    {"lock_ms", 0}});
	AirSettings &a = sc.air;
	// Given in kHz and kept in Hz: 50 becomes 50000. The largest value, 10000 kHz, is 10000000 Hz
	// and fits.
	if (const toml::node *n = t.get("frequency_tolerance_khz"))
		a.frequency_tolerance_hz = static_cast<std::uint32_t>(integer(*n, "frequency_tolerance_khz", 0, 10000) * 1000);
	if (const toml::node *n = t.get("symbol_rate_tolerance"))
		a.symbol_rate_tolerance = static_cast<std::uint32_t>(integer(*n, "symbol_rate_tolerance", 0, 1000000));
	if (const toml::node *n = t.get("early_end_ms"))
		a.early_end_ms = count_or_never(*n, "early_end_ms");
	if (const toml::node *n = t.get("noise_level"))
		a.noise_level = static_cast<std::int8_t>(integer(*n, "noise_level", -128, 127));
	if (const toml::node *n = t.get("carrier_ms"))
		carrier_ms = count_or_never(*n, "carrier_ms");
	if (const toml::node *n = t.get("lock_ms"))
		lock_ms = count_or_never(*n, "lock_ms");
}

void Reader::read_tuner(const toml::table &t, Scenario &sc) const
{
	check_keys(t, "[tuner]", {{"tunint_after_polls", 0}, {"dtvint_after_polls", 0}, {"busy_reads", 0}});
	if (const toml::node *n = t.get("tunint_after_polls"))
		sc.tuner.tunint_after_polls = count_or_never(*n, "tunint_after_polls");
	if (const toml::node *n = t.get("dtvint_after_polls"))
		sc.tuner.dtvint_after_polls = count_or_never(*n, "dtvint_after_polls");
	// Assigned even when the key is absent, then as 0. Without a [tuner] table this function is
	// not called and the scenario's own initial value stays.
	sc.tuner.busy_reads = busy_reads(t);
}

void Reader::read_demodulator(const toml::table &t, Scenario &sc) const
{
	check_keys(t, "[demodulator]", {{"busy_reads", 0}});
	sc.demodulator.busy_reads = busy_reads(t);
}

unsigned int Reader::busy_reads(const toml::table &t) const
{
	const toml::node *n = t.get("busy_reads");
	return n != nullptr ? static_cast<unsigned int>(integer(*n, "busy_reads", 0, max_delay)) : 0;
}

// Read ahead of the other keys, because the system decides which of them are allowed. The index
// counts from 0, and messages show it from 1.
System Reader::channel_system(const toml::table &t, std::size_t index) const
{
	const toml::node *sys = t.get("system");
	if (sys == nullptr)
		fail(t.source(),
		     fmt::format("channel {} has no 'system'; accepted: \"DVB-T\", \"DVB-T2\", \"DVB-C\"", index + 1));
	// The last argument is not shown: each row of system_names matches the mask, so the message
	// that would print it is not reached.
	return code(*sys, "system", system_names, T | T2 | C, "");
}

// The keys of a channel, each with the systems it applies to.
void Reader::check_channel_keys(const toml::table &t, System system) const
{
	// clang-format off
	check_keys(t, "[[channel]]",
		   {{"name", T | T2 | C},	  {"system", T | T2 | C},	 {"frequency_mhz", T | T2 | C},
		    {"bandwidth_mhz", T | T2 | C}, {"plps", T2},		 {"dvbt_locks", T2},
		    {"constellation", T | T2 | C}, {"fft", T | T2},		 {"guard_interval", T | T2},
		    {"hierarchy", T},		  {"code_rate_hp", T},		 {"code_rate_lp", T},
		    {"code_rate", T2},		  {"inversion", T | T2 | C},	 {"symbol_rate", C},
		    {"snr", T | T2 | C},	  {"ber_exponent", T | T2 | C},	 {"ber_mantissa", T | T2 | C},
		    {"uncorrected", T | T2 | C},  {"signal_level", T | T2 | C}, {"ts_bit_rate", T | T2 | C},
		    {"ts_clk_freq", T | T2 | C},  {"carrier_ms", T | T2 | C},	 {"lock_ms", T | T2 | C}},
		   system);
	// clang-format on
}

std::uint32_t Reader::channel_frequency(const toml::table &t, std::size_t index) const
{
	const toml::node *f = t.get("frequency_mhz");
	if (f == nullptr)
		fail(t.source(), fmt::format("channel {} has no 'frequency_mhz' (from {} to {} MHz)", index + 1,
					     mhz_text(min_frequency_hz), mhz_text(max_frequency_hz)));
	const double mhz = number(*f, "frequency_mhz");
	// Written as a negated range so that nan, for which both comparisons are false, is refused as
	// well. The range must hold before the conversion to 32 bits below.
	if (!(mhz * 1e6 >= min_frequency_hz && mhz * 1e6 <= max_frequency_hz))
		fail(f->source(), fmt::format("frequency_mhz must be from {} to {}, not {}", mhz_text(min_frequency_hz),
					      mhz_text(max_frequency_hz), mhz));
	// Rounded, not truncated: the product of a decimal fraction and 1e6 can come out just below
	// the whole number of Hz and would lose 1 Hz.
	return static_cast<std::uint32_t>(std::llround(mhz * 1e6));
}

// One of the bandwidths the system uses, in Hz.
std::uint32_t Reader::bandwidth(const toml::node &n, System system) const
{
	const double bw = number(n, "bandwidth_mhz");
	std::vector<std::string> accepted;
	for (const BandwidthRow &row : bandwidths) {
		if (!(row.systems & mask_of(system)))
			continue;
		// A decimal such as 1.7 has no exact binary form, so its product with 1000 is compared
		// with a small margin. The result comes from the table and is exact: 8 and 8.0 both give
		// 8000000 Hz.
		if (std::fabs(bw * 1000 - row.khz) < 1e-6)
			return row.khz * 1000;
		// Holds only the rows that did not match, which is the full list for the system by the
		// time the failure below prints it.
		accepted.push_back(mhz_text(row.khz * 1000));
	}
	fail(n.source(),
	     fmt::format("bandwidth_mhz of a {} channel must be one of {}, not {}", system_name(system), join(accepted), bw));
}

// A non-empty list of distinct PLP ids.
std::vector<std::uint8_t> Reader::plps(const toml::node &n) const
{
	// Null when the value is not an array, so a single number such as plps = 0 gets the same
	// message as an empty list.
	const toml::array *a = n.as_array();
	if (a == nullptr || a->empty())
		fail(n.source(), fmt::format("plps must be a non-empty array of PLP ids from 0 to {}", ZARN_STREAM_ID_MAX));
	// Kept in the order of the file, which matters: the first id is the one received when the
	// demodulator chooses the PLP itself.
	std::vector<std::uint8_t> ids;
	for (const toml::node &p : *a) {
		const auto id = static_cast<std::uint8_t>(integer(p, "a PLP id", 0, ZARN_STREAM_ID_MAX));
		for (std::uint8_t seen : ids)
			if (seen == id)
				fail(p.source(), fmt::format("PLP {} is listed twice", id));
		ids.push_back(id);
	}
	return ids;
}

// How the channel is transmitted: its codes, by the names the channel's system has.
void Reader::read_transmission(const toml::table &t, Channel &c) const
{
	// No key is checked against the system here: check_channel_keys() has to run first. A key that
	// is absent leaves the value of default_channel().
	const unsigned m = mask_of(c.system);
	const char *sname = system_name(c.system);
	if (const toml::node *n = t.get("dvbt_locks"))
		c.dvbt_locks = boolean(*n, "dvbt_locks");
	if (const toml::node *n = t.get("constellation"))
		c.constellation = code(*n, "constellation", constellation_names, m, sname);
	if (const toml::node *n = t.get("fft"))
		c.fft = code(*n, "fft", fft_names, m, sname);
	if (const toml::node *n = t.get("guard_interval"))
		c.guard = code(*n, "guard_interval", guard_names, m, sname);
	if (const toml::node *n = t.get("hierarchy"))
		c.hierarchy = code(*n, "hierarchy", hierarchy_names, m, sname);
	if (const toml::node *n = t.get("code_rate_hp"))
		c.code_rate_hp = code(*n, "code_rate_hp", code_rate_names, m, sname);
	// Adding LP lets "none" through for this key alone. For code_rate_hp the mask is just T, which
	// shares no bit with the row of "none", so it is refused there.
	if (const toml::node *n = t.get("code_rate_lp"))
		c.code_rate_lp = code(*n, "code_rate_lp", code_rate_names, m | LP, sname);
	if (const toml::node *n = t.get("code_rate"))
		c.code_rate = code(*n, "code_rate", code_rate_names, m, sname);
	if (const toml::node *n = t.get("inversion"))
		c.inversion = boolean(*n, "inversion");
	if (const toml::node *n = t.get("symbol_rate"))
		c.symbol_rate = static_cast<std::uint32_t>(integer(*n, "symbol_rate", min_symbol_rate, max_symbol_rate));
}

// What the chips report while locked on the channel, and how long acquiring it takes.
void Reader::read_reported_values(const toml::table &t, Channel &c) const
{
	// Each range in this function is that of the field's type, 0 to 255, 0 to 65535 or -128 to
	// 127, so the casts keep the value.
	if (const toml::node *n = t.get("snr"))
		c.snr = static_cast<std::uint8_t>(integer(*n, "snr", 0, 255));
	if (const toml::node *n = t.get("ber_exponent"))
		c.ber_exponent = static_cast<std::uint8_t>(integer(*n, "ber_exponent", 0, 255));
	if (const toml::node *n = t.get("ber_mantissa"))
		c.ber_mantissa = static_cast<std::uint8_t>(integer(*n, "ber_mantissa", 0, 255));
	if (const toml::node *n = t.get("uncorrected"))
		c.uncorrected = static_cast<std::uint16_t>(integer(*n, "uncorrected", 0, 65535));
	if (const toml::node *n = t.get("signal_level"))
		c.signal_level = static_cast<std::int8_t>(integer(*n, "signal_level", -128, 127));
	if (const toml::node *n = t.get("ts_bit_rate"))
		c.ts_bit_rate = static_cast<std::uint16_t>(integer(*n, "ts_bit_rate", 0, 65535));
	if (const toml::node *n = t.get("ts_clk_freq"))
		c.ts_clk_freq = static_cast<std::uint16_t>(integer(*n, "ts_clk_freq", 0, 65535));
	// Replaces the time from [air] for this channel; "never" here overrides a number given there.
	if (const toml::node *n = t.get("carrier_ms"))
		c.carrier_ms = count_or_never(*n, "carrier_ms");
	if (const toml::node *n = t.get("lock_ms"))
		c.lock_ms = count_or_never(*n, "lock_ms");
}

// A [[channel]]: the system's usual parameters and the [air] acquisition times, overridden by its
// keys.
Channel Reader::read_channel(const toml::table &t, std::size_t index, DelayMs carrier_ms, DelayMs lock_ms) const
{
	// The order matters: the system selects the allowed keys and the defaults, and the defaults
	// must be in place before any key is applied over them.
	const System system = channel_system(t, index);
	check_channel_keys(t, system);
	Channel c = default_channel(system);
	// Set after default_channel() and before read_reported_values(), so that the [air] times win
	// over the built-in ones and the channel's own keys win over both.
	c.carrier_ms = carrier_ms;
	c.lock_ms = lock_ms;
	c.frequency_hz = channel_frequency(t, index);
	if (const toml::node *n = t.get("bandwidth_mhz"))
		c.bandwidth_hz = bandwidth(*n, system);
	// Comes after the frequency, which the fallback name contains: a DVB-T channel at 474 MHz
	// without a name is called "DVB-T 474 MHz".
	if (const toml::node *n = t.get("name"))
		c.name = string(*n, "name");
	else
		c.name = fmt::format("{} {} MHz", system_name(system), mhz_text(c.frequency_hz));
	if (const toml::node *n = t.get("plps"))
		c.plps = plps(*n);
	read_transmission(t, c);
	read_reported_values(t, c);
	return c;
}

Scenario Reader::read(const toml::table &root) const
{
	check_keys(root, "the scenario's top level",
		   {{"name", 0}, {"air", 0}, {"tuner", 0}, {"demodulator", 0}, {"channel", 0}});
	Scenario sc;
	// Made only for its initial carrier and lock times, which hold when [air] gives none.
	Channel defaults;
	DelayMs carrier_ms = defaults.carrier_ms;
	DelayMs lock_ms = defaults.lock_ms;
	if (const toml::node *n = root.get("name"))
		sc.name = string(*n, "name");
	// Read before the channels wherever the table stands in the file, since each channel starts
	// from its carrier and lock times. The type is tested first because as_table() gives null for
	// anything else.
	if (const toml::node *n = root.get("air")) {
		if (!n->is_table())
			fail(n->source(), fmt::format("air must be a table ([air]), not {}", type_name(*n)));
		read_air(*n->as_table(), sc, carrier_ms, lock_ms);
	}
	if (const toml::node *n = root.get("tuner")) {
		if (!n->is_table())
			fail(n->source(), fmt::format("tuner must be a table ([tuner]), not {}", type_name(*n)));
		read_tuner(*n->as_table(), sc);
	}
	if (const toml::node *n = root.get("demodulator")) {
		if (!n->is_table())
			fail(n->source(), fmt::format("demodulator must be a table ([demodulator]), not {}", type_name(*n)));
		read_demodulator(*n->as_table(), sc);
	}
	// Without this key the scenario has no channels, which is accepted: nothing is on the air.
	if (const toml::node *n = root.get("channel")) {
		if (!n->is_array_of_tables())
			fail(n->source(), fmt::format("channel must be an array of tables: write each one under "
						      "[[channel]], not {}",
						      type_name(*n)));
		// Runs parallel to sc.channels, so that an overlap found after reading can still be
		// reported at the place in the file.
		std::vector<toml::source_region> where;
		for (const toml::node &c : *n->as_array()) {
			// The size before the push is the channel's index from 0. as_table() is not null here,
			// as the array was found to hold only tables.
			sc.channels.push_back(read_channel(*c.as_table(), sc.channels.size(), carrier_ms, lock_ms));
			where.push_back(c.source());
		}
		// Two signals on the same stretch of spectrum would make the air ambiguous.
		for (std::size_t j = 1; j < sc.channels.size(); j++) {
			// Starting below j compares each pair once and puts the error at the channel that
			// comes later in the file.
			for (std::size_t i = 0; i < j; i++) {
				const Channel &a = sc.channels[i];
				const Channel &b = sc.channels[j];
				// The smaller frequency is taken from the larger because the values are unsigned
				// and would wrap around otherwise.
				const std::uint64_t apart = a.frequency_hz > b.frequency_hz ? a.frequency_hz - b.frequency_hz
											    : b.frequency_hz - a.frequency_hz;
				// Compares the distance with half of each width, doubled to stay in whole numbers.
				// Two 8 MHz channels at 474 and 482 MHz only touch, 16 MHz against 16 MHz, and are
				// accepted; at 474 and 481 MHz it is 14 against 16, an overlap.
				if (2 * apart < std::uint64_t{a.bandwidth_hz} + b.bandwidth_hz)
					fail(where[j], fmt::format("channel '{}' ({} MHz, {} MHz wide) overlaps channel "
								   "'{}' ({} MHz, {} MHz wide)",
								   b.name, mhz_text(b.frequency_hz), mhz_text(b.bandwidth_hz),
								   a.name, mhz_text(a.frequency_hz), mhz_text(a.bandwidth_hz)));
			}
		}
	}
	return sc;
}

} // namespace

ScenarioError::ScenarioError(std::string file, std::uint32_t line, std::uint32_t column, const std::string &message)
    : std::runtime_error(line != 0 ? fmt::format("{}:{}:{}: {}", file, line, column, message)
				   : fmt::format("{}: {}", file, message)),
      file_(std::move(file)), line_(line), column_(column)
{
}

// Gives the spelling that scenario files use, as do the five functions below, so a printed name
// can be copied into a file.
const char *system_name(System s)
{
	return name_of(system_names, s);
}
const char *constellation_name(Constellation c)
{
	return name_of(constellation_names, c);
}
const char *fft_name(Fft f)
{
	return name_of(fft_names, f);
}
const char *guard_name(Guard g)
{
	return name_of(guard_names, g);
}
const char *hierarchy_name(Hierarchy h)
{
	return name_of(hierarchy_names, h);
}
const char *code_rate_name(CodeRate r)
{
	return name_of(code_rate_names, r);
}

// Sets the parameters a system has and leaves the rest, among them bandwidth and PLPs, at
// Channel's initial values. A file that gives only system = "DVB-T" and a frequency thus gets
// 64-QAM, 8K, guard interval 1/4, no hierarchy and code rate 2/3.
Channel default_channel(System system)
{
	Channel c;
	c.system = system;
	switch (system) {
	case System::DvbT:
		c.constellation = Constellation::Qam64;
		c.fft = Fft::K8;
		c.guard = Guard::G1_4;
		c.hierarchy = Hierarchy::None;
		c.code_rate_hp = CodeRate::R2_3;
		c.code_rate_lp = CodeRate::None;
		break;
	case System::DvbT2:
		c.constellation = Constellation::Qam256;
		c.fft = Fft::K32;
		c.guard = Guard::G19_256;
		c.code_rate = CodeRate::R3_5;
		break;
	case System::DvbC:
		c.constellation = Constellation::Qam256;
		c.symbol_rate = 6900000;
		break;
	}
	return c;
}

Scenario default_scenario()
{
	// Read once; a text that does not read would throw at the first call, and the test of the
	// built-in channels makes that a build's failure rather than a user's.
	static const Scenario built_in = parse_scenario(built_in_scenario_text, "sim/scenarios/example.toml (built in)");
	// Returned as a copy, so a caller can change its scenario without changing what the next call
	// gives.
	return built_in;
}

// Reads no file: the source is only the name shown in errors. Both stages, the TOML syntax and the
// meaning of the keys, report through ScenarioError, so callers have one type to catch.
Scenario parse_scenario(std::string_view text, std::string_view source)
{
	const std::string file(source);
	toml::table root;
	try {
		// Only the parse is inside the try block; Reader's errors already have the right type and
		// pass through unchanged.
		root = toml::parse(text, source);
	} catch (const toml::parse_error &e) {
		throw ScenarioError(file, e.source().begin.line, e.source().begin.column,
				    fmt::format("not valid TOML: {}", e.description()));
	}
	return Reader(file).read(root);
}

Scenario load_scenario(const std::filesystem::path &path)
{
	// A directory opens like a file on Linux but reads as nothing: it would pass for an empty air.
	std::error_code ec;
	// The overload with an error code does not throw. For a path that does not exist it gives
	// false, and opening the file below then reports the reason.
	if (std::filesystem::is_directory(path, ec))
		throw ScenarioError(path.string(), 0, 0, "is a directory; give a scenario file (TOML)");
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw ScenarioError(path.string(), 0, 0,
				    fmt::format("cannot open the scenario file: {}", std::strerror(errno)));
	std::ostringstream text;
	// An empty file leaves the text empty, which is valid TOML and gives a scenario without
	// channels.
	text << in.rdbuf();
	if (in.bad())
		throw ScenarioError(path.string(), 0, 0, "cannot read the scenario file");
	return parse_scenario(text.str(), path.string());
}

} // namespace zarn::sim
