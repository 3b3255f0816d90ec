// SPDX-License-Identifier: GPL-2.0
// The checks of zarn-fe-check and its command line (fe_check.h).
#include "fe_check.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <ostream>

namespace zarn::fe {
namespace {

using std::chrono::milliseconds;

// Converts to floating point, so fractions survive: 1500 ms becomes 1.5. Times in the logs,
// readings and messages pass through here, which makes them plain seconds relative to some start
// and not clock points.
double seconds(Clock::duration d)
{
	return std::chrono::duration<double>(d).count();
}

// The reverse of seconds(). The cast cuts toward zero at Clock's tick, so 0.25 s becomes exactly
// 250 ms, while a remainder finer than one tick is dropped.
Clock::duration from_seconds(double s)
{
	return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Searches a fixed table and gives nullptr for a number it does not hold. Text for output should
// go through errno_short, which turns that nullptr into the number itself; passing the result
// straight to a formatter would not be valid.
const char *errno_name(int e)
{
	static constexpr std::pair<int, const char *> names[] = {{EIO, "EIO"},
								 {EINVAL, "EINVAL"},
								 {EBUSY, "EBUSY"},
								 {ENODEV, "ENODEV"},
								 {ENOENT, "ENOENT"},
								 {ENXIO, "ENXIO"},
								 {EAGAIN, "EAGAIN"},
								 {EINTR, "EINTR"},
								 {EPERM, "EPERM"},
								 {EACCES, "EACCES"},
								 {ENOTTY, "ENOTTY"},
								 {EOPNOTSUPP, "EOPNOTSUPP"},
								 {ERANGE, "ERANGE"},
								 {EFAULT, "EFAULT"},
								 {ENOMEM, "ENOMEM"},
								 {ETIMEDOUT, "ETIMEDOUT"},
								 {EREMOTEIO, "EREMOTEIO"},
								 {ENOSYS, "ENOSYS"}};
	for (const auto &[code, name] : names)
		if (code == e)
			return name;
	return nullptr;
}

// "EIO", or "errno 123" for one without a name here.
std::string errno_short(int e)
{
	const char *name = errno_name(e);
	return name ? std::string(name) : fmt::format("errno {}", e);
}

// "EIO (Input/output error)".
std::string errno_text(int e)
{
	return fmt::format("{} ({})", errno_short(e), std::strerror(e));
}

// The separator goes in only once the output holds something, so one part comes back unchanged and
// no parts give an empty string: {"a", "b"} with "; " gives "a; b".
std::string join(const std::vector<std::string> &parts, const char *separator)
{
	std::string out;
	for (const std::string &p : parts) {
		if (!out.empty())
			out += separator;
		out += p;
	}
	return out;
}

// Builds one entry for FE_SET_PROPERTY or FE_GET_PROPERTY. The data stays 0 when reading a
// property and for DTV_CLEAR and DTV_TUNE, which carry no argument.
dtv_property property(std::uint32_t cmd, std::uint32_t data = 0)
{
	// Value initialisation zeroes the reserved words and the union, so no stray stack bytes go
	// into the ioctl along with the command.
	dtv_property p{};
	p.cmd = cmd;
	p.u.data = data;
	return p;
}

std::string frontend_path(unsigned adapter)
{
	return fmt::format("/dev/dvb/adapter{}/frontend0", adapter);
}

// The last line: PASS with the summary when nothing failed, else FAIL with every reason.
int verdict(std::ostream &out, const std::vector<std::string> &failures, const std::string &summary)
{
	// An empty failure list is the only thing that makes a PASS; the summary is ignored otherwise.
	// The return value becomes the exit code of the process, 0 or 1, and std::endl flushes, so the
	// verdict reaches a log file or pipe at once.
	if (failures.empty()) {
		out << "zarn-fe-check: PASS " << summary << std::endl;
		return 0;
	}
	out << "zarn-fe-check: FAIL " << join(failures, "; ") << std::endl;
	return 1;
}

// For errors that end a run on the spot. It prints a complete FAIL line, so the caller returns its
// result and must not call verdict as well.
int fail(std::ostream &out, const std::string &reason)
{
	return verdict(out, {reason}, "");
}

// On failure this has already printed the closing FAIL line with a hint for the two common causes.
// Callers therefore only return 1 on a null result; a second verdict would give the run two last
// lines.
std::unique_ptr<FrontendFd> open_frontend(Host &host, const std::string &path, bool read_write, std::ostream &out)
{
	int e = 0;
	std::unique_ptr<FrontendFd> fd = host.open_frontend(path, read_write, e);
	if (fd)
		return fd;
	std::string hint;
	if (e == ENOENT)
		hint = "; no such device: is the frontend's module loaded, and is the adapter number (-a) right?";
	else if (e == EBUSY)
		hint = "; busy: another program has it open read-write";
	fail(out, fmt::format("cannot open {} {}: {}{}", path, read_write ? "read-write" : "read-only", errno_text(e), hint));
	return nullptr;
}

// FE_SET_PROPERTY with the channel's tune; 0 or the errno.
int tune(FrontendFd &fd, const Channel &channel)
{
	std::vector<dtv_property> props = tune_properties(channel);
	return fd.set_properties(props);
}

std::string tune_failed(const Channel &channel, int e)
{
	return fmt::format("FE_SET_PROPERTY with the tune of {} failed with {}; expected it to be taken", channel.text,
			   errno_text(e));
}

// Wakes a loop every period from its start; a round that ran late starts the next period from
// then. Never sleeps past end.
class Ticker {
public:
	// The first wake-up is due one period after construction, so a Ticker is built right before
	// its loop. The loop body runs first and wait comes at its end, which puts the first read at
	// time 0.
	Ticker(Host &host, Clock::duration period) : host_(host), period_(period), next_(host.now() + period) {}

	void wait(Clock::time_point end)
	{
		// With a 10 ms period from time 0, a round that ends at 3 sleeps until 10 and the next is
		// due at 20. If that round lasts until 27, next_ moves up to 27, the sleep ends at once
		// and the following wake-up is due at 37. Missed periods are thus dropped and not made up
		// in a burst of reads.
		const Clock::time_point now = host_.now();
		if (next_ < now)
			next_ = now;
		// Capping at end keeps a long period from overrunning the deadline; the loops test the
		// time again after this call and then stop.
		host_.sleep_until(std::min(next_, end));
		next_ += period_;
	}

private:
	Host &host_;
	Clock::duration period_;
	Clock::time_point next_;
};

// The reads of watch and retune on the read-only descriptor. A round is FE_READ_STATUS,
// FE_GET_PROPERTY (delivery system, frequency and three statistics) and FE_GET_INFO, each timed.
class ReadRounds {
public:
	// Times of the answers count from origin.
	ReadRounds(Host &host, FrontendFd &fd, Clock::time_point origin) : host_(host), fd_(fd), origin_(origin) {}

	// One round; the statuses go into log with times after tuned. False when an ioctl failed other
	// than with EIO (recorded in failures) or a stop was asked for.
	bool round(StatusLog &log, Clock::time_point tuned)
	{
		// Counted before the first ioctl, so a round that breaks off halfway is included and the
		// number in a failure message starts at 1.
		rounds++;
		std::uint32_t status = 0;
		const int e = timed(status_times, [&] { return fd_.read_status(status); });
		// Only a successful read has a status to log; after EIO the variable still holds its
		// initial 0, which would look like a real status. The time logged is that of the answer,
		// while the latency sample carries the time of the question.
		if (e == 0)
			log.note(status, seconds(host_.now() - tuned));
		if (!answered("FE_READ_STATUS", e))
			return false;
		// The values that come back are not looked at. These five only give the ioctl real work
		// across tuning data and statistics, and what counts is how long it takes and whether it
		// fails.
		std::array<dtv_property, 5> props{property(DTV_DELIVERY_SYSTEM), property(DTV_FREQUENCY),
						  property(DTV_STAT_SIGNAL_STRENGTH), property(DTV_STAT_CNR),
						  property(DTV_STAT_POST_TOTAL_BIT_COUNT)};
		if (!answered("FE_GET_PROPERTY", timed(property_times, [&] { return fd_.get_properties(props); })))
			return false;
		dvb_frontend_info info{};
		return answered("FE_GET_INFO", timed(info_times, [&] { return fd_.get_info(info); }));
	}

	void report(std::ostream &out, const char *prefix) const
	{
		out << fmt::format("{}: {} rounds of reads, {} I/O errors\n", prefix, rounds, io_errors);
		for (const auto &[name, lat] : named())
			out << fmt::format("{}: {} max {:.3f} ms (asked at {:.3f} s), median {:.3f} ms\n", prefix, name,
					   lat->max_ms(), lat->max_at_s(), lat->median_ms());
	}

	// Adds at most one failure per ioctl, for its slowest answer. The limit itself is still
	// allowed: with 50 ms, an answer of exactly 50 ms passes. It is run after the loop, so a slow
	// answer does not cut the reading short.
	void check_latency(double max_ms, std::vector<std::string> &out) const
	{
		for (const auto &[name, lat] : named())
			if (lat->max_ms() > max_ms)
				out.push_back(fmt::format("{} took {:.3f} ms to answer (asked at {:.3f} s), more than the "
							  "{} ms allowed (--max-ms)",
							  name, lat->max_ms(), lat->max_at_s(), max_ms));
	}

	// The slowest answer over the three ioctls, for the PASS summary. An ioctl without samples
	// counts as 0.
	double max_ms() const { return std::max({status_times.max_ms(), property_times.max_ms(), info_times.max_ms()}); }

	Latencies status_times, property_times, info_times;
	unsigned rounds = 0;
	unsigned io_errors = 0;
	std::vector<std::string> failures;

private:
	template <class Call>
	int timed(Latencies &times, Call call)
	{
		// The clock is read right around the call so that logging and formatting stay out of the
		// measurement. Failed calls are recorded too: an ioctl that blocks and then returns an
		// error is still a slow answer.
		const Clock::time_point start = host_.now();
		const int e = call();
		times.add(host_.now() - start, seconds(start - origin_));
		return e;
	}

	// Decides whether the round goes on. EIO is counted and accepted. EINTR after a stop request
	// ends the round without a failure entry, because the caller adds the stop reason itself;
	// EINTR without a stop request is recorded like other errors.
	bool answered(const char *ioctl, int e)
	{
		if (e == 0)
			return true;
		if (e == EIO) {
			io_errors++;
			return true;
		}
		if (e == EINTR && host_.stop_requested())
			return false;
		failures.push_back(fmt::format("{} failed with {} in read round {} ({:.3f} s); expected an answer or EIO",
					       ioctl, errno_text(e), rounds, seconds(host_.now() - origin_)));
		return false;
	}

	// Pairs each ioctl name with its samples so that report and check_latency walk the same list.
	// The pointers lead into this object, so the array must not outlive it.
	std::array<std::pair<const char *, const Latencies *>, 3> named() const
	{
		return {{{"FE_READ_STATUS", &status_times},
			 {"FE_GET_PROPERTY", &property_times},
			 {"FE_GET_INFO", &info_times}}};
	}

	Host &host_;
	FrontendFd &fd_;
	Clock::time_point origin_;
};

// Status reads alone, every period, until lock (when until_lock), end, a stop, or a read that
// failed other than with EIO (then failure says so).
struct StatusWatch {
	StatusLog log;
	unsigned reads = 0;
	unsigned io_errors = 0;
	// Empty unless a read ended the watch; the callers test it for that.
	std::string failure;
};

// Gathers and does not judge: wait_lock treats a missing lock as a failure, while run_refused
// treats a lock as one. The caller chooses tuned as the zero of the logged times and end as an
// absolute deadline, so time spent in the tune itself counts against both.
StatusWatch watch_status(Host &host, FrontendFd &fd, Clock::time_point tuned, Clock::time_point end, Clock::duration period,
			 bool until_lock)
{
	StatusWatch w;
	Ticker ticker(host, period);
	// The stop request is tested before each read. A read interrupted by the stop signal lands in
	// none of the branches below, goes through the wait and is then caught here, so it is not
	// reported as a failed read.
	while (host.now() < end && !host.stop_requested()) {
		std::uint32_t status = 0;
		const int e = fd.read_status(status);
		w.reads++;
		if (e == 0) {
			w.log.note(status, seconds(host.now() - tuned));
			// Leaves before the wait, so a lock is handed back without one more period of sleep.
			// Without until_lock the watch runs its full time, which also catches a lock that
			// appears late.
			if (until_lock && w.log.lock_s)
				break;
		} else if (e == EIO) {
			w.io_errors++;
		} else if (e != EINTR || !host.stop_requested()) {
			w.failure = fmt::format("FE_READ_STATUS failed with {} {:.3f} s after the tune; expected an answer "
						"or EIO",
						errno_text(e), seconds(host.now() - tuned));
			break;
		}
		ticker.wait(end);
	}
	return w;
}

std::string stopped(Host &host, Clock::time_point since)
{
	return fmt::format("stopped by a signal after {:.3f} s", seconds(host.now() - since));
}

// Lock within timeout_s after a tune at tuned, reading on fd; on failure the reason goes into
// failures. A line with the outcome goes to out.
bool wait_lock(Host &host, FrontendFd &fd, const Channel &channel, Clock::time_point tuned, double timeout_s,
	       const char *prefix, std::ostream &out, std::vector<std::string> &failures)
{
	// Polls every 10 ms, so the reported lock time can be late by about one period plus the time
	// of the read.
	const StatusWatch w = watch_status(host, fd, tuned, tuned + from_seconds(timeout_s), milliseconds(10), true);
	// Lock is tested first: when it was seen, a stop request arriving at the same moment does not
	// turn the result into a failure here. After that a failed read takes precedence over a stop,
	// and a stop over the timeout, so exactly one reason is added.
	if (w.log.lock_s) {
		out << fmt::format("{}: {} locked {:.3f} s after the tune (statuses {})\n", prefix, channel.text, *w.log.lock_s,
				   w.log.seen_text());
		return true;
	}
	if (!w.failure.empty())
		failures.push_back(w.failure);
	else if (host.stop_requested())
		failures.push_back(stopped(host, tuned));
	else
		failures.push_back(fmt::format("{}: no lock within {} s after the tune ({} status reads, {} I/O errors, "
					       "statuses {})",
					       channel.text, timeout_s, w.reads, w.io_errors, w.log.seen_text()));
	out << fmt::format("{}: {} did not lock\n", prefix, channel.text);
	return false;
}

// Prints the raw value with its scale instead of converting it. Decibel values are signed although
// they are stored in an unsigned field, hence the cast; without it -5000 would print as a number
// near 2 to the power 64.
std::string stat_text(const Stat &s)
{
	switch (s.scale) {
	case FE_SCALE_COUNTER:
		return std::to_string(s.value);
	case FE_SCALE_NOT_AVAILABLE:
		return "n/a";
	case FE_SCALE_DECIBEL:
		return fmt::format("{} (decibel scale)", static_cast<std::int64_t>(s.value));
	case FE_SCALE_RELATIVE:
		return fmt::format("{} (relative scale)", s.value);
	default:
		return fmt::format("{} (scale {})", s.value, s.scale);
	}
}

// Subtracts the smaller from the larger, since an unsigned difference would wrap: from 100 to 90
// gives "-10".
std::string delta_text(std::uint64_t from, std::uint64_t to)
{
	return to >= from ? fmt::format("+{}", to - from) : fmt::format("-{}", from - to);
}

// A reading whose status could not be read counts as not locked, so check_counters does not demand
// counters of it.
bool locked(const Reading &r)
{
	return r.status && (*r.status & FE_HAS_LOCK) != 0;
}

// take_reading leaves the status out only when the ioctl gave EIO, which is why a missing one is
// shown under that name.
std::string status_text(const Reading &r)
{
	return r.status ? fmt::format("0x{:02x}", *r.status) : std::string("EIO");
}

} // namespace

// Works in steps: split at the colons, pick the form by system, check the number of fields, read
// the numbers, then fill the Channel. Each failure sets error to a message that names the
// offending part and returns nullopt; on success error is left untouched.
std::optional<Channel> parse_channel(std::string_view text, std::string &error)
{
	// The parts are views into text, so they are valid only during this call; the Channel gets its
	// own copy of the text. The loop pushes at least one part, even for an empty text, which makes
	// parts[0] valid. A trailing colon yields an empty last field: "dvbt:1:" has three parts and
	// fails later, at the empty bandwidth.
	std::vector<std::string_view> parts;
	for (std::size_t at = 0;;) {
		const std::size_t colon = text.find(':', at);
		parts.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
		if (colon == std::string_view::npos)
			break;
		at = colon + 1;
	}
	const std::string_view system = parts[0];
	// Does double duty: the form is quoted in later error messages, and a null one means the
	// system is unknown.
	const char *form = system == "dvbt"    ? "dvbt:FREQ_HZ:BANDWIDTH_HZ, e.g. dvbt:506000000:8000000"
			   : system == "dvbt2" ? "dvbt2:FREQ_HZ:BANDWIDTH_HZ[:PLP], e.g. dvbt2:474000000:8000000:1"
			   : system == "dvbc"  ? "dvbc:FREQ_HZ:SYMBOL_RATE:MODULATION, e.g. dvbc:346000000:6900000:qam256"
					       : nullptr;
	if (!form) {
		error = fmt::format("channel {}: system '{}' unknown; expected dvbt, dvbt2 or dvbc, as in "
				    "SYSTEM:FREQ_HZ[:ARG...]",
				    text, system);
		return std::nullopt;
	}
	// Counts include the system name. dvbt needs exactly 3 fields and dvbc exactly 4; dvbt2 takes
	// 3, or 4 with a PLP. This check has to come before the code below that indexes parts[1] to
	// parts[3].
	const std::size_t min_parts = system == "dvbt" ? 3 : system == "dvbt2" ? 3 : 4;
	const std::size_t max_parts = system == "dvbt" ? 3 : 4;
	if (parts.size() < min_parts || parts.size() > max_parts) {
		error = fmt::format("channel {}: {} fields; expected {}", text, parts.size(), form);
		return std::nullopt;
	}
	// Plain decimal, up to 4294967295.
	std::uint32_t numbers[3] = {};
	const char *names[3] = {"frequency", system == "dvbc" ? "symbol rate" : "bandwidth", "PLP"};
	// For dvbc only the first two arguments are numbers, as the third is the modulation name. For
	// the others all fields after the system are: "dvbt2:474000000:8000000:1" has 4 parts, hence 3
	// numbers. The count never exceeds 3, the size of numbers.
	const std::size_t count = system == "dvbc" ? 2 : parts.size() - 1;
	for (std::size_t i = 0; i < count; i++) {
		const std::string_view digits = parts[i + 1];
		std::uint64_t value = 0;
		// Ten digits are enough for 4294967295 and cannot overflow the 64-bit value, the largest
		// being 9999999999. A longer text may wrap value, but ok is already false then. The limit
		// also turns away numbers padded with leading zeros beyond ten characters.
		bool ok = !digits.empty() && digits.size() <= 10;
		for (char c : digits) {
			ok = ok && c >= '0' && c <= '9';
			value = value * 10 + static_cast<std::uint64_t>(c - '0');
		}
		if (!ok || value > 0xFFFFFFFFu) {
			error = fmt::format("channel {}: {} '{}' is not a number from 0 to 4294967295 (decimal, in Hz{}); "
					    "expected {}",
					    text, names[i], digits, i == 2 ? " or a PLP id" : "", form);
			return std::nullopt;
		}
		numbers[i] = static_cast<std::uint32_t>(value);
	}
	Channel c;
	c.text = std::string(text);
	c.frequency_hz = numbers[0];
	if (system == "dvbc") {
		static constexpr std::pair<std::string_view, std::uint32_t> modulations[] = {
			{"qam16", QAM_16},   {"qam32", QAM_32},   {"qam64", QAM_64},
			{"qam128", QAM_128}, {"qam256", QAM_256}, {"auto", QAM_AUTO}};
		// The match is exact and in lower case, so "QAM256" is refused. parts[3] exists because
		// dvbc has passed the check for exactly 4 fields.
		const auto *m = std::find_if(std::begin(modulations), std::end(modulations),
					     [&](const auto &entry) { return entry.first == parts[3]; });
		if (m == std::end(modulations)) {
			error = fmt::format("channel {}: modulation '{}' unknown; expected qam16, qam32, qam64, qam128, "
					    "qam256 or auto",
					    text, parts[3]);
			return std::nullopt;
		}
		c.system = System::dvbc;
		c.symbol_rate = numbers[1];
		c.modulation = m->second;
	} else {
		c.system = system == "dvbt" ? System::dvbt : System::dvbt2;
		c.bandwidth_hz = numbers[1];
		// Without the fourth field stream_id keeps the default that Channel gives it.
		if (parts.size() == 4)
			c.stream_id = numbers[2];
	}
	return c;
}

// The kernel handles the properties in the order given. DTV_CLEAR comes first to drop what an
// earlier tune left on the frontend, such as the symbol rate of a cable channel before a
// terrestrial one, and DTV_TUNE comes last because it starts the tune with the values set up to
// then.
std::vector<dtv_property> tune_properties(const Channel &channel)
{
	std::vector<dtv_property> p{property(DTV_CLEAR)};
	switch (channel.system) {
	case System::dvbt:
	case System::dvbt2:
		p.push_back(property(DTV_DELIVERY_SYSTEM, channel.system == System::dvbt ? SYS_DVBT : SYS_DVBT2));
		p.push_back(property(DTV_FREQUENCY, channel.frequency_hz));
		p.push_back(property(DTV_BANDWIDTH_HZ, channel.bandwidth_hz));
		break;
	case System::dvbc:
		p.push_back(property(DTV_DELIVERY_SYSTEM, SYS_DVBC_ANNEX_A));
		p.push_back(property(DTV_FREQUENCY, channel.frequency_hz));
		p.push_back(property(DTV_SYMBOL_RATE, channel.symbol_rate));
		p.push_back(property(DTV_MODULATION, channel.modulation));
		break;
	}
	// Sent for every system and not just for dvbt2, with the channel's default when no PLP was
	// given.
	p.push_back(property(DTV_STREAM_ID, channel.stream_id));
	p.push_back(property(DTV_TUNE));
	return p;
}

void Latencies::add(Clock::duration took, double at_s)
{
	samples_.push_back({std::chrono::duration<double, std::milli>(took).count(), at_s});
}

// Gives nullptr when there are no samples. For equal times max_element gives the first, so
// max_at_s names the earliest of the slowest answers. The pointer leads into samples_ and is not
// to be kept across a later add.
const Latencies::Sample *Latencies::slowest() const
{
	const auto it = std::max_element(samples_.begin(), samples_.end(),
					 [](const Sample &a, const Sample &b) { return a.ms < b.ms; });
	return it == samples_.end() ? nullptr : &*it;
}

// An empty set reads as 0, so a run that ended before the first sample passes the latency check
// and still has a figure to print.
double Latencies::max_ms() const
{
	return slowest() ? slowest()->ms : 0.0;
}

double Latencies::max_at_s() const
{
	return slowest() ? slowest()->at_s : 0.0;
}

double Latencies::median_ms() const
{
	if (samples_.empty())
		return 0.0;
	// Sorts a copy, as this method is const and samples_ stays in the order asked. An odd count
	// gives the middle value, {1, 2, 9} giving 2; an even count gives the mean of the two in the
	// middle, {1, 2, 3, 10} giving 2.5.
	std::vector<double> ms;
	ms.reserve(samples_.size());
	for (const Sample &s : samples_)
		ms.push_back(s.ms);
	std::sort(ms.begin(), ms.end());
	const std::size_t half = ms.size() / 2;
	return ms.size() % 2 ? ms[half] : (ms[half - 1] + ms[half]) / 2;
}

// Keeps each distinct status once, in order of first appearance, so a long watch with a steady
// status stays small. The lock and timeout times are set once and not cleared: a lock that is lost
// again still counts as seen, at the time it first came.
void StatusLog::note(std::uint32_t status, double at_s)
{
	if (std::find(seen.begin(), seen.end(), status) == seen.end())
		seen.push_back(status);
	if ((status & FE_HAS_LOCK) && !lock_s)
		lock_s = at_s;
	if ((status & FE_TIMEDOUT) && !timedout_s)
		timedout_s = at_s;
}

std::string StatusLog::seen_text() const
{
	std::vector<std::string> hex;
	for (std::uint32_t s : seen)
		hex.push_back(fmt::format("0x{:02x}", s));
	return hex.empty() ? "none" : join(hex, " ");
}

// Reads only the first entry, which in the DVB API is the figure for the whole signal; entries for
// single layers are passed over. The value is taken as unsigned, and stat_text casts it back for
// the signed decibel scale.
Stat stat_of(const dtv_property &p)
{
	// len 0: the frontend keeps no such statistic.
	if (p.u.st.len == 0)
		return {};
	return {p.u.st.stat[0].scale, p.u.st.stat[0].uvalue};
}

// The order is shared: position k here is stats[k] in a Reading, the name at k in counter_name,
// and what the indexes post_error_bits, post_total_bits and total_blocks refer to. Changing one
// without the others would check one counter under another's name.
const std::array<std::uint32_t, counter_kinds> counter_commands = {DTV_STAT_POST_ERROR_BIT_COUNT, DTV_STAT_POST_TOTAL_BIT_COUNT,
								   DTV_STAT_ERROR_BLOCK_COUNT, DTV_STAT_TOTAL_BLOCK_COUNT};

const char *counter_name(std::size_t index)
{
	static const char *const names[counter_kinds] = {"DTV_STAT_POST_ERROR_BIT_COUNT", "DTV_STAT_POST_TOTAL_BIT_COUNT",
							 "DTV_STAT_ERROR_BLOCK_COUNT", "DTV_STAT_TOTAL_BLOCK_COUNT"};
	return index < counter_kinds ? names[index] : "?";
}

// Judges finished readings and does no I/O. The readings must be in the order taken: all but the
// last back to back, then the last after a pause. Lines describe what was seen and failures what
// broke a rule; the checks go on after a failure, so one run reports everything it finds.
Findings check_counters(std::span<const Reading> r, const CounterLimits &limits)
{
	Findings f;
	if (r.size() < 3) {
		f.failures.push_back(fmt::format("{} readings; the counter checks need at least 3", r.size()));
		return f;
	}
	// n is the last of the back-to-back readings. With 52 readings, n is 50 and last is 51: the
	// burst runs from 0 to 50 and the pause from 50 to 51. At least 3 readings are needed so that
	// 0, n and last differ and both stretches have two ends.
	const std::size_t n = r.size() - 2;
	const std::size_t last = r.size() - 1;
	const double burst_s = r[n].at_s - r[0].at_s;
	const double sleep_s = r[last].at_s - r[n].at_s;
	f.lines.push_back(fmt::format("readings 0..{} back to back in {:.3f} ms, the last one {:.3f} s after reading {}", n,
				      burst_s * 1000, sleep_s, n));

	// Lack of lock is reported as a line and not as a failure by itself. It helps explain a
	// missing counter further down.
	std::vector<std::size_t> unlocked;
	for (std::size_t i = 0; i < r.size(); i++)
		if (!locked(r[i]))
			unlocked.push_back(i);
	if (!unlocked.empty())
		f.lines.push_back(fmt::format("{} of {} readings without lock (first: reading {}, status {})", unlocked.size(),
					      r.size(), unlocked[0], status_text(r[unlocked[0]])));

	for (std::size_t k = 0; k < counter_kinds; k++) {
		const char *name = counter_name(k);
		f.lines.push_back(fmt::format("{}: reading 0 {}, reading {} {}, last {}", name, stat_text(r[0].stats[k]), n,
					      stat_text(r[n].stats[k]), stat_text(r[last].stats[k])));
		// A counter never goes down; a reading without it in between is skipped.
		std::optional<std::size_t> prev;
		std::size_t decreases = 0;
		std::string first_decrease;
		std::size_t missing = 0;
		std::size_t locked_readings = 0;
		std::optional<std::size_t> first_missing;
		// Each counter value is compared with the nearest earlier one that was a counter, not with
		// the highest so far. For 100, 90, 95 that is one decrease, for 100, 90, 80 two. Only the
		// first is spelled out in the message.
		for (std::size_t i = 0; i < r.size(); i++) {
			const Stat &s = r[i].stats[k];
			if (locked(r[i])) {
				locked_readings++;
				// Missing values are tallied only for locked readings, since a frontend without
				// lock need not have counters. The test on missing++ keeps the index of the first.
				if (!s.counter() && missing++ == 0)
					first_missing = i;
			}
			if (!s.counter())
				continue;
			if (prev && s.value < r[*prev].stats[k].value && decreases++ == 0)
				first_decrease = fmt::format("{} went down from {} in reading {} to {} in reading {}", name,
							     r[*prev].stats[k].value, *prev, s.value, i);
			prev = i;
		}
		if (decreases)
			f.failures.push_back(fmt::format("{}{}; a counter never decreases", first_decrease,
							 decreases > 1 ? fmt::format(", {} times in all", decreases) : ""));
		if (missing)
			f.lines.push_back(fmt::format("{}: not a counter in {} of {} locked readings (first: reading {}, {})",
						      name, missing, locked_readings, *first_missing,
						      stat_text(r[*first_missing].stats[k])));
	}

	// The totals are what the rate checks stand on: they must be there at both ends.
	for (std::size_t k : {std::size_t{post_total_bits}, std::size_t{total_blocks}})
		for (std::size_t i : {std::size_t{0}, last})
			if (!r[i].stats[k].counter())
				f.failures.push_back(fmt::format("{} is {} in {} (status {}); expected a counter "
								 "(FE_SCALE_COUNTER) while locked",
								 counter_name(k), stat_text(r[i].stats[k]),
								 i == 0 ? std::string("reading 0") : "the last reading",
								 status_text(r[i])));

	// Over the back-to-back readings the count can grow only as fast as the stream carries bits;
	// a count that grows with each reading instead of with time shows here.
	const auto counters_at = [&](std::size_t k, std::size_t a, std::size_t b) {
		return r[a].stats[k].counter() && r[b].stats[k].counter();
	};
	// Gives 0 for a count that went down or for readings with no time between them, which avoids
	// an unsigned wrap and a division by zero. The figure is only printed; the checks compare the
	// counts themselves.
	const auto kbit_s = [](std::uint64_t from, std::uint64_t to, double s) {
		return s > 0 && to >= from ? static_cast<double>(to - from) / s / 1000 : 0.0;
	};
	// The rate in bits times the burst time, with 5 ms of slack so that a count updated in steps
	// is not blamed in a very short burst. With --max-kbit 32000 and a burst of 45 ms that is
	// 32000000 * 0.050 = 1600000 bits. Without the option it is 0, and the checks below test for
	// the option before using it.
	const double allowed_bits = limits.max_kbit ? *limits.max_kbit * 1000 * (burst_s + 0.005) : 0;
	if (counters_at(post_total_bits, 0, n)) {
		const std::uint64_t a = r[0].stats[post_total_bits].value;
		const std::uint64_t b = r[n].stats[post_total_bits].value;
		f.lines.push_back(fmt::format("{} over readings 0..{}: {} in {:.3f} ms ({:.0f} kbit/s)",
					      counter_name(post_total_bits), n, delta_text(a, b), burst_s * 1000,
					      kbit_s(a, b, burst_s)));
		// A count that went down is left to the decrease check above; testing b > a first keeps b
		// - a from wrapping.
		if (limits.max_kbit && b > a && static_cast<double>(b - a) > allowed_bits)
			f.failures.push_back(fmt::format("{} grew by {} over readings 0..{}, {:.3f} ms apart: more than "
							 "the {:.0f} that {} kbit/s (--max-kbit) carries in that time "
							 "plus 5 ms; the count must follow time, not the readings",
							 counter_name(post_total_bits), b - a, n, burst_s * 1000, allowed_bits,
							 *limits.max_kbit));
	} else if (limits.max_kbit) {
		// A limit that was asked for but could not be checked is a failure, so that PASS is not
		// printed for a check that did not happen.
		f.failures.push_back(fmt::format("--max-kbit not checked: {} is not a counter in reading 0 and reading {}",
						 counter_name(post_total_bits), n));
	}
	if (counters_at(total_blocks, 0, n)) {
		const std::uint64_t a = r[0].stats[total_blocks].value;
		const std::uint64_t b = r[n].stats[total_blocks].value;
		f.lines.push_back(fmt::format("{} over readings 0..{}: {}", counter_name(total_blocks), n, delta_text(a, b)));
		// A block is 188 * 8 = 1504 bits. The 1600000 bits of the example above hold 1063 whole
		// blocks, and one more is allowed for a block that was nearly complete at reading 0, so
		// growth of 1064 passes and 1065 fails.
		const double allowed_blocks = std::floor(allowed_bits / 1504) + 1;
		if (limits.max_kbit && b > a && static_cast<double>(b - a) > allowed_blocks)
			f.failures.push_back(fmt::format("{} grew by {} over readings 0..{}, {:.3f} ms apart: more than "
							 "the {:.0f} blocks of 188 bytes that {} kbit/s (--max-kbit) "
							 "carries in that time plus 5 ms, plus one",
							 counter_name(total_blocks), b - a, n, burst_s * 1000, allowed_blocks,
							 *limits.max_kbit));
	} else if (limits.max_kbit) {
		f.failures.push_back(fmt::format("--max-kbit not checked for blocks: {} is not a counter in reading 0 and "
						 "reading {}",
						 counter_name(total_blocks), n));
	}

	// Over the second of sleep the counts must have grown with time. The block count always
	// follows the stream; the bit count only while the chip measures its bit-error rate (the
	// total counts the bits of the same period as the errors), so it is shown, not required.
	if (counters_at(post_total_bits, n, last)) {
		const std::uint64_t a = r[n].stats[post_total_bits].value;
		const std::uint64_t b = r[last].stats[post_total_bits].value;
		f.lines.push_back(fmt::format("{} over the {:.3f} s to the last reading: {} ({:.0f} kbit/s)",
					      counter_name(post_total_bits), sleep_s, delta_text(a, b), kbit_s(a, b, sleep_s)));
	}
	// The rate line converts blocks back to bits: 13298 blocks in 1 s is 13.298 thousand blocks
	// per second, times 1504 about 20000 kbit/s.
	if (counters_at(total_blocks, n, last)) {
		const std::uint64_t a = r[n].stats[total_blocks].value;
		const std::uint64_t b = r[last].stats[total_blocks].value;
		f.lines.push_back(fmt::format("{} over the {:.3f} s to the last reading: {} ({:.0f} kbit/s)",
					      counter_name(total_blocks), sleep_s, delta_text(a, b),
					      kbit_s(a, b, sleep_s) * 1504));
		// Half the stated rate is enough. With --min-kbit 20000 and exactly 1 s between the
		// readings, 20000000 * 0.5 / 1504 is about 6648.9, so growth of 6649 blocks passes and
		// 6648 fails. The measured pause is used and not a nominal second, so a late wake-up
		// raises the demand accordingly.
		const double needed = limits.min_kbit ? *limits.min_kbit * 1000 * 0.5 * sleep_s / 1504 : 0;
		// b < a is tested first, as b - a would otherwise wrap to a huge number and pass for
		// growth.
		if (limits.min_kbit && (b < a || static_cast<double>(b - a) < needed))
			f.failures.push_back(fmt::format("{} {} in the {:.3f} s to the last reading: less than the "
							 "{:.0f} blocks of 188 bytes that half of {} kbit/s (--min-kbit) "
							 "carries; the count must follow time",
							 counter_name(total_blocks),
							 b < a ? fmt::format("went down by {}", a - b)
							       : fmt::format("grew by only {}", b - a),
							 sleep_s, needed, *limits.min_kbit));
	} else if (limits.min_kbit) {
		f.failures.push_back(fmt::format("--min-kbit not checked: {} is not a counter in reading {} and the last",
						 counter_name(total_blocks), n));
	}

	// Compares the two counts within one reading, where both come from the same FE_GET_PROPERTY.
	// Readings in which either is not a counter are skipped, and equal counts are accepted.
	std::size_t over = 0;
	std::string first_over;
	for (std::size_t i = 0; i < r.size(); i++) {
		const Stat &errors = r[i].stats[post_error_bits];
		const Stat &total = r[i].stats[post_total_bits];
		if (errors.counter() && total.counter() && errors.value > total.value && over++ == 0)
			first_over = fmt::format("reading {}: {} {} exceeds {} {}", i, counter_name(post_error_bits),
						 errors.value, counter_name(post_total_bits), total.value);
	}
	if (over)
		f.failures.push_back(fmt::format("{} ({} of {} readings); the errors are a part of the bits counted",
						 first_over, over, r.size()));
	return f;
}

namespace {

enum class Expect { lock, timedout, none };

// Tunes on one descriptor and reads on another, so that the reads go through a path of their own
// while the tune is under way. The read-write descriptor stays open to the end of the function,
// since the tune belongs to it.
int run_watch(Host &host, unsigned adapter, const Channel &channel, Expect expect, double seconds_max, double max_ms,
	      std::ostream &out)
{
	const std::string path = frontend_path(adapter);
	const std::unique_ptr<FrontendFd> rw = open_frontend(host, path, true, out);
	if (!rw)
		return 1;
	const std::unique_ptr<FrontendFd> ro = open_frontend(host, path, false, out);
	if (!ro)
		return 1;
	// Taken before the ioctl, so the reported times include what FE_SET_PROPERTY itself took, and
	// --seconds runs from here.
	const Clock::time_point tuned = host.now();
	if (const int e = tune(*rw, channel))
		return fail(out, tune_failed(channel, e));
	const char *wanted = expect == Expect::lock ? "lock" : expect == Expect::timedout ? "FE_TIMEDOUT" : "nothing";
	out << fmt::format("watch: tuned {} on {}; reads every 10 ms for up to {} s, expecting {}\n", channel.text, path,
			   seconds_max, wanted);

	ReadRounds reads(host, *ro, tuned);
	StatusLog log;
	Ticker ticker(host, milliseconds(10));
	const Clock::time_point end = tuned + from_seconds(seconds_max);
	bool ran_out = true; // ended at --seconds, not at the expectation, a failed read or a stop
	while (host.now() < end) {
		// The stop request is tested first so that no further round starts after it. round also
		// returns false for a failed ioctl; that reason is then in reads.failures.
		if (host.stop_requested() || !reads.round(log, tuned)) {
			ran_out = false;
			break;
		}
		// While a timeout is expected, a lock does not end the loop. Reading goes on to
		// FE_TIMEDOUT or the deadline, and the lock is reported as a failure afterwards.
		if ((expect == Expect::lock && log.lock_s) || (expect == Expect::timedout && log.timedout_s)) {
			ran_out = false;
			break;
		}
		ticker.wait(end);
	}

	reads.report(out, "watch");
	out << fmt::format("watch: lock {}, FE_TIMEDOUT {}\n",
			   log.lock_s ? fmt::format("at {:.3f} s", *log.lock_s) : std::string("not seen"),
			   log.timedout_s ? fmt::format("at {:.3f} s", *log.timedout_s) : std::string("not seen"));
	out << fmt::format("watch: statuses seen {}\n", log.seen_text());

	std::vector<std::string> failures = reads.failures;
	if (host.stop_requested())
		failures.push_back(stopped(host, tuned));
	// A missing lock is blamed on the time limit only when the loop really ran out of time. After
	// a stop or a failed read, that reason stands alone.
	if (ran_out && expect == Expect::lock && !log.lock_s)
		failures.push_back(
			fmt::format("no lock within {} s of {} (statuses {})", seconds_max, channel.text, log.seen_text()));
	if (ran_out && expect == Expect::timedout && !log.timedout_s)
		failures.push_back(fmt::format("no FE_TIMEDOUT within {} s of {} (statuses {})", seconds_max, channel.text,
					       log.seen_text()));
	if (expect == Expect::timedout && log.lock_s)
		failures.push_back(fmt::format("lock at {:.3f} s; expected FE_TIMEDOUT and never a lock on {}", *log.lock_s,
					       channel.text));
	reads.check_latency(max_ms, failures);

	// Built whether or not the run passed, as the arguments of verdict are evaluated first. On a
	// failed run the time may be absent; value_or(0) covers that, and verdict then drops the text.
	std::string seen = expect == Expect::lock       ? fmt::format("lock at {:.3f} s", log.lock_s.value_or(0))
			   : expect == Expect::timedout ? fmt::format("FE_TIMEDOUT at {:.3f} s", log.timedout_s.value_or(0))
							: fmt::format("{} s watched", seconds_max);
	return verdict(out, failures,
		       fmt::format("{}; {} rounds, every ioctl answered within {:.3f} ms ({} ms allowed)", seen, reads.rounds,
				   reads.max_ms(), max_ms));
}

// Two phases with a log each and one ReadRounds across both. Latencies thus cover the whole run,
// including the moments around the second tune, and are stamped from the first tune, whereas the
// times in log2 count from the second.
int run_retune(Host &host, unsigned adapter, const Channel &first, const Channel &second, unsigned after_ms, double seconds_max,
	       double max_ms, std::ostream &out)
{
	const std::string path = frontend_path(adapter);
	const std::unique_ptr<FrontendFd> rw = open_frontend(host, path, true, out);
	if (!rw)
		return 1;
	const std::unique_ptr<FrontendFd> ro = open_frontend(host, path, false, out);
	if (!ro)
		return 1;
	const Clock::time_point tuned1 = host.now();
	if (const int e = tune(*rw, first))
		return fail(out, tune_failed(first, e));
	out << fmt::format("retune: tuned {} on {}; {} after {} ms; read times count from the first tune\n", first.text, path,
			   second.text, after_ms);

	ReadRounds reads(host, *ro, tuned1);
	StatusLog log1;
	StatusLog log2;
	// Set by a stop request as well as by a failed round. Either one skips the second tune; the
	// reason is sorted out after the report.
	bool stop = false;
	{
		Ticker ticker(host, milliseconds(10));
		const Clock::time_point end = tuned1 + std::chrono::milliseconds(after_ms);
		while (!stop && host.now() < end) {
			stop = host.stop_requested() || !reads.round(log1, tuned1);
			if (!stop)
				ticker.wait(end);
		}
	}
	out << fmt::format("retune: {} for {:.3f} s: statuses {}, lock {}\n", first.text, seconds(host.now() - tuned1),
			   log1.seen_text(), log1.lock_s ? fmt::format("at {:.3f} s", *log1.lock_s) : std::string("not seen"));

	if (!stop) {
		// Taken before the second FE_SET_PROPERTY, so that a tune call that waits for the first
		// one to finish shows up in the lock time.
		const Clock::time_point tuned2 = host.now();
		if (const int e = tune(*rw, second))
			return fail(out, tune_failed(second, e));
		// A new Ticker, so the schedule of the first phase does not carry over and the first read
		// follows the tune directly.
		Ticker ticker(host, milliseconds(10));
		const Clock::time_point end = tuned2 + from_seconds(seconds_max);
		while (!stop && host.now() < end && !log2.lock_s) {
			stop = host.stop_requested() || !reads.round(log2, tuned2);
			// Skips the wait once lock is seen, as the loop is about to end.
			if (!stop && !log2.lock_s)
				ticker.wait(end);
		}
		out << fmt::format("retune: {}: statuses {}, lock {}\n", second.text, log2.seen_text(),
				   log2.lock_s ? fmt::format("{:.3f} s after its FE_SET_PROPERTY", *log2.lock_s)
					       : std::string("not seen"));
	}
	reads.report(out, "retune");

	std::vector<std::string> failures = reads.failures;
	// A stop is named as such and not as a missing lock. The missing lock is reported only when no
	// read failed, because a failed read ends the loop early and the time limit was then not used
	// up.
	if (host.stop_requested())
		failures.push_back(stopped(host, tuned1));
	else if (failures.empty() && !log2.lock_s)
		failures.push_back(fmt::format("no lock within {} s after the retune from {} to {} (statuses {})", seconds_max,
					       first.text, second.text, log2.seen_text()));
	reads.check_latency(max_ms, failures);
	return verdict(out, failures,
		       fmt::format("lock {:.3f} s after the retune; every ioctl answered within {:.3f} ms ({} ms allowed)",
				   log2.lock_s.value_or(0), reads.max_ms(), max_ms));
}

// One counters reading: FE_READ_STATUS, then the four counters. 0 or the errno of an ioctl that
// failed other than with EIO (an EIO leaves the status or the statistics out).
int take_reading(Host &host, FrontendFd &fd, Clock::time_point tuned, Reading &r)
{
	std::uint32_t status = 0;
	int e = fd.read_status(status);
	// Stamped between the two ioctls, close to when the counters are read. check_counters takes
	// its time spans from this value, so moving it would shift the rates.
	r.at_s = seconds(host.now() - tuned);
	if (e == 0)
		r.status = status;
	else if (e != EIO)
		return e;
	std::array<dtv_property, counter_kinds> props{};
	for (std::size_t k = 0; k < counter_kinds; k++)
		props[k] = property(counter_commands[k]);
	e = fd.get_properties(props);
	// After EIO the statistics keep the defaults of the Reading, which is why each one has to
	// start out fresh.
	if (e != 0)
		return e == EIO ? 0 : e;
	for (std::size_t k = 0; k < counter_kinds; k++)
		r.stats[k] = stat_of(props[k]);
	return 0;
}

// Uses a single descriptor, because here the values matter and not the answer times. The run
// gathers all readings first and judges them afterwards, so no formatting falls between the
// back-to-back ones.
int run_counters(Host &host, unsigned adapter, const Channel &channel, unsigned count, const CounterLimits &limits,
		 std::ostream &out)
{
	const std::string path = frontend_path(adapter);
	const std::unique_ptr<FrontendFd> fd = open_frontend(host, path, true, out);
	if (!fd)
		return 1;
	const Clock::time_point tuned = host.now();
	if (const int e = tune(*fd, channel))
		return fail(out, tune_failed(channel, e));
	std::vector<std::string> failures;
	if (!wait_lock(host, *fd, channel, tuned, 15, "counters", out, failures))
		return verdict(out, failures, "");
	// Leaves the statistics a second to settle after lock before reading 0.
	host.sleep_until(host.now() + std::chrono::seconds(1));

	// Reading 0, count readings after it and the last one: --reads 50 gives 52. With a count of at
	// least 1, as the command line demands, check_counters gets its minimum of 3.
	std::vector<Reading> readings(count + 2);
	for (std::size_t i = 0; i < readings.size(); i++) {
		// Only the last reading is preceded by a pause. This sleep makes the stretch over which
		// the counts must have grown.
		if (i == readings.size() - 1)
			host.sleep_until(host.now() + std::chrono::seconds(1));
		if (host.stop_requested())
			return fail(out, stopped(host, tuned));
		// Ends the run at the first hard error, since a series with a gap could not be judged; the
		// readings taken up to then are not reported.
		if (const int e = take_reading(host, *fd, tuned, readings[i]))
			return fail(out, fmt::format("reading {}: an ioctl failed with {}; expected an answer or EIO", i,
						     errno_text(e)));
	}
	const Findings f = check_counters(readings, limits);
	for (const std::string &line : f.lines)
		out << "counters: " << line << "\n";
	return verdict(out, f.failures,
		       fmt::format("counters of {} never went down and followed time over {} readings", channel.text,
				   readings.size()));
}

// GOOD is locked first, which shows that the frontend works and leaves a real lock and signal
// values behind. A BAD tune that then shows a lock or a CNR would be showing leftovers or
// something it accepted. The closing GOOD tune shows that the refusals did not leave the frontend
// stuck.
int run_refused(Host &host, unsigned adapter, const Channel &good, const std::vector<Channel> &bad, double seconds_s,
		std::ostream &out)
{
	const std::string path = frontend_path(adapter);
	const std::unique_ptr<FrontendFd> fd = open_frontend(host, path, true, out);
	if (!fd)
		return 1;
	std::vector<std::string> failures;
	Clock::time_point tuned = host.now();
	if (const int e = tune(*fd, good))
		return fail(out, tune_failed(good, e));
	if (!wait_lock(host, *fd, good, tuned, 15, "refused", out, failures))
		return verdict(out, failures, "");

	for (const Channel &b : bad) {
		tuned = host.now();
		// The result is printed and not judged: the ioctl may answer 0 and the refusal happen
		// later in the kernel's thread. What counts is the status and the CNR that follow.
		const int e = tune(*fd, b);
		out << fmt::format("refused: {}: FE_SET_PROPERTY {}\n", b.text,
				   e ? "failed with " + errno_text(e) : std::string("answered 0"));
		// Watches the full time even if a lock appears, so that the status list is complete. The
		// CNR is read only afterwards, when the refusal has had time to take effect.
		const StatusWatch w = watch_status(host, *fd, tuned, tuned + from_seconds(seconds_s), milliseconds(50), false);
		if (!w.failure.empty())
			failures.push_back(fmt::format("{}: {}", b.text, w.failure));
		if (w.log.lock_s)
			failures.push_back(fmt::format("{}: lock at {:.3f} s after its tune (statuses {}); expected the tune "
						       "refused and no lock",
						       b.text, *w.log.lock_s, w.log.seen_text()));
		std::array<dtv_property, 1> cnr{property(DTV_STAT_CNR)};
		const int ce = fd->get_properties(cnr);
		const Stat s = ce == 0 ? stat_of(cnr[0]) : Stat{};
		if (ce != 0 && ce != EIO)
			failures.push_back(
				fmt::format("{}: FE_GET_PROPERTY of DTV_STAT_CNR failed with {}", b.text, errno_text(ce)));
		else if (s.scale != FE_SCALE_NOT_AVAILABLE)
			failures.push_back(fmt::format("{}: DTV_STAT_CNR is {} after the refused tune; expected "
						       "FE_SCALE_NOT_AVAILABLE",
						       b.text, stat_text(s)));
		out << fmt::format("refused: {}: {} status reads in {:.3f} s, {} I/O errors, statuses {}, lock {}; "
				   "DTV_STAT_CNR {}\n",
				   b.text, w.reads, seconds(host.now() - tuned), w.io_errors, w.log.seen_text(),
				   w.log.lock_s ? fmt::format("at {:.3f} s", *w.log.lock_s) : std::string("not seen"),
				   ce == 0 ? stat_text(s) : "failed with " + errno_short(ce));
		// Tested after the results of this channel are printed, so what was found so far still
		// comes out. The closing GOOD tune is skipped.
		if (host.stop_requested()) {
			failures.push_back(stopped(host, tuned));
			return verdict(out, failures, "");
		}
	}

	tuned = host.now();
	if (const int e = tune(*fd, good))
		failures.push_back(tune_failed(good, e));
	else
		wait_lock(host, *fd, good, tuned, 15, "refused", out, failures);
	return verdict(
		out, failures,
		fmt::format("{} refused tunes showed no lock and no CNR, {} locked before and after", bad.size(), good.text));
}

// Keeps the tune alive for other programs to look at. Read errors are printed like status values
// and do not fail the run; once the tune is taken, the result is PASS however the loop ends.
int run_hold(Host &host, unsigned adapter, const Channel &channel, double seconds_max, std::ostream &out)
{
	const std::string path = frontend_path(adapter);
	const std::unique_ptr<FrontendFd> fd = open_frontend(host, path, true, out);
	if (!fd)
		return 1;
	const Clock::time_point tuned = host.now();
	if (const int e = tune(*fd, channel))
		return fail(out, tune_failed(channel, e));
	out << fmt::format("hold: tuned {} on {}; status every 100 ms for up to {} s or until SIGTERM or SIGINT", channel.text,
			   path, seconds_max)
	    << std::endl;
	Ticker ticker(host, milliseconds(100));
	const Clock::time_point end = tuned + from_seconds(seconds_max);
	// Starts empty, which no reading can equal, so the first status is printed and counted as a
	// change. Going from one status to another and back counts as 3.
	std::string last;
	unsigned changes = 0;
	while (host.now() < end && !host.stop_requested()) {
		std::uint32_t status = 0;
		const int e = fd->read_status(status);
		if (e == EINTR && host.stop_requested())
			break;
		// Errors and statuses share one text form, so a change between them is noticed by the same
		// comparison and a repeated error is printed once.
		std::string now = e == 0 ? fmt::format("status 0x{:02x}", status) : "error " + errno_short(e);
		if (now != last) {
			out << fmt::format("hold: {:.3f} s {}", seconds(host.now() - tuned), now) << std::endl;
			last = std::move(now);
			changes++;
		}
		ticker.wait(end);
	}
	const double held = seconds(host.now() - tuned);
	out << fmt::format("hold: ended after {:.3f} s ({})", held, host.stop_requested() ? "stop signal" : "--seconds reached")
	    << std::endl;
	return verdict(out, {}, fmt::format("held {} for {:.3f} s, {} status values in turn", channel.text, held, changes));
}

// I2C adapter drivers do not agree on the error for an address nobody acknowledges, so several are
// accepted. The answer only affects the wording of the summary in run_hammer, not its exit code.
bool is_normal_miss(int e)
{
	return e == ENXIO || e == EREMOTEIO || e == ETIMEDOUT || e == EAGAIN;
}

// Makes bus traffic until it is told to stop. Failed transfers are counted by error and do not
// fail the run, since an address without a device behind it is an expected target; only a bus that
// does not open gives exit code 1.
int run_hammer(Host &host, const std::string &path, std::uint16_t address, unsigned interval_us, std::ostream &out)
{
	int e = 0;
	const std::unique_ptr<I2cBus> bus = host.open_i2c(path, e);
	if (!bus)
		return fail(out, fmt::format("cannot open {}: {}{}", path, errno_text(e),
					     e == ENOENT ? "; is i2c-dev loaded, and is the bus number right?" : ""));
	out << fmt::format("hammer: 1-byte reads from 0x{:02x} on {} every {} us until SIGTERM or SIGINT", address, path,
			   interval_us)
	    << std::endl;
	const Clock::time_point started = host.now();
	std::uint64_t transfers = 0;
	std::uint64_t failed = 0;
	// Ordered by error number, so the summary lists the errors in a stable order and not in that
	// of their first occurrence.
	std::map<int, std::uint64_t> errors;
	while (!host.stop_requested()) {
		e = bus->read_byte(address);
		// A read cut short by the stop signal is left out of both counts.
		if (e == EINTR && host.stop_requested())
			break;
		transfers++;
		if (e != 0) {
			failed++;
			errors[e]++;
		}
		// The pause starts when the transfer ends, so a round lasts the transfer time plus the
		// interval. Ticker would instead hold a fixed period and shorten the pause after a slow
		// transfer.
		host.sleep_until(host.now() + std::chrono::microseconds(interval_us));
	}
	out << fmt::format("hammer: {} transfers, {} failed", transfers, failed) << "\n";
	std::vector<std::string> by_error;
	std::vector<std::string> unusual;
	for (const auto &[code, n] : errors) {
		by_error.push_back(fmt::format("{} {}", errno_short(code), n));
		if (!is_normal_miss(code))
			unusual.push_back(errno_short(code));
	}
	if (!by_error.empty())
		out << fmt::format("hammer: failures by error: {}; {}\n", join(by_error, ", "),
				   unusual.empty() ? std::string("nobody answered at the address")
						   : join(unusual, ", ") + " not what a free address gives (ENXIO, "
									   "EREMOTEIO, ETIMEDOUT, EAGAIN)");
	return verdict(out, {}, fmt::format("hammer stopped after {:.3f} s", seconds(host.now() - started)));
}

// "3" is /dev/i2c-3; a path is taken as it is.
std::optional<std::string> i2c_path(const std::string &bus)
{
	// Anything that starts with a slash is passed on unchecked; a wrong path shows up when
	// run_hammer opens it. A number must be 1 to 6 decimal digits.
	if (!bus.empty() && bus[0] == '/')
		return bus;
	if (bus.empty() || bus.size() > 6 || !std::all_of(bus.begin(), bus.end(), [](char c) { return c >= '0' && c <= '9'; }))
		return std::nullopt;
	return "/dev/i2c-" + bus;
}

// 0x50 or 80.
std::optional<std::uint16_t> i2c_address(const std::string &text)
{
	// The prefix decides the base, so "50" is decimal 50 and not 0x50. Exactly "0x" is too short
	// to count as hex; its x is then refused as a digit.
	const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
	const std::string digits = hex ? text.substr(2) : text;
	// Three digits cover decimal 127 and keep value far from overflow, at most 0xFFF in hex. The
	// 7-bit limit is checked at the end: "0x7f" and "127" pass, "128" does not.
	if (digits.empty() || digits.size() > 3)
		return std::nullopt;
	unsigned value = 0;
	for (char c : digits) {
		const int d = c >= '0' && c <= '9'          ? c - '0'
			      : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
			      : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
							    : -1;
		if (d < 0)
			return std::nullopt;
		value = value * (hex ? 16 : 10) + static_cast<unsigned>(d);
	}
	if (value > 0x7F)
		return std::nullopt;
	return static_cast<std::uint16_t>(value);
}

// Goes into the footer of the main help and of the tuning subcommands. It spells out the property
// order of tune_properties and the forms parse_channel takes, so it has to change along with them.
constexpr const char *channel_help =
	"Channels (TUNE), SYSTEM:FREQ_HZ[:ARG...], numbers in decimal:\n"
	"  dvbt:FREQ_HZ:BANDWIDTH_HZ             dvbt:506000000:8000000\n"
	"  dvbt2:FREQ_HZ:BANDWIDTH_HZ[:PLP]      dvbt2:474000000:8000000:1 (PLP 0 to 4294967295, given to\n"
	"                                        DTV_STREAM_ID as it is; without, NO_STREAM_ID_FILTER)\n"
	"  dvbc:FREQ_HZ:SYMBOL_RATE:MODULATION   dvbc:346000000:6900000:qam256 (qam16, qam32, qam64, qam128,\n"
	"                                        qam256 or auto)\n"
	"A tune is one FE_SET_PROPERTY on a read-write descriptor: DTV_CLEAR, DTV_DELIVERY_SYSTEM,\n"
	"DTV_FREQUENCY, DTV_BANDWIDTH_HZ (terrestrial) or DTV_SYMBOL_RATE and DTV_MODULATION (cable),\n"
	"DTV_STREAM_ID, DTV_TUNE.\n"
	"-a,--adapter N (before or after the subcommand) takes /dev/dvb/adapterN/frontend0; default 0.";

// One set of variables for all subcommands, which works because exactly one of them runs per call.
// tune holds TUNE, TUNE1 or GOOD, depending on which.
struct Args {
	unsigned adapter = 0;
	std::string tune;
	std::string tune2;
	std::vector<std::string> bad;
	std::string expect;
	// The default differs per subcommand, so 0 only stands for "not given" here; seconds_or puts
	// in the real one.
	double seconds = 0;
	double max_ms = 50;
	unsigned after_ms = 500;
	unsigned reads = 50;
	// This 0 and the one of min_kbit are no limits. The check is switched on by the option being
	// present on the command line, not by the value.
	double max_kbit = 0;
	double min_kbit = 0;
	std::string bus;
	std::string address;
	unsigned interval_us = 500;
};

} // namespace

int fe_check_main(int argc, const char *const *argv, Host &host, std::ostream &out, std::ostream &err)
{
	CLI::App app{"Drives the DVB frontend /dev/dvb/adapterN/frontend0 through its ioctls and checks what the "
		     "v4l-utils tools do not show: ioctls that answer at once while a tune runs, FE_TIMEDOUT, "
		     "statistics counters that follow time, refused tunes; and runs a transfer loop on an I2C bus "
		     "(hammer). Each check prints one line per finding, then \"zarn-fe-check: PASS ...\" or "
		     "\"zarn-fe-check: FAIL ...\"."};
	app.footer(std::string(channel_help) +
		   "\n\nExit codes: 0 PASS; 1 FAIL, or a device that does not open; 2 usage error.\n"
		   "Each subcommand has its own --help, e.g. zarn-fe-check watch --help.");
	// Exactly one subcommand. The last return of this function relies on it: once the others are
	// ruled out, it must be hold.
	app.require_subcommand(1);
	// Lets -a be written after the subcommand too. It has to be set before the subcommands are
	// added, as they take the setting over from their parent when they are created.
	app.fallthrough();
	Args a;
	app.add_option("-a,--adapter", a.adapter, "the adapter N of /dev/dvb/adapterN/frontend0")->capture_default_str();

	CLI::App *watch = app.add_subcommand(
		"watch", "tune, then every 10 ms time FE_READ_STATUS, FE_GET_PROPERTY and FE_GET_INFO on a second, "
			 "read-only descriptor until the expected status");
	watch->footer("Tunes on a read-write descriptor and reads on a read-only one, each ioctl timed on "
		      "CLOCK_MONOTONIC; an EIO counts as an answer. Stops when the expectation is met: lock "
		      "(FE_HAS_LOCK seen), timedout (FE_TIMEDOUT seen, and never a lock), none (runs the whole "
		      "--seconds). Prints the rounds, the max and median answer time of each ioctl, when lock or "
		      "FE_TIMEDOUT was seen and the status values seen.\n"
		      "FAIL: the expectation not met within --seconds, an ioctl slower than --max-ms, or an ioctl "
		      "error other than EIO.\n\n"
		      "  zarn-fe-check watch dvbt:506000000:8000000 --expect lock\n"
		      "  zarn-fe-check watch dvbc:474000000:6900000:auto --expect timedout --seconds 20");
	watch->add_option("TUNE", a.tune, "the channel to tune (below)")->required();
	watch->add_option("--expect", a.expect, "lock, timedout or none")
		->required()
		->check(CLI::IsMember({"lock", "timedout", "none"}));
	CLI::Option *watch_seconds =
		watch->add_option("--seconds", a.seconds, "how long to wait for it [15]")->check(CLI::PositiveNumber);
	watch->add_option("--max-ms", a.max_ms, "the longest an ioctl may take to answer, in ms")
		->capture_default_str()
		->check(CLI::PositiveNumber);

	CLI::App *retune = app.add_subcommand(
		"retune", "tune TUNE1, after --after ms tune TUNE2 on the same descriptor; time TUNE2's lock and the reads");
	retune->footer("TUNE1 is typically an empty channel, whose lock wait lasts seconds: the second tune must not "
		       "wait for it to end. Reads as watch does on a read-only descriptor all the while; reports the "
		       "seconds from the second FE_SET_PROPERTY to FE_HAS_LOCK.\n"
		       "FAIL: no lock on TUNE2 within --seconds, an ioctl slower than --max-ms, or an ioctl error "
		       "other than EIO.\n\n"
		       "  zarn-fe-check retune dvbc:474000000:6900000:auto dvbt:506000000:8000000 --after 500");
	retune->add_option("TUNE1", a.tune, "the first channel")->required();
	retune->add_option("TUNE2", a.tune2, "the channel to tune after --after ms")->required();
	retune->add_option("--after", a.after_ms, "ms from the first tune to the second")->capture_default_str();
	CLI::Option *retune_seconds =
		retune->add_option("--seconds", a.seconds, "how long TUNE2 may take to lock [15]")->check(CLI::PositiveNumber);
	retune->add_option("--max-ms", a.max_ms, "the longest an ioctl may take to answer, in ms")
		->capture_default_str()
		->check(CLI::PositiveNumber);

	CLI::App *counters = app.add_subcommand(
		"counters", "on a locked channel, check that the bit and block counters never go down and follow time");
	counters->footer("Tunes, waits for lock (up to 15 s) and 1 s more, then takes reading 0, --reads readings "
			 "back to back and, 1 s later, a last one; a reading is FE_READ_STATUS then FE_GET_PROPERTY of "
			 "DTV_STAT_POST_ERROR_BIT_COUNT, DTV_STAT_POST_TOTAL_BIT_COUNT, DTV_STAT_ERROR_BLOCK_COUNT and "
			 "DTV_STAT_TOTAL_BLOCK_COUNT.\n"
			 "FAIL: no lock; a counter (FE_SCALE_COUNTER) that goes down; bit errors above the bits; the "
			 "bit or block total not a counter in reading 0 or the last; over the back-to-back readings, "
			 "more bits than --max-kbit carries in their time plus 5 ms (blocks: those bits / 1504, plus "
			 "one); over the last second, fewer bits than half of --min-kbit.\n\n"
			 "  zarn-fe-check counters dvbt:506000000:8000000 --max-kbit 32000 --min-kbit 20000");
	counters->add_option("TUNE", a.tune, "the channel, one that locks")->required();
	counters->add_option("--reads", a.reads, "the back-to-back readings after reading 0")
		->capture_default_str()
		->check(CLI::Range(1u, 100000u));
	CLI::Option *max_kbit = counters->add_option("--max-kbit", a.max_kbit,
						     "the highest rate the total-bit counter may show over the "
						     "back-to-back readings, kbit/s")
					->check(CLI::PositiveNumber);
	CLI::Option *min_kbit = counters->add_option("--min-kbit", a.min_kbit,
						     "the stream's rate: over the last second the total-block counter "
						     "must grow by at least half of what it carries, kbit/s")
					->check(CLI::PositiveNumber);

	CLI::App *refused = app.add_subcommand(
		"refused", "on one read-write descriptor: GOOD locks, each BAD shows no lock and no CNR, GOOD locks again");
	refused->footer("Tunes GOOD and waits for lock (15 s), then tunes each BAD (FE_SET_PROPERTY may answer 0: "
			"the DVB core refuses in its thread) and reads FE_READ_STATUS every 50 ms for --seconds, then "
			"DTV_STAT_CNR once; finally tunes GOOD again.\n"
			"FAIL: GOOD does not lock (before or after), a BAD shows FE_HAS_LOCK, or a BAD's DTV_STAT_CNR "
			"is not FE_SCALE_NOT_AVAILABLE.\n\n"
			"  zarn-fe-check refused dvbt:506000000:8000000 dvbt:2000000000:8000000 dvbc:346000000:100:qam256");
	refused->add_option("GOOD", a.tune, "a channel that locks")->required();
	refused->add_option("BAD", a.bad, "channels the frontend must refuse")->required();
	CLI::Option *refused_seconds =
		refused->add_option("--seconds", a.seconds, "how long to watch each BAD [2]")->check(CLI::PositiveNumber);

	CLI::App *hold = app.add_subcommand("hold", "tune and keep the frontend open, printing each change of status");
	hold->footer("Reads FE_READ_STATUS every 100 ms and prints \"hold: T.TTT s status 0xNN\" (or \"error EIO\") "
		     "when the value changes, T from the tune, each line flushed at once. Ends with exit 0 on "
		     "SIGTERM or SIGINT or after --seconds; exit 1 only when the frontend does not open or the tune "
		     "is not taken.\n\n"
		     "  zarn-fe-check hold dvbt:506000000:8000000 >/tmp/hold.log &");
	hold->add_option("TUNE", a.tune, "the channel")->required();
	CLI::Option *hold_seconds =
		hold->add_option("--seconds", a.seconds, "the longest to hold it [120]")->check(CLI::PositiveNumber);

	CLI::App *hammer = app.add_subcommand("hammer", "1-byte I2C reads from ADDR on /dev/i2c-BUS in a loop until "
							"SIGTERM or SIGINT");
	hammer->footer("Each round is one I2C_RDWR with one 1-byte read message, then --interval-us of sleep. "
		       "ENXIO, EREMOTEIO, ETIMEDOUT and EAGAIN are what a free address gives. On SIGTERM or SIGINT "
		       "prints \"hammer: N transfers, M failed\" and exits 0; exits 1 at once when the device does "
		       "not open.\n\n"
		       "  zarn-fe-check hammer 3 0x50 --interval-us 200 &");
	hammer->add_option("BUS", a.bus, "the bus number N of /dev/i2c-N, or a path")->required();
	hammer->add_option("ADDR", a.address, "the 7-bit address, 0x50 or 80")->required();
	hammer->add_option("--interval-us", a.interval_us, "the sleep after each transfer, in microseconds")
		->capture_default_str();

	// Appended last, after each subcommand has set its own text. hammer is left out, as it takes
	// no channel.
	for (CLI::App *tuning : {watch, retune, counters, refused, hold})
		tuning->footer(tuning->get_footer() + "\n\n" + channel_help);

	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		// CLI11 reports a request for help through the same exception, with exit code 0. Its other
		// codes are folded into 2, so that 1 keeps meaning FAIL.
		return app.exit(e, out, err) == 0 ? 0 : 2;
	}

	// Usage errors beyond what the parser sees.
	const auto channel = [&](const std::string &text) {
		std::string error;
		std::optional<Channel> c = parse_channel(text, error);
		if (!c)
			err << "zarn-fe-check: " << error << "\n";
		return c;
	};
	// Asks whether the option appeared on the command line instead of comparing values, so each
	// subcommand can have its own default for the shared field.
	const auto seconds_or = [](CLI::Option *given, double value, double fallback) {
		return given->count() ? value : fallback;
	};

	// Handled before the channel is parsed, because hammer has no TUNE and the empty text would be
	// refused.
	if (*hammer) {
		const std::optional<std::string> path = i2c_path(a.bus);
		const std::optional<std::uint16_t> address = i2c_address(a.address);
		// Both arguments are checked before returning, so two mistakes are reported in one go.
		if (!path)
			err << "zarn-fe-check: hammer: bus '" << a.bus << "' is neither a number nor a path (/dev/i2c-3)\n";
		if (!address)
			err << "zarn-fe-check: hammer: address '" << a.address
			    << "' is not a 7-bit address (0x00 to 0x7f, or decimal)\n";
		if (!path || !address)
			return 2;
		return run_hammer(host, *path, *address, a.interval_us, out);
	}
	const std::optional<Channel> first = channel(a.tune);
	if (!first)
		return 2;
	if (*watch) {
		const Expect expect = a.expect == "lock"       ? Expect::lock
				      : a.expect == "timedout" ? Expect::timedout
							       : Expect::none;
		return run_watch(host, a.adapter, *first, expect, seconds_or(watch_seconds, a.seconds, 15), a.max_ms, out);
	}
	if (*retune) {
		const std::optional<Channel> second = channel(a.tune2);
		if (!second)
			return 2;
		return run_retune(host, a.adapter, *first, *second, a.after_ms, seconds_or(retune_seconds, a.seconds, 15),
				  a.max_ms, out);
	}
	if (*counters) {
		CounterLimits limits;
		// Left unset when the option is absent, and check_counters then skips the rate check
		// instead of testing against 0.
		if (max_kbit->count())
			limits.max_kbit = a.max_kbit;
		if (min_kbit->count())
			limits.min_kbit = a.min_kbit;
		return run_counters(host, a.adapter, *first, a.reads, limits, out);
	}
	if (*refused) {
		// All BAD channels are parsed before the frontend is opened, so a typing error in the last
		// one costs no tuning time. They must be well formed here; being refused is the frontend's
		// part.
		std::vector<Channel> bad;
		for (const std::string &text : a.bad) {
			std::optional<Channel> c = channel(text);
			if (!c)
				return 2;
			bad.push_back(std::move(*c));
		}
		return run_refused(host, a.adapter, *first, bad, seconds_or(refused_seconds, a.seconds, 2), out);
	}
	return run_hold(host, a.adapter, *first, seconds_or(hold_seconds, a.seconds, 120), out);
}

} // namespace zarn::fe
