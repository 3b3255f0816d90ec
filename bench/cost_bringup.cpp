// SPDX-License-Identifier: GPL-2.0
// Cost of bringing the chips up: the cold initialisation for each revision pair that selects an
// image (and one that selects none), the warm initialisation (wake-up), sleep, and the wake-up after
// sleep.
#include "cost_report.h"

#include <fmt/format.h>

namespace zarn::bench {
namespace {

using sim::ChipId;

// The image each chip's revision code calls for, in its framing; the bytes are the core's tables.
void image_for(Needs &n, ChipId chip, sim::Byte revision)
{
	const protocol::Image *image =
		protocol::image_for(chip == ChipId::Demod ? protocol::Chip::demod : protocol::Chip::tuner, revision);
	if (image == &protocol::tuner_a20)
		n.line_image(chip, zarn_tuner_A20_FW, image->count);
	else if (image == &protocol::patch_a20)
		n.record_image(chip, zarn_patch_A20, image->count);
	else if (image == &protocol::patch_a30)
		n.record_image(chip, zarn_patch_A30, image->count);
	else if (image == &protocol::patch_b40)
		n.line_image(chip, zarn_patch_B40, image->count);
}

// The tuner's configuration after its firmware starts: every property of its bring-up with the
// value it must end with.
constexpr Setting tuner_configuration[] = {
	{0x0401, 0x0000}, {0x0402, 0x0008}, {0x0501, 0x0001}, {0x0504, 0x8000}, {0x0505, 0x0700}, {0x0506, 0x0001},
	{0x0507, 0x007F}, {0x0601, 0x0001}, {0x0603, 0x0008}, {0x0604, 0x0200}, {0x0605, 0x00BA}, {0x0607, 0xC832},
	{0x060C, 0x1388}, {0x060D, 0x6494}, {0x0610, 0x03E8}, {0x0611, 0x0000}, {0x0612, 0x0000}, {0x0613, 0x0300},
	{0x0616, 0x0000}, {0x0617, 0x0000}, {0x0623, 0x809E}, {0x0624, 0x0000}, {0x0701, 0x0001}, {0x0702, 0x0101},
	{0x0703, 0x0028}, {0x0704, 0x00B0}, {0x0705, 0xC832}, {0x0706, 0x1388}, {0x0707, 0x1B94}, {0x0708, 0x0000},
	{0x0709, 0x0000}, {0x070A, 0x0100}, {0x070C, 0x0001}, {0x070D, 0x0000}, {0x070E, 0x0000}, {0x070F, 0x0000},
	{0x0710, 0x0000}, {0x0711, 0x0000}, {0x0712, 0x0010}, {0x0713, 0xFFFF},
};

// The demodulator's, with the transport-stream output mode that bus mode 0 and clock mode 0 make,
// 0x10 (the operations attach with both 0).
constexpr Setting demod_configuration[] = {
	{0x0301, 0x000C},
	{0x1001, 0x0010},
	{0x1007, 0x2000},
	{0x1009, 0x1CF3},
};

// A first initialisation must leave the tuner powered up, running the firmware its revision calls
// for (learnt from part information), configured, with xout on; and the demodulator woken cold
// (both wake-up frames), running its patch, its MP, AGC, DVB-T2 FEF and GPIO set, configured.
Needs first_init(sim::Byte tuner_rev, sim::Byte demod_rev)
{
	Needs n;
	n.send(protocol::tuner::power_up).send(protocol::tuner::part_info);
	image_for(n, ChipId::Tuner, tuner_rev);
	n.send(protocol::tuner::start_firmware).hold_all(ChipId::Tuner, tuner_configuration).send(protocol::tuner::xout);
	n.send(protocol::demod::wake_1).send(protocol::demod::wake_2).send(protocol::demod::part_info);
	image_for(n, ChipId::Demod, demod_rev);
	n.send(protocol::demod::start_firmware)
		.send(protocol::demod::mp)
		.send(protocol::demod::ext_agc)
		.send(protocol::demod::dvbt2_fef)
		.send(protocol::demod::gpio)
		.hold_all(ChipId::Demod, demod_configuration);
	return n;
}

// A later initialisation must switch the tuner's xout on and wake the demodulator (both frames).
Needs later_init()
{
	Needs n;
	n.send(protocol::tuner::xout).send(protocol::demod::wake_1).send(protocol::demod::wake_2);
	return n;
}

// Sleep must power the demodulator down, switch xout off and put the tuner in standby.
Needs sleep_needs()
{
	Needs n;
	n.send(protocol::demod::power_down).send(protocol::tuner::xout).send(protocol::tuner::standby);
	return n;
}

// The chips after an initialisation: both running their firmware (the one their revision asked
// for, complete), the tuner's xout on, the demodulator awake, the gate closed.
std::string check_in_service(const sim::Frontend &fe)
{
	std::string wrong;
	auto add = [&](const std::string &w) { wrong += (wrong.empty() ? "" : "; ") + w; };
	for (const sim::Chip *chip : {static_cast<const sim::Chip *>(&fe.tuner), static_cast<const sim::Chip *>(&fe.demod)}) {
		if (!chip->state().firmware_started ||
		    (chip->state().firmware_image != nullptr && !chip->state().firmware_complete()))
			add(fmt::format("{} firmware: {}", sim::chip_name(chip->id()), chip->firmware_report()));
	}
	if (!fe.tuner.live().xout || fe.tuner.live().standby)
		add("tuner not in service");
	if (!fe.demod.live().awake || fe.demod.live().powered_down)
		add("demod not awake");
	if (fe.demod.live().gate_open)
		add("gate left open");
	return wrong;
}

std::string check_asleep(const sim::Frontend &fe)
{
	std::string wrong;
	if (!fe.demod.live().powered_down)
		wrong += "demod not powered down; ";
	if (!fe.tuner.live().standby || fe.tuner.live().xout)
		wrong += "tuner not in standby with xout off; ";
	if (fe.demod.live().gate_open)
		wrong += "gate left open; ";
	if (!wrong.empty())
		wrong.resize(wrong.size() - 2);
	return wrong;
}

Operation first_init_op(sim::Byte tuner_rev, sim::Byte demod_rev, const char *what)
{
	return {fmt::format("cold init, tuner '{}', demod '{}' ({})", static_cast<char>(tuner_rev),
			    static_cast<char>(demod_rev), what),
		[=](sim::Frontend &fe, zarn_state &) {
			fe.tuner.back_door().settings().revision = tuner_rev;
			fe.demod.back_door().settings().revision = demod_rev;
		},
		[](zarn_state &state) { zarn_drv_init(&state); }, first_init(tuner_rev, demod_rev), check_in_service};
}

} // namespace

Group bringup_operations()
{
	Group g{"Bring-up", {}};
	std::vector<Operation> &ops = g.operations;
	ops.push_back(first_init_op('2', '2', "A20_FW, patch_A20"));
	ops.push_back(first_init_op('2', '3', "A20_FW, patch_A30"));
	ops.push_back(first_init_op('2', '4', "A20_FW, patch_B40"));
	ops.push_back(first_init_op('1', '5', "no image"));
	ops.push_back({"warm init (wake-up)", [](sim::Frontend &, zarn_state &state) { zarn_drv_init(&state); },
		       [](zarn_state &state) { zarn_drv_init(&state); }, later_init(), check_in_service});
	ops.push_back({"sleep", [](sim::Frontend &, zarn_state &state) { zarn_drv_init(&state); },
		       [](zarn_state &state) { zarn_drv_sleep(&state); }, sleep_needs(), check_asleep});
	ops.push_back({"warm init after sleep",
		       [](sim::Frontend &, zarn_state &state) {
			       zarn_drv_init(&state);
			       zarn_drv_sleep(&state);
		       },
		       [](zarn_state &state) { zarn_drv_init(&state); }, later_init(), check_in_service});
	return g;
}

} // namespace zarn::bench
