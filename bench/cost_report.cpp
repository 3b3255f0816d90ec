// zarn_cost_report: runs each driver operation on the simulated front end and prints what it cost
// on the bus beside the protocol minimum. Exits 1 when any figure differs from the minimum or an
// operation left the chips in a wrong state, 2 on a wrong command line.
#include "cost_report.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>

namespace zarn::bench {

Minimum &Minimum::command(const Command &c, std::size_t times)
{
	for (std::size_t i = 0; i < times; i++)
		exchange(c.frame_len, c.reply_len);
	return *this;
}

Minimum &Minimum::exchange(std::size_t frame_len, std::size_t reply_len)
{
	transfers_.push_back({false, frame_len});
	if (reply_len != 0)
		transfers_.push_back({true, reply_len});
	return *this;
}

Minimum &Minimum::read(std::size_t len)
{
	transfers_.push_back({true, len});
	return *this;
}

Minimum &Minimum::sleep(unsigned int ms, std::size_t times)
{
	sleeps_.insert(sleeps_.end(), times, ms);
	return *this;
}

Minimum &Minimum::line_image(const firmware_struct *fw, std::size_t lines)
{
	for (std::size_t i = 0; i < lines; i++)
		if (fw[i].firmware_len != 0)
			exchange(fw[i].firmware_len, 1);
	return *this;
}

Minimum &Minimum::record_image(const u8 *, std::size_t size, std::size_t per_record)
{
	for (std::size_t i = 0; i < size / per_record; i++)
		exchange(per_record, 1);
	if (size % per_record != 0)
		exchange(size % per_record, 1);
	return *this;
}

Figures Minimum::figures() const
{
	Figures f;
	for (const Transfer &t : transfers_) {
		f.transfers++;
		(t.read ? f.reads : f.writes)++;
		f.bytes += t.len;
		f.bus_ns_100k += transfer_time_ns(t.len, 100000);
		f.bus_ns_400k += transfer_time_ns(t.len, 400000);
	}
	f.sleeps = sleeps_.size();
	for (unsigned int ms : sleeps_)
		f.sleep_ms += ms;
	return f;
}

namespace {

struct Measured {
	Figures figures;
	std::string problem; // protocol errors or a failed check
};

// One run of the operation at one bus clock on a fresh front end.
sim::BusStats run_once(const Operation &op, unsigned int bus_hz, std::string &problem)
{
	sim::Frontend fe;
	host::ClockBinding clock(fe);
	fe.bus_hz = bus_hz;
	fe.tracing = false;
	zarn_state state{};
	zarn_op_attach(&state, fe.adapter(), 0, 0);
	if (op.prepare)
		op.prepare(fe, state);
	fe.clear_stats();
	op.run(state);
	const sim::BusStats stats = fe.stats();
	for (const std::string &e : fe.protocol_errors())
		problem += (problem.empty() ? "" : "; ") + e;
	if (op.check) {
		const std::string wrong = op.check(fe);
		if (!wrong.empty())
			problem += (problem.empty() ? "" : "; ") + wrong;
	}
	return stats;
}

Measured measure(const Operation &op)
{
	Measured m;
	std::string problem_100k;
	const sim::BusStats slow = run_once(op, 100000, problem_100k);
	const sim::BusStats fast = run_once(op, 400000, m.problem);
	m.figures = {fast.transfers, fast.writes, fast.reads, fast.bytes, slow.bus_time_ns,
		     fast.bus_time_ns, fast.sleeps, fast.sleep_ms};
	if (slow.transfers != fast.transfers || slow.bytes != fast.bytes || slow.sleeps != fast.sleeps)
		m.problem += (m.problem.empty() ? "" : "; ") + std::string("the run at 100 kHz made other transfers");
	return m;
}

std::string ms(std::uint64_t ns)
{
	return fmt::format("{:.3f}", static_cast<double>(ns) / 1e6);
}

std::string row(const char *what, const Figures &f)
{
	return fmt::format("  {:<8} {:>9} {:>7} {:>7} {:>8} {:>14} {:>14} {:>7} {:>9}", what, f.transfers, f.writes,
			   f.reads, f.bytes, ms(f.bus_ns_100k), ms(f.bus_ns_400k), f.sleeps, f.sleep_ms);
}

// Every provider of operations; add new ones here.
std::vector<Operation> all_operations()
{
	std::vector<Operation> all;
	for (auto provider : {bringup_operations, readings_operations, tuning_operations}) {
		std::vector<Operation> ops = provider();
		for (Operation &op : ops)
			all.push_back(std::move(op));
	}
	return all;
}

} // namespace
} // namespace zarn::bench

int main(int argc, char **argv)
{
	using namespace zarn::bench;
	CLI::App app{"Runs each driver operation on the simulated front end (chips that answer at once) and\n"
		     "prints its I2C transfers, bytes on the bus, bus time at 100 and 400 kHz and sleeps beside\n"
		     "the protocol minimum. Exit status: 0 all equal, 1 a figure differs or a chip ended in a\n"
		     "wrong state, 2 wrong command line.",
		     "zarn_cost_report"};
	std::string only;
	bool list = false;
	app.add_option("-o,--only", only, "Run only the operations whose name contains this text");
	app.add_flag("-l,--list", list, "List the operations and exit");
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		const int rc = app.exit(e);
		return rc == 0 ? 0 : 2;
	}

	std::vector<Operation> ops;
	for (Operation &op : all_operations())
		if (list || only.empty() || op.name.find(only) != std::string::npos)
			ops.push_back(std::move(op));
	if (list) {
		for (const Operation &op : ops)
			std::printf("%s\n", op.name.c_str());
		return 0;
	}
	if (ops.empty()) {
		std::fprintf(stderr, "zarn_cost_report: no operation matches --only \"%s\" (see --list)\n", only.c_str());
		return 2;
	}

	std::printf("%-10s %9s %7s %7s %8s %14s %14s %7s %9s\n", "", "transfers", "writes", "reads", "bytes",
		    "bus ms 100kHz", "bus ms 400kHz", "sleeps", "sleep ms");
	int differing = 0;
	int run = 0;
	for (const Operation &op : ops) {
		run++;
		const Measured m = measure(op);
		const Figures min = op.minimum.figures();
		const bool equal = m.figures == min;
		std::printf("%s\n%s\n%s\n", op.name.c_str(), row("driver", m.figures).c_str(), row("minimum", min).c_str());
		std::printf("  %s\n", equal ? "= minimum" : "DIFFERS from the minimum");
		if (!m.problem.empty())
			std::printf("  WRONG: %s\n", m.problem.c_str());
		if (!equal || !m.problem.empty())
			differing++;
	}
	std::printf("\n%d operation%s, %d at the minimum%s\n", run, run == 1 ? "" : "s", run - differing,
		    differing == 0 ? "" : fmt::format(", {} NOT", differing).c_str());
	return differing == 0 ? 0 : 1;
}
