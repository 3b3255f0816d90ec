# SPDX-License-Identifier: GPL-2.0
#
# zarn-fwtables.awk: the checks and the tables writer of zarn-fwtables.sh, which feeds it one
# stream: per file a line "F<TAB>file<TAB>array<TAB>count name<TAB>framing<TAB>count<TAB>path"
# and the file's bytes in decimal (od), or "E<TAB>path<TAB>reason" for a file that cannot be read.
# Problems go to standard error, at most 20 per file, each naming the file, the line or offset,
# what was expected and what was found (the messages of tools/zarn-fwtables). When every file is
# good, the tables go to standard output (with check=1: one line per file). Variables: prog (the
# messages' prefix), check, output (named in the rejection message).
BEGIN { FS = "\t"; n = 0; cur = 0; bad = 0; shown = 20 }
function problem(msg) {
	nprob++
	if (nprob <= shown)
		print prog ": " msg > "/dev/stderr"
}
function finish(   want, found, line, at, len, k, b) {
	if (cur == 0)
		return
	nprob = 0
	p = path[cur]
	want = (framing[cur] == "lines") ? count[cur] * 17 : count[cur]
	size[cur] = nb
	if (nb != want) {
		if (framing[cur] == "lines") {
			shape = sprintf("%d bytes: %d lines of 17 bytes (length byte, 16 payload bytes)", want, count[cur])
			found = nb " bytes" (nb % 17 == 0 ? sprintf(" (%d lines)", nb / 17) : \
				sprintf(" (%d whole lines and %d bytes over)", int(nb / 17), nb % 17))
		} else {
			shape = sprintf("%d bytes: %d records of 8", count[cur], int(count[cur] / 8))
			found = nb " bytes"
		}
		problem(p ": size: expected " shape " for " array[cur] ", found " found)
	}
	if (framing[cur] == "lines") {
		# Every whole line, even in a file of the wrong size.
		for (line = 0; (line + 1) * 17 <= nb; line++) {
			at = line * 17
			len = byte[cur, at]
			if (len > 16) {
				problem(sprintf("%s: line %d (offset %d): length byte: expected 0 to 16, found %d", p, line + 1, at, len))
				continue
			}
			for (k = len; k < 16; k++) {
				b = byte[cur, at + 1 + k]
				if (b != 0) {
					problem(sprintf("%s: line %d (offset %d): payload byte %d past the line's length %d: expected 0, found 0x%02X", \
						p, line + 1, at + 1 + k, k, len, b))
					break
				}
			}
		}
	}
	if (nprob > shown)
		print prog ": " p ": and " (nprob - shown) " more problems" > "/dev/stderr"
	if (nprob > 0)
		bad = 1
	cur = 0
}
$1 == "F" {
	finish()
	cur = ++n
	array[cur] = $3; count_name[cur] = $4; framing[cur] = $5; count[cur] = $6 + 0; path[cur] = $7
	nb = 0
	next
}
$1 == "E" {
	finish()
	print prog ": " $2 ": " $3 > "/dev/stderr"
	bad = 1
	next
}
{
	m = split($0, f, " ")
	for (i = 1; i <= m; i++)
		byte[cur, nb++] = f[i] + 0
}
# A path in a comment must not end the comment.
function comment_safe(s,   out, at) {
	out = ""
	while ((at = index(s, "*/")) > 0) {
		out = out substr(s, 1, at - 1) "* /"
		s = substr(s, at + 2)
	}
	return out s
}
function bytes(c, from, cnt,   k, s) {
	s = sprintf("0x%02X", byte[c, from])
	for (k = 1; k < cnt; k++)
		s = s sprintf(", 0x%02X", byte[c, from + k])
	return s
}
END {
	finish()
	if (bad) {
		print prog ": rejected; " (check ? "the files cannot be used" : output " not written") > "/dev/stderr"
		exit 1
	}
	if (check) {
		for (c = 1; c <= n; c++)
			printf "%s = %s (%d bytes, good)\n", array[c], path[c], size[c]
		exit 0
	}
	print "/*"
	print " * The core's firmware images, made by kernel/zarn-fwtables.sh from the chip makers' files:"
	for (c = 1; c <= n; c++)
		printf " *   %-18s %s\n", array[c], comment_safe(path[c])
	print " * Included by v4l/zarn_fw.cpp in place of the placeholder images (ZARN_FIRMWARE_TABLES)."
	print " * Generated; do not edit. The bytes are the chip makers': do not commit this file."
	print " */"
	for (c = 1; c <= n; c++) {
		print ""
		if (framing[c] == "lines") {
			printf "constinit const firmware_struct %s[%s] = {\n", array[c], count_name[c]
			for (line = 0; line < count[c]; line++)
				printf "\t{%d, {%s}},\n", byte[c, line * 17], bytes(c, line * 17 + 1, 16)
		} else {
			printf "constinit const u8 %s[%s] = {\n", array[c], count_name[c]
			for (at = 0; at < count[c]; at += 16)
				printf "\t%s,\n", bytes(c, at, (count[c] - at < 16) ? count[c] - at : 16)
		}
		print "};"
	}
}
