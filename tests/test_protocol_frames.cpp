// SPDX-License-Identifier: GPL-2.0
// The core's frames against the protocol description (proto/zarn_protocol.h). The core writes its
// frames itself; this runs its operations on the simulated front end (cold and warm
// initialisation of each revision, a tune of each system, every reading, sleep and the wake-up
// after it, the tune in steps) and holds every transfer against the description:
//  - each transfer goes to one of the two chips' addresses;
//  - each write to a chip is a command of that chip, with exactly its frame length, or the next
//    piece of the firmware image the chip's revision calls for, in the image's framing (lines:
//    each non-empty line's payload; records: record_bytes at a time, the tail shorter), the whole
//    image before the start-firmware command;
//  - each read has the reply length of the last command written to that chip (a firmware piece:
//    its status byte); a command that has no reply is followed by no read. A read of the status
//    byte alone before any command (the tuner's wake-up check) is a status read.
#include "air.h"
#include "zarn_priv.h"
#include "zarn_protocol.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zarn::test {
namespace {

namespace proto = zarn::protocol;
using Bytes = std::vector<proto::Byte>;

// The pieces of an image as its framing cuts them, from the core's own table of it.
std::vector<Bytes> pieces_of(const proto::Image &image)
{
	std::vector<Bytes> out;
	const auto *base = image.name == proto::tuner_a20.name   ? static_cast<const void *>(zarn_tuner_A20_FW)
			   : image.name == proto::patch_a20.name ? static_cast<const void *>(zarn_patch_A20)
			   : image.name == proto::patch_a30.name ? static_cast<const void *>(zarn_patch_A30)
								 : static_cast<const void *>(zarn_patch_B40);
	const auto *bytes = static_cast<const proto::Byte *>(base);
	if (image.framing == proto::Framing::lines) {
		for (std::size_t i = 0; i < image.count; i++) {
			const proto::Byte *line = bytes + i * proto::line_bytes;
			if (line[0] > 0)
				out.emplace_back(line + 1, line + 1 + line[0]);
		}
	} else {
		for (std::size_t at = 0; at < image.count; at += proto::record_bytes)
			out.emplace_back(bytes + at, bytes + std::min<std::size_t>(image.count, at + proto::record_bytes));
	}
	return out;
}

struct ChipTrack {
	proto::Chip chip = proto::Chip::demod;
	proto::Byte revision = 0;
	const proto::Command *last = nullptr; // last command written
	bool after_piece = false;             // the last write was a firmware piece
	bool after_write = false;             // any write so far
	bool unknown = false;                 // the last write was neither command nor piece
	const proto::Image *image = nullptr;  // the image being downloaded
	std::vector<Bytes> pieces;
	std::size_t cursor = 0;
};

// Holds one run's transfers against the description; returns what does not agree (empty: all does).
std::vector<std::string> check_trace(std::span<const sim::TraceEvent> trace, proto::Byte tuner_rev, proto::Byte demod_rev,
				     std::set<const proto::Command *> &seen)
{
	std::vector<std::string> wrong;
	ChipTrack chips[2];
	chips[0].chip = proto::Chip::demod;
	chips[0].revision = demod_rev;
	chips[1].chip = proto::Chip::tuner;
	chips[1].revision = tuner_rev;
	for (const sim::TraceEvent &e : trace) {
		if (e.dir == sim::Direction::Sleep)
			continue;
		const std::string where = fmt::format("transfer {} ({} bytes {} 0x{:02X})", e.index, e.len,
						      e.dir == sim::Direction::Write ? "to" : "from", e.addr);
		ChipTrack *t = e.addr == proto::demod_address   ? &chips[0]
			       : e.addr == proto::tuner_address ? &chips[1]
								: nullptr;
		if (t == nullptr) {
			wrong.push_back(where + ": no chip has that address");
			continue;
		}
		if (e.dir == sim::Direction::Write) {
			const std::span<const proto::Byte> frame(e.bytes);
			if (t->image != nullptr && t->cursor < t->pieces.size() &&
			    std::ranges::equal(frame, t->pieces[t->cursor])) {
				t->cursor++;
				t->unknown = false;
				t->after_piece = true;
				t->after_write = true;
				continue;
			}
			const proto::Command *c = proto::find(t->chip, frame);
			if (c == nullptr) {
				wrong.push_back(
					fmt::format("{}: {:02X} is no {} command{}", where, fmt::join(e.bytes, " "),
						    proto::chip_name(t->chip),
						    t->image ? fmt::format(" nor piece {} of {}", t->cursor + 1, t->image->name)
							     : std::string()));
				t->unknown = true; // its reply has no length to hold reads to
				continue;
			}
			if (c == &proto::demod::start_firmware || c == &proto::tuner::start_firmware) {
				if (t->image != nullptr && t->cursor != t->pieces.size())
					wrong.push_back(fmt::format("{}: start firmware after {} of {} pieces of {}", where,
								    t->cursor, t->pieces.size(), t->image->name));
				t->image = nullptr;
			}
			if (c == &proto::demod::part_info || c == &proto::tuner::part_info) {
				t->image = proto::image_for(t->chip, t->revision);
				t->pieces = t->image ? pieces_of(*t->image) : std::vector<Bytes>{};
				t->cursor = 0;
			}
			t->last = c;
			seen.insert(c);
			t->unknown = false;
			t->after_piece = false;
			t->after_write = true;
			continue;
		}
		// A read.
		if (t->unknown)
			continue;
		const std::size_t want = t->after_piece       ? proto::piece_reply_len
					 : t->last != nullptr ? t->last->reply_len
					 : !t->after_write    ? 1
							      : 0;
		if (want == 0)
			wrong.push_back(
				fmt::format("{}: {} has no reply to read", where, t->last ? t->last->name : "the frame"));
		else if (e.len != want)
			wrong.push_back(fmt::format("{}: the reply to {} is {} bytes", where,
						    t->after_piece ? std::string_view("a firmware piece")
						    : t->last      ? t->last->name
								   : std::string_view("no command (a status read)"),
						    want));
	}
	return wrong;
}

struct Revisions {
	proto::Byte tuner;
	proto::Byte demod;
};

class CoreFrames : public ::testing::TestWithParam<Revisions> {};

TEST_P(CoreFrames, EveryTransferIsACommandOrPieceOfTheDescription)
{
	const Revisions rev = GetParam();
	sim::Frontend fe;
	host::ClockBinding clock{fe};
	sim::Air air(sim::default_scenario());
	fe.reset();
	air.attach(fe);
	fe.tuner.back_door().settings().revision = rev.tuner;
	fe.demod.back_door().settings().revision = rev.demod;
	fe.set_busy_reads(2); // every reply is polled more than once
	zarn_state state{};
	zarn_op_attach(&state, fe.adapter(), 0, 0);

	struct Tune {
		fe_delivery_system_t system;
		u32 hz, bandwidth_hz, symbol_rate;
		fe_modulation_t modulation;
		u32 stream_id;
	};
	const Tune tunes[] = {
		{SYS_DVBT, 506000000, 8000000, 0, QAM_AUTO, ZARN_NO_STREAM_ID},
		{SYS_DVBT2, 474000000, 8000000, 0, QAM_AUTO, 1},
		{SYS_DVBC_ANNEX_A, 346000000, 8000000, 6900000, QAM_256, ZARN_NO_STREAM_ID},
		{SYS_DVBT, 538000000, 8000000, 0, QAM_AUTO, ZARN_NO_STREAM_ID}, // finds DVB-T2
		{SYS_DVBT2, 610000000, 1700000, 0, QAM_AUTO, 0},                // nothing there
	};
	zarn_drv_init(&state); // cold
	zarn_drv_init(&state); // warm
	for (const Tune &t : tunes) {
		zarn_drv_set_frontend(&state, t.system, t.hz, t.bandwidth_hz, t.symbol_rate, t.modulation, t.stream_id);
		fe_status_t status{};
		u16 snr = 0, strength = 0;
		u32 ber = 0, ucblocks = 0, symbol_rate = 0;
		fe_modulation_t modulation{};
		fe_transmit_mode_t mode{};
		fe_guard_interval_t guard{};
		fe_hierarchy_t hierarchy{};
		fe_code_rate_t hp{}, lp{}, fec{};
		fe_spectral_inversion_t inversion{};
		zarn_raw_readings raw{};
		u8 standard = 0;
		zarn_drv_read_status(&state, &status);
		zarn_drv_read_snr(&state, &snr);
		zarn_drv_read_ber(&state, &ber);
		zarn_drv_read_ucblocks(&state, &ucblocks);
		zarn_drv_read_signal_strength(&state, &strength);
		zarn_drv_get_frontend(&state, &symbol_rate, &modulation, &mode, &guard, &hierarchy, &hp, &lp, &inversion, &fec);
		zarn_drv_read_raw(&state, &raw);
		zarn_drv_read_standard(&state, &standard);
	}
	zarn_part_info part{};
	zarn_drv_read_part_info(&state, false, &part);
	zarn_drv_read_part_info(&state, true, &part);
	zarn_drv_sleep(&state);
	zarn_drv_init(&state); // wakes from sleep
	zarn_drv_set_frontend(&state, SYS_DVBT2, 474000000, 8000000, 0, QAM_AUTO, 1);
	// The tune in steps, on the DVB-T request that finds DVB-T2 (its second PLP choice), polled once
	// more after the end.
	zarn_lock_wait wait{};
	zarn_drv_tune_program(&state, SYS_DVBT, 538000000, 8000000, 0, QAM_AUTO, 0, &wait);
	for (int polls = 0; polls <= 500 && wait.outcome == ZARN_LOCK_WAITING; polls++) {
		msleep(wait.sleep_ms);
		zarn_drv_lock_poll(&state, &wait);
	}
	EXPECT_EQ(wait.outcome, ZARN_LOCK_LOCKED);
	zarn_drv_lock_poll(&state, &wait);

	ASSERT_GT(fe.trace().size(), 1000u);
	EXPECT_EQ(fe.protocol_errors(), std::vector<std::string>{});
	std::set<const proto::Command *> seen;
	const std::vector<std::string> wrong = check_trace(fe.trace(), rev.tuner, rev.demod, seen);
	EXPECT_EQ(wrong, std::vector<std::string>{});
	// Every row of the description was held against a frame of the core.
	for (proto::Chip chip : {proto::Chip::demod, proto::Chip::tuner})
		for (const proto::Command *c : proto::commands(chip))
			EXPECT_TRUE(seen.contains(c)) << proto::chip_name(chip) << " " << c->name << " never sent";
}

INSTANTIATE_TEST_SUITE_P(Revisions, CoreFrames,
			 ::testing::Values(Revisions{'2', '2'}, Revisions{'2', '3'}, Revisions{'2', '4'}, Revisions{'3', '5'}),
			 [](const auto &info) {
				 return fmt::format("Tuner{}Demod{}", static_cast<char>(info.param.tuner),
						    static_cast<char>(info.param.demod));
			 });

} // namespace
} // namespace zarn::test
