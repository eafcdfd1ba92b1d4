#!/usr/bin/python3
"""Writes src/common/unicode_tables.inc from the Unicode Character Database.

Run with Debian's python3 after installing the unicode-data package:

    /usr/bin/python3 scripts/gen_unicode_tables.py [UCD_DIR] > src/common/unicode_tables.inc

UCD_DIR defaults to /usr/share/unicode. The output is committed, so builds do not need the
package. Tables:
  kFoldRanges   simple case folding (CaseFolding.txt, statuses C and S)
  kLowerRanges  simple lower-case mapping (UnicodeData.txt, field 13)
  kSpaceRanges  the White_Space property (PropList.txt)
  kPrintRanges  printable code points: categories L, M, N, P, S and U+0020
Mappings are runs {first, last, stride, delta}: every code point c in first..last with
(c - first) % stride == 0 maps to c + delta. Sets are runs {first, last}. All are sorted.
"""

import os
import re
import sys


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield line


def case_folding(ucd):
    mapping = {}
    for line in read_lines(os.path.join(ucd, "CaseFolding.txt")):
        code, status, target = [x.strip() for x in line.split(";")[:3]]
        if status in ("C", "S"):
            mapping[int(code, 16)] = int(target, 16)
    return mapping


def unicode_data(ucd):
    """Yields (code point, fields) for every assigned code point, expanding First/Last ranges."""
    first = None
    with open(os.path.join(ucd, "UnicodeData.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            code = int(fields[0], 16)
            if fields[1].endswith(", First>"):
                first = code
                continue
            if fields[1].endswith(", Last>"):
                for c in range(first, code + 1):
                    yield c, fields
                first = None
                continue
            yield code, fields


def lower_mapping(ucd):
    mapping = {}
    for code, fields in unicode_data(ucd):
        if fields[13]:
            mapping[code] = int(fields[13], 16)
    return mapping


def printable(ucd):
    cps = {0x20}
    for code, fields in unicode_data(ucd):
        if fields[2][0] in "LMNPS":
            cps.add(code)
    return cps


def white_space(ucd):
    cps = set()
    for line in read_lines(os.path.join(ucd, "PropList.txt")):
        span, prop = [x.strip() for x in line.split(";")[:2]]
        if prop != "White_Space":
            continue
        lo, _, hi = span.partition("..")
        for c in range(int(lo, 16), int(hi or lo, 16) + 1):
            cps.add(c)
    return cps


def mapping_runs(mapping):
    """Greedy runs of code points with one delta and a stride of 1 or 2, longest count first."""
    runs = []
    covered = set()
    for first in sorted(mapping):
        if first in covered:
            continue
        delta = mapping[first] - first
        best = (first, 1, 1)  # last, stride, count
        for stride in (1, 2):
            last, count = first, 1
            while True:
                nxt = last + stride
                if nxt in covered or nxt not in mapping or mapping[nxt] - nxt != delta:
                    break
                if stride == 2 and nxt - 1 in mapping:
                    break  # the skipped code point needs a run of its own inside this span
                last, count = nxt, count + 1
            if count > best[2]:
                best = (last, stride, count)
        last, stride, _ = best
        covered.update(range(first, last + 1, stride))
        runs.append((first, last, stride, delta))
    # Runs of stride 2 may interleave with others; lookups need them sorted by first.
    runs.sort()
    for a, b in zip(runs, runs[1:]):
        # A lookup finds the one run whose span holds a code point; spans must not overlap.
        assert a[1] < b[0], (a, b)
    expanded = {c: c + d for f, l, st, d in runs for c in range(f, l + 1, st)}
    assert expanded == mapping
    return runs


def set_runs(cps):
    runs = []
    for c in sorted(cps):
        if runs and runs[-1][1] == c - 1:
            runs[-1][1] = c
        else:
            runs.append([c, c])
    return runs


def emit_mapping(out, name, runs):
    out.append(f"constexpr MapRun {name}[] = {{")
    for first, last, stride, delta in runs:
        out.append(f"    {{0x{first:04X}, 0x{last:04X}, {stride}, {delta}}},")
    out.append("};")
    out.append("")


def emit_set(out, name, runs):
    out.append(f"constexpr SetRun {name}[] = {{")
    for first, last in runs:
        out.append(f"    {{0x{first:04X}, 0x{last:04X}}},")
    out.append("};")
    out.append("")


def main():
    ucd = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    version = "unknown"
    readme = os.path.join(ucd, "ReadMe.txt")
    if os.path.exists(readme):
        with open(readme, encoding="utf-8") as f:
            for line in f:
                m = re.search(r"Version (\d+\.\d+\.\d+)", line)
                if m:
                    version = "Unicode " + m.group(1)
                    break
    out = [
        "// Generated by scripts/gen_unicode_tables.py; do not edit.",
        f"// Source: {version}",
        "// Included by unicode.cc inside namespace norv::(anonymous), which defines MapRun and SetRun.",
        "",
    ]
    emit_mapping(out, "kFoldRanges", mapping_runs(case_folding(ucd)))
    emit_mapping(out, "kLowerRanges", mapping_runs(lower_mapping(ucd)))
    emit_set(out, "kSpaceRanges", set_runs(white_space(ucd)))
    emit_set(out, "kPrintRanges", set_runs(printable(ucd)))
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
