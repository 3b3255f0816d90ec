// The files zarnctl writes and its standard output, on the built binary: no planted name
// redirects a file, nothing that is no plain file is replaced, an output that cannot be written is
// refused before the bus, and a write that fails later ends the run with its own exit code.
#include "cli_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <bit>
#include <cstddef>
#include <cstdint>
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
	const std::set<std::string> before = names_in(dir);

	Ran r = run_zarnctl(with(short_scan, {"--channels", conf}));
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
		// Written through, so the failure comes at the end: the channels are on stdout.
		r = run_zarnctl(with(short_scan, {"--channels", "/dev/full"}));
		EXPECT_EQ(r.exit, 6) << r.err;
		EXPECT_THAT(r.out, HasSubstr("CHANNEL = 474000000"));
		EXPECT_THAT(r.err, HasSubstr("error: scan: cannot write the channels file /dev/full: No space left on device"));
		EXPECT_TRUE(S_ISCHR(lstat_of("/dev/full").st_mode));
	}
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
TEST(Outputs, AnOutputThatCannotBeWrittenIsRefusedBeforeTheBus)
{
	Files files;
	const std::string dir = files.path("sub");
	std::filesystem::create_directory(dir);
	const std::string script = files.write("bring-up.zarn", "status\n");
	const std::string scenario = files.write("air.toml", "name = \"air\"\n");
	const std::string conf = files.path("ch.conf");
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
	};
	for (const Refused &c : cases) {
		const Ran r = run_zarnctl(with({"--trace"}, c.args));
		EXPECT_EQ(r.exit, 2) << c.message << ": " << r.err;
		EXPECT_EQ(r.out, "") << c.message;
		EXPECT_THAT(r.err, HasSubstr(c.message));
		EXPECT_THAT(r.err, Not(HasSubstr(" W "))) << c.message << ": nothing is sent";
	}
	EXPECT_EQ(names_in(files.path("")), (std::set<std::string>{"sub", "bring-up.zarn", "air.toml"}))
		<< "nothing written, nothing left";
	EXPECT_EQ(read_file(script), "status\n");

	// A script on a pipe names its channels files as it goes: each is checked before its scan tunes.
	const Ran piped = run_zarnctl({"--trace", "--record", conf, "run"}, "scan dvbt2 470M 480M channels=" + conf + "\n");
	EXPECT_EQ(piped.exit, 2) << piped.err;
	EXPECT_THAT(piped.err, HasSubstr("scan: " + conf + " is the run's record (--record)"));
	EXPECT_THAT(piped.err, Not(HasSubstr(" W 60 "))) << "the scan sent nothing to the tuner";

	// Standard input and output redirected to a file are the run's too.
	const int in = open(script.c_str(), O_RDONLY);
	const std::string out_file = files.write("out.txt", "");
	const int out = open(out_file.c_str(), O_WRONLY);
	Ran r = run_zarnctl_on({"--record", script, "run"}, in, out);
	EXPECT_EQ(r.exit, 2);
	EXPECT_THAT(r.err, HasSubstr(script + " is the run's standard input"));
	r = run_zarnctl_on({"--record", out_file, "status"}, in, out);
	EXPECT_EQ(r.exit, 2);
	EXPECT_THAT(r.err, HasSubstr(out_file + " is the run's standard output"));
	close(in);
	close(out);
	// A device that keeps nothing is no stream of the run's, though standard output is it too.
	const int null_out = open("/dev/null", O_WRONLY);
	r = run_zarnctl_on({"--record", "/dev/null", "status"}, -1, null_out);
	close(null_out);
	EXPECT_EQ(r.exit, 1) << r.err;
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
		{{"run", "tune dvbt2 474M", "status"}, nullptr},
		{{"--json", "status"}, nullptr},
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
}

} // namespace
} // namespace zarn::ctl::test
