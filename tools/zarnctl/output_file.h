// SPDX-License-Identifier: GPL-2.0
// The files zarnctl writes: a scan's channels file and the bus record.
//
// A regular file is replaced by a new one made in its own directory: a file without a name
// (O_TMPFILE) where the file system has them, which nothing outlives, not even SIGKILL, else an
// exclusive temporary file (O_EXCL, so that no planted symlink redirects it). It is given the
// file's mode (or 0666 less the umask for a new file) and, as far as the user may, its owner and
// group, then a fresh name of its own and renamed over the name: a channels file when the scan
// ends (never half-written), a record at once (it then grows as the run goes). A file with other
// hard links is written in place, so that every name keeps seeing it. A name that is a symlink is
// written through to its target, where the kernel's rule for symlinks (fs.protected_symlinks)
// would follow it, and refused where it would not. A character device or a FIFO is written
// through, never replaced; a directory, a block device or a socket is refused. Every check happens
// when the file is opened, before anything is sent on the bus: UsageError (exit code 2).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::ctl {

class OutputFile {
public:
	enum class Mode : std::uint8_t {
		Whole,  // written by commit(), all at once
		Stream, // every write() goes to the file at once
	};
	// Messages say "PREFIX: cannot write NOUN PATH: why" ("--record", "the record"). A character
	// device is given an empty write when it is opened, which changes nothing on any device but
	// fails on one that takes no writes (/dev/full). A check (`check_only`) opens no FIFO (whose
	// reader would see the file end) and leaves nothing open: it only looks that the file can be
	// written. Stream: `head` is the text the file begins with, written when it is opened: a file that
	// cannot take it (a full file system, /dev/full) is refused (UsageError), and the file it was
	// to replace is left as it was.
	OutputFile(std::string path, std::string prefix, std::string noun, Mode mode, bool check_only = false,
		   std::string_view head = {});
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
	void check_links() const;
	void open_through(int flags, bool fifo = false);
	void open_temporary(mode_t mode, const struct stat *existing, std::string_view head);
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

// "PREFIX: the file name of NOUN is empty (...); give a file": an empty name given for a file.
std::string empty_name_message(const std::string &prefix, const std::string &noun);

// The same file: the same device and inode where both exist (but a character device that is no
// terminal, such as /dev/null, which keeps nothing), else the same absolute name.
bool same_file(const std::string &a, const std::string &b);
// `path` names what the descriptor `fd` has open (standard input or output): the same device and
// inode, whatever it is: a file it is redirected to, its pipe (/dev/stdout, /proc/self/fd/1), its
// terminal; not a character device that keeps nothing written to it, such as /dev/null.
bool same_file_as_fd(const std::string &path, int fd);

// One of the run's files, which an output file may not be: an input (the scenario, the script,
// the record replayed, standard input) or another output (standard output and error, the record,
// a channels file).
struct RunFile {
	std::string path; // by name
	int fd = -1;      // or a standard stream, by its descriptor
	std::string what; // for messages: "the run's scenario file"
};
// What `path` is among `files`, when it is one of them.
std::optional<std::string> taken_by(const std::string &path, const std::vector<RunFile> &files);
// UsageError "PREFIX: PATH is WHAT; give NOUN a file of its own" when `path` is one of `files`.
void refuse_taken(const std::string &path, const std::vector<RunFile> &files, const std::string &prefix,
		  const std::string &noun);

} // namespace zarn::ctl
