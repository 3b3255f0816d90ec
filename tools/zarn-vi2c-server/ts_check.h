// SPDX-License-Identifier: GPL-2.0
// Checks a recorded MPEG-2 transport stream (as `dvbv5-zap -r` or `cat dvr0` records it): sync
// bytes, packets and continuity-counter errors per PID, and the PCRs of each PID, which must
// increase. zarn-ts-check is its command line.
//
//     zarn::ts::StreamCheck check;
//     check.feed(bytes);  // as many times as there are pieces, in order
//     check.finish();
//     check.failures(); // empty: all good
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace zarn::ts {

struct PidCount {
	std::uint64_t packets = 0;
	std::uint64_t cc_errors = 0; // continuity counter not the next one (nor one repeat)
	std::uint64_t pcrs = 0;
	std::uint64_t pcr_backwards = 0; // a PCR not above the one before (no discontinuity flagged)
	std::uint64_t max_pcr_step = 0;  // 27 MHz ticks between consecutive PCRs, the largest
	std::uint64_t transport_errors = 0;

	// Continuity and PCR state.
	bool have_cc = false;
	std::uint8_t last_cc = 0;
	bool repeated = false;
	bool have_pcr = false;
	std::uint64_t last_pcr = 0;
};

class StreamCheck {
public:
	void feed(std::span<const std::uint8_t> bytes);
	// Ends the input: what is left is checked, a short tail noted.
	void finish();

	std::uint64_t packets() const { return packets_; }
	std::uint64_t bytes() const { return offset_ + buffer_.size(); }
	std::uint64_t sync_losses() const { return sync_losses_; }
	std::uint64_t skipped_bytes() const { return skipped_; }
	std::uint64_t first_loss_at() const { return first_loss_at_; } // byte offset
	std::uint64_t tail_bytes() const { return tail_; }             // an incomplete last packet
	const std::map<std::uint16_t, PidCount> &pids() const { return pids_; }

	// A PID that must carry at least this many packets.
	void require(std::uint16_t pid, std::uint64_t min_packets) { required_[pid] = min_packets; }
	// A PID that must carry PCRs: at least two, none more than max_pcr_interval_ms apart.
	void require_pcr(std::uint16_t pid) { pcr_required_[pid] = true; }
	static constexpr std::uint64_t max_pcr_interval_ms = 100;

	// What failed, one line each; empty when all is good.
	std::vector<std::string> failures() const;
	// The per-PID report.
	void report(std::ostream &out) const;

private:
	void scan(bool at_end);
	void packet(std::span<const std::uint8_t, 188> p);

	std::vector<std::uint8_t> buffer_;
	std::uint64_t offset_ = 0; // of buffer_[0] in the input
	bool in_sync_ = true;
	std::uint64_t packets_ = 0;
	std::uint64_t sync_losses_ = 0;
	std::uint64_t skipped_ = 0;
	std::uint64_t first_loss_at_ = 0;
	std::uint64_t tail_ = 0;
	std::map<std::uint16_t, PidCount> pids_;
	std::map<std::uint16_t, std::uint64_t> required_;
	std::map<std::uint16_t, bool> pcr_required_;
};

// The whole tool: argument handling, reading, report and exit code (0 all good, 1 a check failed,
// 2 usage or unreadable file).
int ts_check_main(int argc, const char *const *argv, std::ostream &out, std::ostream &err);

} // namespace zarn::ts
