#!/usr/bin/python3
"""Every zip package the project writes: the reader tests' packages, the
updater tests' packages, the benchmark's package and the demo's package.

    zip_fixtures.py reader OUTDIR              the reader tests' packages
    zip_fixtures.py updater OUTDIR             the updater tests' packages
    zip_fixtures.py bench OUT.zip SIZE_MB      the benchmark's package
    zip_fixtures.py bench_changed OUT.zip SIZE_MB PERCENT
                                               the same with PERCENT of its files changed
    zip_fixtures.py counted OUT.zip FILES      FILES small files in ten folders
    zip_fixtures.py demo OUT.zip STANDIN_EXE   the demo's update package
    zip_fixtures.py crash_updater OUT.zip RUNNER_EXE
                                               the crash table's release bringing its own updater
    zip_fixtures.py signed OUTDIR KEYDIR       the signature tests' packages

Packages are made three ways: by real zip tools from one source tree; by
Python's zipfile from entry infos for a Unix or a Windows host, some of them
patched in place afterwards (method, CRC-32, data, external attributes); and
record by record, so that any field can say what the data does not.

The tests depend on these packages as they are (names, sizes, stamps, the
place of every fault): a change here is a change to the tests. What a test
asserts about them it reads from facts.txt, written beside the packages
("key value" lines, UTF-8): every item of each package that zipfile reads
(KEY.items, the count, and one KEY.item "SIZE NAME" line per item, in order,
KEY being the package's file name; for the tools' packages the count only),
and named facts, each written from the value the packages are made with.
"""
import calendar
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

# ---------------------------------------------------------------------------
# The records of a zip file

# signature, version needed, flag, method, DOS stamp, CRC-32, compressed and
# uncompressed size, name length, extra length; then the name and the extra.
LOCAL_HEADER = struct.Struct("<IHHHIIIIHH")
LOCAL_SIGNATURE = 0x04034B50
LOCAL_METHOD = 8
LOCAL_CRC = 14
LOCAL_NAME_LENGTH = 26

# signature, made by, version needed, flag, method, DOS stamp, CRC-32, sizes,
# name, extra and comment length, disk, internal and external attributes,
# offset of the local header; then the name, the extra and the comment.
CENTRAL_HEADER = struct.Struct("<IHHHHIIIIHHHHHII")
CENTRAL_SIGNATURE = 0x02014B50
CENTRAL_METHOD = 10
CENTRAL_CRC = 16
CENTRAL_NAME_LENGTH = 28
CENTRAL_EXTERNAL = 38

END_RECORD = struct.Struct("<IHHHHIIH")
END_SIGNATURE = 0x06054B50
DESCRIPTOR_SIGNATURE = 0x08074B50

UNIX_MADE_BY = 0x031E                 # host 3 (Unix), version 3.0
UNIX_FILE = 0o100644 << 16            # external attributes: rw-r--r--
UNIX_FOLDER = 0o40755 << 16           # rwxr-xr-x folder
DOS_FOLDER = 0x10                     # FILE_ATTRIBUTE_DIRECTORY


def dos_stamp(year, month, day, hour, minute, second):
    return ((year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) | (minute << 5) | (second // 2)


def ut_block(flags, *times, size=None):
    """An extended timestamp extra field; size claims another length."""
    data = bytes([flags]) + b"".join(struct.pack("<i", t) for t in times)
    return b"UT" + struct.pack("<H", len(data) if size is None else size) + data


def local_header(method, stamp, crc, csize, usize, name, extra=b"", flag=0, name_len=None, extra_len=None):
    """A local header; name_len and extra_len claim other lengths."""
    return LOCAL_HEADER.pack(LOCAL_SIGNATURE, 20, flag, method, stamp, crc, csize, usize,
                             len(name) if name_len is None else name_len,
                             len(extra) if extra_len is None else extra_len) + name + extra


def central_header(made_by, method, stamp, crc, csize, usize, name, extra, external, offset, flag=0,
                   signature=CENTRAL_SIGNATURE):
    return CENTRAL_HEADER.pack(signature, made_by, 20, flag, method, stamp, crc, csize, usize,
                               len(name), len(extra), 0, 0, 0, external, offset) + name + extra


def end_record(count, central_size, central_offset):
    return END_RECORD.pack(END_SIGNATURE, 0, 0, count, count, central_size, central_offset, 0)


def declared_count(data):
    """The number of items the last end record of a zip file declares."""
    _, _, _, _, count, _, _, _ = END_RECORD.unpack_from(data, data.rfind(struct.pack("<I", END_SIGNATURE)))
    return count


# ---------------------------------------------------------------------------
# Entry infos for zipfile

def folder_info(name, date_time):
    """A folder from a Unix host: mode 755 and the DOS folder bit, stored."""
    info = zipfile.ZipInfo(name, date_time)
    info.create_system = 3
    info.external_attr = UNIX_FOLDER | DOS_FOLDER
    return info


def unix_file_info(name, date_time):
    """A deflated rw-r--r-- file from a Unix host."""
    info = zipfile.ZipInfo(name, date_time)
    info.create_system = 3
    info.external_attr = UNIX_FILE
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def windows_info(name, attributes, date_time):
    """An entry as a Windows zip tool writes it: host 0, the attribute bits
    in the low byte of the external attributes, deflated."""
    info = zipfile.ZipInfo(name, date_time=date_time)
    info.create_system = 0
    info.external_attr = attributes
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def write_zip(path, entries, date_time, top="update/", compresslevel=None):
    """entries: (name, data) pairs. A name ending in '/' is a folder, with
    folder_info; files get zipfile's own info: the time of writing, rw-------,
    deflated. top, unless None, is written first as a folder."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=compresslevel) as zf:
        if top is not None:
            zf.writestr(folder_info(top, date_time), b"")
        for name, data in entries:
            if name.endswith("/"):
                zf.writestr(folder_info(name, date_time), b"")
            else:
                zf.writestr(name, data)


def write_entries(path, infos):
    """infos: (ZipInfo, data) pairs, written as they are."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for info, data in infos:
            zf.writestr(info, data)


# ---------------------------------------------------------------------------
# Patching a written zip file in place

class PatchedZip:
    """A zip file's bytes, changed in place and written back at the end of
    the with block."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        with open(self.path, "rb") as f:
            self.data = bytearray(f.read())
        with zipfile.ZipFile(self.path) as zf:
            self.infos = {info.filename: info for info in zf.infolist()}
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            with open(self.path, "wb") as f:
                f.write(self.data)

    def central_headers(self):
        """The offsets of the central directory's headers, in order."""
        end = self.data.rfind(struct.pack("<I", END_SIGNATURE))
        _, _, _, count, _, _, at, _ = END_RECORD.unpack_from(self.data, end)
        for _ in range(count):
            assert struct.unpack_from("<I", self.data, at)[0] == CENTRAL_SIGNATURE
            yield at
            lengths = struct.unpack_from("<HHH", self.data, at + CENTRAL_NAME_LENGTH)
            at += CENTRAL_HEADER.size + sum(lengths)

    def central_header(self, name):
        for at in self.central_headers():
            (name_len,) = struct.unpack_from("<H", self.data, at + CENTRAL_NAME_LENGTH)
            start = at + CENTRAL_HEADER.size
            if bytes(self.data[start:start + name_len]) == name.encode("utf-8"):
                return at
        raise KeyError(name)

    def local_header(self, name):
        at = self.infos[name].header_offset
        assert struct.unpack_from("<I", self.data, at)[0] == LOCAL_SIGNATURE
        return at

    def data_start(self, name):
        at = self.local_header(name)
        name_len, extra_len = struct.unpack_from("<HH", self.data, at + LOCAL_NAME_LENGTH)
        return at + LOCAL_HEADER.size + name_len + extra_len

    def set_method(self, name, method):
        """The compression method, in both headers."""
        struct.pack_into("<H", self.data, self.local_header(name) + LOCAL_METHOD, method)
        struct.pack_into("<H", self.data, self.central_header(name) + CENTRAL_METHOD, method)

    def break_crc(self, name):
        """A CRC-32 in both headers that the item's data does not have."""
        crc = self.infos[name].CRC ^ 0x5A5A5A5A
        struct.pack_into("<I", self.data, self.local_header(name) + LOCAL_CRC, crc)
        struct.pack_into("<I", self.data, self.central_header(name) + CENTRAL_CRC, crc)

    def break_data(self, name):
        """One byte changed in the middle of the item's stored data, so that
        its CRC-32 no longer matches."""
        self.data[self.data_start(name) + self.infos[name].compress_size // 2] ^= 0x55

    def break_deflate(self, name):
        """The item's deflate stream starts with a block of the reserved type,
        which inflate refuses."""
        self.data[self.data_start(name)] |= 0x06

    def clear_external_attributes(self):
        """0 in every central header (zipfile would otherwise fill in a Unix
        mode)."""
        for at in self.central_headers():
            struct.pack_into("<I", self.data, at + CENTRAL_EXTERNAL, 0)


def fresh_folder(path):
    """An empty folder at path, whatever was there, read-only files included."""
    if os.path.isdir(path):
        for dirpath, dirnames, filenames in os.walk(path):
            for n in filenames + dirnames:
                os.chmod(os.path.join(dirpath, n), 0o755)
        shutil.rmtree(path)
    os.makedirs(path)


def write_facts(out, named, items):
    """facts.txt in out: the named facts ({key: value or [values]}) and, for
    each package of items ({package: [(size, name)...] or None}), its item
    count and every item's size and name, in order; for None, only the count
    its end record declares."""
    lines = []
    for key, value in named.items():
        for v in value if isinstance(value, list) else [value]:
            lines.append("%s %s" % (key, v))
    for package, listed in items.items():
        if listed is None:
            with open(os.path.join(out, package), "rb") as f:
                lines.append("%s.items %d" % (package, declared_count(f.read())))
            continue
        lines.append("%s.items %d" % (package, len(listed)))
        lines += ["%s.item %d %s" % (package, size, name) for size, name in listed]
    with open(os.path.join(out, "facts.txt"), "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in lines))


def zipfile_items(path):
    """The items of a package zipfile wrote, as it reads them back."""
    with zipfile.ZipFile(path) as zf:
        return [(info.file_size, info.filename) for info in zf.infolist()]


# ---------------------------------------------------------------------------
# The reader tests' packages: archives written by real zip tools from one
# source tree, and hand-built archives with faults in them.

# Times of the source tree, in seconds since 1970 (UTC), even for DOS stamps.
SOURCE_MTIME = 1600000000
SOURCE_ATIME = 1600001000


def make_source_tree(root):
    top = os.path.join(root, "update")
    os.makedirs(os.path.join(top, "sub", "deep"))
    files = {
        "readme.txt": b"Tavro update\r\n" * 40,
        "sub/data.bin": b"".join(b"%08d record %d;" % (i * 7919 % 100003, i % 97) for i in range(20000)),
        "empty.txt": b"",
        "ro.txt": b"read only\n",
        "\u4e2d\u6587.txt": "\u4e2d\u6587 UTF-8\n".encode("utf-8"),
    }
    for name, data in files.items():
        with open(os.path.join(top, name), "wb") as f:
            f.write(data)
    os.chmod(os.path.join(top, "ro.txt"), 0o444)
    reset_times(root)


def reset_times(root):
    # Each tool's reading moves the access times; the next one must see ours.
    for dirpath, dirnames, filenames in os.walk(root):
        for n in filenames + dirnames:
            os.utime(os.path.join(dirpath, n), (SOURCE_ATIME, SOURCE_MTIME))


def make_tool_packages(out):
    src = os.path.join(out, "src")
    make_source_tree(src)
    env = dict(os.environ, TZ="UTC", LANG="C.UTF-8", LC_ALL="C.UTF-8")

    def run(*cmd):
        reset_times(src)
        subprocess.run(cmd, cwd=src, env=env, check=True, stdout=subprocess.DEVNULL)

    run("zip", "-r", "-q", os.path.join(out, "infozip.zip"), "update")
    run("7z", "a", "-tzip", "-bd", os.path.join(out, "7z.zip"), "update")
    run("bsdtar", "--format", "zip", "-cf", os.path.join(out, "bsdtar.zip"), "update")
    reset_times(src)
    with zipfile.ZipFile(os.path.join(out, "pyzip.zip"), "w", zipfile.ZIP_DEFLATED) as zf:
        for dirpath, dirnames, filenames in os.walk(os.path.join(src, "update")):
            dirnames.sort()
            for n in [dirpath] + [os.path.join(dirpath, f) for f in sorted(filenames)]:
                zf.write(n, os.path.relpath(n, src))


STAMP_TIME = (2021, 6, 15, 10, 30, 20)
STAMP = dos_stamp(*STAMP_TIME)
# The times of the extended timestamp ("UT") fields: modification, access and
# creation, in seconds since 1970.
UT_TIMES = (1500000000, 1500000100, 1500000200)
UT_MODIFICATION, UT_ACCESS, UT_CREATION = UT_TIMES
UT_NEGATIVE = -86400
# The content of most hand-built items.
TEXT = b"The quick brown fox jumps over the lazy dog.\n" * 50


class Entry:
    """An item of a hand-built archive. Any of its fields may lie: crc and
    sizes claim other values in both headers, local overrides fields of the
    local header only (method, crc, csize, usize, name, name_len,
    extra_len)."""

    def __init__(self, name, data=b"", method=8, **kw):
        self.name = name.encode("utf-8") if isinstance(name, str) else name
        self.data = data
        self.method = method
        self.flag = kw.get("flag", 0)
        self.made_by = kw.get("made_by", UNIX_MADE_BY)
        self.external = kw.get("external", UNIX_FILE)
        self.stamp = kw.get("stamp", STAMP)
        self.local_extra = kw.get("local_extra", b"")
        self.central_extra = kw.get("central_extra", b"")
        self.crc = kw.get("crc")
        self.sizes = kw.get("sizes")        # (compressed, uncompressed) to claim
        self.local = kw.get("local", {})    # local header fields that differ
        self.descriptor = kw.get("descriptor", False)


def compress(entry):
    if entry.method == 8:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(entry.data) + c.flush()
    return entry.data


class Crafted(bytes):
    """A hand-built archive's bytes, and the entries it was built from."""
    entries = None


def build(entries, prefix=b"", suffix=b"", break_central=None):
    """A whole archive; break_central is the index of the item whose central
    header gets a wrong signature."""
    body = bytearray()
    central = bytearray()
    for i, e in enumerate(entries):
        payload = compress(e)
        crc = zlib.crc32(e.data) if e.crc is None else e.crc
        csize, usize = e.sizes or (len(payload), len(e.data))
        flag = e.flag | (8 if e.descriptor else 0)
        offset = len(body)
        lf = dict(method=e.method, stamp=e.stamp, crc=crc, csize=csize, usize=usize, name=e.name)
        if e.descriptor:
            lf.update(crc=0, csize=0, usize=0)
        lf.update(e.local)
        body += local_header(**lf, extra=e.local_extra, flag=flag) + payload
        if e.descriptor:
            body += struct.pack("<IIII", DESCRIPTOR_SIGNATURE, crc, csize, usize)
        signature = CENTRAL_SIGNATURE if break_central != i else CENTRAL_SIGNATURE + 1
        central += central_header(e.made_by, e.method, e.stamp, crc, csize, usize, e.name, e.central_extra,
                                  e.external, offset, flag=flag, signature=signature)
    archive = Crafted(prefix + bytes(body) + bytes(central) + end_record(len(entries), len(central), len(body)) + suffix)
    archive.entries = entries
    return archive


def extra_past_end():
    """A local header behind the end record whose extra field runs past the file."""
    name = b"x.txt"
    local_at = CENTRAL_HEADER.size + len(name) + END_RECORD.size
    central = central_header(UNIX_MADE_BY, 0, STAMP, 0, 0, 0, name, b"", UNIX_FILE, local_at)
    archive = Crafted(central + end_record(1, len(central), 0)
                      + local_header(0, STAMP, 0, 0, 0, name, extra_len=0xFFFF) + b"UT")
    archive.entries = [Entry(name, method=0)]
    return archive


# The item of badcentral.zip whose central header is broken.
BROKEN_CENTRAL_ENTRY = 2


def make_crafted(out):
    text = TEXT
    packages = {
        "prefixed.zip": build([
            Entry("p/", method=0, external=UNIX_FOLDER),
            Entry("p/a.txt", text, local_extra=ut_block(7, *UT_TIMES)),
            Entry("p/b.txt", b"stored", method=0),
        ], prefix=b"MZ" + b"\x00" * 998),
        "trailing.zip": build([Entry("t.txt", text)], suffix=b"junk after the end record" * 20),
        "descriptor.zip": build([Entry("d.txt", text, descriptor=True),
                                 Entry("s.txt", b"stored too", method=0, descriptor=True)]),
        "crc.zip": build([Entry("bad.txt", text, crc=0x12345678),
                          Entry("badstored.txt", b"stored data", method=0, crc=0x1),
                          Entry("good.txt", text)]),
        "method.zip": build([Entry("m12.bin", b"BZh9", method=12), Entry("ok.txt", b"ok")]),
        "encrypted.zip": build([Entry("secret.txt", text, flag=1)]),
        "extra_past_end.zip": extra_past_end(),
        "names.zip": build([Entry(n, n.encode() if isinstance(n, str) else n) for n in [
            "../evil1.txt", "..\\evil2.txt", "C:\\evil3.txt", "/abs/evil4.txt",
            "a/../../evil5.txt", "//x/y.txt", "\\\\srv\\share\\evil6.txt", "C:/z/../w.txt", "///"]]),
        "longnames.zip": build([Entry("L/" + "a" * 257, b"259"), Entry("L/" + "b" * 258, b"260")]),
        "legacy.zip": build([Entry("\u66f4\u65b0.txt".encode("gbk"), b"gbk")]),
        "empty.zip": build([]),
        "ut.zip": build([
            Entry("mod_only.txt", b"1", local_extra=ut_block(1, UT_MODIFICATION)),
            Entry("announces_three.txt", b"2", local_extra=ut_block(7, UT_MODIFICATION, size=5)),
            Entry("field_cut.txt", b"3", local_extra=ut_block(7, UT_MODIFICATION, UT_ACCESS, size=13)),
            Entry("after_other.txt", b"4", local_extra=b"\x0a\x00\x04\x00abcd" + ut_block(2, UT_ACCESS)),
            Entry("four_bytes.txt", b"5", local_extra=b"UT\x01\x00"),
            Entry("bad_stamp.txt", b"6", stamp=dos_stamp(2020, 1, 1, 0, 0, 0) & ~(15 << 21)),
            Entry("feb30.txt", b"7", stamp=dos_stamp(2021, 2, 30, 0, 0, 0)),
            Entry("hour24.txt", b"8", stamp=dos_stamp(2021, 2, 3, 24, 0, 0)),
            Entry("negative.txt", b"9", local_extra=ut_block(1, UT_NEGATIVE)),
        ]),
        "badcentral.zip": build([Entry("0.txt", b"0"), Entry("1.txt", b"1"), Entry("2.txt", b"2"),
                                 Entry("3.txt", b"3")], break_central=BROKEN_CENTRAL_ENTRY),
        "mismatch.zip": build([Entry("method.txt", text, local={"method": 0}),
                               Entry("namelen.txt", text, local={"name_len": 5}),
                               Entry("size.txt", text, local={"usize": 1}),
                               Entry("fine.txt", text)]),
        "short_stored.zip": build([Entry("short.txt", b"abc", method=0, sizes=(3, 10), crc=zlib.crc32(b"abc"))]),
        # The high byte of made_by is the host: 0x00 FAT, 0x0B NTFS, 0x13 OS X.
        "attrs.zip": build([
            Entry("hidden.txt", b"h", made_by=0x0014, external=0x22),
            Entry("system_ro.txt", b"s", made_by=0x0B14, external=0x25),
            Entry("ntfs_dir/", method=0, made_by=0x0B14, external=DOS_FOLDER),
            Entry("unix_ro.txt", b"r", external=0o100444 << 16),
            Entry("unix_dir/", method=0, external=UNIX_FOLDER),
            Entry("unix_rw.txt", b"w"),
            Entry("mac_dir_no_slash", method=0, made_by=0x1314, external=0o40555 << 16),
            Entry("zero.txt", b"", local_extra=ut_block(1, UT_MODIFICATION)),
        ]),
        "seed.zip": build([
            Entry("seed/", method=0, external=UNIX_FOLDER),
            Entry("seed/a.txt", text, local_extra=ut_block(3, UT_MODIFICATION, UT_ACCESS)),
            Entry("seed/b/c.bin", bytes(range(256)) * 4, method=0),
            Entry("seed/d.txt", b"tiny", descriptor=True),
        ]),
    }
    for name, data in packages.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    return packages


TOOL_PACKAGES = ["infozip.zip", "7z.zip", "bsdtar.zip", "pyzip.zip"]


def source_tree_facts(out):
    """The folders and files of the tools' source tree, as the packages name
    them, and the one that is read-only."""
    top = os.path.join(out, "src")
    folders, files, read_only = [], [], []
    for dirpath, dirnames, filenames in os.walk(os.path.join(top, "update")):
        dirnames.sort()
        folders.append(os.path.relpath(dirpath, top).replace(os.sep, "/") + "/")
        for n in sorted(filenames):
            name = os.path.relpath(os.path.join(dirpath, n), top).replace(os.sep, "/")
            files.append(name)
            if os.stat(os.path.join(dirpath, n)).st_mode & 0o200 == 0:
                read_only.append(name)
    return {"source.folder": folders, "source.file": files, "source.read_only": read_only}


def reader_packages(out):
    fresh_folder(out)
    make_tool_packages(out)
    crafted = make_crafted(out)
    stamp_seconds = int(calendar.timegm(STAMP_TIME))
    named = {
        "source.mtime": SOURCE_MTIME,
        "source.atime": SOURCE_ATIME,
        "stamp.seconds": stamp_seconds,
        "ut.modification": UT_MODIFICATION,
        "ut.access": UT_ACCESS,
        "ut.creation": UT_CREATION,
        "ut.negative": UT_NEGATIVE,
        "text.bytes": len(TEXT),
        "badcentral.zip.broken": BROKEN_CENTRAL_ENTRY,
    }
    named.update(source_tree_facts(out))
    items = {name: None for name in TOOL_PACKAGES}
    for name, data in crafted.items():
        items[name] = [(len(e.data), e.name.decode("utf-8", "replace")) for e in data.entries]
    write_facts(out, named, items)


# ---------------------------------------------------------------------------
# The updater tests' packages. Every one has the layout the main program
# downloads, unless it is about another: item 0 is the package's top folder
# and every other item is named with it in front.

UPDATER_DATE = (2024, 3, 1, 12, 0, 0)
MAIN_PROGRAM = b"MZ new main program\r\n" * 64


def small_tree():
    return [
        ("update/Tavro.exe", MAIN_PROGRAM),
        ("update/readme.txt", b"Tavro update\r\n" * 20),
        ("update/lib/", b""),
        ("update/lib/a.dll", b"a.dll " * 300),
        ("update/lib/b data.bin", bytes(range(256)) * 40),
        ("update/\u4e2d\u6587.txt", "\u4e2d\u6587\n".encode("utf-8")),
    ]


def release_tree(version):
    """The small tree as two releases: version 1 also ships a DLL, a folder
    and a file of its own in a folder that version 2 still has, and version 2
    changes the readme."""
    if version == 1:
        return small_tree() + [
            ("update/lib/old.dll", b"old.dll " * 100),
            ("update/old/", b""),
            ("update/old/gone.txt", b"gone\r\n" * 10),
            ("update/kept/", b""),
            ("update/kept/gone.txt", b"gone too\r\n" * 10),
            ("update/settings.txt", b"as released\r\n"),
        ]
    return [(name, b"Tavro 2 update\r\n" * 20 if name == "update/readme.txt" else data)
            for name, data in small_tree()]


def many_tree():
    """The main program and 3000 small files in ten folders."""
    return [("update/Tavro.exe", MAIN_PROGRAM)] + many_files(3000, 200)


def many_files(count, size):
    """count small files in ten folders, each with its own content."""
    entries = [("update/files%d/" % d, b"") for d in range(10)]
    for i in range(count):
        entries.append(("update/files%d/f%05d.txt" % (i % 10, i), (b"%08d;" % i) * (size // 9 + 1)))
    return entries


def updater_packages(out):
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)
    package = lambda name, entries, top="update/": write_zip(p(name), entries, UPDATER_DATE, top)
    windows = lambda name, attributes: windows_info(name, attributes, UPDATER_DATE)

    package("basic.zip", small_tree())
    package("empty.zip", [], top=None)
    package("top_only.zip", [])

    # Names whose part after the top folder climbs out of the install folder.
    # The top item has no separator, so "update../x" loses "update" only.
    package("dotdot.zip", [
        ("update../evil.txt", b"outside"),
        ("update..\\evil2.txt", b"outside"),
        ("update/sub/..", b"outside"),
        ("update/kept.txt", b"inside"),
    ], top="update")

    # One fault each, with good items after it.
    package("unknown_method.zip", [("update/a.txt", b"a"), ("update/odd.bin", b"odd" * 10),
                                   ("update/z.txt", b"z")])
    with PatchedZip(p("unknown_method.zip")) as z:
        z.set_method("update/odd.bin", 99)
    package("short_name.zip", [("update/a.txt", b"a"), ("x", b"no room for the top folder"),
                               ("update/z.txt", b"z")])
    package("long_name.zip", [("update/a.txt", b"a"), ("update/" + "L" * 240 + ".txt", b"long"),
                              ("update/z.txt", b"z")])
    package("bad_main.zip", [("update/a.txt", b"a"), ("update/Tavro.exe", MAIN_PROGRAM), ("update/z.txt", b"z")])
    with PatchedZip(p("bad_main.zip")) as z:
        z.break_data("update/Tavro.exe")
    package("locked.zip", small_tree())

    # Replaces what earlier updates wrote read-only, hidden or system. The
    # package's own attributes: archive only, except keep_hidden.txt.
    write_entries(p("attributes.zip"), [
        (windows("update/", 0x10), b""),
        (windows("update/ro.txt", 0x20), b"new ro"),
        (windows("update/hidden.txt", 0x20), b"new hidden"),
        (windows("update/system.dll", 0x20), b"new system"),
        (windows("update/all.txt", 0x20), b"new all"),
        (windows("update/keep_hidden.txt", 0x22), b"new keep_hidden"),
    ])

    # Items that fail after their data has started to flow, each over a file
    # an earlier update wrote, with good items around them.
    package("broken_data.zip", [("update/a.txt", b"a"), ("update/crc.dll", b"crc.dll " * 2000),
                                ("update/inflate.dll", b"inflate.dll " * 2000), ("update/z.txt", b"z")])
    with PatchedZip(p("broken_data.zip")) as z:
        z.break_crc("update/crc.dll")
        z.break_deflate("update/inflate.dll")
    # A broken item before an item whose name fails: every name is checked
    # before any data is inflated, so the name is the failure told.
    package("broken_then_bad_name.zip", [("update/a.txt", b"a"), ("update/crc.dll", b"crc.dll " * 20000),
                                         ("update/lib/CON.dll", b"bad"), ("update/z.txt", b"z")])
    with PatchedZip(p("broken_then_bad_name.zip")) as z:
        z.break_crc("update/crc.dll")
    # More than the small drive holds, and incompressible. It comes first: a
    # small item before it, written at the same time, could find the drive
    # already full, and the earliest item that fails is the one named.
    package("too_big.zip", [("update/big.bin", os.urandom(6 << 20)), ("update/a.txt", b"a"),
                            ("update/z.txt", b"z")])

    # Folder entries the way Java's jar and several other tools write them:
    # host 0 and no attributes at all.
    write_entries(p("bare_folders.zip"), [
        (windows("update/", 0), b""),
        (windows("update/lib/", 0), b""),
        (windows("update/lib/a.dll", 0), b"a.dll"),
        (windows("update/lib/deep/", 0), b""),
    ])
    with PatchedZip(p("bare_folders.zip")) as z:
        z.clear_external_attributes()

    # Zipped from inside the folder: no top folder, item 0 is a file.
    package("no_top_folder.zip", [("Tavro.exe", MAIN_PROGRAM), ("readme.txt", b"readme"), ("lib/", b""),
                                  ("lib/a.dll", b"a.dll")], top=None)
    # Names that begin with the top folder's in another case or with the other
    # separator belong to it; others do not.
    package("prefixes.zip", [("UPDATE/upper.txt", b"upper"), ("update\\back.txt", b"back"),
                             ("other/c.txt", b"c"), ("updatex.txt", b"x")])
    package("case_and_separator.zip", [("UPDATE/upper.txt", b"upper"), ("update\\back.txt", b"back")])
    # Names that Windows would not keep as given, each between good items.
    for name, bad in [("device_name.zip", "update/lib/CON.dll"), ("colon.zip", "update/a.txt:stream"),
                      ("trailing_dot.zip", "update/name."), ("trailing_blank.zip", "update/lib /x.dll")]:
        package(name, [("update/a.txt", b"a"), (bad, b"bad"), ("update/z.txt", b"z")])
    # An item below a folder of the install folder that is a link elsewhere.
    package("junction.zip", [("update/Tavro.exe", MAIN_PROGRAM), ("update/plugins/planted.dll", b"planted")])
    # Files that the main program or another process keeps in use: a DLL and
    # a data file, besides the main program.
    package("in_use.zip", [("update/Tavro.exe", MAIN_PROGRAM), ("update/TavrointfProxy.dll", b"new proxy " * 400),
                           ("update/data/", b""), ("update/data/held.dat", b"new held " * 100),
                           ("update/readme.txt", b"new readme")])
    # The crash-point table's packages: a new file in a new folder, a changed
    # file, an unchanged one (same.txt, as the test lays it out), the main
    # program and the proxy DLL that the test keeps loaded; the second also
    # a file that the test holds open without delete sharing. Both are a
    # release over the test's installed one, which has files they drop.
    crash = crash_entries()
    package("crash.zip", with_record(crash, "2.0.0.0"))
    package("crash_held.zip", with_record(crash + [("update/held.txt", b"new held")], "2.0.0.0"))
    # The same release as a delta from the test's installed one: changed.txt
    # patched, same.txt kept, the rest whole.
    package("crash_delta.zip", delta([("update/changed.txt", b"old changed"), ("update/same.txt", b"the same in both")],
                                     crash, "2.0.0.0", "1.0.0.0"))
    # A package without a main program of its own, and one whose "Tavro.exe"
    # is a folder, so that the old program cannot be put back.
    package("no_main.zip", [("update/readme.txt", b"readme")])
    package("main_folder.zip", [("update/Tavro.exe/", b""), ("update/readme.txt", b"readme")])

    with open(p("not_a_zip.zip"), "wb") as f:
        f.write(b"this is no zip archive\r\n" * 100)

    # Long enough under Wine to send the window close requests and keys while
    # the job runs, and to watch the status line.
    package("many.zip", many_tree())

    # Only this command's own packages: the signed ones ("signed_*") come from
    # another command, which may be writing into the same folder.
    packages = sorted(n for n in os.listdir(out)
                      if n.endswith(".zip") and n != "not_a_zip.zip" and not n.startswith("signed_"))
    write_facts(out, {"main_program.start": MAIN_PROGRAM.split(b"\r\n")[0].decode()},
                {name: zipfile_items(p(name)) for name in packages})


# ---------------------------------------------------------------------------
# The benchmark's package: item 0 is the top folder "update/", then a few
# large files and 5000 small ones below it, deflated. The data is text-like
# with some random runs, so it compresses to about half: work for inflate,
# not a trivial stream.

BENCH_SMALL_FILES = 5000
BENCH_LARGE_FILE_BYTES = 85 << 20
BENCH_DATE = (2024, 5, 17, 12, 0, 0)


def bench_base(rng, size):
    words = [bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 10))) for _ in range(4000)]
    parts, total = [], 0
    while total < size:
        if rng.random() < 0.06:
            part = rng.randbytes(rng.randint(64, 256))
        else:
            part = b" ".join(rng.choices(words, k=rng.randint(8, 40))) + b"\n"
        parts.append(part)
        total += len(part)
    return b"".join(parts)[:size]


def bench_package(out, size_mb, changed_percent="0"):
    """size_mb: the package's approximate size on disk. changed_percent: that
    share of the files differs from the package made with 0 (one large file,
    the rest small ones, each with other bytes of the same size)."""
    rng = random.Random(20240517)
    every = round(100 / float(changed_percent)) if float(changed_percent) > 0 else 0
    base = bench_base(rng, 8 << 20)
    # Deflate leaves about 0.54 of this data; the small files take some 17 MB.
    large_count = max(1, round((int(size_mb) - 17) / 0.54 * (1 << 20) / BENCH_LARGE_FILE_BYTES))
    with zipfile.ZipFile(out, "w", compresslevel=1) as zf:
        zf.writestr(folder_info("update/", BENCH_DATE), b"")
        zf.writestr(folder_info("update/big/", BENCH_DATE), b"")
        for n in range(large_count):
            with zf.open(unix_file_info("update/big/large_%02d.bin" % n, BENCH_DATE), "w") as f:
                offset = (n * 1234567 + (7 if every and n == 0 else 0)) % len(base)
                written = 0
                while written < BENCH_LARGE_FILE_BYTES:
                    chunk = base[offset:offset + min(1 << 20, BENCH_LARGE_FILE_BYTES - written)]
                    f.write(chunk)
                    written += len(chunk)
                    offset = (offset + len(chunk)) % len(base)
        for d in range(50):
            zf.writestr(folder_info("update/small/d%02d/" % d, BENCH_DATE), b"")
            for n in range(BENCH_SMALL_FILES // 50):
                start = rng.randrange(len(base) - 16384)
                data = base[start:start + rng.randint(512, 12288)]
                if every and (d * (BENCH_SMALL_FILES // 50) + n) % every == every - 1:
                    data = data[::-1]
                zf.writestr(unix_file_info("update/small/d%02d/f%04d.txt" % (d, n), BENCH_DATE), data,
                            compresslevel=6)


# ---------------------------------------------------------------------------
# The demo's update package: a new Tavro.exe (the stand-in, marked as the new
# version), new libraries and some thousands of small data files, so that the
# progress window is on screen for a few seconds.

def crash_entries():
    """The crash-point table's release: a new file in a new folder, a
    changed file, an unchanged one (same.txt, as the test lays it out), the
    main program and the proxy DLL that the test keeps loaded."""
    return [("update/Tavro.exe", MAIN_PROGRAM), ("update/changed.txt", b"new changed"),
            ("update/same.txt", b"the same in both"), ("update/TavrointfProxy.dll", b"new proxy " * 40),
            ("update/newdir/", b""), ("update/newdir/new.txt", b"new in a new folder")]


def crash_updater_package(out, runner):
    """The crash-point table's release that brings TavroUpdate.exe as well:
    the runner the test starts from the install folder as its updater, with
    bytes after its image so that it is another file than the installed one
    and runs all the same."""
    with open(runner, "rb") as f:
        updater = f.read() + b"\0the new updater\0"
    entries = crash_entries() + [("update/TavroUpdate.exe", updater)]
    write_zip(out, with_record(entries, "2.0.0.0"), UPDATER_DATE, "update/")


def demo_package(out, standin):
    rng = random.Random(24)
    with open(standin, "rb") as f:
        main_program = f.read() + b"\0Tavro 2.4\0"
    entries = [
        ("update/Tavro.exe", main_program),
        ("update/readme.txt", b"Tavro 2.4\r\n\r\nWhat is new: faster downloads.\r\n"),
        ("update/lib/", b""),
    ]
    entries += [("update/lib/" + name, rng.randbytes(6 << 20))
                for name in ("engine.dll", "bittorrent.dll", "http.dll")]
    entries += [("update/skins/", b""), ("update/skins/default.skin", b"new skin\r\n" * 100)]
    entries += [("update/lang%d/" % d, b"") for d in range(8)]
    entries += [("update/lang%d/msg%04d.txt" % (i % 8, i), (b"message %d\r\n" % i) * 30) for i in range(4800)]
    write_zip(out, entries, (2024, 6, 1, 12, 0, 0), compresslevel=1)


# ---------------------------------------------------------------------------
# The signature tests' packages: the updater's small and many-file packages
# signed by scripts/sign-package with the key pair in KEYDIR (made there when
# it holds none), and copies of the small one with one fault each. All are
# named signed_*; signed_key.bin is the public key as TavroUpdate imports it.

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
sys.path.insert(0, os.path.join(SCRIPTS, "lib"))
import make_package  # noqa: E402
import package_signature  # noqa: E402


def with_record(entries, version, product="Tavro", lines=None):
    """entries with the release record the vendor's command would add last;
    lines, when given, changes the list of (sha256, size, name) first."""
    # In the order of the names' bytes, as the vendor's command sorts them.
    files = sorted([(hashlib.sha256(data).hexdigest(), len(data), name[len("update/"):])
                    for name, data in entries if not name.endswith("/")], key=lambda f: f[2].encode("utf-8"))
    if lines is not None:
        files = lines(files)
    record = make_package.ReleaseRecord(product, version)
    for sha256, size, name in files:
        record.add_file(sha256, size, name)
    return entries + [("update/" + make_package.RECORD_NAME, record.text())]


def zstd_patch(old, new):
    """A patch that makes new from old, as zstd's own command makes one."""
    with tempfile.TemporaryDirectory() as scratch:
        paths = [os.path.join(scratch, n) for n in ("old", "new", "patch")]
        for path, data in zip(paths, (old, new)):
            with open(path, "wb") as f:
                f.write(data)
        subprocess.run(["zstd", "-q", "-19", "--long=27", "--patch-from=" + paths[0], paths[1], "-o", paths[2]],
                       check=True, stderr=subprocess.DEVNULL)
        with open(paths[2], "rb") as f:
            return f.read()


def with_wide_window(patch, window_log=28):
    """The patch with a frame header that asks for a window of 2^window_log
    bytes (the blocks after it as they were)."""
    fhd = patch[4]
    fcs_flag, single, checksum, dict_flag = fhd >> 6, (fhd >> 5) & 1, (fhd >> 2) & 1, fhd & 3
    at = 5 + (0 if single else 1)
    dict_size = (0, 1, 2, 4)[dict_flag]
    dict_id = patch[at:at + dict_size]
    at += dict_size
    fcs_size = (1 if single else 0, 2, 4, 8)[fcs_flag]
    fcs = int.from_bytes(patch[at:at + fcs_size], "little") + (256 if fcs_flag == 1 else 0)
    header = bytes([(2 << 6) | (checksum << 2) | dict_flag, (window_log - 10) << 3]) + dict_id
    return patch[:4] + header + struct.pack("<I", fcs) + patch[at + fcs_size:]


def moved_calls_program(seed, inserted):
    """A program of calls to functions at its start, with inserted before
    its calls: once something is inserted every call moves and its distance
    to the function changes, as a new build of a program changes it. zstd's
    patch between two of them is large, tavrodiff's small."""
    pick = random.Random(seed)
    functions = [pick.randrange(4000) for _ in range(64)]
    code = bytearray(pick.randbytes(4000) + inserted)
    for n in range(6000):
        code += pick.randbytes(11)
        code += b"\xe8" + struct.pack("<i", functions[n % 64] - (len(code) + 5))
    return bytes(code)


def tavrodiff_patch(old, new):
    """A patch that makes new from old, as the vendor's tavrodiff makes one."""
    tool, fault = make_package.find_tavrodiff()
    assert tool is not None, fault
    with tempfile.TemporaryDirectory() as scratch:
        paths = [os.path.join(scratch, n) for n in ("old", "new", "patch")]
        for path, data in zip(paths, (old, new)):
            with open(path, "wb") as f:
                f.write(data)
        subprocess.run([tool] + paths, check=True)
        with open(paths[2], "rb") as f:
            return f.read()


def delta(old_entries, new_entries, version, from_version, lies=False, wide_window=False, kind=None,
          spoilt=False):
    """The delta package's entries from one release to the next: unchanged
    files kept as installed, changed ones as patches, new ones whole, every
    folder; the record last. lies: a patch's result hash is another's;
    wide_window: each patch asks for a window past the updater's bound;
    kind: the kind each patch line names (none: zstd's patches, named by no
    kind; "bsdiff-zstd": tavrodiff's); spoilt: each bsdiff-zstd patch's
    header gives a result one byte longer than the record's."""
    old = dict(old_entries)
    entries, lines = [], []
    for name, data in new_entries:
        relative = name[len("update/"):]
        if name.endswith("/"):
            entries.append((name, data))
            continue
        sha = hashlib.sha256(data).hexdigest()
        if old.get(name) == data:
            lines.append("keep %s %d %s" % (sha, len(data), relative))
        elif name in old:
            if kind == "bsdiff-zstd":
                patch = tavrodiff_patch(old[name], data)
                if spoilt:
                    patch = patch[:8] + struct.pack("<Q", len(data) + 1) + patch[16:]
            else:
                patch = zstd_patch(old[name], data)
            entries.append((name, with_wide_window(patch) if wide_window else patch))
            lines.append("patch %s%s %d %s %d %s" % (kind + " " if kind else "", "0" * 64 if lies else sha, len(data),
                                                      hashlib.sha256(old[name]).hexdigest(), len(old[name]),
                                                      relative))
        else:
            entries.append((name, data))
            lines.append("file %s %d %s" % (sha, len(data), relative))
    record = "TavroRelease 1\nproduct Tavro\nversion %s\nfrom %s\n" % (version, from_version)
    record += "".join(line + "\n" for line in lines) + "end %d\n" % len(lines)
    return entries + [("update/" + make_package.RECORD_NAME, record.encode("utf-8"))]


def sign_package(*args, check=True):
    return subprocess.run(["bash", os.path.join(SCRIPTS, "sign-package")] + list(args), check=check,
                          stdout=subprocess.DEVNULL, stderr=None if check else subprocess.DEVNULL).returncode


def signed_packages(out, key_dir):
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, "signed_" + name)
    key = os.path.join(key_dir, "private.pem")
    if not os.path.exists(key):
        sign_package("--new-key", key_dir)
    other_dir = p("other_key")
    fresh_folder(other_dir)
    sign_package("--new-key", other_dir)
    other_key = os.path.join(other_dir, "private.pem")
    package_signature.key_blob(os.path.join(key_dir, "public.pem"), p("key.bin"))

    def signed(name, entries, *keys):
        write_zip(p(name), entries, UPDATER_DATE)
        for k in keys:
            sign_package(p(name), "--key", k)

    # The vendor's packages carry a release record.
    signed("good.zip", with_record(small_tree(), "2.0.0.0"), key)
    signed("many.zip", with_record(many_tree(), "2.0.0.0"), key)
    signed("no_record.zip", small_tree(), key)
    # Two releases: version 1 has files and folders that version 2 drops.
    signed("v1.zip", with_record(release_tree(1), "1.0.0.0"), key)
    signed("v2.zip", with_record(release_tree(2), "2.0.0.0"), key)
    # Version 2 with records that do not describe its files.
    readme = "readme.txt"
    signed("hash_differs.zip", with_record(release_tree(2), "2.0.0.0", lines=lambda files: [
        ("0" * 64, size, name) if name == readme else (sha, size, name) for sha, size, name in files]), key)
    signed("record_one_more.zip", with_record(release_tree(2), "2.0.0.0", lines=lambda files: files + [
        (hashlib.sha256(b"extra").hexdigest(), 5, "extra.txt")]), key)
    # Version 1 to 2 as a delta; and with a record that lies about a patch's
    # result, and with patches whose window passes the updater's bound.
    signed("delta.zip", delta(release_tree(1), release_tree(2), "2.0.0.0", "1.0.0.0"), key)
    signed("delta_lies.zip", delta(release_tree(1), release_tree(2), "2.0.0.0", "1.0.0.0", lies=True), key)
    signed("delta_wide.zip", delta(release_tree(1), release_tree(2), "2.0.0.0", "1.0.0.0", wide_window=True), key)
    # The same with tavrodiff's patches, as such, lying and spoilt; and with
    # patch lines of a kind no updater knows yet.
    signed("delta_bsdiff.zip", delta(release_tree(1), release_tree(2), "2.0.0.0", "1.0.0.0", kind="bsdiff-zstd"), key)
    signed("delta_bsdiff_lies.zip", delta(release_tree(1), release_tree(2), "2.0.0.0", "1.0.0.0", lies=True,
                                          kind="bsdiff-zstd"), key)
    signed("delta_bsdiff_spoilt.zip", delta(release_tree(1), release_tree(2), "2.0.0.0", "1.0.0.0",
                                            kind="bsdiff-zstd", spoilt=True), key)
    signed("delta_unknown_kind.zip", delta(release_tree(1), release_tree(2), "2.0.0.0", "1.0.0.0", kind="zstd-2"),
           key)
    signed("record_one_fewer.zip", with_record(release_tree(2), "2.0.0.0", lines=lambda files: [
        f for f in files if f[2] != readme]), key)
    signed("other_key.zip", small_tree(), other_key)
    # The vendor's signature takes the place of another key's.
    signed("resigned.zip", small_tree(), other_key, key)
    signed("unsigned.zip", small_tree())
    signed("ordinary_comment.zip", small_tree())
    with zipfile.ZipFile(p("ordinary_comment.zip"), "a") as zf:
        zf.comment = b"made by a zip tool"
    # No other comment's place is taken.
    assert sign_package(p("ordinary_comment.zip"), "--key", key, check=False) != 0, \
        "sign-package replaced an ordinary comment"

    # The good package with one fault each.
    with open(p("good.zip"), "rb") as f:
        good = f.read()
    comment_at = len(good) - package_signature.COMMENT_SIZE
    assert good[comment_at:].startswith(package_signature.PREFIX)
    with PatchedZip(p("good.zip")) as z:
        item_data = z.data_start("update/readme.txt") + 5
        central = z.central_header("update/readme.txt") + CENTRAL_EXTERNAL

    def variant(name, change):
        data = bytearray(good)
        change(data)
        with open(p(name), "wb") as f:
            f.write(data)

    def flip(at):
        return lambda data: data.__setitem__(at, data[at] ^ 0x01)

    def other_base64(data):
        at = comment_at + 30  # a character of r, still base64
        data[at] = ord("A") if data[at] != ord("A") else ord("B")

    variant("item_flipped.zip", flip(item_data))
    variant("central_flipped.zip", flip(central))
    variant("comment_flipped.zip", other_base64)
    variant("appended.zip", lambda data: data.extend(b"\0" * 16))
    variant("length_disagrees.zip",
            lambda data: struct.pack_into("<H", data, comment_at - 2, package_signature.COMMENT_SIZE - 1))


COMMANDS = {
    "reader": (reader_packages, "OUTDIR"),
    "updater": (updater_packages, "OUTDIR"),
    "bench": (bench_package, "OUT.zip SIZE_MB"),
    "bench_changed": (bench_package, "OUT.zip SIZE_MB PERCENT"),
    "counted": (lambda out, count: write_zip(out, many_files(int(count), 200), UPDATER_DATE, "update/"),
                "OUT.zip FILES"),
    "demo": (demo_package, "OUT.zip STANDIN_EXE"),
    "crash_updater": (crash_updater_package, "OUT.zip RUNNER_EXE"),
    "signed": (signed_packages, "OUTDIR KEYDIR"),
}


def main(args):
    command = COMMANDS.get(args[0]) if args else None
    if command is None or len(args) - 1 != len(command[1].split()):
        sys.exit("usage:\n" + __doc__.split("\n\n")[1])
    command[0](*args[1:])


if __name__ == "__main__":
    main(sys.argv[1:])
