// SPDX-License-Identifier: GPL-2.0
// A simulated front end with an attached device context, and helpers that read its trace.
#pragma once

#include "frontend.h"
#include "zarn_priv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::test {

using sim::Byte;
using sim::Bytes;
using sim::ChipId;
using sim::Direction;
using sim::TraceEvent;

// The chips start as an earlier initialisation left them (Frontend::start_initialised), so that
// a test can tune or read at once; fe.reset() brings them to power-on, without firmware.
class SimFrontEnd : public ::testing::Test {
protected:
	sim::Frontend fe;
	host::ClockBinding clock_binding{fe};
	zarn_state state{};

	void SetUp() override
	{
		fe.start_initialised();
		zarn_op_attach(&state, fe.adapter(), 0, 0);
	}

	// Transfers only (no sleeps).
	std::vector<TraceEvent> transfers() const
	{
		std::vector<TraceEvent> out;
		for (const TraceEvent &e : fe.trace())
			if (e.dir != Direction::Sleep)
				out.push_back(e);
		return out;
	}

	// Frames written to one chip, in order.
	std::vector<Bytes> writes_to(ChipId chip) const
	{
		std::vector<Bytes> out;
		for (const TraceEvent &e : fe.trace())
			if (e.dir == Direction::Write && e.chip == chip)
				out.push_back(e.bytes);
		return out;
	}

	// Every write as "demod 14 00 ..." lines, for whole-sequence comparisons.
	std::vector<std::string> write_lines() const
	{
		std::vector<std::string> out;
		for (const TraceEvent &e : fe.trace())
			if (e.dir == Direction::Write)
				out.push_back(line_of(e));
		return out;
	}

	// Every transfer as "demod W 87 00" / "demod R 8", sleeps as "sleep 20".
	std::vector<std::string> event_lines() const
	{
		std::vector<std::string> out;
		for (const TraceEvent &e : fe.trace()) {
			if (e.dir == Direction::Sleep)
				out.push_back("sleep " + std::to_string(e.sleep_ms));
			else if (e.dir == Direction::Read)
				out.push_back(std::string(e.chip ? sim::chip_name(*e.chip) : "none") + " R " +
					      std::to_string(e.bytes.size()));
			else
				out.push_back(line_of(e, true));
		}
		return out;
	}

	// The virtual clock and the bus time counted, to measure a stretch of a run from.
	struct Mark {
		std::uint64_t now_ns;
		std::uint64_t bus_ns;
	};
	Mark mark() const { return {fe.now_ns(), fe.stats().bus_time_ns}; }
	// Virtual time since the mark less the bus time of the transfers since: the time slept.
	std::uint64_t slept_us_since(Mark m) const
	{
		return (fe.now_ns() - m.now_ns - (fe.stats().bus_time_ns - m.bus_ns)) / 1000;
	}

	std::vector<unsigned int> sleeps() const
	{
		std::vector<unsigned int> out;
		for (const TraceEvent &e : fe.trace())
			if (e.dir == Direction::Sleep)
				out.push_back(e.sleep_ms);
		return out;
	}

	static std::string hex(const Bytes &b)
	{
		std::string s;
		static const char digits[] = "0123456789ABCDEF";
		for (Byte x : b) {
			if (!s.empty())
				s += ' ';
			s += digits[x >> 4];
			s += digits[x & 15];
		}
		return s;
	}

	static std::string line_of(const TraceEvent &e, bool with_dir = false)
	{
		std::string who = e.chip ? sim::chip_name(*e.chip) : "none";
		return who + (with_dir ? " W " : " ") + hex(e.bytes);
	}
};

} // namespace zarn::test
