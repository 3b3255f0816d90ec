// SPDX-License-Identifier: GPL-2.0
// What both chips share: command dispatch, the bus face, firmware download and the commands both
// command tables have (property, part information, start firmware).
#include "chip.h"

#include "zarn_priv.h"

#include <fmt/format.h>

#include <algorithm>

namespace zarn::sim {

const char *chip_name(ChipId chip)
{
	return chip == ChipId::Demod ? "demod" : "tuner";
}

std::uint16_t le16(std::span<const Byte> f, std::size_t at)
{
	return static_cast<std::uint16_t>(f[at] | (f[at + 1] << 8));
}

std::uint32_t le32(std::span<const Byte> f, std::size_t at)
{
	return static_cast<std::uint32_t>(f[at]) | (static_cast<std::uint32_t>(f[at + 1]) << 8) |
	       (static_cast<std::uint32_t>(f[at + 2]) << 16) | (static_cast<std::uint32_t>(f[at + 3]) << 24);
}

std::string revision_text(Byte revision)
{
	return revision >= 0x20 && revision < 0x7F ? fmt::format("'{}'", static_cast<char>(revision))
						   : fmt::format("0x{:02X}", revision);
}

namespace {

// A firmware image as the pieces it arrives in.
struct Image {
	const char *name = nullptr;
	std::vector<Bytes> pieces;
};

// A line-framed image: one piece per non-empty line.
Image cut_lines(const protocol::Image &shape, const firmware_struct *fw, std::size_t n)
{
	Image image{shape.name.data(), {}};
	for (std::size_t i = 0; i < n; i++)
		if (fw[i].firmware_len > 0)
			image.pieces.emplace_back(fw[i].firmware_table, fw[i].firmware_table + fw[i].firmware_len);
	return image;
}

// A record-framed image: one piece per record, the last one holding what is left.
Image cut_records(const protocol::Image &shape, const u8 *fw, std::size_t size)
{
	Image image{shape.name.data(), {}};
	for (std::size_t at = 0; at < size; at += protocol::record_bytes)
		image.pieces.emplace_back(fw + at, fw + std::min<std::size_t>(size, at + protocol::record_bytes));
	return image;
}

// The image the protocol gives a chip for a revision code, cut from the core's tables into the
// pieces it arrives in. Each is cut once, on first use: the images are constant, and every part
// information points the chip at one of them. (The names are the description's string literals.)
const Image &image_for(ChipId chip, Byte revision)
{
	static const Image none;
	const protocol::Image *shape =
		protocol::image_for(chip == ChipId::Demod ? protocol::Chip::demod : protocol::Chip::tuner, revision);
	if (shape == &protocol::tuner_a20) {
		static const Image tuner_a20 = cut_lines(*shape, zarn_tuner_A20_FW, ZARN_TUNER_A20_LINES);
		return tuner_a20;
	}
	if (shape == &protocol::patch_a20) {
		static const Image patch_a20 = cut_records(*shape, zarn_patch_A20, ZARN_PATCH_A20_BYTES);
		return patch_a20;
	}
	if (shape == &protocol::patch_a30) {
		static const Image patch_a30 = cut_records(*shape, zarn_patch_A30, ZARN_PATCH_A30_BYTES);
		return patch_a30;
	}
	if (shape == &protocol::patch_b40) {
		static const Image patch_b40 = cut_lines(*shape, zarn_patch_B40, ZARN_PATCH_B40_LINES);
		return patch_b40;
	}
	return none;
}

std::string hex_bytes(std::span<const Byte> b)
{
	std::string s;
	for (Byte x : b)
		s += fmt::format("{}{:02X}", s.empty() ? "" : " ", x);
	return s;
}

// The image the revision called for runs only when all of it arrived intact; a revision that
// calls for none runs the chip's ROM. Anything less leaves the chip running nothing usable.
bool image_runs(ChipId id, Byte revision, const Chip::State &s)
{
	if (s.firmware_image != nullptr)
		return s.firmware_complete();
	return image_for(id, revision).name == nullptr;
}

void firmware_piece(Chip &, std::span<const Byte>, Bytes &) {}

// A firmware piece is not a command: the chip takes it while it expects its image, and answers it
// with the status byte.
constexpr protocol::Command firmware_piece_description[] = {
	{"firmware", protocol::Chip::demod, {0, 0}, 0, 0, protocol::piece_reply_len, nullptr},
	{"firmware", protocol::Chip::tuner, {0, 0}, 0, 0, protocol::piece_reply_len, nullptr},
};
constexpr CommandRow firmware_command[] = {
	{&firmware_piece_description[0], firmware_piece},
	{&firmware_piece_description[1], firmware_piece},
};

// The outside of a chip on no front end: no signal.
struct Nothing final : Outside {
	std::vector<const Channel *> signals_at(std::uint32_t) const override { return {}; }
	std::int8_t signal_level(std::uint32_t, bool) const override { return 0; }
};

Outside &nothing()
{
	static Nothing n;
	return n;
}

} // namespace

// ---- handlers shared by both chips

void property_write(Chip &chip, std::span<const Byte> f, Bytes &)
{
	const std::uint16_t id = le16(f, 2);
	const std::uint16_t value = le16(f, 4);
	Chip::State &s = chip.state_;
	s.properties[id] = value;
	s.property_log.emplace_back(id, value);
}

void part_info(Chip &chip, std::span<const Byte>, Bytes &reply)
{
	const Byte revision = chip.settings_.revision;
	Chip::State &s = chip.state_;
	// Bytes 1 and 2: part number; 3: revision code; the rest: build and ROM ids.
	reply[0] = chip.id() == ChipId::Tuner ? 0x1C : 0x2A;
	reply[1] = 0x00;
	reply[2] = revision;
	reply[3] = 'A';
	const Image &image = image_for(chip.id(), revision);
	s.firmware_image = image.name;
	s.expected_firmware = image.pieces;
	s.firmware_cursor = 0;
	s.firmware.clear();
	s.firmware_mismatch.clear();
	s.last_note = {.kind = FrameNote::Kind::PartInfo,
		       .text = s.firmware_image,
		       .revision = revision,
		       .pieces = static_cast<std::uint32_t>(s.expected_firmware.size())};
}

void start_firmware(Chip &chip, std::span<const Byte>, Bytes &)
{
	Chip::State &s = chip.state_;
	if (s.expects_firmware())
		s.protocol_errors.push_back(fmt::format("{}: start firmware after {}/{} pieces of {}", chip_name(chip.id()),
							s.firmware_cursor, s.expected_firmware.size(), s.firmware_image));
	s.firmware_started = true;
	s.firmware_running = s.firmware_running || image_runs(chip.id(), chip.settings_.revision, s);
	s.last_note = chip.firmware_note();
}

// ---- the bus face

Chip::Chip(ChipId id, Byte address, std::span<const CommandRow> commands)
    : id_(id), address_(address), commands_(commands), outside_(&nothing())
{
}

void Chip::set_outside(Outside *outside)
{
	outside_ = outside != nullptr ? outside : &nothing();
	outside_changed();
}

std::optional<std::uint16_t> Chip::property(std::uint16_t id) const
{
	const auto it = state_.properties.find(id);
	if (it == state_.properties.end())
		return std::nullopt;
	return it->second;
}

const CommandRow *Chip::find(std::span<const Byte> frame) const
{
	for (const CommandRow &c : commands_)
		if (c.description->matches(frame))
			return &c;
	return nullptr;
}

void Chip::unknown_frame(std::span<const Byte> frame)
{
	state_.protocol_errors.push_back(fmt::format("{}: unknown frame of {} bytes starting 0x{:02X}", chip_name(id_),
						     frame.size(), frame.empty() ? 0 : frame[0]));
	state_.pending = {};
}

const CommandRow *Chip::on_write(std::span<const Byte> frame)
{
	State &s = state_;
	s.last_note = {};
	const CommandRow *cmd = nullptr;
	// A chip asleep ignores what it does not wake for: the frame was acknowledged, the command
	// has no effect and its reply never shows clear-to-send.
	if (const char *why = asleep()) {
		cmd = find(frame);
		if (cmd == nullptr || !cmd->works_asleep || !takes_asleep(*cmd)) {
			refused_asleep();
			if (cmd == nullptr) {
				unknown_frame(frame);
				return nullptr;
			}
			s.pending = {};
			s.pending.command = cmd;
			s.pending.never_ready = true;
			s.pending.refused = true;
			s.last_note = {.kind = FrameNote::Kind::Ignored, .text = why};
			return cmd;
		}
		cmd = nullptr;
	}
	// While the chip expects its image, a frame equal to the next piece is firmware; a frame that
	// is neither that piece nor a command is taken as a wrong piece and reported.
	if (s.expects_firmware()) {
		const Bytes &piece = s.expected_firmware[s.firmware_cursor];
		const bool match = std::equal(frame.begin(), frame.end(), piece.begin(), piece.end());
		if (match || find(frame) == nullptr) {
			if (!match) {
				const std::string what = fmt::format("piece {} of {}: expected {} bytes {}, got {} bytes {}",
								     s.firmware_cursor + 1, s.firmware_image, piece.size(),
								     hex_bytes(piece), frame.size(), hex_bytes(frame));
				if (s.firmware_mismatch.empty())
					s.firmware_mismatch = what;
				s.protocol_errors.push_back(fmt::format("{}: firmware {}", chip_name(id_), what));
			}
			s.firmware.insert(s.firmware.end(), frame.begin(), frame.end());
			s.firmware_cursor++;
			s.last_note = {.kind = FrameNote::Kind::Piece,
				       .match = match,
				       .received = static_cast<std::uint32_t>(s.firmware_cursor),
				       .pieces = static_cast<std::uint32_t>(s.expected_firmware.size())};
			cmd = &firmware_command[id_ == ChipId::Demod ? 0 : 1];
		}
	}
	if (cmd == nullptr)
		cmd = find(frame);
	if (cmd == nullptr) {
		unknown_frame(frame);
		return nullptr;
	}
	s.pending = {};
	s.pending.command = cmd;
	s.pending.busy_reads = settings_.busy_reads;
	s.pending.never_ready = !settings_.answers;
	// The reply's bytes after the status byte, zero until the handler sets them; it may ask the
	// outside.
	s.pending.data.assign(cmd->reply_len() > 1 ? cmd->reply_len() - 1u : 0u, Byte{0});
	cmd->handle(*this, frame, s.pending.data);
	return cmd;
}

void Chip::on_read(std::span<Byte> out, bool withhold_cts, bool error_bit)
{
	note_read();
	PendingReply &p = state_.pending;
	// A read of the status byte alone is always fair; any longer read must take the whole reply.
	if (p.command != nullptr && !p.misread && out.size() > 1 && out.size() != p.command->reply_len()) {
		p.misread = true;
		state_.protocol_errors.push_back(fmt::format("{}: reply to {} read with {} bytes; it has {}", chip_name(id_),
							     p.command->name(), out.size(), p.command->reply_len()));
	}
	std::fill(out.begin(), out.end(), Byte{0});
	// Asleep, the chip answers nothing but the reply of the command that put it to sleep, if that
	// has one (the tuner's standby does, the demodulator's power-down does not): no command it took
	// asleep, and no read that follows none, shows clear-to-send.
	const bool answers_asleep = p.command != nullptr && p.command->reply_len() > 0;
	bool ready = settings_.answers && (asleep() == nullptr || answers_asleep) && !p.never_ready && !withhold_cts;
	if (ready && p.busy_reads > 0) {
		p.busy_reads--;
		ready = false;
	}
	if (!ready)
		return; // a chip still at work answers zeros: no clear-to-send
	if (out.empty())
		return;
	const Byte error = p.error || error_bit ? protocol::status_error : 0;
	out[0] = static_cast<Byte>(protocol::status_cts | error | (status_bits() & 0x3F));
	for (std::size_t i = 1; i < out.size() && i - 1 < p.data.size(); i++)
		out[i] = p.data[i - 1];
}

void Chip::cold_start()
{
	State &s = state_;
	s.firmware_started = false;
	s.firmware_running = false;
	s.firmware_image = nullptr;
	s.expected_firmware = {};
	s.firmware_cursor = 0;
	s.firmware.clear();
	s.firmware_mismatch.clear();
}

void Chip::install_firmware()
{
	cold_start();
	State &s = state_;
	const Image &image = image_for(id_, settings_.revision);
	s.firmware_image = image.name;
	for (const Bytes &piece : image.pieces)
		s.firmware.insert(s.firmware.end(), piece.begin(), piece.end());
	s.firmware_cursor = image.pieces.size();
	s.expected_firmware = image.pieces;
	s.firmware_started = true;
	s.firmware_running = true;
}

void Chip::reset()
{
	state_ = {};
	reset_live();
}

FrameNote Chip::firmware_note() const
{
	const State &s = state_;
	return {.kind = FrameNote::Kind::Firmware,
		.text = s.firmware_image,
		.started = s.firmware_started,
		.running = s.firmware_running,
		.received = static_cast<std::uint32_t>(s.firmware_cursor),
		.pieces = static_cast<std::uint32_t>(s.expected_firmware.size()),
		.mismatch = s.firmware_mismatch.empty() ? nullptr : std::make_shared<const std::string>(s.firmware_mismatch)};
}

std::string Chip::firmware_report() const
{
	return firmware_note().words();
}

std::string FrameNote::words() const
{
	switch (kind) {
	case Kind::None:
		break;
	case Kind::Fixed:
		return text;
	case Kind::Ignored:
		return fmt::format("ignored: {}", text);
	case Kind::PartInfo:
		return fmt::format("revision {} -> {}", revision_text(revision),
				   text != nullptr ? fmt::format("{}, {} pieces", text, pieces) : std::string("no image"));
	case Kind::Piece:
		return fmt::format("{}/{}{}", received, pieces, match ? "" : " MISMATCH");
	case Kind::Firmware: {
		std::string out =
			text == nullptr ? std::string("no image") : fmt::format("{} {}/{} pieces", text, received, pieces);
		if (mismatch)
			out += ", mismatch at " + *mismatch;
		out += !started  ? ", not started"
		       : running ? ", started"
				 : ", started without its whole image: runs nothing usable";
		return out;
	}
	}
	return {};
}

std::vector<std::pair<std::string, std::string>> Chip::state_report() const
{
	return {
		{"revision", revision_text(settings_.revision)},
		{"firmware", firmware_report()},
		{"firmware_bytes", fmt::format("{}", state_.firmware.size())},
		{"properties", fmt::format("{} written, {} distinct", state_.property_log.size(), state_.properties.size())},
	};
}

} // namespace zarn::sim
