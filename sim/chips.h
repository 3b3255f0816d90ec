// Chip models of the simulated front end: the demodulator and the tuner.
//
// Each model has two faces. The bus face (on_write/on_read, driven by Frontend) answers command
// frames as the chip would. The back door (public settings and state) lets a test or the air model
// set conditions in the field's own terms (a revision code, a lock, an SNR byte) and peek at what
// the chip received (properties, gate, firmware, power state).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarn::sim {

using Byte = std::uint8_t;
using Bytes = std::vector<Byte>;

enum class ChipId : std::uint8_t { Demod, Tuner };

const char *chip_name(ChipId chip);

class ChipModel;

// One row of a chip's command table: how a frame is recognised, what reply length the driver
// reads for it, how it is named in the trace, and what the chip does with it.
struct CommandSpec {
	const char *name;       // "property write"
	std::array<Byte, 2> prefix;
	std::uint8_t prefix_len; // 1 or 2 bytes that identify the command
	std::uint8_t frame_len;  // exact frame length; 0 = any length
	std::uint8_t reply_len;  // reply length the driver reads; 0 = no reply read
	// Handles the frame: updates the chip and fills the reply data (bytes after the status byte).
	void (*handle)(ChipModel &chip, std::span<const Byte> frame, Bytes &reply);
	// Describes the frame's arguments for the trace ("0x0711 = 3"); may be null.
	std::string (*describe)(std::span<const Byte> frame);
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
	Bytes data;                  // bytes after the status byte
	const CommandSpec *command = nullptr;
	unsigned int busy_reads = 0; // reads still to answer without clear-to-send
	bool error = false;          // error bit (bit 6) in the status byte
	bool never_ready = false;    // withhold clear-to-send for good
	bool refused = false;        // ignored in the chip's power state: no effect and no reply
	bool misread = false;        // read with a wrong length (reported once)
};

class Frontend;

class ChipModel {
public:
	ChipModel(ChipId id, Byte address, std::span<const CommandSpec> commands);
	virtual ~ChipModel() = default;

	ChipId id() const { return id_; }
	Byte address() const { return address_; }

	// Bus face. The frame has been acknowledged; returns the command recognised, or null.
	const CommandSpec *on_write(std::span<const Byte> frame);
	void on_read(std::span<Byte> out, bool withhold_cts, bool error_bit);
	// Looks a frame up in the command table without acting on it.
	const CommandSpec *find(std::span<const Byte> frame) const;

	// Settings (fixed by the test or scenario).
	Byte revision = '2';            // revision code in byte 3 of the part-information reply
	unsigned int busy_reads = 0;    // reads without clear-to-send before each reply is ready
	bool answers = true;            // false: the chip never shows clear-to-send, not even to a
	                                // status read that follows no command

	// State the commands built.
	std::map<std::uint16_t, std::uint16_t> properties;
	std::vector<std::pair<std::uint16_t, std::uint16_t>> property_log; // every write, in order
	bool firmware_started = false; // a start-firmware command was received
	// Usable firmware runs: start firmware came after the whole image the revision called for
	// arrived intact, or the revision calls for no image (the chip runs its ROM). Without it the
	// chip acquires nothing. False at power-on.
	bool firmware_running = false;
	std::vector<std::string> protocol_errors; // malformed or unknown frames, for strict tests
	PendingReply pending;

	// Firmware: after part information the chip expects the image its revision calls for, piece
	// by piece (lines or records), until the start-firmware command; what arrived is kept so a test
	// can compare it with the image. A cold start (tuner power-up, demodulator wake-up with reset
	// code 1) forgets the running firmware; power-down, standby and the wake-up from them keep it.
	const char *firmware_image = nullptr; // image the last part information called for; null: none
	std::span<const Bytes> expected_firmware; // the pieces of that image (constant, shared)
	std::size_t firmware_cursor = 0; // pieces received, matching or not
	Bytes firmware;                  // bytes received, in order
	std::string firmware_mismatch;   // the first piece that differed from the image; empty: none
	bool firmware_complete() const
	{
		return !expected_firmware.empty() && firmware_cursor == expected_firmware.size() &&
		       firmware_mismatch.empty();
	}
	// True between part information and start firmware while pieces of the image are still due.
	bool expects_firmware() const
	{
		return !firmware_started && firmware_cursor < expected_firmware.size();
	}
	// One line for people: "patch_A30 1337/1337 pieces, started", "no image, started", ...
	std::string firmware_report() const;
	// The same as values (a note of kind Firmware).
	FrameNote firmware_note() const;
	// The chip's state as KEY = VALUE pairs, for the command-line tool and test messages.
	virtual std::vector<std::pair<std::string, std::string>> state_report() const;
	// Forgets the running firmware and what was received of an image (a cold start).
	void cold_start();
	// Back door: the chip runs the firmware of its revision as if an earlier initialisation had
	// downloaded and started it (the chips kept their power while the simulator started).
	void install_firmware();
	FrameNote last_note; // what the chip noted about the last frame (the trace's detail)
	std::string last_detail() const { return last_note.words(); }

	// The simulator the chip sits on (its clock, the other chip).
	Frontend *frontend = nullptr;

	// Resets live state to power-on; settings are kept.
	virtual void reset();

	// Live bits of the status byte (bits 0 to 5), besides clear-to-send and error.
	virtual Byte status_bits() const { return 0; }
	// Why the chip ignores this frame in its power state (no effect, no clear-to-send), or null
	// when it takes it. Told of every frame; may note it (a wake-up sequence under way).
	virtual const char *refusal(std::span<const Byte>) { return nullptr; }
	// False while no read shows clear-to-send, whatever was asked.
	virtual bool shows_cts() const { return true; }
	// Told of every read before its status byte is made.
	virtual void note_read() {}

private:
	ChipId id_;
	Byte address_;
	std::span<const CommandSpec> commands_;
};

// Settable status of the demodulator: what DD status and the per-standard status commands report.
struct DemodConditions {
	Byte dd_int = 0;         // DD status reply byte 1: interrupt flags
	Byte dd_status = 0;      // byte 2: status flags (bit 1 pcl, bit 2 dl)
	Byte standard = 0;       // byte 3, sent as set: the low nibble is the standard code
	                         // (2 DVB-T, 7 DVB-T2, 3 DVB-C), the high nibble is not part of it
	std::uint16_t ts_bit_rate = 0;
	std::uint16_t ts_clk_freq = 0;
	Byte snr = 0;            // per-standard reply byte 3
	std::array<Byte, 13> dvbt{};  // DVB-T status reply bytes 1..12 (index 0 = byte 1)
	std::array<Byte, 13> dvbt2{}; // DVB-T2 status reply bytes 1..13
	std::array<Byte, 8> dvbc{};   // DVB-C status reply bytes 1..8
	Byte ber_exponent = 0;
	Byte ber_mantissa = 0;
	std::uint16_t uncor = 0;      // uncorrected blocks: reply bytes 1 (low) and 2 (high)
};

class Demodulator final : public ChipModel {
public:
	Demodulator();

	// Power: at power-on the chip answers, without firmware. Power-down (13) leaves it
	// acknowledging writes and working its gate (C0 0D); wake-up frame 1 (C0 12) and then frame 2
	// (C0 06) wake it; it ignores every other command, and no read shows clear-to-send, until then.
	bool gate_open = false;
	bool powered_down = false;
	bool wake_armed = false; // wake-up frame 1 came while powered down: frame 2 wakes
	bool awake = false;
	unsigned int restarts = 0;
	std::optional<Byte> selected_plp; // from the PLP-select command; nullopt = automatic
	DemodConditions conditions;

	void reset() override;
	std::vector<std::pair<std::string, std::string>> state_report() const override;
	const char *refusal(std::span<const Byte> frame) override;
	bool shows_cts() const override { return !powered_down; }
};

class Tuner final : public ChipModel {
public:
	Tuner();

	// Power: standby (16 00) is answered; from then until a C0 00 frame (power-up or xout) the
	// chip ignores every command and shows no clear-to-send for it, while a status read that
	// follows no ignored command still shows it. Without running firmware it does not tune.
	bool powered_up = false;
	bool standby = false;
	bool xout = false;
	std::uint32_t frequency_hz = 0;
	bool fef_setup = false;
	std::int8_t signal_level = 0; // tuner status reply byte 3 (signed)

	// Status polls after a tune command (its own reply not counted) that show no tunint, and
	// further polls that show no dtvint (nullopt: the flag never rises).
	std::optional<unsigned int> tunint_after_polls = 0;
	std::optional<unsigned int> dtvint_after_polls = 0;
	unsigned int reads_since_tune = 0; // the tune command's reply included, its busy reads not
	bool tuned = false;

	void reset() override;
	std::vector<std::pair<std::string, std::string>> state_report() const override;
	Byte status_bits() const override;
	void note_read() override;
	const char *refusal(std::span<const Byte> frame) override;
};

} // namespace zarn::sim
