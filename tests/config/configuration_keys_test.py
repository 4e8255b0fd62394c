#!/usr/bin/python3
"""The key table of docs/configuration.md against the code: every preference key a program
reads has a row naming that program, and every row names a key some code reads.

The code is scanned, not run: a key counts as read where it is the first argument of a
preferences call (getText, getInteger, getBool, findText, addIfMissing), or of find/contains
on something called preferences or configuration, written as a string literal or as a named
constant ("kKey...[] = \"...\"") of the scanned sources.

Usage: configuration_keys_test.py <source folder>
"""
import pathlib
import re
import sys
import tempfile

# Source folder -> the programs its keys belong to (None: shared code, any program may read it).
FOLDERS = {
    "lattix": None,
    "qfws": {"qfws"},
    "qfupdater": {"qfupdater"},
    "qfcentral": {"qfcentral"},
}
# The preferences class itself passes its callers' keys along.
SKIPPED = {"lattix/util/qfPreferences.cpp", "lattix/util/qfPreferences.h"}
PROGRAMS = {"qfws", "qfupdater", "qfcentral", "libqfws.so"}

READERS = ("getText", "getInteger", "getBool", "findText", "addIfMissing")
LOOKUPS = ("find", "contains")
CALL = re.compile(
    r"(?:\b(\w+)\s*(?:\(\s*\))?\s*(?:\.|->)\s*)?\b(" + "|".join(READERS + LOOKUPS) +
    r")\s*\(\s*(\"(?:[^\"\\]|\\.)*\"|[A-Za-z_][\w:]*)")
CONSTANT = re.compile(r"\b(k\w+)\s*(?:\[\s*\])?\s*=\s*\"([A-Za-z][A-Za-z0-9]*)\"")
KEY_RECEIVER = re.compile(r"preferences|configuration", re.IGNORECASE)


def strip_comments(text):
    """The text with comments blanked out; string and character literals are kept."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def sources(root):
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            relative = path.relative_to(root).as_posix()
            if path.suffix not in (".cpp", ".h") or path.stem.endswith("_test"):
                continue
            if relative in SKIPPED:
                continue
            yield relative, strip_comments(path.read_text(encoding="utf-8", errors="replace"))


def programs_of(relative):
    return FOLDERS[relative.split("/", 1)[0]]


def keys_read(root):
    """{key: {file: programs}}, and the calls whose key could not be told."""
    files = list(sources(root))
    constants = {}
    for _, text in files:
        for name, value in CONSTANT.findall(text):
            constants[name] = value
    found = {}
    unknown = []
    for relative, text in files:
        for match in CALL.finditer(text):
            receiver, method, argument = match.groups()
            if method in LOOKUPS and not (receiver and KEY_RECEIVER.search(receiver)):
                continue
            if argument.startswith('"'):
                key = argument[1:-1]
            else:
                key = constants.get(argument.split("::")[-1])
                if key is None:
                    if method in LOOKUPS or receiver and KEY_RECEIVER.search(receiver):
                        line = text.count("\n", 0, match.start()) + 1
                        unknown.append(f"{relative}:{line}: {match.group(0)}")
                    continue
            found.setdefault(key, {})[relative] = programs_of(relative)
    return found, unknown


def table_rows(root):
    """{key: (programs, cells)} from the table under "## Keys"."""
    text = (root / "docs" / "configuration.md").read_text(encoding="utf-8")
    section = text.split("\n## Keys\n", 1)[1].split("\n## ", 1)[0]
    rows = {}
    header = None
    for line in section.splitlines():
        if not line.startswith("|"):
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if header is None:
            header = cells
            continue
        if set("".join(cells)) <= set("-: "):
            continue
        record = dict(zip(header, cells))
        key = record.get("Key", "").strip("`")
        programs = set(re.findall(r"`([^`]+)`", record.get("Program", "")))
        if record.get("Program", "").strip() == "every program":
            programs = {"qfws", "qfupdater", "qfcentral"}
        rows[key] = (programs, record, header)
    return header, rows


# A scratch tree for the scan itself: each way of reading a key is found, comments and
# look-ups on other things are not.
SCRATCH_SOURCE = r"""
constexpr const char kKeyDelay[] = "Delay";
void read(qfPreferences& ioPreferences, const std::map<std::string, std::string>& inPreferences) {
  ioPreferences.getInteger("Size", 1, 0, 9);         // a literal
  preferences().getBool(uaThing::kKeyDelay, false);  // a named constant
  inPreferences.find("Footnote");                    // a look-up in the entries
  name.find("NotAKey");                              // a look-up in something else
  // ioPreferences.getText("Commented", "");
  std::string url = "http://x/"; ioPreferences.findText("AfterAString", url);
}
"""
SCRATCH_EXPECTED = {"Size", "Delay", "Footnote", "AfterAString"}


def scan_finds_every_form():
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        for name in FOLDERS:
            (root / name).mkdir()
        (root / "qfupdater" / "reader.cpp").write_text(SCRATCH_SOURCE)
        found, unknown = keys_read(root)
        return set(found) == SCRATCH_EXPECTED and not unknown, sorted(found), unknown


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    failures = []
    passed = 0

    def check(condition, text):
        nonlocal passed
        if condition:
            passed += 1
        else:
            failures.append(text)

    scan_works, scratch_found, scratch_unknown = scan_finds_every_form()
    check(scan_works, f"the scan of the scratch tree found {scratch_found}, "
          f"could not tell {scratch_unknown}")
    found, unknown = keys_read(root)
    header, rows = table_rows(root)
    check(header == ["Key", "Program", "Default", "Range", "Changes take effect", "Effect"],
          f"the key table's columns are {header}")
    check(not unknown, "calls whose key the scan cannot tell (name the key in a constant):\n  " +
          "\n  ".join(unknown))
    check(len(found) > 0, "the scan found no key at all")
    by_lower = {key.lower(): key for key in rows}
    for key, readers in sorted(found.items()):
        row_key = by_lower.get(key.lower())
        if row_key is None:
            check(False, f"{key} is read in {', '.join(sorted(readers))} but has no row: "
                  "add one to the table of docs/configuration.md")
            continue
        listed = rows[row_key][0]
        for relative, programs in sorted(readers.items()):
            missing = sorted((programs or set()) - listed) if programs else []
            check(not missing and listed,
                  f"{key} is read by {', '.join(missing) or 'a program'} ({relative}) but its "
                  f"row names {', '.join(sorted(listed)) or 'no program'}")
    read_lower = {key.lower() for key in found}
    for key, (programs, record, _) in sorted(rows.items()):
        check(key.lower() in read_lower, f"the row {key} names a key no code reads")
        check(programs and programs <= PROGRAMS,
              f"the row {key} names unknown programs: {record.get('Program')}")
        for column in ("Default", "Range", "Changes take effect", "Effect"):
            check(record.get(column, "") != "", f"the row {key} has no {column}")
    for failure in failures:
        print("FAILED:", failure)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
