#!/usr/bin/env bash
# Reproduces resources/fonts/: the Michroma and Oxanium faces (SIL Open Font License 1.1) from
# their Fontsource npm packages, whose WOFF2 files Debian's woff2 tool turns back into TrueType.
# The fonts are committed; run this only to refresh them. Needs npm, woff2_decompress (woff2) and
# fontTools (python3-fonttools).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/resources/fonts"
version="${FONTSOURCE_VERSION:-5.3.0}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
for pkg in @fontsource/michroma @fontsource/oxanium @fontsource-variable/oxanium; do
    npm pack --silent "$pkg@$version" >/dev/null
done
for archive in *.tgz; do
    mkdir "${archive%.tgz}"
    tar -xzf "$archive" -C "${archive%.tgz}"
done
mkdir -p "$out"
# Fontsource names files by subset and weight; the launcher knows them by face and style.
convert_face() {  # package-folder woff2-name ttf-name
    cp "$1/package/files/$2.woff2" "$work/$3.woff2"
    woff2_decompress "$work/$3.woff2" >/dev/null
    mv "$work/$3.ttf" "$out/$3.ttf"
}
michroma="fontsource-michroma-$version"
oxanium="fontsource-oxanium-$version"
variable="fontsource-variable-oxanium-$version"
convert_face "$michroma" michroma-latin-400-normal Michroma-Regular
for pair in 200:ExtraLight 300:Light 400:Regular 500:Medium 600:SemiBold 700:Bold 800:ExtraBold; do
    convert_face "$oxanium" "oxanium-latin-${pair%%:*}-normal" "Oxanium-${pair#*:}"
done
convert_face "$variable" oxanium-latin-wght-normal Oxanium-VariableFont_wght
# Fontsource's Oxanium files are instances of the variable face and all carry the family name
# "Oxanium ExtraLight"; give them the family "Oxanium" with their own style, as upstream does.
/usr/bin/python3 - "$out" <<'PY'
import pathlib, sys
from fontTools.ttLib import TTFont
for path in sorted(pathlib.Path(sys.argv[1]).glob("Oxanium-*.ttf")):
    style = path.stem.split("-", 1)[1]
    style = "Regular" if style == "VariableFont_wght" else style
    spaced = {"ExtraLight": "ExtraLight", "SemiBold": "SemiBold", "ExtraBold": "ExtraBold"}.get(style, style)
    font = TTFont(path)
    names = font["name"]
    for record in list(names.names):
        if record.nameID in (1, 2, 4, 6, 16, 17):
            names.removeNames(nameID=record.nameID)
    ribbi = style in ("Regular", "Bold")
    names.setName("Oxanium" if ribbi else f"Oxanium {spaced}", 1, 3, 1, 0x409)
    names.setName(style if ribbi else "Regular", 2, 3, 1, 0x409)
    names.setName("Oxanium" if style == "Regular" else f"Oxanium {spaced}", 4, 3, 1, 0x409)
    names.setName(f"Oxanium-{style}", 6, 3, 1, 0x409)
    names.setName("Oxanium", 16, 3, 1, 0x409)
    names.setName(spaced, 17, 3, 1, 0x409)
    font.save(path)
PY
cp "$michroma/package/LICENSE" "$out/Michroma-LICENSE.txt"
cp "$oxanium/package/LICENSE" "$out/Oxanium-LICENSE.txt"
echo "fonts: wrote $(ls "$out" | wc -l) files to $out"
