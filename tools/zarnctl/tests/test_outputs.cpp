// SPDX-License-Identifier: GPL-2.0
// The files zarnctl writes and its standard output, on the built binary: no planted name
// redirects a file, nothing that is no plain file is replaced, an output that cannot be written is
// refused before the bus, and a write that fails later ends the run with its own exit code.
#include "cli_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <sched.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

namespace zarn::ctl::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// 474 MHz locks: one channel.
const std::vector<std::string> short_scan = {"scan", "dvbt2", "470M", "480M"};
constexpr const char *found_entry = "[t2-474-plp0]\n\tDELIVERY_SYSTEM = DVBT2\n\tFREQUENCY = 474000000\n";

struct stat lstat_of(const std::string &path)
{
	struct stat st {};
	EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
	return st;
}

std::set<std::string> names_in(const std::string &dir)
{
	std::set<std::string> names;
	for (const auto &e : std::filesystem::directory_iterator(dir))
		names.insert(e.path().filename().string());
	return names;
}

std::size_t count(const std::string &text, const std::string &what)
{
	std::size_t n = 0;
	for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

TEST(Outputs, ChannelsFileIsNeitherRedirectedNorReplaced)
{
	Files files;
	const std::string dir = files.path("");
	const std::string victim = files.write("victim", "precious\n");
	// A file of mode 600 with a second name, and a symlink planted at the temporary name zarnctl
	// once used.
	const std::string conf = files.write("ch.conf", "old\n");
	ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
	ASSERT_EQ(link(conf.c_str(), files.path("other-name.conf").c_str()), 0);
	ASSERT_EQ(symlink(victim.c_str(), files.path("ch.conf.zarnctl-tmp").c_str()), 0);
	// A symlink to the file to be written, and a FIFO that a program reads.
	const std::string target = files.write("target.conf", "");
	ASSERT_EQ(symlink("target.conf", files.path("link.conf").c_str()), 0);
	ASSERT_EQ(mkfifo(files.path("fifo.conf").c_str(), 0644), 0);
	// A file of mode 640 with one name.
	const std::string single = files.write("single.conf", "old\n");
	ASSERT_EQ(chmod(single.c_str(), 0640), 0);
	// A record with a second name and a longer old text.
	const std::string rec = files.write("run.rec", std::string(100000, '\x01'));
	ASSERT_EQ(link(rec.c_str(), files.path("other-name.rec").c_str()), 0);
	const std::set<std::string> before = names_in(dir);

	Ran r = run_zarnctl({"--record", rec, "status"});
	EXPECT_EQ(r.exit, 1) << r.err;
	EXPECT_THAT(read_file(rec), StartsWith("# zarn bus record 1\n"));
	EXPECT_EQ(read_file(rec).find('\x01'), std::string::npos) << "nothing of the old text is left";
	EXPECT_EQ(read_file(files.path("other-name.rec")), read_file(rec)) << "written in place";

	r = run_zarnctl(with(short_scan, {"--channels", conf}));
	EXPECT_EQ(r.exit, 0) << r.err;
	EXPECT_THAT(read_file(conf), HasSubstr(found_entry));
	EXPECT_EQ(lstat_of(conf).st_mode & 07777, 0600u) << "the file keeps its mode";
	EXPECT_EQ(lstat_of(conf).st_ino, lstat_of(files.path("other-name.conf")).st_ino) << "and its other name";
	EXPECT_EQ(read_file(victim), "precious\n");

	r = run_zarnctl(with(short_scan, {"--channels", files.path("link.conf")}));
	EXPECT_EQ(r.exit, 0) << r.err;
	EXPECT_TRUE(S_ISLNK(lstat_of(files.path("link.conf")).st_mode)) << "written through the symlink";
	EXPECT_THAT(read_file(target), HasSubstr(found_entry));

	// A file with one name goes through a temporary beside it: it keeps its mode all the same, and
	// nothing else in the directory is left or changed.
	r = run_zarnctl(with(short_scan, {"--channels", single}));
	EXPECT_EQ(r.exit, 0) << r.err;
	EXPECT_THAT(read_file(single), HasSubstr(found_entry));
	EXPECT_EQ(lstat_of(single).st_mode & 07777, 0640u) << "the renamed temporary has the file's mode";
	EXPECT_EQ(names_in(dir), before) << "no temporary left beside it";
	EXPECT_EQ(read_file(victim), "precious\n");

	std::string piped;
	std::thread reader([&] { piped = read_file(files.path("fifo.conf")); });
	r = run_zarnctl(with(short_scan, {"--channels", files.path("fifo.conf")}));
	reader.join();
	EXPECT_EQ(r.exit, 0) << r.err;
	EXPECT_THAT(piped, HasSubstr(found_entry));
	EXPECT_TRUE(S_ISFIFO(lstat_of(files.path("fifo.conf")).st_mode));

	r = run_zarnctl(with(short_scan, {"--channels", "/dev/null"}));
	EXPECT_EQ(r.exit, 0) << r.err;
	EXPECT_TRUE(S_ISCHR(lstat_of("/dev/null").st_mode));
	if (std::filesystem::exists("/dev/full")) {
		// Written through, and given an empty write first: a device that takes no writes is found
		// before the bus.
		r = run_zarnctl(with({"--trace"}, with(short_scan, {"--channels", "/dev/full"})));
		EXPECT_EQ(r.exit, 2) << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_THAT(r.err, HasSubstr("error: scan: cannot write the channels file /dev/full: No space left on device"));
		EXPECT_THAT(r.err, Not(HasSubstr(" W "))) << "nothing is sent";
		EXPECT_TRUE(S_ISCHR(lstat_of("/dev/full").st_mode));
	}
	// A write that fails all the same comes at the end (a FIFO whose reader went away while the scan
	// ran, in real time, for seconds): the channels are on stdout.
	std::thread leaver([&] {
		const int fd = open(files.path("fifo.conf").c_str(), O_RDONLY | O_CLOEXEC); // until zarnctl opens it
		close(fd);
	});
	r = run_zarnctl({"--realtime", "scan", "dvbt2", "470M", "500M", "--channels", files.path("fifo.conf")});
	leaver.join();
	EXPECT_EQ(r.exit, 6) << r.err;
	EXPECT_THAT(r.out, HasSubstr("CHANNEL = 474000000"));
	EXPECT_THAT(r.err,
		    HasSubstr("error: scan: cannot write the channels file " + files.path("fifo.conf") + ": Broken pipe"));
	EXPECT_EQ(names_in(dir), before) << "no temporary file is left";
}

// In the child, before the binary: openat(2) of a file without a name (O_TMPFILE) fails with
// EOPNOTSUPP, as on a file system that has none.
void refuse_files_without_names()
{
	constexpr std::uint32_t low_half = std::endian::native == std::endian::little ? 0 : 4;
	constexpr auto flags = static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t));
	sock_filter code[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, nr))),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags + low_half),
		BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
		_exit(126);
}

// That filter works here (an emulator running the tests may not take it).
bool can_refuse_files_without_names(const std::string &dir)
{
	const pid_t pid = fork();
	if (pid == 0) {
		refuse_files_without_names();
		const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
		_exit(fd < 0 && errno == EOPNOTSUPP ? 0 : 1);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A replaced file comes out the same whether it was made without a name (O_TMPFILE) or, on a file
// system without those, as a named temporary: its text, its mode, for root its owner and group,
// and nothing left beside it.
TEST(Outputs, AReplacedFileIsTheSameMadeWithOrWithoutAName)
{
	Files files;
	if (!can_refuse_files_without_names(files.path("")))
		GTEST_SKIP() << "no seccomp filter for a child here: the fallback is not reached";
	const std::string conf = files.path("ch.conf"), rec = files.path("run.rec");
	const bool root = geteuid() == 0;
	std::string texts[2][2];
	for (const bool without : {false, true}) {
		const char *how = without ? "named temporary" : "without a name where the file system can";
		for (const auto &[name, mode] : {std::pair{conf, 0640}, std::pair{rec, 0604}}) {
			std::ofstream(name) << "old\n";
			ASSERT_EQ(chmod(name.c_str(), static_cast<mode_t>(mode)), 0);
			if (root) {
				ASSERT_EQ(chown(name.c_str(), 4321, 4322), 0);
			}
		}
		const Ran r = run_zarnctl(with({"--record", rec}, with(short_scan, {"--channels", conf})), "",
					  without ? refuse_files_without_names : nullptr);
		EXPECT_EQ(r.exit, 0) << how << ": " << r.err;
		EXPECT_EQ(lstat_of(conf).st_mode & 07777, 0640u) << how;
		EXPECT_EQ(lstat_of(rec).st_mode & 07777, 0604u) << how;
		if (root)
			for (const std::string &name : {conf, rec}) {
				EXPECT_EQ(lstat_of(name).st_uid, 4321u) << how << ": root keeps the owner of " << name;
				EXPECT_EQ(lstat_of(name).st_gid, 4322u) << how << ": and its group";
			}
		EXPECT_EQ(names_in(files.path("")), (std::set<std::string>{"ch.conf", "run.rec"})) << how;
		texts[without ? 1 : 0][0] = read_file(conf);
		texts[without ? 1 : 0][1] = read_file(rec);
	}
	EXPECT_THAT(texts[0][0], HasSubstr(found_entry));
	EXPECT_THAT(texts[0][1], StartsWith("# zarn bus record"));
	EXPECT_EQ(texts[1][0], texts[0][0]);
	EXPECT_TRUE(texts[1][1] == texts[0][1]) << "the record (some 100 KB) differs";
}

struct Refused {
	std::vector<std::string> args;
	std::string message;
};

// Found before anything is sent on the bus (exit code 2), in the run's first command or a later one.
// No output (the record, a channels file) is any of the run's inputs or other outputs.
TEST(Outputs, AnOutputThatCannotBeWrittenIsRefusedBeforeTheBus)
{
	Files files;
	const std::string dir = files.path("sub");
	std::filesystem::create_directory(dir);
	const std::string script = files.write("bring-up.zarn", "status\n");
	const std::string scenario = files.write("air.toml", "name = \"air\"\n");
	const std::string conf = files.path("ch.conf");
	const std::string own_channels = files.path("own.zarn");
	std::ofstream(own_channels) << "scan dvbt2 470M 480M channels=" << own_channels << "\n";
	const Refused cases[] = {
		{with(short_scan, {"--channels", dir}), "scan: cannot write the channels file " + dir + ": it is a directory"},
		{with(short_scan, {"--channels", dir + "/no/ch.conf"}), "No such file or directory"},
		{{"run", "init", "scan dvbt2 470M 480M channels=" + dir}, "it is a directory"},
		{{"--record", "", "status"}, "--record: the file name of the record is empty"},
		{{"--record", dir, "status"}, "--record: cannot write the record " + dir + ": it is a directory"},
		{{"--record", script, "run", "-f", script}, "--record: " + script + " is the run's script"},
		{{"--sim", scenario, "--record", scenario, "status"}, "is the run's scenario file"},
		{with({"--record", conf}, with(short_scan, {"--channels", conf})), "is a channels file of the run"},
		// Standard input and output on pipes, named as the run's own.
		{{"--record", "/dev/stdout", "status"}, "--record: /dev/stdout is the run's standard output"},
		{{"--record", "/proc/self/fd/1", "status"}, "--record: /proc/self/fd/1 is the run's standard output"},
		{{"--record", "/dev/stdin", "status"}, "--record: /dev/stdin is the run's standard input"},
		{{"--record", "/dev/stderr", "status"}, "--record: /dev/stderr is the run's standard error"},
		// A channels file is no input or output of the run either.
		{with({"--sim", scenario}, with(short_scan, {"--channels", scenario})),
		 "scan: " + scenario + " is the run's scenario file; give the channels file a file of its own"},
		{{"run", "-f", own_channels}, "scan: " + own_channels + " is the run's script"},
		{with({"--replay", script}, with(short_scan, {"--channels", script})), "is the record the run replays"},
		{with(short_scan, {"--channels", "/dev/stdout"}), "scan: /dev/stdout is the run's standard output"},
		{with(short_scan, {"--channels", "/dev/stderr"}), "scan: /dev/stderr is the run's standard error"},
		{{"run", "init", "scan dvbt2 470M 480M channels=/dev/stdin"}, "scan: /dev/stdin is the run's standard input"},
	};
	for (const Refused &c : cases) {
		const Ran r = run_zarnctl(with({"--trace"}, c.args));
		EXPECT_EQ(r.exit, 2) << c.message << ": " << r.err;
		EXPECT_EQ(r.out, "") << c.message;
		EXPECT_THAT(r.err, HasSubstr(c.message));
		EXPECT_THAT(r.err, Not(HasSubstr(" W "))) << c.message << ": nothing is sent";
	}
	EXPECT_EQ(names_in(files.path("")), (std::set<std::string>{"sub", "bring-up.zarn", "air.toml", "own.zarn"}))
		<< "nothing written, nothing left";
	EXPECT_EQ(read_file(script), "status\n");
	EXPECT_EQ(read_file(scenario), "name = \"air\"\n");
	EXPECT_EQ(read_file(own_channels), "scan dvbt2 470M 480M channels=" + own_channels + "\n");

	// A script on a pipe names its channels files as it goes: each is checked before its scan tunes.
	for (const auto &[channels, what] : {std::pair{conf, "the run's record (--record)"},
					     std::pair{std::string("/dev/stdout"), "the run's standard output"}}) {
		const Ran piped =
			run_zarnctl({"--trace", "--record", conf, "run"}, "scan dvbt2 470M 480M channels=" + channels + "\n");
		EXPECT_EQ(piped.exit, 2) << piped.err;
		EXPECT_THAT(piped.err, HasSubstr("scan: " + channels + " is " + what));
		EXPECT_THAT(piped.err, Not(HasSubstr(" W 60 "))) << "the scan sent nothing to the tuner";
	}

	// Standard input, output and error redirected to a file are the run's too.
	const int in = open(script.c_str(), O_RDONLY);
	const std::string out_file = files.write("out.txt", "");
	const int out = open(out_file.c_str(), O_WRONLY);
	Ran r = run_zarnctl_on({"--record", script, "run"}, in, out);
	EXPECT_EQ(r.exit, 2);
	EXPECT_THAT(r.err, HasSubstr(script + " is the run's standard input"));
	r = run_zarnctl_on({"--record", out_file, "status"}, in, out);
	EXPECT_EQ(r.exit, 2);
	EXPECT_THAT(r.err, HasSubstr(out_file + " is the run's standard output"));
	r = run_zarnctl_on(with(short_scan, {"--channels", "/dev/stdout"}), in, out);
	EXPECT_EQ(r.exit, 2);
	EXPECT_THAT(r.err, HasSubstr("scan: /dev/stdout is the run's standard output"));
	EXPECT_EQ(read_file(out_file), "") << "standard output is not replaced by the channels file";
	close(in);
	close(out);
	const std::string err_file = files.write("err.txt", "");
	const int err = open(err_file.c_str(), O_WRONLY);
	r = run_zarnctl_on({"--record", err_file, "status"}, -1, -1, err);
	close(err);
	EXPECT_EQ(r.exit, 2);
	EXPECT_THAT(read_file(err_file), HasSubstr("--record: " + err_file + " is the run's standard error"));
	// A device that keeps nothing is no stream of the run's, though standard output is it too.
	const int null_out = open("/dev/null", O_WRONLY);
	r = run_zarnctl_on({"--record", "/dev/null", "status"}, -1, null_out);
	EXPECT_EQ(r.exit, 1) << r.err;
	r = run_zarnctl_on({"--record", "/dev/null", "scan", "dvbt2", "470M", "480M", "--channels", "/dev/null"}, -1, null_out);
	EXPECT_EQ(r.exit, 0) << r.err;
	close(null_out);

	// One FIFO as both outputs, a reader at it: neither is written.
	const std::string fifo = files.path("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	std::string piped;
	std::thread reader([&] { piped = read_file(fifo); });
	r = run_zarnctl(with({"--record", fifo}, with(short_scan, {"--channels", fifo})));
	const int release = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); // the reader, if no run opened it
	if (release >= 0)
		close(release);
	reader.join();
	EXPECT_EQ(r.exit, 2) << r.err;
	EXPECT_THAT(r.err, HasSubstr("--record: " + fifo + " is a channels file of the run"));
	EXPECT_EQ(piped, "");

	// A node of the device that takes no writes (/dev/full's), and one with no device behind it,
	// found before the bus however named.
	const std::string full_node = files.path("full-node"), no_device = files.path("no-device");
	if (mknod(full_node.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0 ||
	    mknod(no_device.c_str(), S_IFCHR | 0600, makedev(240, 0)) != 0)
		return; // no device nodes may be made here
	for (const auto &[node, why] :
	     {std::pair{full_node, "No space left on device"}, std::pair{no_device, "No such device or address"}})
		for (const auto &args :
		     {std::vector<std::string>{"--record", node, "status"}, with(short_scan, {"--channels", node})}) {
			r = run_zarnctl(with({"--trace"}, args));
			EXPECT_EQ(r.exit, 2) << args[0] << ": " << r.err;
			EXPECT_THAT(r.err, HasSubstr("cannot write the " +
						     std::string(args[0] == "--record" ? "record " : "channels file ") + node +
						     ": " + why));
			EXPECT_THAT(r.err, Not(HasSubstr(" W "))) << args[0] << ": nothing is sent";
		}
}

// A file system that is full is found before the bus, and the file it holds is left as it was.
TEST(Outputs, AFullFileSystemIsFoundBeforeTheBus)
{
	Files files;
	const std::string mnt = files.path("full");
	std::filesystem::create_directory(mnt);
	// A mount of this process's own (the tests run one per process), gone with it.
	if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8k") != 0)
		GTEST_SKIP() << "no tmpfs of this test's own here: " << std::strerror(errno);
	const std::string old = (std::filesystem::path(mnt) / "old.rec").string();
	const std::string linked = (std::filesystem::path(mnt) / "linked.rec").string();
	std::ofstream(old) << "old\n";
	std::ofstream(linked) << "";
	// A file with another name is written in place: room for its text is taken first (an empty
	// one has none of its own).
	ASSERT_EQ(link(linked.c_str(), (std::filesystem::path(mnt) / "other-name.rec").c_str()), 0);
	for (int i = 0;; i++) { // the rest taken, page by page
		std::ofstream fill((std::filesystem::path(mnt) / ("fill" + std::to_string(i))).string());
		fill << std::string(4096, 'x') << std::flush;
		if (!fill || i == 16)
			break;
	}
	for (const std::string &name : {old, linked, (std::filesystem::path(mnt) / "new.rec").string()}) {
		for (const auto &args :
		     {std::vector<std::string>{"--record", name, "status"}, with(short_scan, {"--channels", name})}) {
			const Ran r = run_zarnctl(with({"--trace"}, args));
			EXPECT_EQ(r.exit, 2) << args[0] << " " << name << ": " << r.err;
			EXPECT_THAT(r.err, HasSubstr(name + ": No space left on device")) << args[0];
			EXPECT_THAT(r.err, Not(HasSubstr(" W "))) << args[0] << ": nothing is sent";
			EXPECT_EQ(read_file(old), "old\n") << args[0] << " " << name;
			EXPECT_EQ(read_file(linked), "") << args[0] << " " << name;
		}
	}
	EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(mnt) / "new.rec"));
	umount2(mnt.c_str(), MNT_DETACH);
}

struct EmptyName {
	std::vector<std::string> args; // the word after the empty value: `next`
	std::string message;
};

// An option given with '=' and nothing after it (a shell variable that was not set) is refused as
// an empty name is: the next word is never taken for its value.
TEST(Outputs, AnEmptyValueAfterEqualsIsRefusedAsAnEmptyName)
{
	Files files;
	const std::string next = files.path("next");
	const EmptyName cases[] = {
		{{"--record=", next, "status"},
		 "--record: the file name of the record is empty (a shell variable that was not set?); give a file"},
		{{"--replay=", next, "status"}, "--replay: the file name of the record is empty"},
		{{"--replay", "", "status"}, "--replay: the file name of the record is empty"},
		{{"run", "-f=", next}, "run: -f: the file name of the script is empty"},
		{{"run", "--file=", next}, "run: --file: the file name of the script is empty"},
		{{"run", "-f", "", "status"}, "run: --file: the file name of the script is empty"},
		{with(short_scan, {"--channels=", next}), "scan: --channels: the file name of the channels file is empty"},
		{with(short_scan, {"--channels", ""}), "scan: --channels: the file name of the channels file is empty"},
		{{"run", "scan dvbt2 470M 480M --channels= " + next},
		 "run: command argument 1: scan: --channels: the file name of the channels file is empty"},
		{{"run", "scan dvbt2 470M 480M channels= " + next},
		 "scan: channels=: the file name of the channels file is empty"},
		{{"monitor", "-n=", "3"}, "monitor: -n: the value after '=' is empty"},
		{{"--bus=", "1", "status"}, "--bus: the value after '=' is empty"},
	};
	for (const EmptyName &c : cases) {
		const Ran r = run_zarnctl(with({"--trace"}, c.args));
		EXPECT_EQ(r.exit, 2) << c.message << ": " << r.err;
		EXPECT_EQ(lines_of(r.err).size(), 1u) << c.message << ": one message";
		EXPECT_THAT(r.err, HasSubstr(c.message));
		EXPECT_THAT(r.err, Not(HasSubstr(" W "))) << c.message << ": nothing is sent";
		EXPECT_FALSE(std::filesystem::exists(next)) << c.message << ": the next word was taken for the file";
	}
}

struct Planted {
	const char *what;
	uid_t link_owner;
	uid_t dir_owner;
	mode_t dir_mode;
	bool followed;
};

// A symlink is followed where the kernel's rule for symlinks (fs.protected_symlinks) would follow
// it, whether or not the kernel applies it: not one that another user planted in a sticky
// directory that everyone may write, such as /tmp.
TEST(Outputs, ASymlinkIsFollowedOnlyWhereTheKernelWould)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, to give a symlink to another user";
	Files files;
	constexpr uid_t other = 4321;
	const Planted cases[] = {
		{"another user's, in a sticky directory all may write", other, 0, 01777, false},
		{"another user's, in a sticky directory of theirs", other, other, 01777, true},
		{"another user's, in a directory that is not sticky", other, 0, 0777, true},
		{"another user's, in a sticky directory that others may not write", other, 0, 01775, true},
		{"our own, in a sticky directory all may write", 0, 0, 01777, true},
	};
	const std::string victim = files.path("victim");
	for (const Planted &c : cases)
		for (const auto &[option, words] :
		     {std::pair{"--record", std::vector<std::string>{"status"}}, std::pair{"--channels", short_scan}}) {
			std::ofstream(victim) << "precious\n";
			const std::string dir = files.path("shared");
			std::filesystem::remove_all(dir);
			std::filesystem::create_directory(dir);
			ASSERT_EQ(chown(dir.c_str(), c.dir_owner, 0), 0);
			ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
			const std::string link = dir + "/out";
			ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
			ASSERT_EQ(lchown(link.c_str(), c.link_owner, 0), 0);
			const std::vector<std::string> args = std::string(option) == "--record"
								      ? with({"--trace", option, link}, words)
								      : with({"--trace"}, with(words, {option, link}));
			const Ran r = run_zarnctl(args);
			const std::string what = std::string(option) + ": " + c.what;
			EXPECT_TRUE(S_ISLNK(lstat_of(link).st_mode)) << what << ": the link stays";
			if (c.followed) {
				EXPECT_LE(r.exit, 1) << what << ": " << r.err;
				EXPECT_NE(read_file(victim), "precious\n") << what << ": written through";
				continue;
			}
			EXPECT_EQ(r.exit, 2) << what << ": " << r.err;
			EXPECT_THAT(r.err, HasSubstr(": it is a symlink that another user (uid 4321) owns in " + dir +
						     ", a sticky directory that everyone may write"))
				<< what;
			EXPECT_THAT(r.err, Not(HasSubstr(" W "))) << what << ": nothing is sent";
			EXPECT_EQ(read_file(victim), "precious\n") << what;
			// Nor through a link of our own that leads to it.
			const std::string ours = files.path("ours");
			std::filesystem::remove(ours);
			ASSERT_EQ(symlink(link.c_str(), ours.c_str()), 0);
			const Ran chained = run_zarnctl({"--record", ours, "status"});
			EXPECT_EQ(chained.exit, 2) << what << ": " << chained.err;
			EXPECT_THAT(chained.err, HasSubstr("it leads to " + link + ", a symlink that another user"));
			EXPECT_EQ(read_file(victim), "precious\n") << what;
		}
}

struct Unwritable {
	std::vector<std::string> args;
	const char *out; // standard output: a device, or nullptr for closed
};

// A standard output that cannot be written is one message and exit code 6, never success.
TEST(Outputs, WriteErrorsOfStandardOutputFailTheRun)
{
	const bool full = std::filesystem::exists("/dev/full");
	const Unwritable cases[] = {
		{{"run", "tune dvbt2 474M", "status"}, "/dev/full"},
		{{"--json", "run", "tune dvbt2 474M", "status"}, "/dev/full"},
		{short_scan, "/dev/full"},
		{{"--help"}, "/dev/full"},
		{{"--version"}, "/dev/full"},
		{{"tune", "--help"}, "/dev/full"},
		{{"run", "tune dvbt2 474M", "status"}, nullptr},
		{{"--json", "status"}, nullptr},
		{{"--version"}, nullptr},
	};
	for (const Unwritable &c : cases) {
		if (c.out != nullptr && !full)
			continue;
		const int out = c.out != nullptr ? open(c.out, O_WRONLY) : -1;
		const Ran r = run_zarnctl_on(c.args, -1, out);
		if (out >= 0)
			close(out);
		const std::string what = (c.out != nullptr ? c.out : "closed") + std::string(": ") + c.args.front();
		EXPECT_EQ(r.exit, 6) << what << ": " << r.err;
		EXPECT_EQ(count(r.err, "error:"), 1u) << what << ": " << r.err;
		EXPECT_THAT(r.err, HasSubstr(c.out != nullptr ? "cannot write standard output: No space left on device"
							      : "cannot write standard output: Bad file descriptor"))
			<< what;
	}
}

struct ReaderLeaves {
	std::vector<std::string> args;
	std::string record;   // the run's record, replayed after it; empty: none
	std::string wait_for; // on standard output, before its reader goes away
};

// A standard output whose reader went away (`| head -1`) ends the run at once, in the middle of a
// long wait (seen there) or at its next line (a write that fails): exit code 6, without a message
// (the reader simply went away), never a death by SIGPIPE. A record says where, and replays to
// the same stop.
TEST(Outputs, AStandardOutputWhoseReaderLeftEndsTheRunAtOnce)
{
	Files files;
	const std::string waiting = files.path("waiting.rec"), writing = files.path("writing.rec");
	const std::vector<std::string> monitor = {"run", "tune dvbt2 474M", "monitor -n 0 interval=1h"};
	const ReaderLeaves cases[] = {
		{{"--json-lines", "--realtime", "monitor", "-n", "0", "interval=1h"}, "", "\"event\":\"sample\""},
		{with({"--json-lines", "--realtime", "--record", waiting}, monitor), waiting, "\"event\":\"sample\""},
		{with({"--realtime", "--record", writing}, monitor), writing, "# tune dvbt2 474M\n"},
	};
	for (const ReaderLeaves &c : cases) {
		Child child(c.args);
		ASSERT_TRUE(child.wait_out(c.wait_for)) << child.err;
		ASSERT_TRUE(child.wait_out("\n"));
		child.close_out();
		// Well within the hour that the interval takes.
		EXPECT_EQ(child.exit_within(20000), 6) << c.wait_for << ": " << child.err;
		EXPECT_THAT(child.err, Not(HasSubstr("error"))) << c.wait_for;
		if (c.record.empty())
			continue;
		const std::string text = read_file(c.record);
		EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), "I SIGPIPE\n") << c.record;
		std::vector<std::string> replay = c.args;
		replay.erase(std::find(replay.begin(), replay.end(), "--realtime"));
		*std::find(replay.begin(), replay.end(), "--record") = "--replay";
		const Ran replayed = run_zarnctl(replay);
		EXPECT_EQ(replayed.exit, 6) << replayed.err;
		EXPECT_THAT(replayed.err, HasSubstr("the record " + c.record +
						    " stops here: the recorded run's standard "
						    "output was closed (its reader went away)"));
	}
	// The reader gone before the run writes anything: its one document, or the help, fails alike.
	int gone[2];
	ASSERT_EQ(pipe(gone), 0);
	close(gone[0]);
	for (const auto &args : {std::vector<std::string>{"--json", "status"}, std::vector<std::string>{"--help"}}) {
		const Ran r = run_zarnctl_on(args, -1, gone[1]);
		EXPECT_EQ(r.exit, 6) << args[0] << ": " << r.err;
		EXPECT_THAT(r.err, Not(HasSubstr("error"))) << args[0];
	}
	close(gone[1]);
}

// A record stops the run at the most a replay reads, and what it holds replays to the same stop.
TEST(Outputs, ARecordStopsAtTheReplayLimitAndReplays)
{
	Files files;
	const std::string rec = files.path("long.rec");
	const std::vector<std::string> run = {"run", "tune dvbt2 474M", "monitor count=1000000 interval=10ms"};
	const Ran recorded = run_zarnctl(with({"--record", rec}, run));
	EXPECT_EQ(recorded.exit, 6);
	EXPECT_THAT(recorded.err, HasSubstr("--record: the record " + rec + " reached 64 MiB, the most a replay reads"));
	EXPECT_LE(std::filesystem::file_size(rec), std::size_t{64} << 20);
	const std::string text = read_file(rec);
	EXPECT_THAT(text.substr(text.size() - 8), "I LIMIT\n");

	const Ran replayed = run_zarnctl(with({"--replay", rec}, run));
	EXPECT_EQ(replayed.exit, 6) << replayed.err;
	EXPECT_EQ(replayed.out, recorded.out);
	EXPECT_THAT(replayed.err, HasSubstr("the recorded run reached the most a record holds (64 MiB)"));
	// The monitor's result has its keys all the same, the time it did not reach null.
	const Ran json = run_zarnctl(with({"--json", "--replay", rec}, run));
	EXPECT_EQ(json.exit, 6) << json.err;
	const nlohmann::json doc = nlohmann::json::parse(json.out);
	EXPECT_EQ(doc["interrupted"], "record limit");
	const nlohmann::json &stopped = doc["results"][1];
	EXPECT_EQ(stopped["interrupted"], true);
	ASSERT_TRUE(stopped.contains("elapsed_ms"));
	EXPECT_EQ(stopped["elapsed_ms"], nullptr);
}

} // namespace
} // namespace zarn::ctl::test
