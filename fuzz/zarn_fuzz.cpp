// SPDX-License-Identifier: GPL-2.0
// libFuzzer harness: a sequence of exported operations with arguments from the input, on a bus
// where every reply byte, every busy read and every failed transfer comes from the input too.
//
// Input: two bytes (big-endian) give the length of the operation bytes that follow; the rest of
// the input is the bus's behaviour, in transfer order. Once the bus bytes are used up the chips
// behave: every transfer is acknowledged and every reply shows clear-to-send with zero data.
//
// Operations, one opcode byte each (mod 12) and then its arguments:
//   0 attach (bus mode, clock mode)    1 init    2 sleep
//   3 tune (system, frequency, bandwidth, symbol rate, modulation, stream id)
//   4 lock report  5 SNR  6 BER  7 uncorrected blocks  8 signal strength  9 parameter report
//   10 the tune in steps (the arguments of 3, then how many polls at most: 0 to the end), with
//      the sleeps zarn_op.h gives; its wait record is the harness's one
//   11 one lock poll on that wait record, without a sleep before it (a stray or late call)
//
// Bus, one control byte per transfer:
//   0x00-0x7F  acknowledged; a read takes its bytes from the input (byte 0 is the status byte:
//              bit 7 clear makes it a busy read, bit 6 is the error bit)
//   0x80-0x9F  this transfer and the next (ctl & 0x1F) * 64 are acknowledged and answered with
//              clear-to-send and zeros, without input
//   0xA0-0xBF  this transfer and the next (ctl & 0x1F) * 4 are acknowledged and every read is
//              busy (all zeros), without input: a chip that stops answering
//   0xC0-0xFF  the transfer fails: i2c_transfer returns 0, 2 or a negative errno (ctl & 7)
// The tuner sits behind the demodulator's gate: while the gate is closed the tuner does not
// acknowledge, whatever the input says.
//
// With ZARN_FUZZ_TRACE set in the environment the harness prints every transfer (for writing seeds:
// fuzz/make-corpus.sh).
//
// After every operation, a violation aborts the run:
//   - it returned 0, and attach made no transfer;
//   - each transfer was one message of 1 to 64 bytes, written or read, to the demodulator or tuner;
//   - if it sent a gate frame, the last one was a close;
//   - it made no more transfers than its sequence has, and no reply poll read more than 51 times;
//   - it slept 20 ms after each busy read and otherwise only its own fixed waits;
//   - the lock wait of a tune ended exactly where the protocol says: at the first poll that
//     reported lock (or early end, terrestrial), at a poll with no clear-to-send, or at its limit;
//     a poll whose exchange failed reports nothing; so for the tune in steps run to its end;
//   - the tune in steps starts its wait record as the tune asks, and each lock poll leaves it as
//     its DD status exchange says (lock report, outcome, polls left, sleep), sending the PLP choice
//     again after a DVB-T2 lock on a DVB-T request; a poll on a wait that has ended or has no poll
//     left sends nothing and changes nothing;
//   - a reading whose exchanges failed left its outputs untouched (the lock report: 0); otherwise
//     it reported only values it can: lock report 0, 0x0F or 0x1F from the DD status bits, SNR 0 to
//     6, BER 0 to 2, uncorrected blocks in bits 0-7 and 16-23, parameters from the conversion tables.
#include "zarn_host.h"
#include "zarn_op.h"
#include "zarn_protocol.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

// The platform's sleep, which the core calls too (the host layer's, on the bound clock): the tune
// in steps sleeps in its caller.
extern "C" void msleep(unsigned int msecs);

namespace {

namespace protocol = zarn::protocol;

constexpr std::uint16_t kDemod = protocol::demod_address;
constexpr std::uint16_t kTuner = protocol::tuner_address;
constexpr unsigned kPollReads = protocol::poll_reads;
constexpr unsigned kPollSleepMs = protocol::poll_sleep_ms;

[[noreturn]] void violation(const char *what)
{
	std::fprintf(stderr, "zarn_fuzz: %s\n", what);
	std::abort();
}

void require(bool ok, const char *what)
{
	if (!ok)
		violation(what);
}

// The input: the operations and the bus's behaviour, each read from its own part.
class Input {
public:
	explicit Input(std::span<const std::uint8_t> data)
	{
		const std::size_t head = std::min<std::size_t>(2, data.size());
		std::size_t n = head == 2 ? (std::size_t{data[0]} << 8) | data[1] : 0;
		const std::span<const std::uint8_t> rest = data.subspan(head);
		n = std::min(n, rest.size());
		ops_ = rest.first(n);
		bus_ = rest.subspan(n);
	}

	bool ops_left() const { return op_at_ < ops_.size(); }
	std::uint8_t op_byte() { return op_at_ < ops_.size() ? ops_[op_at_++] : 0; }
	// Big-endian, so that a seed spells numbers as they are written.
	std::uint32_t op_u32()
	{
		std::uint32_t v = 0;
		for (int i = 0; i < 4; i++)
			v = (v << 8) | op_byte();
		return v;
	}

	bool bus_left() const { return bus_at_ < bus_.size(); }
	std::uint8_t bus_byte() { return bus_at_ < bus_.size() ? bus_[bus_at_++] : 0; }

private:
	std::span<const std::uint8_t> ops_, bus_;
	std::size_t op_at_ = 0, bus_at_ = 0;
};

// One exchange as the bus saw it: a command write and the reads of its reply, or reads alone.
struct Exchange {
	std::uint16_t addr = 0;
	std::array<std::uint8_t, 2> head{}; // first two bytes of the frame
	std::uint8_t frame_len = 0;         // 0: reads without a command
	bool write_failed = false;
	bool read_failed = false;
	unsigned reads = 0;
	unsigned busy = 0;
	std::array<std::uint8_t, protocol::max_transfer> reply{}; // last acknowledged read
	bool cts = false;
	unsigned sleeps_after = 0;   // sleeps after the exchange other than the poll's 20 ms
	unsigned sleep_after_ms = 0; // the last of them

	bool done() const { return write_failed || read_failed || cts || reads == kPollReads; }
	// The exchange sent command c (to its chip, with its frame length).
	bool sent(const protocol::Command &c) const
	{
		return addr == protocol::address_of(c.chip) && frame_len != 0 &&
		       (c.frame_len == 0 || frame_len == c.frame_len) && head[0] == c.prefix[0] &&
		       (c.prefix_len < 2 || head[1] == c.prefix[1]);
	}
	// ... a 2-byte command with `arg` in byte 1 (an intack or reset code).
	bool is(const protocol::Command &c, std::uint8_t arg) const { return sent(c) && head[1] == arg; }
	// The result code the core gets from this exchange.
	unsigned result() const
	{
		if (write_failed)
			return 0xFE;
		if (reads == 0)
			return 0;
		if (read_failed)
			return 2;
		if (cts)
			return (reply[0] & protocol::status_error) ? 0xFE : 0;
		return 1;
	}
};

// The bus of the fuzzed chips, and the clock msleep() advances while it is bound.
class FuzzBus final : public zarn::host::Backend, public zarn::host::Clock {
public:
	explicit FuzzBus(Input &in) : in_(in) {}

	int transfer(std::span<i2c_msg> msgs) override
	{
		require(msgs.size() == 1, "a transfer of other than one message");
		i2c_msg &m = msgs[0];
		require(m.addr == kDemod || m.addr == kTuner, "a transfer to an address of neither chip");
		require(m.flags == 0 || m.flags == I2C_M_RD, "a message flag other than read");
		require(m.len >= 1 && m.len <= protocol::max_transfer, "a message of no bytes or of more than 64");
		require(m.buf != nullptr, "a message without a buffer");
		const bool read = m.flags == I2C_M_RD;
		transfers++;
		total_transfers_++;

		// The outcome the input asks for.
		Mode mode = Mode::Good;
		int fail = 1;
		if (run_left_ > 0) {
			run_left_--;
			mode = run_mode_;
		} else if (in_.bus_left()) {
			const std::uint8_t ctl = in_.bus_byte();
			if (ctl < 0x80) {
				mode = Mode::Input;
			} else if (ctl < 0xC0) {
				mode = run_mode_ = ctl < 0xA0 ? Mode::Good : Mode::Busy;
				run_left_ = (ctl & 0x1Fu) * (ctl < 0xA0 ? 64u : 4u);
			} else {
				static constexpr int codes[] = {0,          2,          -ENXIO,  -EIO,
								-EREMOTEIO, -ETIMEDOUT, -EAGAIN, -EOPNOTSUPP};
				fail = codes[ctl & 7];
			}
		}
		if (m.addr == kTuner && !gate_open_)
			fail = -ENXIO; // nobody answers
		if (trace_) {
			std::fprintf(stderr, "%5u %s %c", total_transfers_, m.addr == kTuner ? "tuner" : "demod",
				     read ? 'R' : 'W');
			if (!read)
				for (std::uint16_t i = 0; i < m.len; i++)
					std::fprintf(stderr, " %02X", m.buf[i]);
			std::fprintf(stderr, "%s\n", fail != 1 ? " (fails)" : "");
		}

		if (!read) {
			Exchange x;
			x.addr = m.addr;
			x.frame_len = static_cast<std::uint8_t>(m.len);
			x.head[0] = m.buf[0];
			x.head[1] = m.len > 1 ? m.buf[1] : 0;
			x.write_failed = fail != 1;
			exchanges.push_back(x);
			poll_sleeps_of_last_ = 0;
			writes++;
			const bool gate_frame = m.addr == kDemod && protocol::demod::gate.matches(std::span(m.buf, m.len));
			if (gate_frame) {
				last_gate = m.buf[2];
				if (fail == 1)
					gate_open_ = m.buf[2] != 0;
			}
			return fail;
		}

		if (exchanges.empty() || exchanges.back().done() || exchanges.back().addr != m.addr) {
			Exchange x;
			x.addr = m.addr;
			exchanges.push_back(x);
			poll_sleeps_of_last_ = 0;
		}
		Exchange &x = exchanges.back();
		x.reads++;
		if (fail != 1) {
			x.read_failed = true;
			return fail;
		}
		for (std::uint16_t i = 0; i < m.len; i++)
			m.buf[i] = mode == Mode::Input ? in_.bus_byte()
						       : (i == 0 && mode == Mode::Good ? protocol::status_cts : 0);
		for (std::uint16_t i = 0; i < m.len; i++)
			x.reply[i] = m.buf[i];
		x.cts = (m.buf[0] & protocol::status_cts) != 0;
		if (!x.cts) {
			x.busy++;
			busy_reads++;
		}
		return 1;
	}

	std::uint64_t now_us() const override { return now_us_; }
	void sleep_ms(unsigned int ms) override
	{
		now_us_ += std::uint64_t{ms} * 1000;
		if (ms == kPollSleepMs && !exchanges.empty() && exchanges.back().busy > poll_sleeps_of_last_) {
			poll_sleeps++;
			poll_sleeps_of_last_++;
			return;
		}
		sleeps.push_back(ms);
		if (!exchanges.empty()) {
			exchanges.back().sleeps_after++;
			exchanges.back().sleep_after_ms = ms;
		}
	}

	// Per operation.
	void start_op()
	{
		exchanges.clear();
		sleeps.clear();
		poll_sleeps_of_last_ = 0;
		transfers = writes = busy_reads = poll_sleeps = 0;
		last_gate = -1;
		op_start_us_ = now_us_;
	}
	std::uint64_t op_ms() const { return (now_us_ - op_start_us_) / 1000; }

	std::vector<Exchange> exchanges;
	std::vector<unsigned> sleeps; // other than the poll's 20 ms
	unsigned transfers = 0, writes = 0, busy_reads = 0, poll_sleeps = 0;
	int last_gate = -1;

private:
	enum class Mode : std::uint8_t { Input, Good, Busy };
	Input &in_;
	Mode run_mode_ = Mode::Good;
	unsigned run_left_ = 0;
	unsigned poll_sleeps_of_last_ = 0;
	unsigned total_transfers_ = 0;
	const bool trace_ = std::getenv("ZARN_FUZZ_TRACE") != nullptr; // for writing seeds
	bool gate_open_ = false;
	std::uint64_t now_us_ = 0;
	std::uint64_t op_start_us_ = 0;
};

// Checks common to every operation: transfers within the sequence's length, reply polls within
// their limit, the sleeps, and the gate.
void check_op(const FuzzBus &bus, unsigned max_writes, unsigned max_status_polls, std::span<const unsigned> fixed_sleeps,
	      unsigned max_fixed_ms)
{
	require(bus.writes <= max_writes, "more command frames than the operation has");
	unsigned polls_without_command = 0;
	for (const Exchange &x : bus.exchanges) {
		require(x.reads <= kPollReads, "a reply poll of more than its limit of reads");
		if (x.frame_len == 0)
			polls_without_command++;
	}
	require(polls_without_command <= max_status_polls, "more status polls than the operation has");
	require(bus.poll_sleeps == bus.busy_reads, "a busy read not followed by the poll's 20 ms");
	for (const Exchange &x : bus.exchanges)
		require(x.sleeps_after <= 1, "two sleeps in a row");
	unsigned fixed_ms = 0;
	for (unsigned ms : bus.sleeps) {
		bool known = false;
		for (unsigned f : fixed_sleeps)
			known = known || ms == f;
		require(known, "a sleep the operation does not have");
		fixed_ms += ms;
	}
	require(fixed_ms <= max_fixed_ms, "fixed waits longer than the operation's limit");
	require(bus.op_ms() == std::uint64_t{kPollSleepMs} * bus.busy_reads + fixed_ms, "time passed outside sleeps");
	require(bus.last_gate <= 0, "the last gate frame of the operation opened the gate");
}

const Exchange *find_exchange(const FuzzBus &bus, const protocol::Command &c, std::uint8_t arg)
{
	for (const Exchange &x : bus.exchanges)
		if (x.is(c, arg))
			return &x;
	return nullptr;
}

// The waits of a tune: the tuner wait after the tune command (tunint, at most 4 polls 50 ms
// apart, then dtvint, at most 3 polls 10 ms apart; a failing poll ends it), the settle sleep after
// the restart, the lock wait (a poll every 10 ms until lock, early end, a poll with no
// clear-to-send, or the limit; a failed poll reports nothing), and the PLP choice with 340 ms
// after a DVB-T request locked on a DVB-T2 signal. No other exchange is followed by a sleep.
void check_tune_waits(const FuzzBus &bus, fe_delivery_system_t system)
{
	const std::vector<Exchange> &ex = bus.exchanges;
	const bool terrestrial = system == SYS_DVBT || system == SYS_DVBT2;
	const bool cable = system == SYS_DVBC_ANNEX_A;
	std::vector<bool> may_sleep(ex.size(), false);

	for (std::size_t t = 0; t < ex.size(); t++) {
		if (!ex[t].sent(protocol::tuner::tune))
			continue;
		int phase = 1;
		unsigned attempts = 0;
		std::size_t i = t + 1;
		for (; i < ex.size() && ex[i].frame_len == 0 && ex[i].addr == kTuner; i++) {
			const Exchange &p = ex[i];
			bool ends = false;
			unsigned sleep_ms = 0;
			attempts++;
			if (p.result() != 0) {
				ends = true;
			} else if (phase == 1) {
				if (p.reply[0] & protocol::tuner_tunint) {
					phase = 2;
					attempts = 0;
				} else {
					sleep_ms = protocol::tunint_sleep_ms;
					ends = attempts == protocol::tunint_attempts;
				}
			} else if (p.reply[0] & protocol::tuner_dtvint) {
				ends = true;
			} else {
				sleep_ms = protocol::dtvint_sleep_ms;
				ends = attempts == protocol::dtvint_attempts;
			}
			require(p.sleeps_after == (sleep_ms ? 1u : 0u) && (!sleep_ms || p.sleep_after_ms == sleep_ms),
				"a tuner wait poll followed by the wrong sleep");
			may_sleep[i] = true;
			const bool last = i + 1 >= ex.size() || ex[i + 1].frame_len != 0 || ex[i + 1].addr != kTuner;
			require(ends == last, ends ? "the tuner wait went on past its end" : "the tuner wait ended early");
		}
		require(i > t + 1 || ex[t].result() != 0, "no tuner wait after a tune command that succeeded");
		require(i == t + 1 || ex[t].result() == 0, "a tuner wait after a tune command that failed");
	}

	std::size_t first = ex.size(), end = ex.size();
	for (std::size_t i = 0; i < ex.size(); i++)
		if (ex[i].is(protocol::demod::dd_status, 0x01)) {
			first = std::min(first, i);
			end = i + 1;
		}
	require(first < ex.size(), "a tune without a lock wait");
	require(first > 0 && ex[first - 1].sent(protocol::demod::restart), "the lock wait does not follow the restart");
	const unsigned settle_ms = cable ? protocol::restart_settle_cable_ms : protocol::restart_settle_ms;
	require(ex[first - 1].sleeps_after == 1 && ex[first - 1].sleep_after_ms == settle_ms,
		"no settle sleep after the restart");
	may_sleep[first - 1] = true;
	const unsigned max_polls = cable ? protocol::lock_polls_cable : protocol::lock_polls_terrestrial;
	for (std::size_t i = first; i < end; i++) {
		const Exchange &p = ex[i];
		require(p.is(protocol::demod::dd_status, 0x01), "something sent inside the lock wait");
		const std::size_t n = i - first + 1;
		const bool answered = p.result() == 0;
		const bool lock = answered && (p.reply[2] & protocol::dd_dl);
		const bool early = answered && terrestrial && (p.reply[1] & protocol::dd_rsq);
		const bool gone = p.result() == 1;
		const bool ends = gone || lock || early || !(terrestrial || cable) || n == max_polls;
		require(ends == (i + 1 == end), ends ? "the lock wait went on past its end" : "the lock wait ended early");
		const bool sleeps = !ends || (n == max_polls && !gone && !lock && !early && (terrestrial || cable));
		require(p.sleeps_after == (sleeps ? 1u : 0u) && (!sleeps || p.sleep_after_ms == protocol::lock_poll_sleep_ms),
			"a lock poll followed by the wrong sleep");
		may_sleep[i] = true;
	}
	const Exchange &last = ex[end - 1];
	const bool t2_in_t = system == SYS_DVBT && last.result() == 0 && (last.reply[2] & protocol::dd_dl) &&
			     (last.reply[3] & 0x0F) == protocol::demod::standard_dvbt2;
	if (t2_in_t) {
		require(end + 1 == ex.size() && ex[end].sent(protocol::demod::plp_select) && ex[end].sleeps_after == 1 &&
				ex[end].sleep_after_ms == protocol::t2_in_t_sleep_ms,
			"a DVB-T lock on a DVB-T2 signal must end with the PLP choice and its sleep");
		may_sleep[end] = true;
	} else {
		require(end == ex.size(), "something sent after the lock wait");
	}
	for (std::size_t i = 0; i < ex.size(); i++)
		require(may_sleep[i] || ex[i].sleeps_after == 0, "a sleep outside the waits of the tune");
}

// One lock poll: the wait record before it, the exchanges it made from index `at` on, and the
// record after it.
void check_lock_poll(const FuzzBus &bus, std::size_t at, const zarn_lock_wait &before, const zarn_lock_wait &after)
{
	const auto same = [](const zarn_lock_wait &a, const zarn_lock_wait &b) {
		return a.delivery_system == b.delivery_system && a.req_plp_id == b.req_plp_id && a.polls_left == b.polls_left &&
		       a.sleep_ms == b.sleep_ms && a.status == b.status && a.outcome == b.outcome;
	};
	if (before.outcome != ZARN_LOCK_WAITING || before.polls_left == 0) {
		require(bus.exchanges.size() == at, "a lock poll on a wait that has ended sent something");
		require(same(before, after), "a lock poll on a wait that has ended changed it");
		return;
	}
	require(bus.exchanges.size() > at && bus.exchanges[at].is(protocol::demod::dd_status, 0x01),
		"a lock poll that is no DD status poll (87 01)");
	const Exchange &dd = bus.exchanges[at];
	const bool answered = dd.result() == 0;
	const bool dl = answered && (dd.reply[2] & protocol::dd_dl);
	const bool pcl = answered && (dd.reply[2] & protocol::dd_pcl);
	const fe_delivery_system_t system = before.delivery_system;
	const bool terrestrial = system == SYS_DVBT || system == SYS_DVBT2;
	zarn_lock_wait want = before;
	want.status = static_cast<fe_status_t>(dl ? 0x1F : pcl ? 0x0F : 0);
	want.sleep_ms = 0;
	bool plp_again = false;
	if (dd.result() == 1) {
		want.outcome = ZARN_LOCK_NO_ANSWER;
	} else if (dl) {
		want.outcome = ZARN_LOCK_LOCKED;
		plp_again = system == SYS_DVBT && (dd.reply[3] & 0x0F) == protocol::demod::standard_dvbt2;
		want.sleep_ms = plp_again ? protocol::t2_in_t_sleep_ms : 0;
	} else if (terrestrial ? answered && (dd.reply[1] & protocol::dd_rsq) : system != SYS_DVBC_ANNEX_A) {
		want.outcome = ZARN_LOCK_GAVE_UP;
	} else {
		want.polls_left--;
		want.sleep_ms = protocol::lock_poll_sleep_ms;
		want.outcome = want.polls_left != 0 ? ZARN_LOCK_WAITING : ZARN_LOCK_RAN_OUT;
	}
	require(same(want, after), "a lock poll left its wait record other than its DD status says");
	require(bus.exchanges.size() == at + (plp_again ? 2 : 1), "a lock poll sent more than its DD status poll");
	require(!plp_again || bus.exchanges[at + 1].sent(protocol::demod::plp_select),
		"a DVB-T2 lock on a DVB-T request without the PLP choice again");
}

// Outputs start as values the core never stores.
struct Outputs {
	fe_status_t status = static_cast<fe_status_t>(0x5A);
	u16 snr = 0xBEEF;
	u32 ber = 0xDEADBEEF;
	u32 ucblocks = 0xDEADBEEF;
	u16 strength = 0xBEEF;
	u32 symbol_rate = 0xDEADBEEF;
	fe_modulation_t modulation = VSB_8;
	fe_transmit_mode_t transmission_mode = TRANSMISSION_MODE_C3780;
	fe_guard_interval_t guard_interval = GUARD_INTERVAL_PN945;
	fe_hierarchy_t hierarchy = static_cast<fe_hierarchy_t>(7);
	fe_code_rate_t code_rate_HP = FEC_2_5;
	fe_code_rate_t code_rate_LP = FEC_2_5;
	fe_spectral_inversion_t inversion = INVERSION_AUTO;
	fe_code_rate_t fec_inner = FEC_2_5;
	bool operator==(const Outputs &) const = default;
};

template <typename T, std::size_t N>
bool one_of(T v, const T (&set)[N])
{
	for (T s : set)
		if (v == s)
			return true;
	return false;
}

void check_parameters(const Outputs &o, const Outputs &before)
{
	static const fe_modulation_t modulations[] = {QPSK, QAM_16, QAM_32, QAM_64, QAM_128, QAM_256, QAM_AUTO};
	static const fe_transmit_mode_t modes[] = {TRANSMISSION_MODE_1K,  TRANSMISSION_MODE_2K,  TRANSMISSION_MODE_4K,
						   TRANSMISSION_MODE_8K,  TRANSMISSION_MODE_16K, TRANSMISSION_MODE_32K,
						   TRANSMISSION_MODE_AUTO};
	static const fe_guard_interval_t guards[] = {GUARD_INTERVAL_1_32,   GUARD_INTERVAL_1_16,  GUARD_INTERVAL_1_8,
						     GUARD_INTERVAL_1_4,    GUARD_INTERVAL_1_128, GUARD_INTERVAL_19_128,
						     GUARD_INTERVAL_19_256, GUARD_INTERVAL_AUTO};
	static const fe_hierarchy_t hierarchies[] = {HIERARCHY_NONE, HIERARCHY_1, HIERARCHY_2, HIERARCHY_4, HIERARCHY_AUTO};
	static const fe_code_rate_t rates[] = {FEC_1_2, FEC_2_3, FEC_3_4, FEC_4_5, FEC_5_6, FEC_7_8, FEC_3_5, FEC_AUTO};
	static const fe_spectral_inversion_t inversions[] = {INVERSION_OFF, INVERSION_ON};
	require(o.modulation == before.modulation || one_of(o.modulation, modulations), "constellation out of the table");
	require(o.transmission_mode == before.transmission_mode || one_of(o.transmission_mode, modes),
		"FFT size out of the table");
	require(o.guard_interval == before.guard_interval || one_of(o.guard_interval, guards),
		"guard interval out of the table");
	require(o.hierarchy == before.hierarchy || one_of(o.hierarchy, hierarchies), "hierarchy out of the table");
	require(o.code_rate_HP == before.code_rate_HP || one_of(o.code_rate_HP, rates), "HP code rate out of the table");
	require(o.code_rate_LP == before.code_rate_LP || one_of(o.code_rate_LP, rates), "LP code rate out of the table");
	require(o.fec_inner == before.fec_inner || one_of(o.fec_inner, rates), "code rate out of the table");
	require(o.inversion == before.inversion || one_of(o.inversion, inversions), "inversion out of the table");
}

fe_delivery_system_t delivery_system(std::uint8_t b)
{
	// Mostly the three systems the core handles, sometimes any other value.
	switch (b & 3) {
	case 0:
		return SYS_DVBT;
	case 1:
		return SYS_DVBT2;
	case 2:
		return SYS_DVBC_ANNEX_A;
	default:
		return static_cast<fe_delivery_system_t>(b >> 3); // 0 .. 31, within the enumeration
	}
}

// Frames of each operation at most (from its sequence): the sweep of the protocol, not a guess.
constexpr unsigned kInitFirstWrites = 2 /* gate */ + 1 + 1 + protocol::tuner_a20.count + 1 + 41 /* tuner */ + 1 /* xout */ + 2 +
				      1 + protocol::patch_a30.records() + 1 + 4 + 4 /* demodulator, largest patch */;
static_assert(protocol::patch_a30.records() >= protocol::patch_a20.records() &&
	      protocol::patch_a30.records() >= protocol::patch_b40.count);
constexpr unsigned kInitLaterWrites = 2 + 1 + 2;
constexpr unsigned kSleepWrites = 5;
constexpr unsigned kTuneWrites = 7 /* switch */ + 1 + 3 /* PLP, properties */ + 6 /* tuner */ + 1 /* restart */ +
				 protocol::lock_polls_terrestrial + 1 /* PLP again */;
constexpr unsigned kTuneFixedMs = protocol::restart_settle_ms + protocol::tunint_attempts * protocol::tunint_sleep_ms +
				  protocol::dtvint_attempts * protocol::dtvint_sleep_ms +
				  protocol::lock_polls_terrestrial * protocol::lock_poll_sleep_ms + protocol::t2_in_t_sleep_ms;
constexpr unsigned kNoFixed[] = {0};
constexpr unsigned kTuneSleeps[] = {protocol::tunint_sleep_ms, protocol::dtvint_sleep_ms, protocol::restart_settle_ms,
				    protocol::restart_settle_cable_ms, protocol::t2_in_t_sleep_ms};

void run_op(Input &in, FuzzBus &bus, zarn_state &state, zarn_lock_wait &wait)
{
	const std::uint8_t op = in.op_byte() % 12;
	Outputs out, before;
	bus.start_op();
	int ret = 0;
	switch (op) {
	case 0: {
		const std::uint8_t bus_mode = in.op_byte();
		const std::uint8_t clock_mode = in.op_byte();
		i2c_adapter *adapter = state.i2c;
		zarn_op_attach(&state, adapter, bus_mode, clock_mode);
		require(bus.transfers == 0, "attach made a transfer");
		return;
	}
	case 1: {
		const bool first = !state.isInited;
		ret = zarn_drv_init(&state);
		require(state.isInited, "init left isInited false");
		check_op(bus, first ? kInitFirstWrites : kInitLaterWrites, 1, kNoFixed, 0);
		break;
	}
	case 2:
		ret = zarn_drv_sleep(&state);
		require(state.current_system == SYS_UNDEFINED, "sleep kept the delivery system");
		check_op(bus, kSleepWrites, 0, kNoFixed, 0);
		break;
	case 3:
	case 10: {
		const fe_delivery_system_t system = delivery_system(in.op_byte());
		const std::uint32_t frequency = in.op_u32();
		const std::uint32_t bandwidth = in.op_u32();
		const std::uint32_t symbol_rate = in.op_u32();
		const auto modulation = static_cast<fe_modulation_t>(in.op_byte() & 0x0F);
		std::uint32_t stream_id = in.op_u32();
		if ((stream_id & 0xF0000000) == 0x80000000)
			stream_id = ZARN_NO_STREAM_ID; // now and then
		bool to_the_end = true;
		if (op == 3) {
			ret = zarn_drv_set_frontend(&state, system, frequency, bandwidth, symbol_rate, modulation, stream_id);
		} else {
			const std::uint8_t max_polls = in.op_byte();
			ret = zarn_drv_tune_program(&state, system, frequency, bandwidth, symbol_rate, modulation, stream_id,
						    &wait);
			const bool cable = system == SYS_DVBC_ANNEX_A;
			require(wait.delivery_system == system && wait.outcome == ZARN_LOCK_WAITING && wait.status == 0 &&
					wait.polls_left ==
						(cable ? protocol::lock_polls_cable : protocol::lock_polls_terrestrial) &&
					wait.sleep_ms ==
						(cable ? protocol::restart_settle_cable_ms : protocol::restart_settle_ms),
				"the tune's programming started its wait record other than the tune asks");
			for (unsigned polls = 0;; polls++) {
				to_the_end = max_polls == 0 || polls < max_polls;
				if (!to_the_end)
					break;
				if (wait.sleep_ms != 0)
					msleep(wait.sleep_ms);
				if (wait.outcome != ZARN_LOCK_WAITING)
					break;
				const zarn_lock_wait before = wait;
				const std::size_t at = bus.exchanges.size();
				ret |= zarn_drv_lock_poll(&state, &wait);
				check_lock_poll(bus, at, before, wait);
			}
		}
		require(state.current_system == system, "the tune did not record its system");
		check_op(bus, kTuneWrites, 7, kTuneSleeps, kTuneFixedMs);
		if (to_the_end)
			check_tune_waits(bus, system);
		break;
	}
	case 11: {
		const zarn_lock_wait before = wait;
		ret = zarn_drv_lock_poll(&state, &wait);
		check_lock_poll(bus, 0, before, wait);
		check_op(bus, 2, 0, kNoFixed, 0);
		break;
	}
	case 4: {
		ret = zarn_drv_read_status(&state, &out.status);
		const Exchange *dd = find_exchange(bus, protocol::demod::dd_status, 0x00);
		require(dd != nullptr, "no DD status");
		fe_status_t want = FE_NONE;
		if (dd->result() == 0 && (dd->reply[2] & protocol::dd_dl))
			want = static_cast<fe_status_t>(0x1F);
		else if (dd->result() == 0 && (dd->reply[2] & protocol::dd_pcl))
			want = static_cast<fe_status_t>(0x0F);
		require(out.status == want, "the lock report is not what the DD status reply says (0 when it failed)");
		check_op(bus, 1, 0, kNoFixed, 0);
		break;
	}
	case 5: {
		ret = zarn_drv_read_snr(&state, &out.snr);
		bool failed = false;
		for (const Exchange &x : bus.exchanges)
			failed = failed || x.result() != 0;
		require(failed ? out.snr == before.snr : (out.snr <= 6 || out.snr == before.snr), "SNR out of range or stale");
		check_op(bus, 2, 0, kNoFixed, 0);
		break;
	}
	case 6: {
		ret = zarn_drv_read_ber(&state, &out.ber);
		const Exchange *x = find_exchange(bus, protocol::demod::ber, 0x00);
		require(x != nullptr, "no BER command");
		require(x->result() != 0 ? out.ber == before.ber : (out.ber <= 2 || out.ber == before.ber),
			"BER out of range or stale");
		check_op(bus, 1, 0, kNoFixed, 0);
		break;
	}
	case 7: {
		ret = zarn_drv_read_ucblocks(&state, &out.ucblocks);
		const Exchange *x = find_exchange(bus, protocol::demod::uncor, 0x00);
		require(x != nullptr, "no uncorrected-blocks command");
		if (x->result() != 0)
			require(out.ucblocks == before.ucblocks, "uncorrected blocks stored after a failed exchange");
		else
			require(out.ucblocks == (x->reply[1] | (std::uint32_t{x->reply[2]} << 16)),
				"uncorrected blocks misread");
		check_op(bus, 1, 0, kNoFixed, 0);
		break;
	}
	case 8: {
		ret = zarn_drv_read_signal_strength(&state, &out.strength);
		const Exchange *x = find_exchange(bus, protocol::tuner::status, 0x00);
		require(x != nullptr, "no tuner status command");
		if (x->result() != 0)
			require(out.strength == before.strength, "signal strength stored after a failed exchange");
		require(bus.last_gate == 0, "signal strength did not close the gate");
		check_op(bus, 3, 0, kNoFixed, 0);
		break;
	}
	case 9: {
		ret = zarn_drv_get_frontend(&state, &out.symbol_rate, &out.modulation, &out.transmission_mode,
					    &out.guard_interval, &out.hierarchy, &out.code_rate_HP, &out.code_rate_LP,
					    &out.inversion, &out.fec_inner);
		bool failed = false;
		for (const Exchange &x : bus.exchanges)
			failed = failed || x.result() != 0;
		if (failed)
			require(out == before, "a parameter stored after a failed exchange");
		else
			check_parameters(out, before);
		check_op(bus, 2, 0, kNoFixed, 0);
		break;
	}
	default:
		break;
	}
	require(ret == 0, "an exported operation returned other than 0");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	Input in(std::span<const std::uint8_t>(data, size));
	FuzzBus bus(in);
	zarn::host::ClockBinding binding(bus);
	i2c_adapter adapter;
	adapter.backend = &bus;
	adapter.clock = &bus;
	// On the heap, exactly its size: the address sanitizer sees any access past the context.
	const auto state = std::make_unique<zarn_state>();
	zarn_op_attach(state.get(), &adapter, 0, 0);
	// The wait record of the tune in steps, kept from one operation to the next; at first it has no
	// poll left.
	zarn_lock_wait wait{};
	for (int ops = 0; ops < 24 && in.ops_left(); ops++)
		run_op(in, bus, *state, wait);
	return 0;
}
