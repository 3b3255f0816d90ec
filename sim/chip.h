// SPDX-License-Identifier: GPL-2.0
// What both simulated chips share: the bus face, command dispatch, firmware download, the
// part-information, property and start-firmware commands, and the back door.
//
// Each chip (demodulator.h, tuner.h) has two faces. The bus face (on_write/on_read, driven by
// Frontend) answers command frames as the chip would, from its own command table; a handler that
// needs the world outside the chip asks it (Outside: the signals at a frequency, the signal level
// the tuner measures there). The back door (back_door()) lets a test or a scenario set the chip's
// settings (a revision code, busy reads), bring it to a state (firmware installed, gate open) and
// reach the reply it holds; the read-only views (settings(), state(), live()) show what it
// received.
#pragma once

#include "scenario.h"
#include "zarn_protocol.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::sim {

using Byte = std::uint8_t;
using Bytes = std::vector<Byte>;

enum class ChipId : std::uint8_t { Demod, Tuner };

const char *chip_name(ChipId chip);

class Chip;

// One row of a chip's command table: the protocol's description of the command (how a frame is
// recognised, its length, the reply length the driver reads, its name and how its arguments read in
// a trace), what the chip does with it, and whether the chip takes it asleep (powered down, in
// standby).
struct CommandRow {
	const protocol::Command *description;
	// Handles the frame: updates the chip and fills the reply data (bytes after the status byte).
	// `reply` arrives as the reply's bytes after the status byte, all zero, as many as the
	// command's reply length gives; the handler sets the ones that carry something.
	void (*handle)(Chip &chip, std::span<const Byte> frame, Bytes &reply);
	bool works_asleep = false; // taken while the chip sleeps (the gate, the wake-up frames)

	std::string_view name() const { return description->name; } // "property"
	std::uint8_t frame_len() const { return description->frame_len; }
	std::uint8_t reply_len() const { return description->reply_len; }
	// The frame's arguments for the trace ("0x0711 = 3"); empty when it has none.
	std::string arguments(std::span<const Byte> frame) const { return description->arguments(frame); }
};

// What a chip noted about the last frame it took besides the frame's own arguments (how far a
// firmware download got, the revision it reported, why it ignored the frame). It is kept as values
// and put in words only when someone reads it (words()), since most traces are never read.
struct FrameNote {
	enum class Kind : std::uint8_t {
		None,
		Fixed,    // `text` says it all
		Ignored,  // the frame was ignored in the chip's power state; `text` says why
		PartInfo, // the revision code reported and the image it calls for
		Piece,    // a firmware piece: `received` of `pieces`, `match` or not
		Firmware, // the firmware's state after a start-firmware command
	};
	Kind kind = Kind::None;
	const char *text = nullptr; // Fixed, Ignored: the words; PartInfo, Firmware: the image (null: none)
	Byte revision = 0;          // PartInfo
	bool match = true;          // Piece: the piece was the one expected
	bool started = false;       // Firmware: a start-firmware command came
	bool running = false;       // Firmware: usable firmware runs
	std::uint32_t received = 0; // Piece, Firmware: pieces received
	std::uint32_t pieces = 0;   // PartInfo, Piece, Firmware: pieces of the image
	// Firmware: the first piece that differed; null: none. Shared, so that events carrying the note
	// stay cheap to move.
	std::shared_ptr<const std::string> mismatch{};

	// "revision '2' -> tuner_A20_FW, 1337 pieces", "12/1337", "ignored: powered down", ...; empty
	// for None.
	std::string words() const;
};

// The reply the chip holds for the last command: read again, whole, at every poll.
struct PendingReply {
	Bytes data; // bytes after the status byte
	const CommandRow *command = nullptr;
	unsigned int busy_reads = 0; // reads still to answer without clear-to-send
	bool error = false;          // error bit (bit 6) in the status byte
	bool never_ready = false;    // withhold clear-to-send for good
	bool refused = false;        // ignored in the chip's power state: no effect and no reply
	bool misread = false;        // read with a wrong length (reported once)
};

// The air around the chips, as their handlers see it: which signals reach a tuner tuned to a
// frequency, and the level the tuner measures there. It is asked, never told: what the chips make
// of the signals (tuning, acquisition, lock and what the replies report) is the chips' own.
class Outside {
public:
	virtual ~Outside() = default;
	// The signals within reach of a tuner tuned to this frequency, in the air's order; none where
	// nothing transmits.
	virtual std::vector<const Channel *> signals_at(std::uint32_t frequency_hz) const = 0;
	// The tuner status reply's signal level (signed) at this frequency; `tuned` false: the tuner
	// was never tuned.
	virtual std::int8_t signal_level(std::uint32_t frequency_hz, bool tuned) const = 0;
};

class Chip {
public:
	// What the test or scenario fixes; a reset keeps it.
	struct Settings {
		Byte revision = '2';         // revision code in byte 3 of the part-information reply
		unsigned int busy_reads = 0; // reads without clear-to-send before each reply is ready
		bool answers = true;         // false: the chip never shows clear-to-send, not even to a
					     // status read that follows no command
	};

	// What the commands built, common to both chips; a reset restores power-on values.
	struct State {
		std::map<std::uint16_t, std::uint16_t> properties;
		std::vector<std::pair<std::uint16_t, std::uint16_t>> property_log; // every write, in order
		bool firmware_started = false;                                     // a start-firmware command was received
		// Usable firmware runs: start firmware came after the whole image the revision called
		// for arrived intact, or the revision calls for no image (the chip runs its ROM). Without
		// it the chip acquires nothing. False at power-on.
		bool firmware_running = false;
		// Firmware: after part information the chip expects the image its revision calls for,
		// piece by piece (lines or records), until the start-firmware command; what arrived is
		// kept so a test can compare it with the image. A cold start (tuner power-up, demodulator
		// wake-up with reset code 1) forgets the running firmware; power-down, standby and the
		// wake-up from them keep it.
		const char *firmware_image = nullptr;     // image the last part information called for; null: none
		std::span<const Bytes> expected_firmware; // the pieces of that image (constant, shared)
		std::size_t firmware_cursor = 0;          // pieces received, matching or not
		Bytes firmware;                           // bytes received, in order
		std::string firmware_mismatch;            // the first piece that differed from the image; empty: none
		std::vector<std::string> protocol_errors; // malformed or unknown frames, for strict tests
		PendingReply pending;
		FrameNote last_note; // what the chip noted about the last frame (the trace's detail)

		bool firmware_complete() const
		{
			return !expected_firmware.empty() && firmware_cursor == expected_firmware.size() &&
			       firmware_mismatch.empty();
		}
		// True between part information and start firmware while pieces of the image are still due.
		bool expects_firmware() const { return !firmware_started && firmware_cursor < expected_firmware.size(); }
	};

	// Reaches past the bus: settings, the reply the chip holds, firmware as if installed before.
	class BackDoor {
	public:
		explicit BackDoor(Chip &chip) : chip_(chip) {}
		Settings &settings() { return chip_.settings_; }
		// The reply data the chip holds for its last command (bytes after the status byte).
		Bytes &reply() { return chip_.state_.pending.data; }
		// The chip runs the firmware of its revision as if an earlier initialisation had
		// downloaded and started it (the chips kept their power while the simulator started).
		void install_firmware() { chip_.install_firmware(); }
		// A fault on the command just taken: its reply never shows clear-to-send, or shows
		// clear-to-send with the error bit.
		void withhold_reply() { chip_.state_.pending.never_ready = true; }
		void flag_error() { chip_.state_.pending.error = true; }

	protected:
		Chip &chip_;
	};

	Chip(ChipId id, Byte address, std::span<const CommandRow> commands);
	virtual ~Chip() = default;
	Chip(const Chip &) = delete;
	Chip &operator=(const Chip &) = delete;

	ChipId id() const { return id_; }
	Byte address() const { return address_; }

	// Bus face. The frame has been acknowledged; returns the command recognised, or null.
	const CommandRow *on_write(std::span<const Byte> frame);
	void on_read(std::span<Byte> out, bool withhold_cts, bool error_bit);
	// Looks a frame up in the command table without acting on it.
	const CommandRow *find(std::span<const Byte> frame) const;

	BackDoor back_door() { return BackDoor(*this); }

	// Read-only views.
	const Settings &settings() const { return settings_; }
	const State &state() const { return state_; }
	const PendingReply &pending() const { return state_.pending; }
	const FrameNote &last_note() const { return state_.last_note; }
	const std::vector<std::string> &protocol_errors() const { return state_.protocol_errors; }
	// One line for people: "patch_A30 1337/1337 pieces, started", "no image, started", ...
	std::string firmware_report() const;
	// The same as values (a note of kind Firmware).
	FrameNote firmware_note() const;
	// The chip's state as KEY = VALUE pairs, for the command-line tool and test messages.
	virtual std::vector<std::pair<std::string, std::string>> state_report() const;

	// Back to power-on in one step: the common state and the chip's own live state; settings kept.
	void reset();

	// The world the chip's handlers ask (Frontend sets it). Null: nothing, a chip on no front end
	// (a trace decoder's shadow) receives nothing.
	void set_outside(Outside *outside);

	// The value a property write last gave this property; nullopt: never written since power-on.
	std::optional<std::uint16_t> property(std::uint16_t id) const;

protected:
	Outside &outside() { return *outside_; }
	// Told when the outside changed (another air, or none): what came from the old one is gone.
	virtual void outside_changed() {}
	void note(FrameNote n) { state_.last_note = n; }
	// The command just taken failed: its reply shows the error bit.
	void fail() { state_.pending.error = true; }
	// Forgets the running firmware and what was received of an image (a cold start).
	void cold_start();
	void install_firmware();

	// Restores the chip's own live state to power-on.
	virtual void reset_live() = 0;
	// Why the chip takes no command now (its power state: "powered down"), or null when awake.
	virtual const char *asleep() const { return nullptr; }
	// Whether the chip asleep takes this row (one marked works_asleep); told of every frame it
	// refuses asleep.
	virtual bool takes_asleep(const CommandRow &) const { return true; }
	virtual void refused_asleep() {}
	// Live bits of the status byte (bits 0 to 5), besides clear-to-send and error.
	virtual Byte status_bits() const { return 0; }
	// Told of every read before its status byte is made.
	virtual void note_read() {}

	friend void property_write(Chip &, std::span<const Byte>, Bytes &);
	friend void part_info(Chip &, std::span<const Byte>, Bytes &);
	friend void start_firmware(Chip &, std::span<const Byte>, Bytes &);

private:
	void unknown_frame(std::span<const Byte> frame);

	ChipId id_;
	Byte address_;
	std::span<const CommandRow> commands_;
	Outside *outside_;
	Settings settings_;
	State state_;
};

// Handlers both chips share, for their command tables.
// Sets the first bytes of a reply (the bytes after the status byte) to `bytes`, as far as the reply
// reaches.
inline void set_reply(Bytes &reply, std::initializer_list<Byte> bytes)
{
	std::copy_n(bytes.begin(), std::min(bytes.size(), reply.size()), reply.begin());
}

void property_write(Chip &chip, std::span<const Byte> frame, Bytes &reply);
void part_info(Chip &chip, std::span<const Byte> frame, Bytes &reply);
void start_firmware(Chip &chip, std::span<const Byte> frame, Bytes &reply);
// Reads of frame fields, little endian.
std::uint16_t le16(std::span<const Byte> frame, std::size_t at);
std::uint32_t le32(std::span<const Byte> frame, std::size_t at);
std::string revision_text(Byte revision);

} // namespace zarn::sim
