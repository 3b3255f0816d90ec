// The files zarnctl writes: a scan's channels file and the bus record.
//
// A regular file is replaced by a new one made in its own directory: a file without a name
// (O_TMPFILE) where the file system has them, which nothing outlives, not even SIGKILL, else an
// exclusive temporary file (O_EXCL, so that no planted symlink redirects it). It is given the
// file's mode (or 0666 less the umask for a new file) and, as far as the user may, its owner and
// group, then a fresh name of its own and renamed over the name: a channels file when the scan
// ends (never half-written), a record at once (it then grows as the run goes). A file with other
// hard links is written in place, so that every name keeps seeing it. A name that is a symlink is
// written through to its target. A character device or a FIFO is written through, never replaced;
// a directory, a block device or a socket is refused. Every check happens when the file is opened,
// before anything is sent on the bus: UsageError (exit code 2).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::ctl {

class OutputFile {
public:
	enum class Mode : std::uint8_t {
		Whole,  // written by commit(), all at once
		Stream, // every write() goes to the file at once
	};
	// Messages say "PREFIX: cannot write NOUN PATH: why" ("--record", "the record"). A check
	// (`check_only`) opens no device or FIFO (whose reader would see the file end): it only looks
	// that it can be written.
	OutputFile(std::string path, std::string prefix, std::string noun, Mode mode, bool check_only = false);
	~OutputFile(); // a temporary file never committed is removed
	OutputFile(const OutputFile &) = delete;
	OutputFile &operator=(const OutputFile &) = delete;

	// Room for `bytes` on the file system (Whole): UsageError when there is none.
	void reserve(std::size_t bytes);
	// Stream: written at once; false when the write failed (failure() says why), and nothing more
	// is written. Whole: kept for commit().
	bool write(std::string_view text);
	// Whole: writes the text and puts the file in place; OutputError when it cannot.
	void commit();
	// Why a write failed, once one did.
	const std::optional<std::string> &failure() const { return failure_; }
	const std::string &path() const { return path_; }
	std::size_t written() const { return written_; }

private:
	[[noreturn]] void refuse(const std::string &why) const;
	void open_through(int flags);
	void open_temporary(mode_t mode, const struct stat *existing);
	void keep_owner(const struct stat &old) const;
	static bool linkable(int fd);
	int name_temporary();
	int rename_temporary();
	std::string fresh_name() const;
	void fail(int err);
	bool write_fd(std::string_view text);
	int room_for(std::size_t bytes) const;

	std::string path_;   // as given
	std::string target_; // the file written: the symlink's target
	std::string prefix_;
	std::string noun_;
	Mode mode_;
	int fd_ = -1;
	std::string temp_;       // the temporary file's name, until it is renamed
	bool replacing_ = false; // fd_ is the file that replaces the target (named or not)
	bool unnamed_ = false;   // fd_ is a file without a name yet (O_TMPFILE)
	bool truncate_ = false;  // a file written in place: emptied by commit()
	std::string text_;
	std::size_t written_ = 0;
	std::optional<std::string> failure_;
};

// The same file: the same inode where both exist, else the same absolute name.
bool same_file(const std::string &a, const std::string &b);
// `path` names what the descriptor `fd` has open (standard input or output): the same device and
// inode, whatever it is: a file it is redirected to, its pipe (/dev/stdout, /proc/self/fd/1), its
// terminal; not a character device that keeps nothing written to it, such as /dev/null.
bool same_file_as_fd(const std::string &path, int fd);

} // namespace zarn::ctl
