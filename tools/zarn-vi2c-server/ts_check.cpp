// SPDX-License-Identifier: GPL-2.0
// Checks of a recorded transport stream, and the zarn-ts-check command line.
#include "ts_check.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn::ts {
namespace {

// Cuts a recording into 188-byte packets, counts them per PID and judges the result. feed()
// appends to a buffer, scan() takes whole packets off its front and finds the packet grid again
// after damage, and packet() updates the continuity and PCR state of one PID. finish() must follow
// the last feed(), because out of sync only then is a final packet accepted with none after it to
// confirm it. failures() and report() just read the counters. ts_check_main() turns options into
// requirements, feeds the file and maps the outcome to an exit code.
constexpr std::size_t packet_size = 188;
constexpr std::uint8_t sync_byte = 0x47;
constexpr std::uint16_t null_pid = 0x1FFF;
constexpr std::uint64_t pcr_range = (std::uint64_t{1} << 33) * 300; // the PCR wraps here

std::string pid_text(std::uint16_t pid)
{
	return fmt::format("0x{:04X}", pid);
}

std::string plural(std::uint64_t n, const char *one, const char *many)
{
	return fmt::format("{} {}", n, n == 1 ? one : many);
}

} // namespace

// A piece may end anywhere: the bytes of a packet cut by its end stay in the buffer until the next
// call brings the rest.
void StreamCheck::feed(std::span<const std::uint8_t> bytes)
{
	buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
	scan(false);
}

void StreamCheck::finish()
{
	scan(true);
	// scan() leaves fewer than packet_size bytes here, so they can't be a packet.
	tail_ = buffer_.size();
}

// Takes the whole packets at the front of the buffer. Out of sync, a packet is taken to start at
// a sync byte that has another one packet_size bytes on (or that is the input's last packet).
void StreamCheck::scan(bool at_end)
{
	const std::size_t n = buffer_.size();
	// 1: a packet starts at q; 0: none does; -1: not known before more input comes.
	auto starts = [&](std::size_t q) -> int {
		if (buffer_[q] != sync_byte)
			return 0;
		if (q + packet_size < n)
			return buffer_[q + packet_size] == sync_byte ? 1 : 0;
		return at_end && q + packet_size == n ? 1 : -1;
	};
	std::size_t at = 0;
	while (n - at >= packet_size) {
		// In sync, the packet's own sync byte is enough. Not looking at the next one lets the last
		// whole packet of a piece be taken at once.
		if (in_sync_ && buffer_[at] == sync_byte) {
			packet(std::span<const std::uint8_t, packet_size>(buffer_.data() + at, packet_size));
			at += packet_size;
			continue;
		}
		if (in_sync_) {
			// in_sync_ stays false until a start is found, so one stretch of damage counts as one
			// loss however long the search takes. offset_ still belongs to the front of the
			// buffer, which makes offset_ + at the position in the whole input.
			if (sync_losses_++ == 0)
				first_loss_at_ = offset_ + at;
			in_sync_ = false;
		}
		// Most often one packet is damaged and the next starts where it should.
		if (at + 2 * packet_size <= n && starts(at + packet_size) == 1) {
			// Looking here before the byte-by-byte search keeps two chance 0x47 bytes, 188 apart
			// inside payloads, from setting a wrong grid.
			skipped_ += packet_size;
			at += packet_size;
			in_sync_ = true;
			continue;
		}
		std::size_t q = at;
		int found = 0;
		// Stops where a whole packet no longer fits. With no start found, q ends at n - 187 and
		// those last 187 bytes are kept, since a packet may still begin among them. With three
		// noise bytes before a good stream, q stops at 3 and skipped_ grows by 3.
		for (; q + packet_size <= n; ++q)
			if ((found = starts(q)) != 0)
				break;
		skipped_ += q - at;
		at = q;
		if (found != 1)
			break; // wait for more input at q
		in_sync_ = true;
	}
	// The buffer and offset_ must move by the same amount: bytes() adds offset_ to the buffer's
	// size to get the total fed.
	buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
	offset_ += at;
}

void StreamCheck::packet(std::span<const std::uint8_t, 188> p)
{
	packets_++;
	const auto pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
	PidCount &c = pids_[pid];
	c.packets++;
	if (p[1] & 0x80)
		c.transport_errors++;
	const unsigned control = (p[3] >> 4) & 0x03; // 1 payload, 2 adaptation field, 3 both
	const auto cc = static_cast<std::uint8_t>(p[3] & 0x0F);
	// With length 0 there is no flags byte at p[5]; 183 is what fits after the 4 header bytes and
	// the length byte.
	const bool adaptation = (control & 0x02) != 0 && p[4] > 0 && p[4] <= 183;
	const bool discontinuity = adaptation && (p[5] & 0x80) != 0;

	// The counter goes up by one with each packet that has a payload; a packet may come twice.
	if (pid != null_pid && control != 0) {
		const bool payload = (control & 0x01) != 0;
		if (c.have_cc && !discontinuity) {
			if (!payload) {
				// Without a payload the counter must stand still. Such a packet leaves repeated as
				// it was, so it does not earn the PID a second repeat.
				if (cc != c.last_cc)
					c.cc_errors++;
			} else if (cc == c.last_cc) {
				// The first repeat passes and the next one counts: 5, 5, 5 is one error.
				if (c.repeated)
					c.cc_errors++;
				c.repeated = true;
			} else {
				// The counter has 4 bits, so 15 is followed by (15 + 1) & 0x0F = 0.
				if (cc != ((c.last_cc + 1) & 0x0F))
					c.cc_errors++;
				c.repeated = false;
			}
		} else {
			c.repeated = false;
		}
		c.have_cc = true;
		// The value received becomes the reference even after an error, so one gap counts once: 4,
		// 6, 7 gives one error, not two.
		c.last_cc = cc;
	}

	if (adaptation && p[4] >= 7 && (p[5] & 0x10) != 0) {
		// The length of at least 7 covers the flags byte and the six PCR bytes p[6] to p[11]. The
		// 33-bit base is spread over the first five of them, its lowest bit being the top bit of
		// p[10].
		const std::uint64_t base = (std::uint64_t{p[6]} << 25) | (std::uint64_t{p[7]} << 17) |
					   (std::uint64_t{p[8]} << 9) | (std::uint64_t{p[9]} << 1) | (p[10] >> 7);
		// The base ticks at 90 kHz and the 9-bit extension at 27 MHz, so the sum is in 27 MHz
		// ticks: base 2 and extension 5 give 605.
		const std::uint64_t pcr = base * 300 + ((std::uint64_t{p[10] & 1u} << 8) | p[11]);
		c.pcrs++;
		if (c.have_pcr && !discontinuity) {
			// Modulo the PCR's range: a small step back is going backwards, a wrap is not.
			const std::uint64_t step = (pcr + pcr_range - c.last_pcr) % pcr_range;
			// From 1000 to 400 the step is pcr_range - 600, over half the range, so it went
			// backwards. From pcr_range - 100 to 200 it is 300, a wrap. An unchanged PCR gives 0
			// and counts as a failure too.
			if (step == 0 || step > pcr_range / 2)
				c.pcr_backwards++;
			else
				c.max_pcr_step = std::max(c.max_pcr_step, step);
		}
		c.have_pcr = true;
		c.last_pcr = pcr;
	}
}

std::vector<std::string> StreamCheck::failures() const
{
	// Transport errors and a short tail appear in report() but add no line here, so they don't
	// change the exit code.
	std::vector<std::string> out;
	if (packets_ == 0)
		out.push_back(fmt::format("no packets in {} bytes", bytes()));
	if (sync_losses_ != 0)
		out.push_back(fmt::format("sync lost {} (first at byte {}), {} skipped", plural(sync_losses_, "time", "times"),
					  first_loss_at_, plural(skipped_, "byte", "bytes")));
	for (const auto &[pid, c] : pids_) {
		if (c.cc_errors != 0)
			out.push_back(fmt::format("PID {}: {}", pid_text(pid),
						  plural(c.cc_errors, "continuity error", "continuity errors")));
		if (c.pcr_backwards != 0)
			out.push_back(fmt::format("PID {}: PCR not increasing {}", pid_text(pid),
						  plural(c.pcr_backwards, "time", "times")));
	}
	for (const auto &[pid, min] : required_) {
		// find() is used because this method is const, and a PID never seen then counts as 0
		// packets.
		const auto it = pids_.find(pid);
		const std::uint64_t got = it == pids_.end() ? 0 : it->second.packets;
		if (got < min)
			out.push_back(fmt::format("PID {}: {}, fewer than the {} required", pid_text(pid),
						  plural(got, "packet", "packets"), min));
	}
	// The PCR interval limit of MPEG-2 systems: 100 ms.
	for (const auto &[pid, wanted] : pcr_required_) {
		const auto it = pids_.find(pid);
		// A PID not seen gives 0 here, so the branch below that reads through the iterator runs
		// only when it is valid. The limit there is 100 × 27000 = 2,700,000 ticks.
		const std::uint64_t pcrs = it == pids_.end() ? 0 : it->second.pcrs;
		if (pcrs < 2)
			out.push_back(
				fmt::format("PID {}: {}, at least 2 required", pid_text(pid), plural(pcrs, "PCR", "PCRs")));
		else if (it->second.max_pcr_step > max_pcr_interval_ms * 27000)
			out.push_back(fmt::format("PID {}: PCRs up to {:.1f} ms apart, more than the {} ms allowed",
						  pid_text(pid), static_cast<double>(it->second.max_pcr_step) / 27000.0,
						  max_pcr_interval_ms));
	}
	return out;
}

void StreamCheck::report(std::ostream &out) const
{
	out << fmt::format("{} ({} bytes); sync {}", plural(packets_, "packet", "packets"), bytes(),
			   sync_losses_ == 0 ? std::string("kept")
					     : fmt::format("lost {}", plural(sync_losses_, "time", "times")));
	if (tail_ != 0)
		out << fmt::format("; the last {} bytes are not a whole packet", tail_);
	out << "\n";
	out << fmt::format("{:<8}{:>10}{:>11}{:>8}{:>14}{:>11}\n", "PID", "packets", "CC errors", "PCRs", "PCR step max",
			   "TEI");
	for (const auto &[pid, c] : pids_) {
		const std::string step =
			c.pcrs < 2 ? "-" : fmt::format("{:.1f} ms", static_cast<double>(c.max_pcr_step) / 27000.0);
		out << fmt::format("{:<8}{:>10}{:>11}{:>8}{:>14}{:>11}\n", pid_text(pid), c.packets, c.cc_errors,
				   c.pcrs == 0 ? std::string("-") : std::to_string(c.pcrs), step, c.transport_errors);
	}
}

namespace {

struct CheckArgs {
	std::string file;
	std::vector<std::string> pids;
	std::vector<std::string> pcr_pids;
	// Paired with pids by position, except that a single entry serves all of them.
	std::vector<std::uint64_t> min_packets;
};

void define_command_line(CLI::App &app, CheckArgs &a)
{
	app.footer("Exit codes:\n"
		   "  0  all good\n"
		   "  1  a check failed: sync lost, a continuity error, a --pid with too few packets, a PCR "
		   "not increasing, a --pcr-pid with fewer than 2 PCRs or PCRs more than 100 ms apart, or no "
		   "packets at all\n"
		   "  2  usage error, or the file cannot be read\n\n"
		   "Examples:\n"
		   "  zarn-ts-check rec.ts\n"
		   "  zarn-ts-check rec.ts --pid 0x111 --min-packets 1000 --pid 0x112 --min-packets 20\n"
		   "  zarn-ts-check rec.ts --pid 0 --pid 0x110 --min-packets 5   (5 for each)");
	app.add_option("FILE", a.file, "the recorded stream")->required();
	// PIDs are taken as text and converted by parse_pid(), so a bad one gets that function's
	// message.
	app.add_option("--pid", a.pids, "a PID that must be there (0 to 8191, decimal or 0x hexadecimal); repeatable");
	app.add_option("--min-packets", a.min_packets,
		       "packets the --pid must have at least: once for every --pid, or one for each --pid "
		       "in order; default 1")
		->check(CLI::PositiveNumber);
	app.add_option("--pcr-pid", a.pcr_pids, "a PID that must carry PCRs, at least 2 and at most 100 ms apart; repeatable");
}

// A PID as given on the command line, or nothing after the message.
std::optional<std::uint16_t> parse_pid(const char *option, const std::string &text, std::ostream &err)
{
	std::size_t used = 0;
	unsigned long value = 0;
	try {
		// Base 0 lets the prefix choose: 0x111 and 273 are the same PID. Text left over is caught
		// by used, which is 4 of 5 characters for 0x11g. -1 wraps to a huge value and fails the
		// range test.
		value = std::stoul(text, &used, 0);
	} catch (const std::exception &) {
		// A throw leaves a size of 0, which no text but an empty one matches; that is why
		// emptiness is tested separately.
		used = 0;
	}
	if (used != text.size() || text.empty() || value > null_pid) {
		err << fmt::format("zarn-ts-check: {} {}: not a PID; accepted: 0 to 8191, decimal or 0x hexadecimal "
				   "(0x1FFF)\n",
				   option, text);
		return std::nullopt;
	}
	return static_cast<std::uint16_t>(value);
}

// The --pid, --min-packets and --pcr-pid requirements into the check; false after the message when
// they are wrong.
bool require_pids(const CheckArgs &a, StreamCheck &check, std::ostream &err)
{
	if (!a.min_packets.empty() && a.min_packets.size() != 1 && a.min_packets.size() != a.pids.size()) {
		err << fmt::format("zarn-ts-check: {} --pid but {} --min-packets; give --min-packets once for all, or once "
				   "after each --pid\n",
				   a.pids.size(), a.min_packets.size());
		return false;
	}
	for (std::size_t i = 0; i < a.pids.size(); i++) {
		const std::optional<std::uint16_t> pid = parse_pid("--pid", a.pids[i], err);
		if (!pid)
			return false;
		const std::uint64_t min = a.min_packets.empty()       ? 1
					  : a.min_packets.size() == 1 ? a.min_packets[0]
								      : a.min_packets[i];
		// require() overwrites, so a PID given twice keeps its later minimum.
		check.require(*pid, min);
	}
	for (const std::string &text : a.pcr_pids) {
		const std::optional<std::uint16_t> pid = parse_pid("--pcr-pid", text, err);
		if (!pid)
			return false;
		check.require_pcr(*pid);
	}
	return true;
}

// The whole file through the check; false after the message when it cannot be read.
bool feed_file(const std::string &file, StreamCheck &check, std::ostream &err)
{
	const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
	struct stat st {};
	if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
		// open() succeeds on a directory and sets no error, so EISDIR is supplied. If fstat()
		// failed, st is still zeroed and errno is used. The code is saved before close() can
		// change it.
		const int e = fd < 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : errno;
		if (fd >= 0)
			::close(fd);
		err << fmt::format("zarn-ts-check: cannot read {}: {}\n", file, std::strerror(e));
		return false;
	}
	std::vector<std::uint8_t> chunk(packet_size * 4096);
	for (;;) {
		const ssize_t got = ::read(fd, chunk.data(), chunk.size());
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0) {
			const int e = errno;
			::close(fd);
			err << fmt::format("zarn-ts-check: reading {} failed after {} bytes: {}\n", file, check.bytes(),
					   std::strerror(e));
			return false;
		}
		if (got == 0)
			break;
		check.feed(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
	}
	::close(fd);
	return true;
}

} // namespace

int ts_check_main(int argc, const char *const *argv, std::ostream &out, std::ostream &err)
{
	CLI::App app{"Checks a recorded MPEG-2 transport stream (as dvbv5-zap -r or cat dvr0 records it): sync "
		     "bytes, packets and continuity-counter errors per PID, and that each PID's PCRs increase. "
		     "Prints a short report per PID."};
	CheckArgs args;
	define_command_line(app, args);
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		// Asking for help also arrives as a ParseError, but its exit value is 0. The library's
		// various error codes all become 2, leaving 1 for failed checks.
		return app.exit(e, out, err) == 0 ? 0 : 2;
	}
	StreamCheck check;
	// The options are checked first, so a wrong one is reported without opening the file.
	if (!require_pids(args, check, err) || !feed_file(args.file, check, err))
		return 2;
	check.finish();

	out << args.file << ": ";
	check.report(out);
	const std::vector<std::string> failed = check.failures();
	if (failed.empty()) {
		out << "all good\n";
		return 0;
	}
	for (const std::string &f : failed)
		out << "FAILED: " << f << "\n";
	return 1;
}

} // namespace zarn::ts
