#!/usr/bin/env bash
# Writability of Word-made DOCX files and of their copies saved again by
# LibreOffice: the Word files of a folder (docProps/app.xml names a Word
# application) are copied out, converted by LibreOffice headless with a
# private profile, and both sets are examined by ombrix_docx_writability.
# Prints its summary for each set and, per file present in both, how the
# writability of the original and of the copy compare.
#
#   bench/docx/libreoffice_copies.sh path/to/ombrix_docx_writability corpus-folder [work-folder]
#
# The work folder (a new temporary one by default) keeps the copies and the
# full reports: originals.txt and copies.txt.
set -euo pipefail

tool=${1:?usage: libreoffice_copies.sh ombrix_docx_writability corpus-folder [work-folder]}
corpus=${2:?usage: libreoffice_copies.sh ombrix_docx_writability corpus-folder [work-folder]}
work=${3:-$(mktemp -d)}
mkdir -p "$work/originals" "$work/copies"

/usr/bin/python3 - "$corpus" "$work/originals" <<'PY'
import os, re, shutil, sys, zipfile
corpus, out = sys.argv[1], sys.argv[2]
for root, _, names in os.walk(corpus):
    for name in sorted(names):
        if not name.lower().endswith('.docx'):
            continue
        path = os.path.join(root, name)
        try:
            app = zipfile.ZipFile(path).read('docProps/app.xml').decode('utf-8', 'replace')
        except Exception:
            continue
        found = re.search(r'<Application>(.*?)</Application>', app)
        if found and 'Word' in found.group(1):
            flat = os.path.relpath(path, corpus).replace(os.sep, '__')
            shutil.copy(path, os.path.join(out, flat))
PY

profile="$work/lo-profile"
soffice -env:UserInstallation="file://$profile" --headless --norestore \
  --convert-to 'docx:MS Word 2007 XML' --outdir "$work/copies" "$work"/originals/*.docx > "$work/convert.log" 2>&1 || true
rm -rf "$profile"

"$tool" "$work/originals" > "$work/originals.txt"
"$tool" "$work/copies" > "$work/copies.txt"
echo "== Word originals"; sed -n '/^files/,/^$/p' "$work/originals.txt"
echo "== LibreOffice copies"; sed -n '/^files/,$p' "$work/copies.txt"

echo "== original / copy, files present in both"
join -t '|' \
  <(grep '^FILE' "$work/originals.txt" | sed "s|^FILE $work/originals/||" | sort) \
  <(grep '^FILE' "$work/copies.txt" | sed "s|^FILE $work/copies/||" | sort) |
  awk -F '|' '{ gsub(/^ +| +$/, "", $3); gsub(/^ +| +$/, "", $6); print $3 " / " $6 }' | sort | uniq -c
echo "work folder: $work"
