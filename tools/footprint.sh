#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Footprint of the core as a kernel module links it, for each build given: its .text, .rodata
# (firmware images apart), .data and .bss, the largest stack frame of any function and the
# deepest call chain (sum of frames) from each exported operation.
#
#   footprint.sh [--check] BUILD_DIR...
#
# Each BUILD_DIR is a configured CMake build of this project (host or cross), or the output
# directory of scripts/kernel/build-modules.sh. A CMake build's v4l/core-object.env says how
# that build makes the core's kernel object: compiler, binutils and the flags of
# kernel/zarn-core-flags.mk for the target; the object is rebuilt under BUILD_DIR/v4l/footprint
# with GCC's -fstack-usage and -fcallgraph-info (frames after inlining, as the object has them).
# A module build's core-object.env names the zarn_core.o that Kbuild linked into zarn_fe.ko and
# the stack and call-graph files it was compiled with: that object is measured as it is.
#
# Beside them, the core's code size by one fixed measure that does not follow any kernel's
# flags, so that it can be compared across builds and with the reference figures: every source
# compiled with the same compiler at -O2 and again at -Os with
#   -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
#   -fno-stack-protector -fno-pic
# and the processor's flags (x86-64: none; ARMv6: -march=armv6 -marm; ARMv7-A: -march=armv7-a+fp
# -mthumb; MIPS32r2: -march=mips32r2 -mno-abicalls -G 0), linked with "ld -r", .text counted
# (against the toolchain's own headers, with the build's -D and -U options). The processor is the
# compiler's (-dumpmachine); others are reported without a limit.
#
# Targets the core holds on every processor: no writable data (.data and .bss empty), the four
# firmware images exactly the bytes the protocol description gives them (37,962 read-only bytes
# as it stands), no frame above 128 bytes, the deepest chain under 512 bytes, the measured .text
# at or under its limit at -O2 and at -Os (ARMv7-A also in ARM mode), and the kernel-flag object's
# .text and non-firmware .rodata together at or under their limit. The frames of i2c_transfer and msleep belong to the kernel and are not counted. With --check the
# exit status is 1 when any build misses a target.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

MAX_FRAME=128
MAX_CHAIN=512
FIRMWARE_SYMBOLS="zarn_tuner_A20_FW zarn_patch_A20 zarn_patch_A30 zarn_patch_B40"

# The images' size, from the image rows of the protocol description (proto/zarn_protocol.h,
# `inline constexpr Image NAME{..., Framing::lines|records, COUNT};`): lines of 1 + line_payload_max
# bytes, or plain bytes. Read from the source, so that it needs no build.
protocol_header=$root/proto/zarn_protocol.h
FIRMWARE_BYTES=$(awk -v want="$(echo $FIRMWARE_SYMBOLS | wc -w)" '
	$1 == "inline" && $4 == "line_payload_max" && $5 == "=" { payload = $6 + 0 }
	/^inline constexpr Image [a-z0-9_]+\{.*Framing::(lines|records), [0-9]+\};/ {
		n = $0; sub(/.*Framing::[a-z]+, /, "", n); sub(/\}.*/, "", n)
		if ($0 ~ /Framing::lines/) lines += n; else bytes += n
		images++
	}
	END {
		if (images != want || payload == 0) exit 1
		print lines * (payload + 1) + bytes
	}' "$protocol_header") || {
	echo "footprint: $protocol_header: expected the line payload and $(echo $FIRMWARE_SYMBOLS | wc -w) image rows" >&2
	exit 2
}

# The .text measure: common flags, and per processor its flags, the reference figures (-O2,
# -Os) and the limits the core must stay within (-O2, -Os). A limit is the reference figure
# where the core is within it; where it is not yet, the limit is the core's figure when the
# limit was set, so that it cannot grow while it is brought down (the report marks those).
TEXT_FLAGS="-std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-stack-protector -fno-pic"
declare -A TEXT_ARCH_FLAGS=([x86-64]="" [armv6]="-march=armv6 -marm" [armv7]="-march=armv7-a+fp -mthumb"
	[mips32r2]="-march=mips32r2 -mno-abicalls -G 0")
declare -A TEXT_REFERENCE=([x86-64]="6144 4198" [armv6]="7578 4710" [armv7]="5427 2970" [mips32r2]="8806 5427")
# The stepped tune (zarn_drv_tune_program and zarn_drv_lock_poll, zarn_drv_set_frontend rebuilt on
# them) is an addition beside the operations the reference figures cover. It costs, -O2 / -Os:
# x86-64 256 / 194 bytes, ARMv6 304 / 272, ARMv7-A 192 / 144, MIPS32r2 384 / 288. The -O2 figures
# stay within their limits; each -Os limit is raised by its cost (x86-64 4198 -> 4392, ARMv6
# 4710 -> 4982, ARMv7-A 2970 -> 3114, MIPS32r2 5427 -> 5715).
# The part-information read for presence probes (zarn_drv_read_part_info) is another addition.
# It costs, -O2 / -Os: x86-64 192 / 153 bytes, ARMv6 204 / 180, ARMv7-A 148 / 124, MIPS32r2 256 /
# 224; each -Os limit is raised by its cost again (x86-64 4392 -> 4545, ARMv6 4982 -> 5162,
# ARMv7-A 3114 -> 3238, MIPS32r2 5715 -> 5939).
declare -A TEXT_LIMIT=([x86-64]="6144 4545" [armv6]="7578 5162" [armv7]="5427 3238" [mips32r2]="8806 5939")
# ARMv7-A measured once more in ARM mode, as the armmp kernel builds its modules (-marm): reported
# beside the Thumb-2 measure, with its own figures. The ARM-mode figure before the two additions
# above was 4636 / 4372 bytes (-O2 / -Os); they cost 492 / 452 bytes in ARM mode, so the limit is
# 5128 / 4824.
TEXT_ARM_MODE_FLAGS="-march=armv7-a+fp -marm"
TEXT_ARM_MODE_REFERENCE="4636 4372"
TEXT_ARM_MODE_LIMIT="5128 4824"
# .text plus the read-only data that is not firmware, of the core object built with the kernel's
# flags (a CMake build's object; Kbuild's object is reported, its flags being the kernel's own):
# the code and its tables together, so that a table cannot grow where code shrinks. The figures
# before the two additions above were 6710 / 6020 / 5916 / 8534 bytes (x86-64 / ARMv6 / ARMv7-A /
# MIPS32r2); the additions cost 512 / 580 / 576 / 768 bytes of .text, so the limits are:
declare -A CODE_AND_TABLES_LIMIT=([x86-64]=7222 [armv6]=6600 [armv7]=6492 [mips32r2]=9302)

check=0
builds=()
for arg in "$@"; do
	case "$arg" in
	--check) check=1 ;;
	-h | --help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
	-*) echo "footprint: unknown option $arg (accepted: --check, --help)" >&2; exit 2 ;;
	*) builds+=("$arg") ;;
	esac
done
if [ ${#builds[@]} -eq 0 ]; then
	echo "usage: $0 [--check] BUILD_DIR...   (configured CMake build directories, or output directories of scripts/kernel/build-modules.sh)" >&2
	exit 2
fi

# Results per build, for the table at the end.
declare -A fig
names=()

# Sizes of the sections of a relocatable object, summed by kind: text, rodata, data, bss and
# other allocated sections (listed by name). readelf -S -W prints "[Nr] Name Type Address Off
# Size ES Flg Lk Inf Al", Flg empty for some sections.
section_sizes() {
	"$1" -S -W "$2" | sed -n 's/^ *\[ *[0-9]*\] //p' | while read -r name _type _addr _off size rest; do
		local flags=""
		set -- $rest
		[ $# -ge 5 ] && flags=$2
		local bytes=$((16#$size)) kind=""
		case "$name" in
		.text*) kind=text ;;
		.rodata*) kind=rodata ;;
		.data* | .sdata*) kind=data ;;
		.bss* | .sbss*) kind=bss ;;
		*) case "$flags" in *A*) kind="other" ;; esac ;;
		esac
		[ -n "$kind" ] && echo "$kind $name $bytes"
	done
}

# Longest frame sums over GCC's call graph (.ci files, VCG). Prints
#   FRAME <bytes> <qualifier> <function>      for every function
#   CHAIN <bytes> <op> <f1>=<frame> ...       for every exported operation, along its deepest path
#   CYCLE <function>                          for a recursion (no bound)
call_graph() {
	awk '
	function field(line, key,    m) {
		if (!match(line, key ": \"[^\"]*\"")) return ""
		m = substr(line, RSTART, RLENGTH)
		sub("^" key ": \"", "", m); sub("\"$", "", m)
		return m
	}
	/^node:/ {
		t = field($0, "title")
		known[t] = 1
		if (match($0, /[0-9]+ bytes \([a-z,]+\)/)) {
			s = substr($0, RSTART, RLENGTH)
			split(s, p, " ")
			frame[t] = p[1] + 0
			q = p[3]; gsub(/[()]/, "", q)
			print "FRAME", frame[t], q, t
		} else {
			frame[t] = 0
			external[t] = 1
		}
	}
	/^edge:/ {
		a = field($0, "sourcename"); b = field($0, "targetname")
		if (!((a SUBSEP b) in seen)) {
			seen[a, b] = 1
			ncallee[a]++
			callee[a, ncallee[a]] = b
		}
	}
	function depth(f,    i, c, d, best) {
		if (state[f] == 2) return total[f]
		if (state[f] == 1) { print "CYCLE", f; cyclic = 1; return 0 }
		state[f] = 1
		best = 0; next_of[f] = ""
		for (i = 1; i <= ncallee[f]; i++) {
			c = callee[f, i]
			d = depth(c)
			if (d > best || next_of[f] == "") { best = d; next_of[f] = c }
		}
		state[f] = 2
		total[f] = frame[f] + best
		return total[f]
	}
	END {
		for (t in known) {
			if (t ~ /^zarn_drv_/ || t == "zarn_op_attach") {
				line = "CHAIN " depth(t) " " t
				for (f = next_of[t]; f != ""; f = next_of[f]) line = line " " f "=" frame[f]
				print line
			}
		}
	}' "$@"
}

# The processor of the .text measure from a compiler's target triplet; empty for others.
text_target() {
	case "$("$1" -dumpmachine 2>/dev/null)" in
	x86_64-*linux-gnu) echo x86-64 ;;
	arm-*linux-gnueabihf) echo armv7 ;;
	arm-*linux-gnueabi) echo armv6 ;;
	mipsel-*linux-gnu) echo mips32r2 ;;
	esac
}

# .text bytes of the sources built by the measure at one optimisation level into DIR, with the
# build's compiler and linker (zarn_cxx, zarn_ld of its core-object.env).
#   text_bytes DIR LEVEL ARCH_FLAGS -- SOURCES...
# shellcheck disable=SC2154
text_bytes() {
	local dir=$1 level=$2 arch=$3 objs=() src obj
	shift 4
	mkdir -p "$dir"
	for src in "$@"; do
		obj="$dir/$(basename "$src" .cpp)$level.o"
		# shellcheck disable=SC2086  # the flag strings split into options
		"$zarn_cxx" $TEXT_FLAGS "$level" $arch "${text_includes[@]}" -c "$src" -o "$obj" || return 1
		objs+=("$obj")
	done
	"$zarn_ld" -r -o "$dir/zarn_core$level.o" "${objs[@]}" || return 1
	# section_sizes ends with the status of its last test; only its lines count here.
	{ section_sizes "$zarn_readelf" "$dir/zarn_core$level.o" || true; } | awk '$1 == "text" { s += $3 } END { print s + 0 }'
}

# Short readable name of a call-graph node: demangled, without parameters, clones as suffixes.
pretty() {
	local t=${1##*:}
	c++filt "$t" | sed 's/(.*)//; s/ \[clone \(\.[^]]*\)\]/\1/g'
}

status=0
for build in "${builds[@]}"; do
	env_file="$build/v4l/core-object.env"
	[ -f "$env_file" ] || env_file="$build/core-object.env"
	if [ ! -f "$env_file" ]; then
		echo "footprint: $build is neither a configured build of this project nor a module build" \
			"(no v4l/core-object.env or core-object.env)" >&2
		exit 2
	fi
	zarn_object="" zarn_callgraph_dir=""
	# shellcheck source=/dev/null
	. "$env_file"
	names+=("$zarn_name")
	n=$zarn_name
	echo "== core footprint: $n ($zarn_cxx_id${zarn_object:+, the object Kbuild linked: $zarn_object})"
	shown=()
	for f in "${zarn_flags[@]}"; do
		case "$f" in -isystem | -I* | /* | ./* | -Wp,*) ;; *) shown+=("$f") ;; esac
	done
	echo "   flags: ${shown[*]:-none}"
	case "$zarn_cxx_id" in
	GNU*) ;;
	*)
		echo "   stack figures need GCC (-fstack-usage, -fcallgraph-info); $zarn_cxx_id builds are not measured"
		fig[$n,short]="not measured ($zarn_cxx_id)"
		[ $check -eq 1 ] && status=1
		continue ;;
	esac

	flag_args=()
	if [ -n "$zarn_object" ]; then
		# Kbuild's object as it is, with the stack and call-graph files of its compilation.
		out=$zarn_callgraph_dir
		obj=$zarn_object
		log="$build/footprint.log"
		for f in "${zarn_flags[@]}"; do flag_args+=(--flag "$f"); done
		check_args=(--object "$obj" --nm "$zarn_nm" "${flag_args[@]}")
	else
		out="$build/v4l/footprint"
		obj="$out/zarn_core.o"
		log="$out.log"
		rm -rf "$out"
		for f in "${zarn_flags[@]}" -fstack-usage -fcallgraph-info=su; do flag_args+=(--flag "$f"); done
		check_args=(--cxx "$zarn_cxx" --nm "$zarn_nm" --ld "$zarn_ld" --out "$out" "${flag_args[@]}"
			-- "${zarn_sources[@]}")
	fi
	if ! bash "$root/scripts/check-core-object.sh" "${check_args[@]}" >"$log" 2>&1; then
		sed 's/^/   /' "$log"
		echo "   the core object did not build or needs more from the kernel than its rule allows"
		fig[$n,short]="core object check failed"
		status=1
		continue
	fi

	# Sections.
	declare -A sum=([text]=0 [rodata]=0 [data]=0 [bss]=0)
	other=""
	while read -r kind name bytes; do
		if [ "$kind" = other ]; then
			other+=" $name=$bytes"
		else
			sum[$kind]=$((sum[$kind] + bytes))
			if [ "$kind" = data ] || [ "$kind" = bss ]; then
				[ "$bytes" -gt 0 ] && other+=" $name=$bytes(writable!)"
			fi
		fi
	done < <(section_sizes "$zarn_readelf" "$obj")
	# Common symbols would be .bss at link time.
	while read -r _addr size type _name; do
		[ "$type" = C ] && sum[bss]=$((sum[bss] + 16#$size))
	done < <("$zarn_nm" -S "$obj" | awk 'NF == 4')

	# Firmware images: sizes from the symbol table, each in read-only data.
	firmware=0
	fw_detail=""
	fw_problem=""
	for sym in $FIRMWARE_SYMBOLS; do
		line=$("$zarn_nm" -S --defined-only "$obj" | awk -v s="$sym" '$NF == s && NF == 4')
		if [ -z "$line" ]; then
			fw_problem+=" $sym missing"
			continue
		fi
		read -r _addr size type _name <<<"$line"
		bytes=$((16#$size))
		firmware=$((firmware + bytes))
		fw_detail+=" $sym=$bytes"
		case "$type" in R | r) ;; *) fw_problem+=" $sym not read-only (nm type $type)" ;; esac
	done
	rodata_other=$((sum[rodata] - firmware))

	# Stack: every frame, and the deepest chain from each exported operation.
	graph=$(call_graph "$out"/*.ci)
	max_frame=0 max_frame_fn="" unbounded=""
	while read -r _tag bytes qual fn; do
		if [ "$bytes" -gt "$max_frame" ]; then max_frame=$bytes; max_frame_fn=$fn; fi
		[ "$qual" = static ] || unbounded+=" $(pretty "$fn")($qual)"
	done < <(grep '^FRAME ' <<<"$graph")
	cycles=$(grep '^CYCLE ' <<<"$graph" | cut -d' ' -f2- | sort -u || true)
	max_chain=0 max_chain_path=""
	chains=$(grep '^CHAIN ' <<<"$graph" | sort -k2,2nr -k3,3 || true)
	while read -r _tag bytes op path; do
		[ -n "$op" ] || continue
		if [ "$bytes" -gt "$max_chain" ]; then
			max_chain=$bytes
			max_chain_path="$op($(grep "^FRAME [0-9]* [a-z,]* $op\$" <<<"$graph" | cut -d' ' -f2))"
			for f in $path; do max_chain_path+=" > $(pretty "${f%=*}")(${f##*=})"; done
		fi
	done <<<"$chains"

	# The .text measure, both levels at once.
	text_target_name=$(text_target "$zarn_cxx")
	text_includes=()
	for f in "${zarn_flags[@]}"; do
		case "$f" in -D* | -U*) text_includes+=("$f") ;; esac
	done
	text_dir="$out-text"
	[ -n "$zarn_object" ] && text_dir="$build/footprint-text"
	rm -rf "$text_dir"
	text_line=() text_short=()
	if [ -z "$text_target_name" ]; then
		text_line=("not measured: $("$zarn_cxx" -dumpmachine) is none of the measured processors")
	else
		arch=${TEXT_ARCH_FLAGS[$text_target_name]}
		text_bytes "$text_dir" -O2 "$arch" -- "${zarn_sources[@]}" >"$text_dir.O2" 2>"$text_dir.O2.log" &
		o2_job=$!
		text_bytes "$text_dir" -Os "$arch" -- "${zarn_sources[@]}" >"$text_dir.Os" 2>"$text_dir.Os.log" &
		os_job=$!
		levels="O2 Os"
		declare -A built=([O2]=0 [Os]=0 [arm_O2]=0 [arm_Os]=0) ref=() lim=()
		read -r 'ref[O2]' 'ref[Os]' <<<"${TEXT_REFERENCE[$text_target_name]}"
		read -r 'lim[O2]' 'lim[Os]' <<<"${TEXT_LIMIT[$text_target_name]}"
		if [ "$text_target_name" = armv7 ]; then
			levels+=" arm_O2 arm_Os"
			text_bytes "$text_dir/arm" -O2 "$TEXT_ARM_MODE_FLAGS" -- "${zarn_sources[@]}" \
				>"$text_dir.arm_O2" 2>"$text_dir.arm_O2.log" &
			arm_o2_job=$!
			text_bytes "$text_dir/arm" -Os "$TEXT_ARM_MODE_FLAGS" -- "${zarn_sources[@]}" \
				>"$text_dir.arm_Os" 2>"$text_dir.arm_Os.log" &
			arm_os_job=$!
			read -r 'ref[arm_O2]' 'ref[arm_Os]' <<<"$TEXT_ARM_MODE_REFERENCE"
			read -r 'lim[arm_O2]' 'lim[arm_Os]' <<<"$TEXT_ARM_MODE_LIMIT"
			wait $arm_o2_job && built[arm_O2]=1
			wait $arm_os_job && built[arm_Os]=1
		fi
		wait $o2_job && built[O2]=1
		wait $os_job && built[Os]=1
		for level in $levels; do
			what=".text -${level#arm_}" mode=$text_target_name
			case "$level" in arm_*) what+=" ARM mode" mode="armv7 -marm" ;; esac
			if [ "${built[$level]}" -ne 1 ]; then
				sed 's/^/   /' "$text_dir.$level.log"
				text_short+=("$what not measured: the sources did not build")
				fig[$n,text_$level]="failed"
				continue
			fi
			bytes=$(cat "$text_dir.$level")
			note="reference ${ref[$level]}"
			if [ "${lim[$level]}" -gt "${ref[$level]}" ]; then
				note+=", limit ${lim[$level]}: above the reference"
			fi
			text_line+=("$(printf '%-28s %7d bytes  (%s, %s)' "$what" "$bytes" "$mode" "$note")")
			[ "$bytes" -le "${lim[$level]}" ] ||
				text_short+=("$what is $bytes bytes on $mode, limit ${lim[$level]} (reference ${ref[$level]})")
			fig[$n,text_$level]="$bytes/${lim[$level]}"
		done
		unset built ref lim
	fi

	# Code and tables together.
	code_and_tables=$((sum[text] + rodata_other))
	code_and_tables_limit=""
	if [ -z "$zarn_object" ] && [ -n "$text_target_name" ]; then
		code_and_tables_limit=${CODE_AND_TABLES_LIMIT[$text_target_name]}
		[ "$code_and_tables" -le "$code_and_tables_limit" ] ||
			text_short+=(".text + .rodata without firmware is $code_and_tables bytes, limit $code_and_tables_limit")
	fi
	fig[$n,code_tables]="$code_and_tables${code_and_tables_limit:+/$code_and_tables_limit}"

	printf '   %-28s %7d bytes\n' ".text" "${sum[text]}"
	echo "   code size by the fixed measure:"
	for l in "${text_line[@]}"; do echo "     $l"; done
	printf '   %-28s %7d bytes\n' ".rodata without firmware" "$rodata_other"
	printf '   %-28s %7d bytes%s\n' ".text + .rodata w/o firmware" "$code_and_tables" \
		"${code_and_tables_limit:+  (limit $code_and_tables_limit)}"
	printf '   %-28s %7d bytes  (%s)\n' "firmware images" "$firmware" "${fw_detail# }"
	printf '   %-28s %7d bytes\n' ".data" "${sum[data]}"
	printf '   %-28s %7d bytes\n' ".bss" "${sum[bss]}"
	[ -z "$other" ] || echo "   other allocated sections:$other"
	printf '   %-28s %7d bytes  %s\n' "largest stack frame" "$max_frame" "$(pretty "$max_frame_fn")"
	printf '   %-28s %7d bytes  %s\n' "deepest call chain" "$max_chain" "$max_chain_path"
	echo "   deepest chain per exported operation:"
	while read -r _tag bytes op path; do
		[ -n "$op" ] && printf '     %-30s %5d bytes\n' "$op" "$bytes"
	done <<<"$chains"

	short=()
	[ "${sum[data]}" -eq 0 ] || short+=(".data is ${sum[data]} bytes, must be empty")
	[ "${sum[bss]}" -eq 0 ] || short+=(".bss is ${sum[bss]} bytes, must be empty")
	[ "$firmware" -eq $FIRMWARE_BYTES ] || short+=("firmware is $firmware bytes, must be $FIRMWARE_BYTES")
	[ -z "$fw_problem" ] || short+=("firmware:$fw_problem")
	[ "$max_frame" -le $MAX_FRAME ] || short+=("$(pretty "$max_frame_fn") has a $max_frame-byte frame, limit $MAX_FRAME")
	[ "$max_chain" -lt $MAX_CHAIN ] || short+=("deepest chain is $max_chain bytes ($max_chain_path), limit under $MAX_CHAIN")
	[ -z "$unbounded" ] || short+=("frames not of fixed size:$unbounded")
	[ -z "$cycles" ] || short+=("recursion, stack not bounded: $(for c in $cycles; do pretty "$c"; done | tr '\n' ' ')")
	short+=(${text_short[@]+"${text_short[@]}"})
	if [ ${#short[@]} -eq 0 ]; then
		echo "   all targets held"
		fig[$n,short]="none"
	else
		for s in "${short[@]}"; do echo "   FALLS SHORT: $s"; done
		fig[$n,short]=$(IFS=';'; echo "${short[*]}")
		status=1
	fi
	fig[$n,text]=${sum[text]}
	fig[$n,rodata]=$rodata_other
	fig[$n,firmware]=$firmware
	fig[$n,data]=${sum[data]}
	fig[$n,bss]=${sum[bss]}
	fig[$n,frame]=$max_frame
	fig[$n,chain]=$max_chain
	unset sum
done

if [ ${#names[@]} -gt 1 ]; then
	echo "== core footprint, bytes"
	printf '%-30s' "target"; for n in "${names[@]}"; do printf ' %12s' "$n"; done; echo
	for row in "text:.text" "text_O2:.text -O2 measure / limit" "text_Os:.text -Os measure / limit" \
		"text_arm_O2:ARM mode -O2 / limit" "text_arm_Os:ARM mode -Os / limit" \
		"rodata:.rodata w/o firmware" "code_tables:.text + .rodata / limit" "firmware:firmware (= $FIRMWARE_BYTES)" \
		"data:.data (= 0)" "bss:.bss (= 0)" "frame:largest frame (<= $MAX_FRAME)" \
		"chain:deepest chain (< $MAX_CHAIN)"; do
		printf '%-30s' "${row#*:}"
		for n in "${names[@]}"; do printf ' %12s' "${fig[$n,${row%%:*}]:--}"; done
		echo
	done
	for n in "${names[@]}"; do
		[ "${fig[$n,short]}" = none ] || echo "$n falls short: ${fig[$n,short]}"
	done
fi

if [ $check -eq 1 ]; then exit $status; fi
exit 0
