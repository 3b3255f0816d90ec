// SPDX-License-Identifier: GPL-2.0
#include "output_file.h"

#include "errors.h"
#include "interrupt.h"
#include "report.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zarn::ctl {

namespace {

std::string parent_of(const std::string &path)
{
	const auto slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
	const auto slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t current_umask()
{
	const mode_t mask = ::umask(022);
	::umask(mask);
	return mask;
}

} // namespace

OutputFile::OutputFile(std::string path, std::string prefix, std::string noun, Mode mode, bool check_only,
		       std::string_view head)
    : path_(std::move(path)), target_(path_), prefix_(std::move(prefix)), noun_(std::move(noun)), mode_(mode)
{
	if (path_.empty())
		throw UsageError(empty_name_message(prefix_, noun_));
	check_links();
	struct stat st {};
	if (::stat(path_.c_str(), &st) != 0) {
		if (errno != ENOENT)
			refuse(std::strerror(errno));
		struct stat link {};
		if (::lstat(path_.c_str(), &link) == 0)
			refuse("it is a symlink to a file that does not exist; give the file itself");
		open_temporary(0666 & ~current_umask(), nullptr, head);
		return;
	}
	if (S_ISDIR(st.st_mode))
		refuse("it is a directory; give a file");
	if (S_ISCHR(st.st_mode)) {
		// Written through, never replaced. An empty write finds a device that refuses every write
		// (/dev/full) before anything is sent, and changes nothing on any device.
		open_through(0);
		if (::write(fd_, "", 0) < 0)
			refuse(std::strerror(errno));
		if (check_only) {
			::close(fd_);
			fd_ = -1;
		} else if (!head.empty() && !write_fd(head)) {
			refuse(*failure_);
		}
		return;
	}
	if (S_ISFIFO(st.st_mode)) {
		// A check does not open it: its reader would see the file end.
		if (check_only && ::access(path_.c_str(), W_OK) != 0)
			refuse(std::strerror(errno));
		if (!check_only) {
			open_through(0, true); // written through, never replaced
			if (!head.empty() && !write_fd(head))
				refuse(*failure_);
		}
		return;
	}
	if (!S_ISREG(st.st_mode))
		refuse(fmt::format("it is a {}; give a file, a character device or a FIFO",
				   S_ISBLK(st.st_mode) ? "block device" : "socket"));
	// A symlink's target is the file written.
	if (char *real = ::realpath(path_.c_str(), nullptr)) {
		target_ = real;
		std::free(real);
	}
	if (st.st_nlink > 1) {
		// Other names see the same file: written in place, so that they keep seeing it. The head
		// goes over the old text into blocks taken first, and the rest is cut after it: a file
		// system without room for it leaves the file as it was.
		open_through(O_NOFOLLOW);
		truncate_ = true;
		if (mode_ == Mode::Stream) {
			if (const int err = head.empty() ? 0 : room_for(head.size()); err != 0)
				refuse(std::strerror(err));
			if (!head.empty() && !write_fd(head))
				refuse(*failure_);
			if (::ftruncate(fd_, static_cast<off_t>(head.size())) != 0)
				refuse(std::strerror(errno));
		}
		return;
	}
	open_temporary(st.st_mode & 07777, &st, head);
}

std::string empty_name_message(const std::string &prefix, const std::string &noun)
{
	return fmt::format("{}: the file name of {} is empty (a shell variable that was not set?); give a file", prefix, noun);
}

// The kernel's rule for symlinks (fs.protected_symlinks), held to whether or not the kernel is set
// to apply it: a symlink in a sticky directory that others may write (/tmp) is followed only when
// it belongs to the user who follows it or to the directory's owner. Otherwise another user could
// plant one at the name and have this run write wherever it points: refused, before anything is
// sent. Each link of the name's chain is held to it, as the kernel holds each link at the end of
// a path.
void OutputFile::check_links() const
{
	std::filesystem::path name = path_;
	for (int links = 0; links < 40; links++) {
		struct stat link {};
		if (::lstat(name.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
			return;
		const std::filesystem::path dir = name.has_parent_path() ? name.parent_path() : std::filesystem::path(".");
		struct stat d {};
		if (::stat(dir.c_str(), &d) != 0)
			return;
		const bool shared_sticky = (d.st_mode & S_ISVTX) != 0 && (d.st_mode & S_IWOTH) != 0;
		if (shared_sticky && link.st_uid != ::geteuid() && link.st_uid != d.st_uid)
			refuse(fmt::format("{} that another user (uid {}) owns in {}, a sticky directory that everyone may "
					   "write: zarnctl does not follow it, as the kernel does not (fs.protected_symlinks); "
					   "give the file itself",
					   name.string() == path_ ? std::string("it is a symlink")
								  : fmt::format("it leads to {}, a symlink", name.string()),
					   link.st_uid, dir.string()));
		std::error_code ec;
		const std::filesystem::path to = std::filesystem::read_symlink(name, ec);
		if (ec)
			return;
		name = to.is_absolute() ? to : dir / to;
	}
}

OutputFile::~OutputFile()
{
	if (fd_ >= 0)
		::close(fd_);
	if (!temp_.empty())
		::unlink(temp_.c_str());
}

void OutputFile::refuse(const std::string &why) const
{
	throw UsageError(fmt::format("{}: cannot write {} {}: {}", prefix_, noun_, printable(path_), why));
}

// A device or a FIFO (or a file with other names), opened as it is. A FIFO without a reader is
// waited for, until the run is interrupted.
void OutputFile::open_through(int flags, bool fifo)
{
	for (;;) {
		fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | flags);
		if (fd_ >= 0)
			break;
		if (errno != ENXIO || !fifo) // a device's ENXIO: no device behind the name
			refuse(std::strerror(errno));
		if (!interruptible_sleep_ms(20)) // a FIFO that nobody reads yet
			throw interrupted_failure();
	}
	const int fl = ::fcntl(fd_, F_GETFL);
	if (fl >= 0)
		::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
}

// The file that replaces the target, beside it, with the mode the file is to have: a file without
// a name (O_TMPFILE) where the file system has them, so that nothing is left behind whatever ends
// the run, else an exclusive temporary file.
void OutputFile::open_temporary(mode_t mode, const struct stat *existing, std::string_view head)
{
	replacing_ = true;
	fd_ = ::open(parent_of(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
	if (fd_ >= 0 && !linkable(fd_)) {
		::close(fd_);
		fd_ = -1;
		errno = EOPNOTSUPP;
	}
	if (fd_ >= 0) {
		unnamed_ = true;
	} else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
		// A file system (or a kernel) without files that have no name.
		std::string name = parent_of(target_) + "/." + base_of(target_) + ".zarnctl-XXXXXX";
		fd_ = ::mkostemp(name.data(), O_CLOEXEC);
		if (fd_ >= 0)
			temp_ = name;
	}
	if (fd_ < 0)
		refuse(std::strerror(errno));
	if (existing != nullptr)
		keep_owner(*existing);
	if (::fchmod(fd_, mode) != 0)
		refuse(std::strerror(errno));
	if (mode_ == Mode::Stream) {
		// The head goes into the file before it takes the name: one that cannot be written (a full
		// file system) leaves the old file as it was.
		if (!head.empty() && !write_fd(head))
			refuse(*failure_);
		if (int err = name_temporary(); err != 0 || (err = rename_temporary()) != 0)
			refuse(std::strerror(err));
	}
}

// The replacement keeps the replaced file's owner and group where it may: root gives it both;
// another user's file is theirs, in the old group when they are in it. A file system that refuses
// (root squashed on a network file system) leaves it as it was created.
void OutputFile::keep_owner(const struct stat &old) const
{
	const bool root = ::geteuid() == 0;
	if (!root && old.st_gid == ::getegid())
		return;
	if (::fchown(fd_, root ? old.st_uid : static_cast<uid_t>(-1), old.st_gid) != 0)
		return; // the creator's owner and group, as for a new file
}

// The file without a name can be given one through /proc: a system without it writes through a
// temporary file instead.
bool OutputFile::linkable(int fd)
{
	struct stat by_fd {
	}, by_proc{};
	return ::fstat(fd, &by_fd) == 0 && ::stat(fmt::format("/proc/self/fd/{}", fd).c_str(), &by_proc) == 0 &&
	       by_fd.st_ino == by_proc.st_ino && by_fd.st_dev == by_proc.st_dev;
}

// A file without a name gets a fresh one beside the target, for the instant until it is renamed
// over it. 0, or the errno of what failed.
int OutputFile::name_temporary()
{
	if (!unnamed_)
		return 0;
	const std::string from = fmt::format("/proc/self/fd/{}", fd_);
	for (int tries = 0;; tries++) {
		std::string name = fresh_name();
		if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
			temp_ = std::move(name);
			unnamed_ = false;
			return 0;
		}
		if (errno != EEXIST || tries == 100)
			return errno;
	}
}

// The named temporary renamed over the target. 0, or the errno of what failed.
int OutputFile::rename_temporary()
{
	if (::rename(temp_.c_str(), target_.c_str()) != 0)
		return errno;
	temp_.clear();
	return 0;
}

// ".NAME.zarnctl-" and six random letters beside the target: a name no file is likely to have.
std::string OutputFile::fresh_name() const
{
	static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	unsigned char random[6] = {};
	if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
		// No randomness yet (early in a boot): the clock and a count, which every retry moves on.
		static std::uint64_t count = 0;
		const auto ns = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
		const std::uint64_t mixed = ns ^ (++count * 0x9E3779B97F4A7C15u) ^ static_cast<std::uint64_t>(::getpid());
		for (std::size_t i = 0; i < sizeof random; i++)
			random[i] = static_cast<unsigned char>(mixed >> (8 * i));
	}
	std::string name = parent_of(target_) + "/." + base_of(target_) + ".zarnctl-";
	for (unsigned char r : random)
		name += letters[r % (sizeof letters - 1)];
	return name;
}

// Room for `bytes` in the file, so that a full file system is found before anything is sent. A
// file written in place keeps its size (and its contents, for its other names) until commit().
void OutputFile::reserve(std::size_t bytes)
{
	if ((!replacing_ && !truncate_) || bytes == 0)
		return;
	const int err = room_for(bytes);
	if (err == ENOSPC || err == EDQUOT || err == EFBIG)
		refuse(std::strerror(err));
}

// 0, or the errno of a file system that cannot hold `bytes` in the file. In place, the blocks are
// taken without changing the file's size; a file system that cannot do that is not asked.
int OutputFile::room_for(std::size_t bytes) const
{
	if (!truncate_)
		return ::posix_fallocate(fd_, 0, static_cast<off_t>(bytes));
	if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0)
		return 0;
	return errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

void OutputFile::fail(int err)
{
	if (!failure_)
		failure_ = std::strerror(err);
}

bool OutputFile::write_fd(std::string_view text)
{
	while (!text.empty()) {
		const ssize_t n = ::write(fd_, text.data(), text.size());
		if (n < 0 && errno == EINTR)
			continue; // a signal while the run ends: the file is still written whole
		if (n <= 0) {
			fail(n < 0 ? errno : EIO);
			return false;
		}
		text.remove_prefix(static_cast<std::size_t>(n));
		written_ += static_cast<std::size_t>(n);
	}
	return true;
}

bool OutputFile::write(std::string_view text)
{
	if (failure_)
		return false;
	if (mode_ == Mode::Whole) {
		text_ += text;
		return true;
	}
	return write_fd(text);
}

void OutputFile::commit()
{
	auto failed = [&](const std::string &why) {
		return OutputError(fmt::format("{}: cannot write {} {}: {}", prefix_, noun_, printable(path_), why));
	};
	if (mode_ != Mode::Whole)
		return;
	// In place, the new text goes over the old one into blocks taken first, and the rest is cut
	// after it: a file system that cannot hold it leaves the file as it was.
	if (truncate_) {
		if (const int err = room_for(text_.size()); err != 0)
			fail(err);
		else if (::lseek(fd_, 0, SEEK_SET) != 0)
			fail(errno);
	}
	if (!failure_)
		write_fd(text_);
	if (!failure_ && (replacing_ || truncate_) && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0)
		fail(errno); // the room reserve() took given back, or the old text's rest cut
	if (!failure_ && replacing_) {
		if (const int err = name_temporary(); err != 0)
			fail(err);
	}
	if (::close(fd_) != 0)
		fail(errno);
	fd_ = -1;
	if (!failure_ && replacing_) {
		if (const int err = rename_temporary(); err != 0)
			fail(err);
	}
	if (failure_)
		throw failed(*failure_);
}

namespace {

// A character device that is a terminal (a second open of it, which changes nothing on a terminal).
bool names_terminal(const std::string &path)
{
	int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	const bool tty = ::isatty(fd) != 0;
	::close(fd);
	return tty;
}

} // namespace

bool same_file(const std::string &a, const std::string &b)
{
	struct stat sa {
	}, sb{};
	const bool ea = ::stat(a.c_str(), &sa) == 0, eb = ::stat(b.c_str(), &sb) == 0;
	if (ea && eb) {
		if (sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino)
			return false;
		// A device that keeps nothing (/dev/null) can be shared; a terminal would show the one
		// among the other's lines.
		return !S_ISCHR(sa.st_mode) || names_terminal(a);
	}
	if (ea || eb)
		return false;
	std::error_code ec1, ec2;
	const auto ca = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ec1), ec1);
	const auto cb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, ec2), ec2);
	return !ec1 && !ec2 && ca == cb;
}

bool same_file_as_fd(const std::string &path, int fd)
{
	struct stat sp {
	}, sf{};
	if (::stat(path.c_str(), &sp) != 0 || ::fstat(fd, &sf) != 0 || sp.st_dev != sf.st_dev || sp.st_ino != sf.st_ino)
		return false;
	// A device that keeps nothing (/dev/null) can be shared; a terminal would show the one among
	// the other's lines.
	return !S_ISCHR(sp.st_mode) || ::isatty(fd) != 0;
}

std::optional<std::string> taken_by(const std::string &path, const std::vector<RunFile> &files)
{
	for (const RunFile &f : files)
		if (f.fd >= 0 ? same_file_as_fd(path, f.fd) : !f.path.empty() && same_file(path, f.path))
			return f.what;
	return std::nullopt;
}

void refuse_taken(const std::string &path, const std::vector<RunFile> &files, const std::string &prefix,
		  const std::string &noun)
{
	if (const auto what = taken_by(path, files))
		throw UsageError(fmt::format("{}: {} is {}; give {} a file of its own", prefix, printable(path), *what, noun));
}

} // namespace zarn::ctl
