#!/usr/bin/env bash
# The documentation (the README and the pages of docs/) and the manual page say the same:
# every status word of the commands page is in the manual's STATUS WORDS, both name the
# options, the folders and the settings write-back the same way, the manual's version is
# the program's, the adapters page quotes the shipped udev rule as it is, and
# data/README.md agrees on where the loader files come from.
# Argument: the source folder.
set -euo pipefail
src=$1
readme="$src/README.md"
commands_page="$src/docs/commands.md"
adapters_page="$src/docs/adapters.md"
man="$src/packaging/vesk.1"
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# Plain text of each: the manual without its markup (macro names, font changes, quotes,
# escaped dashes), the docs without backticks and emphasis; one line, single blanks.
plain_man() { sed -e 's/^\.[A-Za-z]* *//' -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/"//g' | tr '\n' ' ' | tr -s ' '; }
plain_md() { sed -e 's/`//g' -e 's/\*\*//g' | tr '\n' ' ' | tr -s ' '; }
man_text=$(plain_man <"$man")
readme_text=$(cat "$readme" "$src"/docs/*.md | plain_md)
data_text=$(plain_md <"$src/data/README.md")

# Facts both must state, in these words (any case).
facts=(
  "A command that changed no setting leaves vesk.ini untouched"
  "--help"
  "-h"
  "--version"
  "--station"
  "~/vesk"
  "VESK_STATION_DIR"
  "/etc/vesk/profile.ini"
  "vesk-produce@.service"
  "RECORD Fail"
  "created on first start"
  "-help and -usage still print the usage text"
  "VESK_DATA_DIR"
  "/usr/local/share/vesk/data"
  "The chip makers' flash-loader files do not ship with vesk"
  "/usr/lib/udev/rules.d/60-vesk-latency-timer.rules"
  "dialout"
  "vesk 2.1.0_beta"
)
# A fact is found as a whole: "-h" inside "-help" or "--help" does not count, nor
# "--station" inside "--stations".
says() {
  local pattern
  pattern=$(sed -e 's/[][\\.*^$/+?(){}|]/\\&/g' <<<"$1")
  grep -qiE -- "(^|[^[:alnum:]_-])${pattern}(\$|[^[:alnum:]_-])" <<<"$2"
}
for f in "${facts[@]}"; do
  says "$f" "$man_text" || fail "the manual page does not say: $f"
  says "$f" "$readme_text" || fail "the docs do not say: $f"
done
# The files vesk makes, the signals that stop it and the sections it reads have their
# place in the manual too.
man_facts=(
  "vesk.ini.lock"
  "Image_All.bin"
  "vesk-latency-"
  "SIGHUP"
  "SIGPIPE"
  "Section quarvv"
  "Section adapter"
  "Section production"
)
for f in "${man_facts[@]}"; do
  says "$f" "$man_text" || fail "the manual page does not say: $f"
done
# The usage text's examples stay as they are; the docs give the forms that work.
for f in "-add device COM1 COM2" "-remove device COM1" "-set keepdata False"; do
  says "$f" "$readme_text" || fail "the docs do not say: $f"
done
for f in "The chip makers' flash-loader files do not ship with vesk" "VESK_DATA_DIR" "/usr/local/share/vesk/data"; do
  grep -qiF -- "$f" <<<"$data_text" || fail "data/README.md does not say: $f"
done
if grep -qiE 'written back (whatever|after every)|whatever the command did' <<<"$man_text"; then
  fail "the manual page says the settings file is always written back"
fi

# Every status word of the commands page's list (a failure word without its pass number).
words=$(awk '/^Status words:/{on=1} on&&/^$/{exit} on' "$commands_page" | tr '\n' ' ' | grep -o '`[^`]*`' | tr -d '`' |
  sed -e 's/\[.*\]$//' -e 's/ *$//')
[ "$(wc -l <<<"$words")" -ge 10 ] || fail "the commands page's status words were not found: $words"
status_section=$(awk '/^\.SH STATUS WORDS/{on=1; next} on&&/^\.SH/{exit} on' "$man" | plain_man)
while IFS= read -r w; do
  grep -qF -- "$w" <<<"$status_section" || fail "the manual's STATUS WORDS lack $w"
done <<<"$words"

# The manual's version is the program's.
version=$(sed -n 's/.*app_version = "\([^"]*\)".*/\1/p' "$src/src/common/version.h")
grep -q "^\.TH VESK 1 .*\"vesk $version\"" "$man" || fail "the manual's header does not name vesk $version"

# The adapters page quotes the rules the package ships, every line.
while IFS= read -r rule; do
  grep -qxF -- "    $rule" "$adapters_page" || fail "the adapters page does not quote the shipped udev rule: $rule"
done < <(grep -v '^#' "$src/packaging/60-vesk-latency-timer.rules" | grep .)

[ "$failed" -eq 0 ] && echo "the docs, the manual page and data/README.md agree"
exit "$failed"
