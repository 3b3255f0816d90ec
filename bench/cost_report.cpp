// SPDX-License-Identifier: GPL-2.0
// zarn_cost_report: runs each driver operation on the simulated front end and prints, per group, a
// table of what it cost on the wire beside the protocol minimum of what it had to achieve, then
// where the difference comes from. Exits 1 when the minimum of some kind exceeds what the driver
// sent (the needs claim more than the driver achieves, or a shape is wrong), when an operation left
// the chips in a wrong state, or when a command shape is not the chip model's; 2 on a wrong command
// line.
#include "cost_report.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace zarn::bench {

// Each transfer is timed on its own, so only the list of lengths matters, not how it is split into
// exchanges. A 7-byte frame with a 1-byte reply gives 2 transfers and 8 bytes; at 400 kHz that is
// 182500 + 47500 = 230000 ns. The bytes leave out the address byte, the times include it.
Figures figures_of(const std::vector<Exchange> &exchanges)
{
	Figures f;
	for (const Exchange &x : exchanges)
		for (std::size_t len : x.transfers) {
			f.transfers++;
			f.bytes += len;
			f.ns_100k += wire_ns(len, standard_mode);
			f.ns_400k += wire_ns(len, fast_mode);
		}
	return f;
}

namespace {

using sim::ChipId;

// These two instances serve only as lookup tables. They are static because row_of hands out
// references to rows found through them.
const sim::Chip &chip_model(ChipId chip)
{
	static const sim::Demodulator demod;
	static const sim::Tuner tuner;
	if (chip == ChipId::Demod)
		return demod;
	return tuner;
}

// The chip model's row for a command: a check that both agree on its shape.
const sim::CommandRow &row_of(const protocol::Command &c)
{
	// The lookup gets a frame of the full length, with zeros after the prefix. prefix_len must not
	// exceed frame_len, or the copy would run past the end of the buffer.
	sim::Bytes frame(c.frame_len, 0);
	std::copy(c.prefix.begin(), c.prefix.begin() + c.prefix_len, frame.begin());
	const sim::CommandRow *row = chip_model(chip_of(c)).find(frame);
	// The exception passes through the whole measurement to main, which prints it and exits with
	// 1.
	if (row == nullptr || row->reply_len() != c.reply_len)
		throw std::logic_error(fmt::format("{} knows no command 0x{:02X} of {} bytes with a {}-byte reply",
						   protocol::chip_name(c.chip), c.prefix[0], c.frame_len, c.reply_len));
	return *row;
}

const protocol::Command &property_of(ChipId chip)
{
	return chip == ChipId::Demod ? protocol::demod::property : protocol::tuner::property;
}

// A reply length of 0 means that the command has no reply, so no read is added: 7 and 1 give
// transfers {7, 1}, 7 and 0 give {7}.
Exchange exchange_of(std::string what, std::size_t frame_len, std::size_t reply_len)
{
	Exchange x{std::move(what), {frame_len}};
	if (reply_len != 0)
		x.transfers.push_back(reply_len);
	return x;
}

} // namespace

// The name comes from the chip model's row, as in Recorder::on, because measure pairs the two
// sides by this text alone. The lookup also checks the command's shape and throws if it does not
// match.
std::string command_name(const protocol::Command &c)
{
	return fmt::format("{} {}", protocol::chip_name(c.chip), row_of(c).name());
}

// Recorder and Needs::minimum both build the name here, so a property's writes pair up by id.
// why() looks for the word " property " in it.
std::string property_name(ChipId chip, std::uint16_t id)
{
	return fmt::format("{} property 0x{:04X}", sim::chip_name(chip), id);
}

std::string status_read_name(ChipId chip)
{
	return fmt::format("{} status read", sim::chip_name(chip));
}

std::string firmware_name(ChipId chip)
{
	return fmt::format("{} firmware", sim::chip_name(chip));
}

// Keeps one entry per chip and property, creating it on first use. The reference is good only
// until the next entry is added, since the vector may then move its elements.
Needs::Hold &Needs::hold_of(ChipId chip, std::uint16_t id)
{
	for (Hold &h : holds_)
		if (h.chip == chip && h.id == id)
			return h;
	return holds_.emplace_back(Hold{chip, id, {}, std::nullopt});
}

// Only the command's address is kept, so the command must outlive the needs. With times 0 the
// entry adds nothing to the minimum.
Needs &Needs::send(const protocol::Command &c, std::size_t times)
{
	sends_.push_back({&c, times});
	return *this;
}

// A second call for the same property replaces the final value; the values from hold_first stay.
Needs &Needs::hold(ChipId chip, std::uint16_t id, std::uint16_t value)
{
	hold_of(chip, id).last = value;
	return *this;
}

// Values are kept in the order of the calls, which is the order in which minimum() counts their
// writes.
Needs &Needs::hold_first(ChipId chip, std::uint16_t id, std::uint16_t value)
{
	hold_of(chip, id).first.push_back(value);
	return *this;
}

Needs &Needs::hold_all(ChipId chip, std::span<const Setting> settings)
{
	for (const Setting &p : settings)
		hold(chip, p.id, p.value);
	return *this;
}

// Lines of length 0 cost no frame and are skipped; a longer length than a line can carry is cut to
// line_payload_max.
Needs &Needs::line_image(ChipId chip, const firmware_struct *fw, std::size_t lines)
{
	Pieces p{chip, {}};
	for (std::size_t i = 0; i < lines; i++)
		if (fw[i].firmware_len != 0)
			p.lengths.push_back(std::min<std::size_t>(fw[i].firmware_len, protocol::line_payload_max));
	images_.push_back(std::move(p));
	return *this;
}

// Only the size matters for the cost, so the data pointer is not used. With 8-byte records, 20
// bytes give pieces of 8, 8 and 4.
Needs &Needs::record_image(ChipId chip, const u8 *, std::size_t size)
{
	Pieces p{chip, std::vector<std::size_t>(size / protocol::record_bytes, protocol::record_bytes)};
	if (size % protocol::record_bytes != 0)
		p.lengths.push_back(size % protocol::record_bytes);
	images_.push_back(std::move(p));
	return *this;
}

Needs &Needs::learn(ChipId chip, std::size_t reads)
{
	reads_.emplace_back(chip, reads);
	return *this;
}

// Judges only final values, so a property with nothing but earlier values is passed over. A
// property that the chip has no entry for counts as not held.
std::string Needs::unmet(const sim::Frontend &fe) const
{
	std::string wrong;
	for (const Hold &h : holds_) {
		if (!h.last)
			continue;
		const auto &props = h.chip == ChipId::Demod ? fe.demod.state().properties : fe.tuner.state().properties;
		const auto held = props.find(h.id);
		if (held == props.end() || held->second != *h.last)
			wrong += fmt::format("{}{} is not 0x{:04X}", wrong.empty() ? "" : "; ", property_name(h.chip, h.id),
					     *h.last);
	}
	return wrong;
}

// The exchanges come out grouped by kind of need, not in an order that would work on the bus; the
// callers only add them up.
std::vector<Exchange> Needs::minimum() const
{
	std::vector<Exchange> out;
	bool tuner_traffic = false;
	// Needs of every kind go through here so that any tuner exchange is noticed and the gate
	// window below gets charged.
	auto add = [&](ChipId chip, Exchange x) {
		tuner_traffic = tuner_traffic || chip == ChipId::Tuner;
		out.push_back(std::move(x));
	};
	auto write_property = [&](ChipId chip, std::uint16_t id) {
		const protocol::Command &property = property_of(chip);
		add(chip, exchange_of(property_name(chip, id), property.frame_len, property.reply_len));
	};
	// Called only for the check: property writes take their name from the id, so their shape would
	// otherwise never be compared with the chip model.
	row_of(protocol::demod::property);
	row_of(protocol::tuner::property);

	for (const Send &i : sends_)
		for (std::size_t n = 0; n < i.times; n++)
			add(chip_of(*i.command),
			    exchange_of(command_name(*i.command), i.command->frame_len, i.command->reply_len));

	// One write per value in turn; a value equal to the one before it needs no write of its own.
	for (const Hold &h : holds_) {
		// Works on a copy with the final value added last. First values 1, 0 and a final 0 make 1,
		// 0, 0, which costs two writes.
		std::vector<std::uint16_t> values = h.first;
		if (h.last)
			values.push_back(*h.last);
		for (std::size_t v = 0; v < values.size(); v++)
			if (v == 0 || values[v] != values[v - 1])
				write_property(h.chip, h.id);
	}
	for (const Pieces &p : images_)
		for (std::size_t len : p.lengths)
			add(p.chip, exchange_of(firmware_name(p.chip), len, protocol::piece_reply_len));
	for (const auto &[chip, reads] : reads_)
		for (std::size_t n = 0; n < reads; n++)
			add(chip, Exchange{status_read_name(chip), {1}});

	// Two gate frames, open and close, however much tuner traffic there is. Both fall under one
	// kind, so the driver's gate frames are compared with a count of 2.
	if (tuner_traffic) {
		const protocol::Command &gate = protocol::demod::gate;
		out.push_back(exchange_of(command_name(gate), gate.frame_len, gate.reply_len));
		out.push_back(exchange_of(command_name(gate), gate.frame_len, gate.reply_len));
	}
	return out;
}

namespace {

// Groups the driver's transfers into exchanges: a write opens one for its chip, the reads of that
// chip that follow it, up to the first that shows clear-to-send, belong to it; any other read is a
// status read of its own.
class Recorder {
public:
	// Relies on events arriving in bus order, since a read is assigned by what was last written to
	// its chip.
	void on(const sim::TraceEvent &e)
	{
		if (e.dir == sim::Direction::Sleep) {
			sleep_ms += e.sleep_ms;
			return;
		}
		// A failed transfer still counts as a transfer, with no payload; wire_ns then charges it
		// the address byte alone.
		const std::size_t moved = e.result < 0 ? 0 : e.len;
		// An event that names no chip is booked on the demodulator, so that its traffic stays in
		// the totals.
		const ChipId chip = e.chip.value_or(ChipId::Demod);
		const std::size_t c = static_cast<std::size_t>(chip);
		if (e.dir == sim::Direction::Write) {
			std::string what = fmt::format("{} {}", sim::chip_name(chip),
						       e.command != nullptr ? e.command->name() : "unknown frame");
			// Property writes are told apart by id, taken low byte first from bytes 2 and 3: 0x11,
			// 0x07 gives 0x0711. The rows are compared by address, so this needs the front end's
			// chips and the models in chip_model to share their row objects.
			if (e.command == &row_of(property_of(chip)))
				what = property_name(chip, static_cast<std::uint16_t>(e.bytes[2] | (e.bytes[3] << 8)));
			exchanges.push_back({std::move(what), {moved}});
			// Taken after the push, the size is the new exchange's index plus 1. A write that
			// follows an unanswered one takes over the reads from then on.
			open_[c] = exchanges.size();
			return;
		}
		if (open_[c] != 0) {
			exchanges[open_[c] - 1].transfers.push_back(moved);
		} else {
			exchanges.push_back({status_read_name(chip), {moved}});
		}
		// A busy, empty or failed read leaves the exchange open, so repeated polls all count
		// towards the same command. Once clear-to-send is seen, a further read becomes a status
		// read.
		if (moved != 0 && !e.bytes.empty() && (e.bytes[0] & protocol::status_cts) != 0)
			open_[c] = 0;
	}

	std::vector<Exchange> exchanges;
	std::uint64_t sleep_ms = 0;

private:
	// Indexed by the numeric value of ChipId, which must therefore be 0 or 1.
	std::size_t open_[2] = {0, 0}; // 1 + index of the exchange awaiting its reply, per chip
};

struct Run {
	std::vector<Exchange> exchanges;
	std::uint64_t sleep_ms = 0;
	std::uint64_t virtual_us = 0; // time on the simulator's clock
	std::string problem;          // protocol errors or a failed check
};

// Joins messages with "; " and ignores empty ones, so results of checks can be passed in as they
// are.
void append(std::string &to, const std::string &what)
{
	if (!what.empty())
		to += (to.empty() ? "" : "; ") + what;
}

// One run on a fresh front end whose chips take `busy_reads` reads before each reply is ready; its
// simulated time counts the driver's sleeps and the simulator's own bus time at 400 kHz.
Run run_once(const Operation &op, unsigned int busy_reads)
{
	Run r;
	sim::Frontend fe;
	host::ClockBinding clock(fe);
	fe.tracing = false;
	zarn_state state{};
	zarn_op_attach(&state, fe.adapter(), 0, 0);
	if (op.prepare)
		op.prepare(fe, state);
	// The bus speed, the busy reads, the recorder and the start time are all set after prepare, so
	// that the set-up adds nothing to the figures.
	fe.bus_hz = fast_mode.clock_hz;
	fe.set_busy_reads(busy_reads);
	Recorder rec;
	fe.on_event = [&rec](const sim::TraceEvent &e) { rec.on(e); };
	const std::uint64_t start_us = fe.now_us();
	op.run(state);
	// The recorder is detached before its list is moved out and before the checks, so that nothing
	// later is recorded.
	fe.on_event = nullptr;
	r.virtual_us = fe.now_us() - start_us;
	r.exchanges = std::move(rec.exchanges);
	r.sleep_ms = rec.sleep_ms;
	// The needs are checked first, then protocol errors, then the operation's own check; every
	// complaint is kept, not just the first.
	append(r.problem, op.needs.unmet(fe));
	for (const std::string &e : fe.protocol_errors())
		append(r.problem, e);
	if (op.check)
		append(r.problem, op.check(fe));
	return r;
}

// Exchanges of one kind on one side.
struct Tally {
	std::size_t count = 0;
	std::size_t transfers = 0;
	std::size_t bytes = 0;
};

// A kind seen for the first time starts from a zeroed entry. The map keeps kinds sorted by name,
// which fixes the order of the notes.
std::map<std::string, Tally> tally(const std::vector<Exchange> &exchanges)
{
	std::map<std::string, Tally> t;
	for (const Exchange &x : exchanges) {
		Tally &k = t[x.what];
		k.count++;
		k.transfers += x.transfers.size();
		for (std::size_t len : x.transfers)
			k.bytes += len;
	}
	return t;
}

// Why a kind can cost less than the driver spends on it.
const char *why(const std::string &what)
{
	// Matches on the wording made by the naming functions above, so a change there must be made
	// here too. An empty result means that the note is printed without a reason.
	if (what.find(" property ") != std::string::npos)
		return "only the values needed in turn cost a write (the last write wins)";
	if (what.ends_with(" gate"))
		return "one gate window carries all of an operation's tuner traffic";
	if (what.ends_with(" restart"))
		return "one restart per acquisition";
	if (what.ends_with(" status read"))
		return "reads no flag the operation needs: the next command's reply shows clear-to-send";
	return "";
}

struct Result {
	// Points into the caller's list of groups, which must outlive the result.
	const Operation *op = nullptr;
	Figures core, min;
	std::uint64_t sleep_ms = 0;
	std::uint64_t busy_us = 0;
	std::vector<std::string> notes; // one per kind that differs
	bool below_minimum = false;
	std::string problem;
};

// Runs the operation twice. The traffic is compared using chips that answer at once, because the
// minimum allows one read per reply; the run with busy chips supplies only its simulated time and
// any problem of its own.
Result measure(const Operation &op)
{
	Result r;
	r.op = &op;
	const Run at_once = run_once(op, 0);
	const Run busy = run_once(op, 1);
	const std::vector<Exchange> minimum = op.needs.minimum();
	r.core = figures_of(at_once.exchanges);
	r.min = figures_of(minimum);
	r.sleep_ms = at_once.sleep_ms;
	r.busy_us = busy.virtual_us;
	r.problem = at_once.problem;
	// The same complaint from both runs is reported once.
	if (busy.problem != at_once.problem)
		append(r.problem, busy.problem);

	const std::map<std::string, Tally> core = tally(at_once.exchanges);
	const std::map<std::string, Tally> min = tally(minimum);
	// First is the driver's side, second the minimum's. A kind found on one side only has zeros on
	// the other, so needless status reads show as, say, 3 sent, 0 needed.
	std::map<std::string, std::pair<Tally, Tally>> kinds;
	for (const auto &[what, t] : core)
		kinds[what].first = t;
	for (const auto &[what, t] : min)
		kinds[what].second = t;
	for (const auto &[what, sides] : kinds) {
		const auto &[c, m] = sides;
		if (c.count == m.count && c.bytes == m.bytes)
			continue;
		// One figure below the need is enough, so extra bytes cannot hide a missing command.
		const bool short_of = c.count < m.count || c.bytes < m.bytes;
		r.below_minimum = r.below_minimum || short_of;
		// Converted to signed before subtracting; in unsigned arithmetic a shortfall would wrap to
		// a huge number.
		const long dt = static_cast<long>(c.transfers) - static_cast<long>(m.transfers);
		const long db = static_cast<long>(c.bytes) - static_cast<long>(m.bytes);
		std::string note = fmt::format("{:<22} {:>3} sent, {:>3} needed, {:+} transfers, {:+} bytes", what, c.count,
					       m.count, dt, db);
		if (short_of)
			note += ": BELOW THE MINIMUM";
		else if (*why(what) != '\0')
			note += fmt::format(": {}", why(what));
		r.notes.push_back(std::move(note));
	}
	// The totals are compared as well, because the loop above does not test transfers or wire
	// time. This sets the flag without adding a note.
	if (r.min.transfers > r.core.transfers || r.min.bytes > r.core.bytes || r.min.ns_100k > r.core.ns_100k ||
	    r.min.ns_400k > r.core.ns_400k)
		r.below_minimum = true;
	return r;
}

std::string ms(std::uint64_t ns)
{
	return fmt::format("{:.3f}", static_cast<double>(ns) / 1e6);
}

// A minimum of 0 has no percentage: it gives "0%" if the driver sent nothing either, else "-". For
// 150 against 100 the result is "50.0%".
std::string percent(std::uint64_t core, std::uint64_t min)
{
	if (min == 0)
		return core == 0 ? "0%" : "-";
	return fmt::format("{:.1f}%",
			   100.0 * (static_cast<double>(core) - static_cast<double>(min)) / static_cast<double>(min));
}

long over(std::size_t core, std::size_t min)
{
	return static_cast<long>(core) - static_cast<long>(min);
}

// The times are unsigned, so the smaller is taken from the larger and the minus sign is put in
// front by hand. The widths 8, 8, 6 and 5 with three spaces fill the 30 columns of the heading.
std::string time_columns(std::uint64_t core, std::uint64_t min)
{
	const std::string excess = core >= min ? ms(core - min) : "-" + ms(min - core);
	return fmt::format("{:>8} {:>8} {:>6} {:>5}", ms(core), ms(min), excess, percent(core, min));
}

void print_group(const std::string &title, const std::vector<Result> &results)
{
	// The length of the heading "operation", the least width the first column can have.
	std::size_t width = 9;
	for (const Result &r : results)
		width = std::max(width, r.op->name.size());
	std::printf("%s\n", title.c_str());
	// The group headings span the columns below them: 5+5+3 and two spaces make 15, 6+6+4 and two
	// spaces make 18.
	std::printf("%s\n", fmt::format("  {:<{}}  {:^15}  {:^18}  {:^30}  {:^30}  {:>5}  {:>7}", "", width, "transfers",
					"bytes", fmt::format("bus ms, {}", standard_mode.name),
					fmt::format("bus ms, {}", fast_mode.name), "core", "busy")
				    .c_str());
	std::printf("%s\n", fmt::format("  {:<{}}  {:>5} {:>5} {:>3}  {:>6} {:>6} {:>4}  {:>8} {:>8} {:>6} {:>5}  "
					"{:>8} {:>8} {:>6} {:>5}  {:>5}  {:>7}",
					"operation", width, "core", "min", "+", "core", "min", "+", "core", "min", "+", "+%",
					"core", "min", "+", "+%", "sleep", "chip ms")
				    .c_str());
	for (const Result &r : results)
		std::printf("%s\n", fmt::format("  {:<{}}  {:>5} {:>5} {:>3}  {:>6} {:>6} {:>4}  {}  {}  {:>5}  {:>7.0f}",
						r.op->name, width, r.core.transfers, r.min.transfers,
						over(r.core.transfers, r.min.transfers), r.core.bytes, r.min.bytes,
						over(r.core.bytes, r.min.bytes), time_columns(r.core.ns_100k, r.min.ns_100k),
						time_columns(r.core.ns_400k, r.min.ns_400k), r.sleep_ms,
						static_cast<double>(r.busy_us) / 1000.0)
					    .c_str());
	bool any = false;
	const std::vector<std::string> *last_notes = nullptr;
	for (const Result &r : results) {
		if (r.notes.empty() && r.problem.empty())
			continue;
		if (!any)
			std::printf("  Where the driver sends more than the minimum:\n");
		any = true;
		// Compared with the last operation printed in full, so several equal ones in a row all
		// refer to it. One with a problem of its own is always written out.
		if (last_notes != nullptr && *last_notes == r.notes && r.problem.empty()) {
			std::printf("  %s: as above\n", r.op->name.c_str());
			continue;
		}
		last_notes = &r.notes;
		std::printf("  %s\n", r.op->name.c_str());
		for (const std::string &n : r.notes)
			std::printf("    %s\n", n.c_str());
		if (!r.problem.empty())
			std::printf("    WRONG: %s\n", r.problem.c_str());
	}
	if (!any)
		std::printf("  Every operation of this group sends its minimum.\n");
	std::printf("\n");
}

// Every provider of operations; add new ones here.
std::vector<Group> all_groups()
{
	// The groups are run and printed in this order.
	return {bringup_operations(), tuning_operations(), readings_operations()};
}

// The operations whose name contains `only` (all when it is empty), measured; or, with `list`,
// their names printed instead.
struct Measured {
	int run = 0;
	int wrong = 0;                                                   // below the minimum, or a chip left in a wrong state
	std::vector<std::pair<std::string, std::vector<Result>>> tables; // per group with any
};

// Everything is measured before anything is printed, so a command shape that fails its check ends
// the run with no tables. When listing, no operation runs and the result stays empty.
Measured measure_selected(const std::vector<Group> &groups, const std::string &only, bool list)
{
	Measured m;
	for (const Group &g : groups) {
		std::vector<Result> results;
		for (const Operation &op : g.operations) {
			// A plain, case-sensitive substring match: "warm init" selects both the wake-up and
			// the one after sleep.
			if (!only.empty() && op.name.find(only) == std::string::npos)
				continue;
			if (list) {
				std::printf("%s\n", op.name.c_str());
				continue;
			}
			m.run++;
			results.push_back(measure(op));
			if (results.back().below_minimum || !results.back().problem.empty())
				m.wrong++;
		}
		// A group with no selected operation gets no table, not even a heading.
		if (!results.empty())
			m.tables.emplace_back(g.title, std::move(results));
	}
	return m;
}

void print_tables(const Measured &m)
{
	if (!m.tables.empty())
		std::printf("What each driver operation sends on the I2C bus of the simulated front end (chips\n"
			    "answering at once), beside the least the chips' protocol needs for what the operation\n"
			    "achieves. Wire time: 9 clocks a byte, the address byte included, plus start, stop and\n"
			    "bus free time at the I2C standard-mode and fast-mode minimums. +: the driver's excess;\n"
			    "+%%: excess over the minimum; core sleep: the driver's sleeps in ms; busy chip ms: the\n"
			    "operation's simulated time (sleeps and bus time at 400 kHz) when each chip takes one\n"
			    "busy read before every reply.\n\n");
	for (const auto &[title, results] : m.tables)
		print_group(title, results);
}

} // namespace
} // namespace zarn::bench

int main(int argc, char **argv)
{
	using namespace zarn::bench;
	CLI::App app{"Runs each driver operation on the simulated front end (chips that answer at once) and\n"
		     "prints its I2C transfers, bytes and wire time at 100 and 400 kHz beside the minimum the\n"
		     "chips' protocol allows for what the operation achieves, the excess kind by kind, the\n"
		     "driver's sleeps, and the operation's simulated time with chips that take one busy read\n"
		     "per command. Exit status: 0 every minimum at or below the driver's figures, 1 a minimum\n"
		     "above them, a chip left in a wrong state or a command shape the chip models do not\n"
		     "know, 2 wrong command line.",
		     "zarn_cost_report"};
	std::string only;
	bool list = false;
	app.add_option("-o,--only", only, "Run only the operations whose name contains this text");
	app.add_flag("-l,--list", list, "List the operations and exit");
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		// CLI11 also throws for --help, with exit code 0; exit prints the text and returns the
		// code. Every other code is turned into 2.
		const int rc = app.exit(e);
		return rc == 0 ? 0 : 2;
	}

	try {
		const std::vector<Group> groups = all_groups(); // the results point into it
		const Measured m = measure_selected(groups, only, list);
		print_tables(m);
		// Comes before the test for an empty run, because listing leaves the count at 0.
		if (list)
			return 0;
		if (m.run == 0) {
			std::fprintf(stderr, "zarn_cost_report: no operation matches --only \"%s\" (see --list)\n",
				     only.c_str());
			return 2;
		}
		// The string made by fmt::format lives until the end of the whole statement, so the
		// pointer from c_str() holds for the printf call.
		std::printf("%d operation%s%s\n", m.run, m.run == 1 ? "" : "s",
			    m.wrong == 0 ? ", none below its minimum or left wrong"
					 : fmt::format(", {} below the minimum or left wrong", m.wrong).c_str());
		return m.wrong == 0 ? 0 : 1;
	} catch (const std::logic_error &e) {
		// Reached when row_of finds a command that the chip model does not know in that shape.
		std::fprintf(stderr, "zarn_cost_report: %s\n", e.what());
		return 1;
	}
}
