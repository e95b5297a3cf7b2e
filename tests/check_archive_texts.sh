#!/usr/bin/env bash
# The texts of the Windows archive must speak to a Windows user: reads every .txt file of
# FOLDER (the unpacked archive's folder) and fails on non-ASCII characters (such as the
# U+2010 hyphens a UTF-8 rendering of a manual page makes), on instructions that only a
# Linux system runs, on roff requests the rendering left as text, and on files named that
# the folder does not hold.
#   tests/check_archive_texts.sh FOLDER
set -euo pipefail
folder=$1
# What a text for a Windows user must not hold, each with what it is.
not_for_windows=(
  '(^|[^[:alnum:]-])(apt|apt-get|dpkg|sudo|cmake|bash|chmod|xargs|man)[[:space:]]+[-.[:alnum:]]' 'a Linux command'
  '\$\(nproc\)|[[:space:]]\\$|;[[:space:]]*do[[:space:]]|;[[:space:]]*done' 'Linux shell syntax'
  '(^|[[:space:]("])(/usr|/tmp|/dev|/proc|/etc|~)/' 'a Linux path'
  '\.deb([^[:alnum:]]|$)|--preset' 'a Linux build or package'
  '(^|[[:space:]])\.(TP|PP|IP|RS|RE|EX|EE|SH|SS|BR|IR|RB|RI|B|I)([[:space:]]|$)|[[:alnum:]]\.\.(TP|PP|IP)' 'a roff request left in the text'
)
failed=false
for text in "$folder"/*.txt; do
  name=${text##*/}
  lines=$(tr -d '\r' <"$text")
  if LC_ALL=C grep -n -P '[^\x00-\x7F]' <<<"$lines"; then
    echo "archive texts: $name holds characters outside ASCII (above)"; failed=true
  fi
  for ((i = 0; i < ${#not_for_windows[@]}; i += 2)); do
    if grep -n -E "${not_for_windows[i]}" <<<"$lines"; then
      echo "archive texts: $name gives ${not_for_windows[i + 1]} (above)"; failed=true
    fi
  done
  # Documents named as links or by name must be in the folder.
  if grep -n -E '\]\(|https?://[^[:space:]]*\.(md|txt|html?)|(^|[^[:alnum:]])doc/' <<<"$lines"; then
    echo "archive texts: $name links to a document (above)"; failed=true
  fi
  while read -r document; do
    [ -e "$folder/$document" ] || { echo "archive texts: $name names $document, which the archive lacks"; failed=true; }
  done < <(grep -o -E '[[:alpha:]][[:alnum:]_.-]*\.(md|txt|html?|pdf|1)([^[:alnum:]]|$)' <<<"$lines" |
             sed -E 's/[^[:alnum:]]$//' | sort -u)
done
if $failed; then exit 1; fi
echo "archive texts: $(find "$folder" -maxdepth 1 -name '*.txt' | wc -l) texts in ASCII, with no Linux-only instruction and no missing file"
