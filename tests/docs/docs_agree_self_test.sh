#!/usr/bin/env bash
# docs_agree_test.sh catches a missing option: with every "-h" taken out of the
# docs and the manual page ("-help" and "--help" left as they are), it must fail and name it.
# Argument: the source folder.
set -euo pipefail
src=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=(README.md packaging/vesk.1 packaging/60-vesk-latency-timer.rules data/README.md src/common/version.h)
for f in "${files[@]}" "$src"/docs/*.md; do
  f=${f#"$src/"}
  mkdir -p "$work/$(dirname "$f")"
  cp "$src/$f" "$work/$f"
done

"$here/docs_agree_test.sh" "$work" >/dev/null 2>&1 || { echo "FAIL: the copy does not agree before any change" >&2; exit 1; }

# "-h" as a word: in the docs as `-h`, in the manual as \-h.
sed -i -E 's/`-h`/`-x`/g' "$work/README.md" "$work"/docs/*.md
sed -i -E 's/(^|[^-])\\-h([^[:alnum:]_-]|$)/\1\\-x\2/g' "$work/packaging/vesk.1"
if grep -qE '`-h`' "$work/README.md" "$work"/docs/*.md || grep -qE '(^|[^-])\\-h([^[:alnum:]_-]|$)' "$work/packaging/vesk.1"; then
  echo "FAIL: the copy still names -h" >&2
  exit 1
fi

if out=$("$here/docs_agree_test.sh" "$work" 2>&1); then
  echo "FAIL: the check passed with -h gone from both documents" >&2
  exit 1
fi
for said in "the manual page does not say: -h" "the docs do not say: -h"; do
  grep -qF -- "$said" <<<"$out" || { echo "FAIL: not said: $said: $out" >&2; exit 1; }
done
echo "a missing -h is caught"
