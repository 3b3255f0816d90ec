// Cost of bringing the chips up: the first initialisation for each revision pair that selects an
// image (and one that selects none), a later initialisation, sleep, and the wake-up after sleep.
#include "cost_report.h"

#include <fmt/format.h>

namespace zarn::bench {
namespace {

constexpr std::size_t tuner_init_properties = 41;
constexpr std::size_t demod_init_properties = 4;
constexpr std::size_t record_bytes = 8;

void tuner_first_init(Minimum &m, sim::Byte revision)
{
	m.read(1) // wake-up check: the status byte only
		.command(cmd::tuner_power_up)
		.command(cmd::part_info);
	if (revision == '2')
		m.line_image(zarn_tuner_A20_FW, ZARN_TUNER_A20_LINES);
	m.command(cmd::start_firmware).command(cmd::property, tuner_init_properties);
}

void demod_first_init(Minimum &m, sim::Byte revision)
{
	m.command(cmd::demod_wake_1).command(cmd::demod_wake_2).command(cmd::part_info);
	if (revision == '2')
		m.record_image(zarn_patch_A20, ZARN_PATCH_A20_BYTES, record_bytes);
	else if (revision == '3')
		m.record_image(zarn_patch_A30, ZARN_PATCH_A30_BYTES, record_bytes);
	else if (revision == '4')
		m.line_image(zarn_patch_B40, ZARN_PATCH_B40_LINES);
	m.command(cmd::start_firmware)
		.command(cmd::demod_mp)
		.command(cmd::demod_ext_agc)
		.command(cmd::demod_dvbt2_fef)
		.command(cmd::demod_gpio)
		.command(cmd::property, demod_init_properties);
}

Minimum first_init(sim::Byte tuner_rev, sim::Byte demod_rev)
{
	Minimum m;
	m.command(cmd::gate);
	tuner_first_init(m, tuner_rev);
	m.command(cmd::tuner_xout);
	demod_first_init(m, demod_rev);
	m.command(cmd::gate);
	return m;
}

Minimum later_init()
{
	Minimum m;
	m.command(cmd::gate)
		.read(1)
		.command(cmd::tuner_xout)
		.command(cmd::demod_wake_1)
		.command(cmd::demod_wake_2)
		.command(cmd::gate);
	return m;
}

Minimum sleep_minimum()
{
	Minimum m;
	m.command(cmd::demod_power_down)
		.command(cmd::gate)
		.command(cmd::tuner_xout)
		.command(cmd::tuner_standby)
		.command(cmd::gate);
	return m;
}

// The chips after an initialisation: both running their firmware (the one their revision asked
// for, complete), the tuner's xout on, the demodulator awake, the gate closed.
std::string check_in_service(const sim::Frontend &fe)
{
	std::string wrong;
	auto add = [&](const std::string &w) { wrong += (wrong.empty() ? "" : "; ") + w; };
	for (const sim::ChipModel *chip : {static_cast<const sim::ChipModel *>(&fe.tuner),
					   static_cast<const sim::ChipModel *>(&fe.demod)}) {
		if (!chip->firmware_started ||
		    (chip->firmware_image != nullptr && !chip->firmware_complete()))
			add(fmt::format("{} firmware: {}", sim::chip_name(chip->id()), chip->firmware_report()));
	}
	if (!fe.tuner.xout || fe.tuner.standby)
		add("tuner not in service");
	if (!fe.demod.awake || fe.demod.powered_down)
		add("demod not awake");
	if (fe.demod.gate_open)
		add("gate left open");
	return wrong;
}

std::string check_asleep(const sim::Frontend &fe)
{
	std::string wrong;
	if (!fe.demod.powered_down)
		wrong += "demod not powered down; ";
	if (!fe.tuner.standby || fe.tuner.xout)
		wrong += "tuner not in standby with xout off; ";
	if (fe.demod.gate_open)
		wrong += "gate left open; ";
	if (!wrong.empty())
		wrong.resize(wrong.size() - 2);
	return wrong;
}

Operation first_init_op(sim::Byte tuner_rev, sim::Byte demod_rev, const char *what)
{
	return {fmt::format("first init, tuner '{}', demod '{}' ({})", static_cast<char>(tuner_rev),
			    static_cast<char>(demod_rev), what),
		[=](sim::Frontend &fe, zarn_state &) {
			fe.tuner.revision = tuner_rev;
			fe.demod.revision = demod_rev;
		},
		[](zarn_state &state) { zarn_drv_init(&state); }, first_init(tuner_rev, demod_rev), check_in_service};
}

} // namespace

std::vector<Operation> bringup_operations()
{
	std::vector<Operation> ops;
	ops.push_back(first_init_op('2', '2', "tuner_A20_FW, patch_A20"));
	ops.push_back(first_init_op('2', '3', "tuner_A20_FW, patch_A30"));
	ops.push_back(first_init_op('2', '4', "tuner_A20_FW, patch_B40"));
	ops.push_back(first_init_op('1', '5', "no image"));
	ops.push_back({"later init",
		       [](sim::Frontend &, zarn_state &state) { zarn_drv_init(&state); },
		       [](zarn_state &state) { zarn_drv_init(&state); }, later_init(), check_in_service});
	ops.push_back({"sleep",
		       [](sim::Frontend &, zarn_state &state) { zarn_drv_init(&state); },
		       [](zarn_state &state) { zarn_drv_sleep(&state); }, sleep_minimum(), check_asleep});
	ops.push_back({"init after sleep",
		       [](sim::Frontend &, zarn_state &state) {
			       zarn_drv_init(&state);
			       zarn_drv_sleep(&state);
		       },
		       [](zarn_state &state) { zarn_drv_init(&state); }, later_init(), check_in_service});
	return ops;
}

} // namespace zarn::bench
