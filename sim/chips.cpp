// Command tables and handlers of the two chip models.
#include "chips.h"

#include "frontend.h"
#include "zarn_priv.h"

#include <fmt/format.h>

#include <algorithm>

namespace zarn::sim {

// Models the two chips as state machines driven by bus frames: on_write matches a frame to a row
// of the chip's table, runs its handler at once and leaves the outcome in pending, and on_read
// plays that reply back as often as it is polled. Before dispatch, refusal decides whether a
// sleeping chip takes the frame, and a chip awaiting its firmware image compares the frame with
// the next piece. A download runs in a fixed order: part_info picks the image for the revision,
// the pieces follow, then start_firmware judges whether the image runs. Handlers share the model's
// fields, and describe functions only format frame bytes.
const char *chip_name(ChipId chip)
{
	return chip == ChipId::Demod ? "demod" : "tuner";
}

namespace {

// Reads two bytes, low byte first: 0x11 0x07 gives 0x0711. Nothing is bounds-checked, so at + 1
// must lie inside the frame. The handlers rely on the table's frame length, which find has
// compared with the frame before they run.
std::uint16_t le16(std::span<const Byte> f, std::size_t at)
{
	return static_cast<std::uint16_t>(f[at] | (f[at + 1] << 8));
}

std::uint32_t le32(std::span<const Byte> f, std::size_t at)
{
	// Each byte is widened to 32 unsigned bits before its shift. Without the cast it would be
	// promoted to int, and a top byte of 0x80 or more shifted by 24 would not fit.
	return static_cast<std::uint32_t>(f[at]) | (static_cast<std::uint32_t>(f[at + 1]) << 8) |
	       (static_cast<std::uint32_t>(f[at + 2]) << 16) | (static_cast<std::uint32_t>(f[at + 3]) << 24);
}

// Values below 10 read the same in both bases and are printed plain; larger ones get four hex
// digits. So 3 gives "3" and 10 gives "0x000A".
std::string hex_value(unsigned int v)
{
	return v < 10 ? fmt::format("{}", v) : fmt::format("0x{:04X}", v);
}

// ---- handlers shared by both chips

void property_write(ChipModel &chip, std::span<const Byte> f, Bytes &reply)
{
	const std::uint16_t id = le16(f, 2);
	const std::uint16_t value = le16(f, 4);
	// The map keeps the latest value of each id while the log keeps each write, so writing one
	// property twice leaves one map entry and two log entries.
	chip.properties[id] = value;
	chip.property_log.emplace_back(id, value);
	// Three data bytes plus the status byte make up the reply length of 4 in the table. Handlers
	// size their data this way throughout, one less than the row's reply length.
	reply.assign(3, 0);
}

std::string describe_property(std::span<const Byte> f)
{
	return fmt::format("0x{:04X} = {}", le16(f, 2), hex_value(le16(f, 4)));
}

// The firmware image each chip is given for each revision code, as the pieces it arrives in.
struct Image {
	const char *name = nullptr;
	std::vector<Bytes> pieces;
};

// Makes one piece of each table line, cut to the length the line states. Lines of length zero are
// skipped, since the driver's frames are matched one by one against the pieces and an empty piece
// would match only an empty frame. The piece count can therefore be lower than n.
Image cut_lines(const char *name, const firmware_struct *fw, std::size_t n)
{
	Image image{name, {}};
	for (std::size_t i = 0; i < n; i++)
		if (fw[i].firmware_len > 0)
			image.pieces.emplace_back(fw[i].firmware_table, fw[i].firmware_table + fw[i].firmware_len);
	return image;
}

// Cuts a flat byte array into equal records. The last may be short: with records of 8 bytes, an
// array of 20 would give pieces of 8, 8 and 4. The min keeps that last piece from reading past the
// array.
Image cut_records(const char *name, const u8 *fw, std::size_t size)
{
	Image image{name, {}};
	for (std::size_t at = 0; at < size; at += ZARN_RECORD_BYTES)
		image.pieces.emplace_back(fw + at, fw + std::min<std::size_t>(size, at + ZARN_RECORD_BYTES));
	return image;
}

// Each image is cut into pieces once, on first use: the images are constant, and every part
// information points the chip at one of them.
const Image &image_for(ChipId chip, Byte revision)
{
	// Stands for "no image": its name is null and it has no pieces. Callers tell the ROM case by
	// the null name, so a real image must have a name.
	static const Image none;
	if (chip == ChipId::Tuner) {
		static const Image tuner_a20 = cut_lines("tuner_A20_FW", zarn_tuner_A20_FW, ZARN_TUNER_A20_LINES);
		return revision == '2' ? tuner_a20 : none;
	}
	// The revision is a character code, '2' and not 2. A revision without a case here falls to the
	// empty image, and the chip then counts as running its ROM.
	switch (revision) {
	case '2': {
		static const Image patch_a20 = cut_records("patch_A20", zarn_patch_A20, ZARN_PATCH_A20_BYTES);
		return patch_a20;
	}
	case '3': {
		static const Image patch_a30 = cut_records("patch_A30", zarn_patch_A30, ZARN_PATCH_A30_BYTES);
		return patch_a30;
	}
	case '4': {
		static const Image patch_b40 = cut_lines("patch_B40", zarn_patch_B40, ZARN_PATCH_B40_LINES);
		return patch_b40;
	}
	default:
		return none;
	}
}

std::string hex_bytes(std::span<const Byte> b)
{
	std::string s;
	for (Byte x : b)
		s += fmt::format("{}{:02X}", s.empty() ? "" : " ", x);
	return s;
}

std::string revision_text(Byte revision)
{
	// Printable ASCII is quoted, other codes are shown in hex, so a revision byte of 0x32 reads
	// '2' and a byte of 0x02 reads 0x02.
	return revision >= 0x20 && revision < 0x7F ? fmt::format("'{}'", static_cast<char>(revision))
						    : fmt::format("0x{:02X}", revision);
}

void part_info(ChipModel &chip, std::span<const Byte>, Bytes &reply)
{
	// Bytes 1 and 2: part number; 3: revision code; the rest: build and ROM ids.
	reply.assign(12, 0);
	// Index 0 here is byte 1 on the bus, because on_read puts the status byte in front. The
	// revision at index 2 thus arrives as byte 3.
	reply[0] = chip.id() == ChipId::Tuner ? 0x1C : 0x2A;
	reply[1] = 0x00;
	reply[2] = chip.revision;
	reply[3] = 'A';
	const Image &image = image_for(chip.id(), chip.revision);
	chip.firmware_image = image.name;
	chip.expected_firmware = image.pieces;
	// Asking again restarts the count, drops the bytes received and forgets an earlier mismatch.
	// The started and running flags stay as they are, so the query alone does not stop firmware
	// that runs.
	chip.firmware_cursor = 0;
	chip.firmware.clear();
	chip.firmware_mismatch.clear();
	chip.last_note = {.kind = FrameNote::Kind::PartInfo,
			  .text = chip.firmware_image,
			  .revision = chip.revision,
			  .pieces = static_cast<std::uint32_t>(chip.expected_firmware.size())};
}

// The image the revision called for runs only when all of it arrived intact; a revision that
// calls for none runs the chip's ROM. Anything less leaves the chip running nothing usable.
bool image_runs(const ChipModel &chip)
{
	// A named image must be complete. With no name there are two cases: the revision has no image,
	// or no part information came since the last cold start. The lookup below tells them apart, so
	// a chip that needs an image but was never asked for its part information does not run.
	if (chip.firmware_image != nullptr)
		return chip.firmware_complete();
	return image_for(chip.id(), chip.revision).name == nullptr;
}

void start_firmware(ChipModel &chip, std::span<const Byte>, Bytes &)
{
	// An early start is recorded as a protocol error but still carried out. The check comes before
	// the started flag is set, so it judges the download as the command found it.
	if (chip.expects_firmware())
		chip.protocol_errors.push_back(fmt::format("{}: start firmware after {}/{} pieces of {}", chip_name(chip.id()),
							   chip.firmware_cursor, chip.expected_firmware.size(),
							   chip.firmware_image));
	chip.firmware_started = true;
	// Firmware that already runs keeps running when the command comes again, even if nothing was
	// downloaded since. Only a chip without running firmware depends on the image check.
	chip.firmware_running = chip.firmware_running || image_runs(chip);
	chip.last_note = chip.firmware_note();
}

// ---- demodulator

Demodulator &demod_of(ChipModel &chip)
{
	// The cast is unchecked. It holds because these handlers stand only in the demodulator's
	// table, and a row added to the tuner's table must not use them.
	return static_cast<Demodulator &>(chip);
}

void gate(ChipModel &chip, std::span<const Byte> f, Bytes &)
{
	demod_of(chip).gate_open = f[2] != 0;
}

std::string describe_gate(std::span<const Byte> f)
{
	return f[2] != 0 ? "open" : "close";
}

void demod_wake1(ChipModel &chip, std::span<const Byte>, Bytes &)
{
	// Arms the second wake-up frame: in power-down, refusal lets wake-up 2 through only while this
	// flag is set.
	demod_of(chip).wake_armed = true;
}

// Reset code 1 starts the chip cold (the firmware has to be loaded again); any other code (8)
// resumes with the firmware it ran. A resume with no firmware running answers with the error bit:
// the chip lost its firmware (it lost power) and needs the whole bring-up again.
void demod_wake2(ChipModel &chip, std::span<const Byte> f, Bytes &)
{
	// The three flags at the end are set in each case, a failed resume included. The chip then
	// takes commands again, which a fresh bring-up needs, although its reply shows the error bit.
	auto &d = demod_of(chip);
	if (f[2] == 1)
		d.cold_start();
	else if (!d.firmware_running) {
		d.pending.error = true;
		d.last_note = {.kind = FrameNote::Kind::Fixed, .text = "no firmware to resume: error"};
	}
	d.powered_down = false;
	d.wake_armed = false;
	d.awake = true;
}

std::string describe_wake2(std::span<const Byte> f)
{
	return fmt::format("reset 0x{:02X} func {}", f[2], f[6] & 0x0F);
}

void reply_zeros(ChipModel &chip, std::span<const Byte>, Bytes &reply)
{
	(void)chip;
	reply.assign(11, 0);
}

// Changes the power flags only. Firmware and properties stay, which is what lets a later wake-up
// with a code other than 1 resume without a download.
void power_down(ChipModel &chip, std::span<const Byte>, Bytes &)
{
	auto &d = demod_of(chip);
	d.powered_down = true;
	d.wake_armed = false;
	d.awake = false;
}

void restart(ChipModel &chip, std::span<const Byte>, Bytes &)
{
	demod_of(chip).restarts++;
}

void select_plp(ChipModel &chip, std::span<const Byte> f, Bytes &)
{
	auto &d = demod_of(chip);
	// Byte 2 chooses between manual and automatic, and byte 1 counts only in manual mode. PLP 0 is
	// a valid choice, so automatic is kept as an empty optional and not as zero.
	d.selected_plp = f[2] != 0 ? std::optional<Byte>(f[1]) : std::nullopt;
}

std::string describe_plp(std::span<const Byte> f)
{
	return f[2] != 0 ? fmt::format("PLP {}", f[1]) : std::string("automatic");
}

std::string describe_intack(std::span<const Byte> f)
{
	return fmt::format("intack {}", f[1]);
}

void dd_status(ChipModel &chip, std::span<const Byte>, Bytes &reply)
{
	const auto &c = demod_of(chip).conditions;
	// The 16-bit values go out low byte first: a bit rate of 0x1234 is sent as 0x34, 0x12. The
	// casts drop the upper half on purpose.
	reply = {c.dd_int,
		 c.dd_status,
		 c.standard,
		 static_cast<Byte>(c.ts_bit_rate),
		 static_cast<Byte>(c.ts_bit_rate >> 8),
		 static_cast<Byte>(c.ts_clk_freq),
		 static_cast<Byte>(c.ts_clk_freq >> 8)};
}

// Copies the first len bytes of a standard's status and then puts the shared snr over index 2,
// which is byte 3 on the bus. Whatever the array holds at that index is never sent. The caller
// must pass a len of at least 3 and at most N.
template <std::size_t N>
void standard_reply(const DemodConditions &c, const std::array<Byte, N> &bytes, std::size_t len, Bytes &reply)
{
	reply.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
	reply[2] = c.snr;
}

void dvbt_status(ChipModel &chip, std::span<const Byte>, Bytes &reply)
{
	const auto &c = demod_of(chip).conditions;
	standard_reply(c, c.dvbt, 12, reply);
}

void dvbt2_status(ChipModel &chip, std::span<const Byte>, Bytes &reply)
{
	const auto &c = demod_of(chip).conditions;
	standard_reply(c, c.dvbt2, 13, reply);
}

void dvbc_status(ChipModel &chip, std::span<const Byte>, Bytes &reply)
{
	const auto &c = demod_of(chip).conditions;
	standard_reply(c, c.dvbc, 8, reply);
}

void ber(ChipModel &chip, std::span<const Byte>, Bytes &reply)
{
	const auto &c = demod_of(chip).conditions;
	reply = {c.ber_exponent, c.ber_mantissa};
}

void uncor(ChipModel &chip, std::span<const Byte>, Bytes &reply)
{
	const auto &c = demod_of(chip).conditions;
	reply = {static_cast<Byte>(c.uncor), static_cast<Byte>(c.uncor >> 8)};
}

std::string describe_mp(std::span<const Byte> f)
{
	return fmt::format("{} {} {} {}", f[1], f[2], f[3], f[4]);
}

std::string describe_agc(std::span<const Byte> f)
{
	// Byte 1 carries both modes, the first in its low nibble and the second in its high nibble:
	// 0x21 reads as agc1 mode 1 and agc2 mode 2.
	return fmt::format("agc1 mode {} kloop {}, agc2 mode {} kloop {}", f[1] & 0x0F, f[2], f[1] >> 4, f[3]);
}

std::string describe_byte1(std::span<const Byte> f)
{
	return fmt::format("{}", f[1]);
}

std::string describe_gpio(std::span<const Byte> f)
{
	return fmt::format("gp0 mode {} gp1 mode {}", f[1], f[2]);
}

// ---- tuner

Tuner &tuner_of(ChipModel &chip)
{
	return static_cast<Tuner &>(chip);
}

void tuner_power_up(ChipModel &chip, std::span<const Byte>, Bytes &)
{
	auto &t = tuner_of(chip);
	// Power-up drops the firmware, so part information, download and start must follow before a
	// tune is accepted. Properties written earlier are not cleared.
	t.cold_start();
	t.powered_up = true;
	t.standby = false;
	t.tuned = false; // a cold tuner has no frequency until it is tuned again
	t.frequency_hz = 0;
	t.reads_since_tune = 0;
}

void xout(ChipModel &chip, std::span<const Byte> f, Bytes &)
{
	auto &t = tuner_of(chip);
	t.xout = f[2] != 0;
	// This frame also ends standby, whether it turns the output on or off. Unlike power-up, it
	// keeps the firmware and the tuned frequency.
	t.standby = false;
}

std::string describe_xout(std::span<const Byte> f)
{
	return f[2] != 0 ? "on" : "off";
}

void tuner_standby(ChipModel &chip, std::span<const Byte>, Bytes &)
{
	// Firmware, frequency and the tuned flag are kept; only what refusal lets through changes.
	tuner_of(chip).standby = true;
}

void fef_setup(ChipModel &chip, std::span<const Byte>, Bytes &reply)
{
	tuner_of(chip).fef_setup = true;
	reply.assign(5, 0);
}

void tune(ChipModel &chip, std::span<const Byte> f, Bytes &)
{
	auto &t = tuner_of(chip);
	// The boot loader knows no tune command: without running firmware it is refused.
	if (!t.firmware_running) {
		// The refused tune leaves the earlier frequency, the tuned flag and the read count alone.
		// The error bit lasts because on_write resets pending before it calls the handler, not
		// after.
		t.pending.error = true;
		t.last_note = {.kind = FrameNote::Kind::Fixed, .text = "no firmware running: error, not tuned"};
		return;
	}
	t.frequency_hz = le32(f, 4);
	t.tuned = true;
	// The flag polls are counted from here, so each accepted tune makes the status bits start
	// again from clear, even at an unchanged frequency.
	t.reads_since_tune = 0;
	t.standby = false;
}

std::string describe_tune(std::span<const Byte> f)
{
	// The frequency is in Hz in bytes 4 to 7, low byte first: 0x80 0xAA 0x40 0x1C is 474000000 and
	// prints as "474.000 MHz".
	return fmt::format("{:.3f} MHz", le32(f, 4) / 1e6);
}

void tuner_status(ChipModel &chip, std::span<const Byte>, Bytes &reply)
{
	reply.assign(11, 0);
	// The cast keeps the bit pattern of a negative level: -40 is sent as 0xD8.
	reply[2] = static_cast<Byte>(tuner_of(chip).signal_level);
}

// The command tables, one row per command, as the chips' protocol has them.
constexpr CommandSpec demod_commands[] = {
	{"property", {0x14, 0x00}, 2, 6, 4, property_write, describe_property},
	{"gate", {0xC0, 0x0D}, 2, 3, 0, gate, describe_gate},
	{"part info", {0x02, 0x00}, 1, 1, 13, part_info, nullptr},
	{"start firmware", {0x01, 0x01}, 2, 2, 1, start_firmware, nullptr},
	{"wake-up 1", {0xC0, 0x12}, 2, 13, 0, demod_wake1, nullptr},
	{"wake-up 2", {0xC0, 0x06}, 2, 8, 1, demod_wake2, describe_wake2},
	{"MP", {0x88, 0x00}, 1, 5, 5, reply_zeros, describe_mp},
	{"external AGC", {0x89, 0x00}, 1, 6, 3, reply_zeros, describe_agc},
	{"DVB-T2 FEF", {0x51, 0x00}, 1, 2, 12, reply_zeros, describe_byte1},
	{"GPIO", {0x12, 0x00}, 1, 3, 3, reply_zeros, describe_gpio},
	{"power-down", {0x13, 0x00}, 1, 1, 0, power_down, nullptr},
	{"restart", {0x85, 0x00}, 1, 1, 1, restart, nullptr},
	{"PLP select", {0x52, 0x00}, 1, 3, 1, select_plp, describe_plp},
	{"DD status", {0x87, 0x00}, 1, 2, 8, dd_status, describe_intack},
	{"DVB-T status", {0xA0, 0x00}, 1, 2, 13, dvbt_status, describe_intack},
	{"DVB-T2 status", {0x50, 0x00}, 1, 2, 14, dvbt2_status, describe_intack},
	{"DVB-C status", {0x90, 0x00}, 1, 2, 9, dvbc_status, describe_intack},
	{"BER", {0x82, 0x00}, 1, 2, 3, ber, describe_byte1},
	{"uncorrected blocks", {0x84, 0x00}, 1, 2, 3, uncor, describe_byte1},
};

// The numbers after the prefix are the prefix bytes to compare, the frame length and the reply
// length, which includes the status byte. Power-up and xout share the prefix 0xC0 0x00 and are
// told apart by length alone, 15 against 3 bytes, so both lengths must stay exact.
constexpr CommandSpec tuner_commands[] = {
	{"property", {0x14, 0x00}, 2, 6, 4, property_write, describe_property},
	{"part info", {0x02, 0x00}, 1, 1, 13, part_info, nullptr},
	{"start firmware", {0x01, 0x01}, 2, 2, 1, start_firmware, nullptr},
	{"power-up", {0xC0, 0x00}, 2, 15, 1, tuner_power_up, nullptr},
	{"xout", {0xC0, 0x00}, 2, 3, 1, xout, describe_xout},
	{"standby", {0x16, 0x00}, 2, 2, 1, tuner_standby, nullptr},
	{"FEF set-up", {0x12, 0x01}, 2, 6, 6, fef_setup, nullptr},
	{"tune", {0x41, 0x00}, 2, 8, 1, tune, describe_tune},
	{"tuner status", {0x42, 0x00}, 1, 2, 12, tuner_status, describe_intack},
};

// Does nothing, since on_write has already stored and counted the piece. The reply data stays
// empty and the reply is the status byte alone.
void firmware_piece(ChipModel &, std::span<const Byte>, Bytes &) {}

} // namespace

// A firmware piece is not a command: the chip takes it while it expects its image.
const CommandSpec firmware_command = {"firmware", {0, 0}, 0, 0, 1, firmware_piece, nullptr};

ChipModel::ChipModel(ChipId id, Byte address, std::span<const CommandSpec> commands)
	: id_(id), address_(address), commands_(commands)
{
}

// Returns the first row that fits, so row order would matter if two rows could match one frame.
// The size test comes first because the prefix comparison would otherwise read past a short frame.
// A frame with a known prefix but the wrong length counts as unknown, except where a row gives its
// length as 0.
const CommandSpec *ChipModel::find(std::span<const Byte> frame) const
{
	for (const CommandSpec &c : commands_) {
		if (frame.size() < c.prefix_len)
			continue;
		if (!std::equal(c.prefix.begin(), c.prefix.begin() + c.prefix_len, frame.begin()))
			continue;
		if (c.frame_len != 0 && c.frame_len != frame.size())
			continue;
		return &c;
	}
	return nullptr;
}

const CommandSpec *ChipModel::on_write(std::span<const Byte> frame)
{
	// Cleared before anything else, so a note from the previous frame cannot appear beside this
	// one. A handler that has something to say sets it anew.
	last_note = {};
	const CommandSpec *cmd = nullptr;
	// A chip asleep ignores what it does not wake for: the frame was acknowledged, the command
	// has no effect and its reply never shows clear-to-send.
	if (const char *why = refusal(frame)) {
		// A refused frame is still looked up, so that the trace can name it and an unknown one is
		// reported even while the chip sleeps.
		cmd = find(frame);
		pending = {};
		if (cmd == nullptr) {
			protocol_errors.push_back(fmt::format("{}: unknown frame of {} bytes starting 0x{:02X}", chip_name(id_),
							      frame.size(), frame.empty() ? 0 : frame[0]));
			return nullptr;
		}
		pending.command = cmd;
		// Both flags are needed: never_ready makes each poll read zeros, and refused records that
		// the power state was the cause and not a fault set on the reply.
		pending.never_ready = true;
		pending.refused = true;
		last_note = {.kind = FrameNote::Kind::Ignored, .text = why};
		return cmd;
	}
	// While the chip expects its image, a frame equal to the next piece is firmware; a frame that
	// is neither that piece nor a command is taken as a wrong piece and reported.
	if (expects_firmware()) {
		const Bytes &piece = expected_firmware[firmware_cursor];
		// Length and content must both agree. A match wins over the command table, so image bytes
		// that happen to look like a command are still taken as firmware.
		const bool match = std::equal(frame.begin(), frame.end(), piece.begin(), piece.end());
		if (match || find(frame) == nullptr) {
			if (!match) {
				const std::string what =
					fmt::format("piece {} of {}: expected {} bytes {}, got {} bytes {}", firmware_cursor + 1,
						    firmware_image, piece.size(), hex_bytes(piece), frame.size(), hex_bytes(frame));
				// Only the first mismatch is kept here, while each one goes to the protocol
				// errors. One entry is enough to make the image count as not intact.
				if (firmware_mismatch.empty())
					firmware_mismatch = what;
				protocol_errors.push_back(fmt::format("{}: firmware {}", chip_name(id_), what));
			}
			firmware.insert(firmware.end(), frame.begin(), frame.end());
			// A wrong piece advances the cursor too. If piece 5 arrives damaged, piece 6 is still
			// compared with piece 6, so one bad frame does not make all later ones mismatch.
			firmware_cursor++;
			last_note = {.kind = FrameNote::Kind::Piece,
				     .match = match,
				     .received = static_cast<std::uint32_t>(firmware_cursor),
				     .pieces = static_cast<std::uint32_t>(expected_firmware.size())};
			cmd = &firmware_command;
		}
	}
	// Reached with no row during a download as well, when the frame is a known command and not the
	// next piece. Such a command is carried out and leaves the cursor alone, unless its handler
	// resets it.
	if (cmd == nullptr)
		cmd = find(frame);
	if (cmd == nullptr) {
		protocol_errors.push_back(fmt::format("{}: unknown frame of {} bytes starting 0x{:02X}", chip_name(id_),
						      frame.size(), frame.empty() ? 0 : frame[0]));
		pending = {};
		return nullptr;
	}
	// The reply is set up before the handler runs, since handlers set the error bit in it and fill
	// its data. Resetting it afterwards would lose both.
	pending = {};
	pending.command = cmd;
	pending.busy_reads = busy_reads;
	pending.never_ready = !answers;
	cmd->handle(*this, frame, pending.data);
	return cmd;
}

void ChipModel::on_read(std::span<Byte> out, bool withhold_cts, bool error_bit)
{
	note_read();
	// A read of the status byte alone is always fair; any longer read must take the whole reply.
	if (pending.command != nullptr && !pending.misread && out.size() > 1 &&
	    out.size() != pending.command->reply_len) {
		// The flag belongs to the pending reply, so a driver that polls with a wrong length is
		// reported once per command and not once per poll. The read is answered all the same.
		pending.misread = true;
		protocol_errors.push_back(fmt::format("{}: reply to {} read with {} bytes; it has {}", chip_name(id_),
						      pending.command->name, out.size(), pending.command->reply_len));
	}
	std::fill(out.begin(), out.end(), Byte{0});
	bool ready = answers && shows_cts() && !pending.never_ready && !withhold_cts;
	// Only a read that would otherwise succeed uses up a busy read. With two set, the first two
	// such reads give zeros and the third gives the reply; reads held back by the caller do not
	// count.
	if (ready && pending.busy_reads > 0) {
		pending.busy_reads--;
		ready = false;
	}
	if (!ready)
		return; // a chip still at work answers zeros: no clear-to-send
	if (out.empty())
		return;
	// Bit 7 is clear-to-send, bit 6 the error bit, and the mask keeps the chip's live bits out of
	// both. An error with live bits 0x05 gives 0xC5.
	out[0] = static_cast<Byte>(0x80 | ((pending.error || error_bit) ? 0x40 : 0) | (status_bits() & 0x3F));
	// Data starts at out[1]. A read longer than the data gets zeros at the end from the fill
	// above, and a shorter one gets the front part. The data is not consumed, so the next poll
	// reads it again.
	for (std::size_t i = 1; i < out.size() && i - 1 < pending.data.size(); i++)
		out[i] = pending.data[i - 1];
}

// Forgets firmware and download progress only. The pending reply has to stay, because handlers
// call this while on_write is still building that reply.
void ChipModel::cold_start()
{
	firmware_started = false;
	firmware_running = false;
	firmware_image = nullptr;
	expected_firmware = {};
	firmware_cursor = 0;
	firmware.clear();
	firmware_mismatch.clear();
}

void ChipModel::install_firmware()
{
	cold_start();
	const Image &image = image_for(id_, revision);
	firmware_image = image.name;
	for (const Bytes &piece : image.pieces)
		firmware.insert(firmware.end(), piece.begin(), piece.end());
	// The fields are set as a complete, matching download would leave them. For a revision without
	// an image the count is 0 of 0, and the chip still counts as started and running.
	firmware_cursor = image.pieces.size();
	expected_firmware = image.pieces;
	firmware_started = true;
	firmware_running = true;
}

// Clears what the commands built up. The revision, the busy reads and whether the chip answers are
// left as set. The derived resets call this first and then clear their own fields.
void ChipModel::reset()
{
	cold_start();
	properties.clear();
	property_log.clear();
	protocol_errors.clear();
	pending = {};
	last_note = {};
}

FrameNote ChipModel::firmware_note() const
{
	return {.kind = FrameNote::Kind::Firmware,
		.text = firmware_image,
		.started = firmware_started,
		.running = firmware_running,
		.received = static_cast<std::uint32_t>(firmware_cursor),
		.pieces = static_cast<std::uint32_t>(expected_firmware.size()),
		.mismatch = firmware_mismatch.empty() ? nullptr : std::make_shared<const std::string>(firmware_mismatch)};
}

std::string ChipModel::firmware_report() const
{
	return firmware_note().words();
}

std::string FrameNote::words() const
{
	switch (kind) {
	case Kind::None:
		break;
	case Kind::Fixed:
		// A note of this kind must carry a text, as a null pointer cannot be turned into a string.
		// The kinds that name an image test for null first.
		return text;
	case Kind::Ignored:
		return fmt::format("ignored: {}", text);
	case Kind::PartInfo:
		return fmt::format("revision {} -> {}", revision_text(revision),
				   text != nullptr ? fmt::format("{}, {} pieces", text, pieces) : std::string("no image"));
	case Kind::Piece:
		return fmt::format("{}/{}{}", received, pieces, match ? "" : " MISMATCH");
	case Kind::Firmware: {
		std::string out = text == nullptr ? std::string("no image") : fmt::format("{} {}/{} pieces", text, received, pieces);
		if (mismatch)
			out += ", mismatch at " + *mismatch;
		// Not started is tested first, so a complete image that was never started does not read as
		// started. The last wording is for a start command that left the chip without running
		// firmware.
		out += !started	 ? ", not started"
		       : running ? ", started"
				 : ", started without its whole image: runs nothing usable";
		return out;
	}
	}
	return {};
}

std::vector<std::pair<std::string, std::string>> ChipModel::state_report() const
{
	return {
		{"revision", revision_text(revision)},
		{"firmware", firmware_report()},
		{"firmware_bytes", fmt::format("{}", firmware.size())},
		{"properties", fmt::format("{} written, {} distinct", property_log.size(), properties.size())},
	};
}

std::vector<std::pair<std::string, std::string>> Demodulator::state_report() const
{
	auto out = ChipModel::state_report();
	// The chip's own pairs go in front of the common ones. Power-down is tested before awake, and
	// "not woken" is what a freshly reset chip shows.
	out.insert(out.begin(), {{"power", powered_down ? "down" : awake ? "awake" : "not woken"},
				 {"gate", gate_open ? "open" : "closed"}});
	return out;
}

std::vector<std::pair<std::string, std::string>> Tuner::state_report() const
{
	auto out = ChipModel::state_report();
	out.insert(out.begin(), {{"power", !powered_up ? "not powered up" : standby ? "standby" : "on"},
				 {"xout", xout ? "on" : "off"}});
	return out;
}

Demodulator::Demodulator() : ChipModel(ChipId::Demod, 0x64, demod_commands) {}

// Returns null when the frame may go on to dispatch, otherwise the reason for the trace. It is
// more than a test: while powered down it also changes wake_armed, so on_write calls it once per
// frame.
const char *Demodulator::refusal(std::span<const Byte> f)
{
	if (!powered_down)
		return nullptr;
	const bool c0 = f.size() >= 2 && f[0] == 0xC0;
	if (c0 && f[1] == 0x0D && f.size() == 3)
		return nullptr; // the gate works in power-down: the sleep sequence reaches the tuner through it
	if (c0 && f[1] == 0x12 && f.size() == 13)
		return nullptr;
	// Lets wake-up 2 in only after wake-up 1. Sent alone, it falls through and is refused like any
	// other frame.
	if (c0 && f[1] == 0x06 && f.size() == 8 && wake_armed)
		return nullptr;
	// A refused frame between the two wake-up frames breaks the pair, and wake-up 1 must be sent
	// again. A gate frame between them returns earlier and leaves the pair armed.
	wake_armed = false;
	return "powered down";
}

void Demodulator::reset()
{
	ChipModel::reset();
	gate_open = false;
	powered_down = false;
	wake_armed = false;
	awake = false;
	restarts = 0;
	selected_plp.reset();
	conditions = {};
}

Tuner::Tuner() : ChipModel(ChipId::Tuner, 0x60, tuner_commands) {}

// Returns the tuner to not powered up and not tuned. The signal level and the poll counts behind
// the status bits are not touched here, so values set for a scenario outlast a reset.
void Tuner::reset()
{
	ChipModel::reset();
	powered_up = false;
	standby = false;
	xout = false;
	frequency_hz = 0;
	fef_setup = false;
	reads_since_tune = 0;
	tuned = false;
}

const char *Tuner::refusal(std::span<const Byte> f)
{
	if (!standby)
		return nullptr;
	// Tests the prefix only. A frame with this prefix but a length no row has passes here and is
	// then reported as unknown by on_write.
	if (f.size() >= 2 && f[0] == 0xC0 && f[1] == 0x00)
		return nullptr; // power-up and xout wake it
	return "in standby";
}

// Runs at the start of on_read, before the busy count goes down. With one busy read set, the first
// read after a tune is not counted and the second is.
void Tuner::note_read()
{
	// A read the chip answers busy (pending.busy_reads still to go) is no status poll yet.
	if (tuned && pending.busy_reads == 0)
		reads_since_tune++;
}

Byte Tuner::status_bits() const
{
	if (!tuned)
		return 0;
	Byte bits = 0;
	// The tune command's own reply is the first read after it; the flag polls follow.
	const unsigned int polls = reads_since_tune > 0 ? reads_since_tune - 1 : 0;
	// The comparison is strict: with a setting of 2, polls 1 and 2 show the bit clear and poll 3
	// shows it set, which is the fourth counted read after the tune. An unset value keeps the bit
	// clear for good.
	if (tunint_after_polls && polls > *tunint_after_polls)
		bits |= 0x01;
	// The second delay is added to the first, so this bit never comes before the other. With 2 and
	// 1 it appears at poll 4.
	if (tunint_after_polls && dtvint_after_polls && polls > *tunint_after_polls + *dtvint_after_polls)
		bits |= 0x04;
	return bits;
}

} // namespace zarn::sim
