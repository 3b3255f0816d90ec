// The cost report: what each driver operation costs on the bus, beside the least the chips'
// protocol allows for it.
//
// An operation is one row: it prepares the simulated front end (revision codes, an earlier
// initialisation), runs the measured driver calls, and states its protocol minimum as the list of
// transfers and sleeps the protocol asks for, built from the command table below and the firmware
// images. The report runs every row at 100 kHz and at 400 kHz and compares transfers, bytes, bus
// time and sleeps with the minimum. To add operations, write a provider (a function returning a
// list of Operation) in a new cost_*.cpp and add it to the providers in cost_report.cpp.
#pragma once

#include "frontend.h"
#include "zarn_priv.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zarn::bench {

// A command of the chips' protocol: its frame length and the reply length read for it (0: no
// reply is read, the command is a single write).
struct Command {
	const char *name;
	std::size_t frame_len;
	std::size_t reply_len;
};

// The protocol's commands, as the chips define them.
namespace cmd {
inline constexpr Command property{"property write", 6, 4};
inline constexpr Command gate{"pass-through gate", 3, 0};
inline constexpr Command part_info{"part information", 1, 13};
inline constexpr Command start_firmware{"start firmware", 2, 1};
inline constexpr Command tuner_power_up{"tuner power-up", 15, 1};
inline constexpr Command tuner_xout{"tuner xout", 3, 1};
inline constexpr Command tuner_standby{"tuner standby", 2, 1};
inline constexpr Command tuner_fef_setup{"tuner FEF set-up", 6, 6};
inline constexpr Command tuner_tune{"tuner tune", 8, 1};
inline constexpr Command tuner_status{"tuner status", 2, 12};
inline constexpr Command demod_wake_1{"demod wake-up 1", 13, 0};
inline constexpr Command demod_wake_2{"demod wake-up 2", 8, 1};
inline constexpr Command demod_mp{"demod MP", 5, 5};
inline constexpr Command demod_ext_agc{"demod external AGC", 6, 3};
inline constexpr Command demod_dvbt2_fef{"demod DVB-T2 FEF", 2, 12};
inline constexpr Command demod_gpio{"demod GPIO", 3, 3};
inline constexpr Command demod_power_down{"demod power-down", 1, 0};
inline constexpr Command demod_restart{"demod restart", 1, 1};
inline constexpr Command demod_plp_select{"demod PLP select", 3, 1};
inline constexpr Command demod_dd_status{"demod DD status", 2, 8};
inline constexpr Command demod_dvbt_status{"demod DVB-T status", 2, 13};
inline constexpr Command demod_dvbt2_status{"demod DVB-T2 status", 2, 14};
inline constexpr Command demod_dvbc_status{"demod DVB-C status", 2, 9};
inline constexpr Command demod_ber{"demod BER", 2, 3};
inline constexpr Command demod_uncor{"demod uncorrected blocks", 2, 3};
} // namespace cmd

// Bus time of one transfer at one clock, in the simulator's timing model.
using sim::transfer_time_ns;

// The figures compared for one operation.
struct Figures {
	std::size_t transfers = 0;
	std::size_t writes = 0;
	std::size_t reads = 0;
	std::size_t bytes = 0;
	std::uint64_t bus_ns_100k = 0;
	std::uint64_t bus_ns_400k = 0;
	std::size_t sleeps = 0;
	std::uint64_t sleep_ms = 0;

	bool operator==(const Figures &) const = default;
};

// The least traffic an operation needs: every transfer and sleep the protocol asks for, with chips
// that answer at once.
class Minimum {
public:
	// One exchange: the frame, then one read of the reply if the command has one.
	Minimum &command(const Command &c, std::size_t times = 1);
	// An exchange of a frame of this length with a reply of this length (firmware pieces).
	Minimum &exchange(std::size_t frame_len, std::size_t reply_len);
	// A read with no command before it (the tuner's wake-up check).
	Minimum &read(std::size_t len);
	Minimum &sleep(unsigned int ms, std::size_t times = 1);
	// Downloads: one exchange with a 1-byte reply per line (lines of length 0 send nothing) or per
	// record, then the tail record.
	Minimum &line_image(const firmware_struct *fw, std::size_t lines);
	Minimum &record_image(const u8 *fw, std::size_t size, std::size_t per_record);

	Figures figures() const;

private:
	struct Transfer {
		bool read;
		std::size_t len;
	};
	std::vector<Transfer> transfers_;
	std::vector<unsigned int> sleeps_;
};

struct Operation {
	std::string name;
	// Sets up the chips and runs what has to come before the measured calls; not counted. The
	// state has been attached with bus mode 0 and clock mode 0.
	std::function<void(sim::Frontend &fe, zarn_state &state)> prepare;
	// The measured driver calls.
	std::function<void(zarn_state &state)> run;
	Minimum minimum;
	// What must hold afterwards besides the figures (firmware received, chip state); returns a
	// description of what is wrong, or an empty string.
	std::function<std::string(const sim::Frontend &fe)> check;
};

// Providers of operations.
std::vector<Operation> bringup_operations();
std::vector<Operation> readings_operations();
std::vector<Operation> tuning_operations();

} // namespace zarn::bench
