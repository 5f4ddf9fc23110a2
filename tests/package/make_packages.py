#!/usr/bin/python3
"""Makes the packages the reader tests read: archives written by real zip
tools from one source tree, and hand-built archives with faults in them.

    make_packages.py OUTDIR
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

# Times of the source tree, in seconds since 1970 (UTC), even for DOS stamps.
MTIME = 1600000000
ATIME = 1600001000


# ---------------------------------------------------------------------------
# Real tools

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
            os.utime(os.path.join(dirpath, n), (ATIME, MTIME))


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


# ---------------------------------------------------------------------------
# Hand-built archives

def dos_stamp(year, month, day, hour, minute, second):
    return ((year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) | (minute << 5) | (second // 2)


STAMP = dos_stamp(2021, 6, 15, 10, 30, 20)


def ut_block(flags, *times, size=None):
    data = bytes([flags]) + b"".join(struct.pack("<i", t) for t in times)
    return b"UT" + struct.pack("<H", len(data) if size is None else size) + data


class Entry:
    def __init__(self, name, data=b"", method=8, **kw):
        self.name = name.encode("utf-8") if isinstance(name, str) else name
        self.data = data
        self.method = method
        self.flag = kw.get("flag", 0)
        self.made_by = kw.get("made_by", 0x031E)
        self.external = kw.get("external", 0o100644 << 16)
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


def build(entries, prefix=b"", suffix=b"", break_central=None):
    body = bytearray()
    central = bytearray()
    for i, e in enumerate(entries):
        payload = compress(e)
        crc = zlib.crc32(e.data) if e.crc is None else e.crc
        csize, usize = e.sizes or (len(payload), len(e.data))
        flag = e.flag | (8 if e.descriptor else 0)
        offset = len(body)
        lf = dict(method=e.method, crc=crc, csize=csize, usize=usize, name=e.name)
        if e.descriptor:
            lf.update(crc=0, csize=0, usize=0)
        lf.update(e.local)
        extra_len = lf.get("extra_len", len(e.local_extra))
        body += struct.pack("<IHHHIIIIHH", 0x04034B50, 20, flag, lf["method"], e.stamp, lf["crc"],
                            lf["csize"], lf["usize"], lf.get("name_len", len(lf["name"])), extra_len)
        body += lf["name"] + e.local_extra + payload
        if e.descriptor:
            body += struct.pack("<IIII", 0x08074B50, crc, csize, usize)
        sig = 0x02014B50 if break_central != i else 0x02014B51
        central += struct.pack("<IHHHHIIIIHHHHHII", sig, e.made_by, 20, flag, e.method, e.stamp, crc,
                               csize, usize, len(e.name), len(e.central_extra), 0, 0, 0, e.external, offset)
        central += e.name + e.central_extra
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(body), 0)
    return prefix + bytes(body) + bytes(central) + end + suffix


def extra_past_end():
    """A local header behind the end record whose extra field runs past the file."""
    name = b"x.txt"
    central = struct.pack("<IHHHHIIIIHHHHHII", 0x02014B50, 0x031E, 20, 0, 0, STAMP, 0, 0, 0,
                          len(name), 0, 0, 0, 0, 0o100644 << 16, 0) + name
    local_at = len(central) + 22
    central = central[:42] + struct.pack("<I", local_at) + central[46:]
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), 0, 0)
    local = struct.pack("<IHHHIIIIHH", 0x04034B50, 20, 0, 0, STAMP, 0, 0, 0, len(name), 0xFFFF) + name
    return central + end + local + b"UT"


def make_crafted(out):
    text = b"The quick brown fox jumps over the lazy dog.\n" * 50
    packages = {
        "prefixed.zip": build([
            Entry("p/", method=0, external=0o40755 << 16),
            Entry("p/a.txt", text, local_extra=ut_block(7, 1500000000, 1500000100, 1500000200)),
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
            Entry("mod_only.txt", b"1", local_extra=ut_block(1, 1500000000)),
            Entry("announces_three.txt", b"2", local_extra=ut_block(7, 1500000000, size=5)),
            Entry("field_cut.txt", b"3", local_extra=ut_block(7, 1500000000, 1500000100, size=13)),
            Entry("after_other.txt", b"4", local_extra=b"\x0a\x00\x04\x00abcd" + ut_block(2, 1500000100)),
            Entry("four_bytes.txt", b"5", local_extra=b"UT\x01\x00"),
            Entry("bad_stamp.txt", b"6", stamp=dos_stamp(2020, 1, 1, 0, 0, 0) & ~(15 << 21)),
            Entry("feb30.txt", b"7", stamp=dos_stamp(2021, 2, 30, 0, 0, 0)),
            Entry("hour24.txt", b"8", stamp=dos_stamp(2021, 2, 3, 24, 0, 0)),
            Entry("negative.txt", b"9", local_extra=ut_block(1, -86400)),
        ]),
        "badcentral.zip": build([Entry("0.txt", b"0"), Entry("1.txt", b"1"), Entry("2.txt", b"2"),
                                 Entry("3.txt", b"3")], break_central=2),
        "mismatch.zip": build([Entry("method.txt", text, local={"method": 0}),
                               Entry("namelen.txt", text, local={"name_len": 5}),
                               Entry("size.txt", text, local={"usize": 1}),
                               Entry("fine.txt", text)]),
        "short_stored.zip": build([Entry("short.txt", b"abc", method=0, sizes=(3, 10), crc=zlib.crc32(b"abc"))]),
        "attrs.zip": build([
            Entry("hidden.txt", b"h", made_by=0x0014, external=0x22),
            Entry("system_ro.txt", b"s", made_by=0x0B14, external=0x25),
            Entry("ntfs_dir/", method=0, made_by=0x0B14, external=0x10),
            Entry("unix_ro.txt", b"r", external=0o100444 << 16),
            Entry("unix_dir/", method=0, external=0o40755 << 16),
            Entry("unix_rw.txt", b"w"),
            Entry("mac_dir_no_slash", method=0, made_by=0x1314, external=0o40555 << 16),
            Entry("zero.txt", b"", local_extra=ut_block(1, 1500000000)),
        ]),
        "seed.zip": build([
            Entry("seed/", method=0, external=0o40755 << 16),
            Entry("seed/a.txt", text, local_extra=ut_block(3, 1500000000, 1500000100)),
            Entry("seed/b/c.bin", bytes(range(256)) * 4, method=0),
            Entry("seed/d.txt", b"tiny", descriptor=True),
        ]),
    }
    for name, data in packages.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


def main():
    out = sys.argv[1]
    if os.path.isdir(out):
        for dirpath, dirnames, filenames in os.walk(out):
            for n in filenames + dirnames:
                os.chmod(os.path.join(dirpath, n), 0o755)
        shutil.rmtree(out)
    os.makedirs(out)
    make_tool_packages(out)
    make_crafted(out)


if __name__ == "__main__":
    main()
