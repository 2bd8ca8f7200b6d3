#!/usr/bin/env bash
# Exercises the image runtime on small real images: its options, the per-user cache (reuse,
# concurrent first starts, cleaning), the FUSE fallback and signal passing.
# usage: test-runtime.sh <runtime> [mksquashfs]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runtime=$(realpath "$1")
mksquashfs=${2:-mksquashfs}

work=$(mktemp -d "${TMPDIR:-/tmp}/murvek-runtime-test.XXXXXX")
cleanup() {
  grep -o " $work/[^ ]*" /proc/mounts 2>/dev/null | while read -r m; do umount -l "$m"; done
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   $what"
  else
    failed=$((failed + 1))
    echo "FAIL $what"
  fi
}
value() { sed -n "s/^$1=//p" "$2" | head -n1; }

# An application folder with the awkward parts: blanks, a symbolic link, several data blocks,
# a read-only folder, modes.
tree=$work/tree
mkdir -p "$tree/dir with blanks/sub" "$tree/ro" "$tree/bin"
cp "$(command -v sleep)" "$tree/bin/sleeper"
cat >"$tree/AppRun" <<'EOF'
#!/bin/sh
# Without TEST_OUT nothing is written: renaming a temp file over /dev/null would replace the
# device for everyone on the machine.
out=${TEST_OUT:-}
if [ -n "$out" ]; then
  {
    echo "APPDIR=$APPDIR"; echo "APPIMAGE=$APPIMAGE"; echo "ARGV0=$ARGV0"; echo "OWD=$OWD"
    echo "PWD=$(pwd)"
    for a in "$@"; do echo "ARG=$a"; done
  } >"$out.tmp"
fi
if [ -n "${TEST_COPY:-}" ]; then cp -a "$APPDIR/." "$TEST_COPY"; fi
if [ -n "$out" ]; then mv "$out.tmp" "$out" 2>/dev/null; fi
if [ -n "${TEST_SLEEP:-}" ]; then exec "$APPDIR/bin/sleeper" "$TEST_SLEEP"; fi
exit "${TEST_RC:-0}"
EOF
chmod 755 "$tree/AppRun"
echo hello >"$tree/dir with blanks/sub/file one.txt"
head -c 700000 /dev/urandom >"$tree/big.bin"
chmod 640 "$tree/big.bin"
# Blocks as the image stores them: compressed, stored as is, a hole, a file of whole blocks with
# no end in a fragment, and many small files whose ends share fragment blocks (some twice over,
# as identical files share their data).
{ head -c 200000 /dev/urandom; head -c 400000 /dev/zero; seq 1 30000; } >"$tree/holes.bin"
{ head -c 131072 /dev/urandom; head -c 262144 /dev/zero; } >"$tree/ends-in-a-hole.bin"
chmod 444 "$tree/holes.bin"
seq 1 200000 | head -c 262144 >"$tree/two-blocks.txt"
mkdir -p "$tree/small"
for i in $(seq 1 150); do seq "$i" $((i * 40)) >"$tree/small/s$i.txt"; done
cp "$tree/small/s7.txt" "$tree/small/z-same-as-s7.txt"
ln -s "dir with blanks/sub/file one.txt" "$tree/link"
echo x >"$tree/ro/f"
chmod 555 "$tree/ro"

# make_image <tree> <out> <mkfs-time> [runtime]
make_image() {
  "$mksquashfs" "$1" "$work/image.sqfs" -comp zstd -b 128K -noappend -quiet -all-root \
    -mkfs-time "$3" >/dev/null || return 1
  mkdir -p "$(dirname "$2")"
  cat "${4:-$runtime}" "$work/image.sqfs" >"$2" && chmod 755 "$2"
}
same_tree() { diff -r --no-dereference --exclude=.murvek-runtime "$1" "$2" >/dev/null; }
hash_dirs() { find "$1" -mindepth 1 -maxdepth 1 -regextype egrep -regex '.*/[0-9a-f]{16}' | sort; }

img_a="$work/dir with blanks/Image A.AppImage"
make_image "$tree" "$img_a" 1000000000 || { echo "FAIL mksquashfs"; exit 1; }
tree_b=$work/tree-b
cp -a "$tree" "$tree_b"
echo "second version" >"$tree_b/version"
img_b="$work/Image B.AppImage"
make_image "$tree_b" "$img_b" 1000000100

# --- the file layout
size=$(stat -c %s "$runtime")
check "--appimage-offset is where the runtime ends" test "$("$img_a" --appimage-offset)" = "$size"
check "type-2 bytes at offset 8" test "$(od -An -tx1 -j8 -N3 "$img_a" | tr -d ' ')" = 414902
if command -v readelf >/dev/null; then
  sections=$(readelf -S -W "$runtime")
  check "reserved .upd_info and .sha256_sig sections" \
    bash -c "grep -q ' .upd_info ' <<<'$sections' && grep -q ' .sha256_sig ' <<<'$sections'"
fi

# --- first start: extraction into the cache, environment, arguments, exit status
cache=$work/cache
mkdir -p "$work/cwd"
out=$work/out
(cd "$work/cwd" && XDG_CACHE_HOME=$cache TEST_OUT=$out "$img_a" a "b c" >/dev/null)
appdir=$(value APPDIR "$out")
check "APPDIR is <cache>/murvek-launcher/<hash>" \
  bash -c "[[ '$appdir' =~ ^$cache/murvek-launcher/[0-9a-f]{16}$ ]]"
check "APPIMAGE is the file's absolute path" test "$(value APPIMAGE "$out")" = "$img_a"
check "ARGV0 as called" test "$(value ARGV0 "$out")" = "$img_a"
check "OWD and the working folder are the caller's" \
  test "$(value OWD "$out")/$(value PWD "$out")" = "$work/cwd/$work/cwd"
check "arguments pass through" test "$(grep ^ARG= "$out" | tr '\n' '|')" = "ARG=a|ARG=b c|"
check "extracted content equals the tree" same_tree "$tree" "$appdir"
check "modes kept" test "$(stat -c %a "$appdir/big.bin" "$appdir/AppRun" "$appdir/holes.bin")" = "640
755
444"

inode=$(stat -c %i "$appdir")
XDG_CACHE_HOME=$cache TEST_OUT=$out TEST_RC=5 "$img_a" >/dev/null
rc=$?
check "a later start reuses the folder" test "$(stat -c %i "$(value APPDIR "$out")")" = "$inode"
check "exit status passes through" test "$rc" = 5

# --- the marker is written only once the bytes are on disk; a folder without it (the machine
# went down first) is made again, unless a launcher runs from it
check "a fresh folder's marker is written" \
  test "$(cat "$appdir/.murvek-runtime")" = "murvek-runtime 1 mkfs_time 1000000000"
: >"$appdir/.murvek-runtime"
: >"$appdir/big.bin"
XDG_CACHE_HOME=$cache TEST_OUT=$out "$img_a" >/dev/null
check "a folder left without its marker is made again" same_tree "$tree" "$(value APPDIR "$out")"
check "... and marked" \
  test "$(cat "$(value APPDIR "$out")/.murvek-runtime")" = "murvek-runtime 1 mkfs_time 1000000000"
XDG_CACHE_HOME=$cache TEST_OUT=$work/unsealed TEST_SLEEP=30 "$img_a" >/dev/null &
running=$!
for _ in $(seq 100); do [[ -f $work/unsealed ]] && break; sleep 0.05; done
: >"$appdir/.murvek-runtime"
inode=$(stat -c %i "$appdir")
XDG_CACHE_HOME=$cache TEST_OUT=$out "$img_a" >/dev/null
check "... but not while a launcher runs from it" test "$(stat -c %i "$appdir")" = "$inode"
kill -TERM "$running"
wait "$running"
XDG_CACHE_HOME=$cache TEST_OUT=$out "$img_a" >/dev/null

# --- a first start that fails says so and leaves no extracted copy behind; one ended from
# outside is no failure
for rc_case in 127 1; do
  cache_f=$work/cache-fail-$rc_case
  XDG_CACHE_HOME=$cache_f TEST_OUT=$out TEST_RC=$rc_case "$img_a" >/dev/null 2>"$work/fail.err"
  rc=$?
  check "failed first start (status $rc_case): status passes through" test "$rc" = "$rc_case"
  check "... a readable message on stderr" grep -q "konnte auf diesem System nicht starten" \
    "$work/fail.err"
  check "... no copy left in the cache" test -z "$(hash_dirs "$cache_f/murvek-launcher")"
done
cache_f=$work/cache-ended
XDG_CACHE_HOME=$cache_f TEST_OUT=$work/ended TEST_SLEEP=30 "$img_a" >/dev/null 2>"$work/fail.err" &
running=$!
for _ in $(seq 100); do [[ -f $work/ended ]] && break; sleep 0.05; done
kill -TERM "$running"
wait "$running"
check "a first start ended by a signal keeps its copy, quietly" \
  bash -c "[[ -n \"\$(ls '$cache_f/murvek-launcher')\" && ! -s '$work/fail.err' ]]"

# --- several first starts at once
cache2=$work/cache-concurrent
pids=()
for i in 1 2 3 4 5 6 7 8; do
  XDG_CACHE_HOME=$cache2 TEST_OUT=$work/conc.$i "$img_a" >/dev/null &
  pids+=($!)
done
all_ok=0
for p in "${pids[@]}"; do wait "$p" || all_ok=1; done
check "eight simultaneous first starts all succeed" test "$all_ok" = 0
check "they all run from the same folder" \
  test "$(for i in 1 2 3 4 5 6 7 8; do value APPDIR "$work/conc.$i"; done | sort -u | wc -l)" = 1
check "one complete folder, no leftovers" \
  test "$(ls -A "$cache2/murvek-launcher" | wc -l)" = 1
check "its content is complete" same_tree "$tree" "$(value APPDIR "$work/conc.1")"

# --- the folder's name covers every byte of the image: two images of one size that differ only
# in one byte well past the first hashed chunk (random data is stored as is)
tree_h=$work/tree-hash
mkdir -p "$tree_h"
cp "$tree/AppRun" "$tree_h/"
head -c $((9 * 1048576)) /dev/urandom >"$tree_h/data.bin"
make_image "$tree_h" "$work/hash-1.AppImage" 1000000000
late=$(od -An -tu1 -j $((9 * 1048576 - 1)) -N1 "$tree_h/data.bin" | tr -d ' ')
printf "\\x$(printf %02x $(((late + 1) % 256)))" |
  dd of="$tree_h/data.bin" bs=1 seek=$((9 * 1048576 - 1)) conv=notrunc status=none
make_image "$tree_h" "$work/hash-2.AppImage" 1000000000
XDG_CACHE_HOME=$work/cache-hash TEST_OUT=$work/hash.1 "$work/hash-1.AppImage" >/dev/null
XDG_CACHE_HOME=$work/cache-hash TEST_OUT=$work/hash.2 "$work/hash-2.AppImage" >/dev/null
check "images differing in one late byte get folders of their own" \
  test "$(value APPDIR "$work/hash.1")" != "$(value APPDIR "$work/hash.2")"
check "... each with its own content" same_tree "$tree_h" "$(value APPDIR "$work/hash.2")"

# --- cleaning: folders of older images go once a newer image runs; nothing else does
base=$cache/murvek-launcher
dir_a=$appdir
mkdir -p "$base/not-ours" "$base/0123456789abcdef" "$base/.partial-x-old" "$base/.partial-x-new"
touch "$base/.partial-x-old/.murvek-runtime" "$base/.partial-x-new/.murvek-runtime"
touch -d '-2 minutes' "$base/.partial-x-old/.murvek-runtime"
# A start that has made its folder but not yet its marker, and one that died right there.
mkdir -p "$base/.partial-x-begun" "$base/.partial-x-died"
touch -d '-2 minutes' "$base/.partial-x-died"
XDG_CACHE_HOME=$cache TEST_OUT=$out "$img_b" >/dev/null
dir_b=$(value APPDIR "$out")
check "the newer image runs from its own folder" \
  bash -c "[[ '$dir_b' != '$dir_a' && -f '$dir_b/version' ]]"
check "the older image's folder is removed" test ! -e "$dir_a"
check "folders without our marker stay" test -d "$base/not-ours" -a -d "$base/0123456789abcdef"
check "an abandoned extraction is removed" test ! -e "$base/.partial-x-old"
check "a recent extraction in progress stays" test -d "$base/.partial-x-new"
check "... also one that has not yet written its marker" test -d "$base/.partial-x-begun"
check "an extraction that died before its marker is removed" test ! -e "$base/.partial-x-died"
XDG_CACHE_HOME=$cache TEST_OUT=$out "$img_a" >/dev/null
check "an older image leaves the newer one's folder alone" test -d "$dir_b"

# An older image that is still running keeps its folder until it ends (here the launcher is a
# program inside the folder, as the real one is).
cache3=$work/cache-in-use
XDG_CACHE_HOME=$cache3 TEST_OUT=$work/running TEST_SLEEP=30 "$img_a" >/dev/null &
running=$!
for _ in $(seq 100); do [[ -f $work/running ]] && break; sleep 0.05; done
dir_running=$(value APPDIR "$work/running")
XDG_CACHE_HOME=$cache3 TEST_OUT=$out "$img_b" >/dev/null
check "a folder in use by a running launcher stays" test -f "$dir_running/AppRun"
kill -TERM "$running"
wait "$running"
XDG_CACHE_HOME=$cache3 TEST_OUT=$out "$img_b" >/dev/null
check "... and goes once that launcher has ended" test ! -e "$dir_running"

# --- the runtime's own options: what each prints, and its exit status. The image's sections are
# stamped as the image build stamps them.
stamped=$work/stamped-runtime
cp "$runtime" "$stamped"
"$here/stamp-version.sh" "$stamped" 9.8.7
"$here/stamp-section.sh" "$stamped" .upd_info \
  "zsync|https://downloads.example/downloads/MurvekLauncher_linux.AppImage.zsync"
"$here/stamp-section.sh" "$stamped" .sha256_sig "c2lnbmF0dXJl"
img_s=$work/Stamped.AppImage
make_image "$tree" "$img_s" 1000000000 "$stamped"
mkdir -p "$work/rows"
# row <what> <expected output> <expected status> <image> <arguments...>
row() {
  local what=$1 want=$2 want_rc=$3 img=$4 got rc
  shift 4
  got=$(cd "$work/rows" && XDG_CACHE_HOME=$work/rows-cache TMPDIR=$work/rows TEST_RC=3 \
    "$img" "$@" 2>/dev/null)
  rc=$?
  check "$what" test "$got|$rc" = "$want|$want_rc" || printf '  got %q, status %s\n' "$got" "$rc"
}
row "--appimage-version: the stamped launcher version" "9.8.7" 0 "$img_s" --appimage-version
row "--appimage-updateinformation: the embedded text" \
  "zsync|https://downloads.example/downloads/MurvekLauncher_linux.AppImage.zsync" 0 \
  "$img_s" --appimage-updateinformation
row "--appimage-signature: the embedded text" "c2lnbmF0dXJl" 0 "$img_s" --appimage-signature
row "--appimage-updateinformation of an unstamped image: nothing" "" 0 "$img_a" \
  --appimage-updateinformation
row "--appimage-signature of an unstamped image: nothing" "" 0 "$img_a" --appimage-signature
row "--appimage-offset: where the runtime ends" "$(stat -c %s "$stamped")" 0 "$img_s" \
  --appimage-offset
row "--appimage-extract PATTERN: the matching entries, named" "squashfs-root/dir with blanks/sub
squashfs-root/dir with blanks/sub/file one.txt" 0 "$img_s" --appimage-extract 'dir with blanks/*'
row "--appimage-extract-and-run: runs AppRun, its status" "" 3 "$img_s" --appimage-extract-and-run
row "an unknown --appimage- option fails" "" 1 "$img_s" --appimage-bogus
row "--appimage-help names every option" "--appimage-extract
--appimage-extract-and-run
--appimage-help
--appimage-mount
--appimage-offset
--appimage-signature
--appimage-updateinformation
--appimage-version" 0 bash -c "'$img_s' --appimage-help | grep -o -- '--appimage-[a-z-]*' | sort -u"
check "... only the pattern's entries were written" \
  test "$(cd "$work/rows/squashfs-root" && find . | sort | tr '\n' '|')" = \
  ".|./dir with blanks|./dir with blanks/sub|./dir with blanks/sub/file one.txt|"

# --- the runtime's own options, further
mkdir -p "$work/extract here"
(cd "$work/extract here" && "$img_a" --appimage-extract >/dev/null)
check "--appimage-extract writes ./squashfs-root" same_tree "$tree" "$work/extract here/squashfs-root"
(cd "$work/extract here" && "$img_b" --appimage-extract >/dev/null)
check "--appimage-extract over an earlier extraction" \
  same_tree "$tree_b" "$work/extract here/squashfs-root"
for comp in xz lz4; do
  "$mksquashfs" "$tree" "$work/$comp.sqfs" -comp "$comp" -b 128K -noappend -quiet -all-root \
    >/dev/null && cat "$runtime" "$work/$comp.sqfs" >"$work/$comp.AppImage" &&
    chmod 755 "$work/$comp.AppImage"
  XDG_CACHE_HOME=$work/cache-$comp TEST_OUT=$out "$work/$comp.AppImage" >/dev/null
  check "an image compressed with $comp extracts the same" same_tree "$tree" "$(value APPDIR "$out")"
done

mkdir -p "$work/tmp"
TMPDIR=$work/tmp TEST_OUT=$out TEST_RC=3 "$img_a" --appimage-extract-and-run x >/dev/null
rc=$?
check "--appimage-extract-and-run runs from a temporary folder" \
  bash -c "[[ '$(value APPDIR "$out")' == $work/tmp/murvek-launcher-run-* && $rc == 3 ]]"
check "... passes the arguments after the option" test "$(grep ^ARG= "$out")" = "ARG=x"
check "... and removes the folder afterwards" test -z "$(ls -A "$work/tmp")"
APPIMAGE_EXTRACT_AND_RUN=1 TMPDIR=$work/tmp TEST_OUT=$out "$img_a" >/dev/null
check "APPIMAGE_EXTRACT_AND_RUN=1 does the same" \
  bash -c "[[ '$(value APPDIR "$out")' == $work/tmp/murvek-launcher-run-* && -z \"\$(ls -A '$work/tmp')\" ]]"

head -c "$((size + 200))" "$img_a" >"$work/truncated.AppImage"
chmod 755 "$work/truncated.AppImage"
XDG_CACHE_HOME=$work/cache-trunc "$work/truncated.AppImage" >/dev/null 2>&1
check "a truncated file fails cleanly" test $? = 127

# --- FUSE, where the cache cannot be written
if [[ -e /dev/fuse ]]; then
  copy=$work/fuse-copy
  mkdir -p "$copy"
  XDG_CACHE_HOME=/proc/no-cache TMPDIR=$work/tmp TEST_OUT=$out TEST_COPY=$copy TEST_RC=4 \
    "$img_a" y >/dev/null
  rc=$?
  mnt=$(value APPDIR "$out")
  check "without a writable cache it mounts under TMPDIR" \
    bash -c "[[ '$mnt' == $work/tmp/.mount_murvek-* && $rc == 4 ]]"
  check "the mounted content equals the tree" same_tree "$tree" "$copy"
  check "after the end nothing stays mounted" \
    bash -c "! grep -q '$work/tmp' /proc/mounts && [[ ! -e '$mnt' ]]"

  # --appimage-mount: the folder on its first line, served until interrupted.
  coproc MOUNTED { TMPDIR=$work/tmp exec "$img_a" --appimage-mount; }
  mounted_pid=$MOUNTED_PID
  read -r -t 10 mounted <&"${MOUNTED[0]}"
  check "--appimage-mount prints a mounted folder with the content" \
    bash -c "[[ '$mounted' == $work/tmp/.mount_murvek-* ]] && diff -r --no-dereference '$tree' '$mounted' >/dev/null"
  kill -TERM "$mounted_pid"
  wait "$mounted_pid"
  check "... and on SIGTERM unmounts, removes the folder and exits 0" \
    bash -c "[[ $? == 0 ]] && ! grep -q '$work/tmp' /proc/mounts && [[ ! -e '$mounted' ]]"

  XDG_CACHE_HOME=/proc/no-cache TMPDIR=$work/tmp TEST_OUT=$work/fuse-running TEST_SLEEP=30 \
    "$img_a" >/dev/null &
  running=$!
  for _ in $(seq 100); do [[ -f $work/fuse-running ]] && break; sleep 0.05; done
  kill -TERM "$running"
  sleep 0.2
  kill -TERM "$running" 2>/dev/null
  wait "$running"
  rc=$?
  check "SIGTERM reaches the launcher" test "$rc" = 143
  check "a second SIGTERM at the end leaves no mount behind" \
    bash -c "! grep -q '$work/tmp' /proc/mounts && [[ -z \"\$(ls -A '$work/tmp')\" ]]"
else
  echo "skip FUSE checks: no /dev/fuse"
fi

echo "$passed passed, $failed failed"
((failed == 0))
