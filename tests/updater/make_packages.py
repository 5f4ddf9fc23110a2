#!/usr/bin/python3
"""Makes the update packages the updater tests apply.

    make_packages.py OUTDIR

Every package has the layout the main program downloads: item 0 is the
package's top folder and every other item is named with it in front. The
faulty ones are patched by hand after Python's zipfile has written them.
"""
import os
import struct
import sys
import zipfile

MAIN_PROGRAM = b"MZ new main program\r\n" * 64


def write_zip(path, entries, top="update/"):
    """entries: (name, data) pairs; a name ending in '/' is a folder."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        if top is not None:
            zf.writestr(folder_info(top), b"")
        for name, data in entries:
            if name.endswith("/"):
                zf.writestr(folder_info(name), b"")
            else:
                zf.writestr(name, data)


def folder_info(name):
    info = zipfile.ZipInfo(name, date_time=(2024, 3, 1, 12, 0, 0))
    info.external_attr = (0o40755 << 16) | 0x10
    return info


def windows_info(name, attributes):
    """An entry as a Windows zip tool writes it: host 0, the attribute bits
    in the low byte of the external attributes."""
    info = zipfile.ZipInfo(name, date_time=(2024, 3, 1, 12, 0, 0))
    info.create_system = 0
    info.external_attr = attributes
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def write_entries(path, infos):
    """infos: (ZipInfo, data) pairs, written as they are."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for info, data in infos:
            zf.writestr(info, data)


def clear_external_attributes(path):
    """Sets every central entry's external attributes to 0 (zipfile would
    otherwise fill in a Unix mode)."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    central = data.find(b"PK\x01\x02")
    while central >= 0:
        struct.pack_into("<I", data, central + 38, 0)
        central = data.find(b"PK\x01\x02", central + 4)
    with open(path, "wb") as f:
        f.write(data)


def patch_crc(path, name):
    """Gives an item a CRC-32 in both headers that its data does not have."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    with zipfile.ZipFile(path) as zf:
        info = zf.getinfo(name)
    struct.pack_into("<I", data, info.header_offset + 14, info.CRC ^ 0x5A5A5A5A)
    central = data.find(b"PK\x01\x02")
    while central >= 0:
        (name_len,) = struct.unpack_from("<H", data, central + 28)
        if bytes(data[central + 46:central + 46 + name_len]) == name.encode("utf-8"):
            struct.pack_into("<I", data, central + 16, info.CRC ^ 0x5A5A5A5A)
            break
        central = data.find(b"PK\x01\x02", central + 4)
    assert central >= 0
    with open(path, "wb") as f:
        f.write(data)


def break_deflate(path, name):
    """Makes an item's deflate stream start with a block of the reserved
    type, which inflate refuses."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    with zipfile.ZipFile(path) as zf:
        info = zf.getinfo(name)
    local = info.header_offset
    name_len, extra_len = struct.unpack_from("<HH", data, local + 26)
    data[local + 30 + name_len + extra_len] |= 0x06
    with open(path, "wb") as f:
        f.write(data)


def patch_item(path, name, method=None, corrupt_data=False):
    """Changes an item in place: its compression method in both headers, or
    one byte of its data (so that the CRC-32 no longer matches)."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    with zipfile.ZipFile(path) as zf:
        info = zf.getinfo(name)
    local = info.header_offset
    assert data[local:local + 4] == b"PK\x03\x04"
    if method is not None:
        struct.pack_into("<H", data, local + 8, method)
        central = data.find(b"PK\x01\x02")
        while central >= 0:
            (name_len,) = struct.unpack_from("<H", data, central + 28)
            if bytes(data[central + 46:central + 46 + name_len]) == name.encode("utf-8"):
                struct.pack_into("<H", data, central + 10, method)
                break
            central = data.find(b"PK\x01\x02", central + 4)
        assert central >= 0
    if corrupt_data:
        name_len, extra_len = struct.unpack_from("<HH", data, local + 26)
        start = local + 30 + name_len + extra_len
        data[start + info.compress_size // 2] ^= 0x55
    with open(path, "wb") as f:
        f.write(data)


def small_tree():
    return [
        ("update/Tavro.exe", MAIN_PROGRAM),
        ("update/readme.txt", b"Tavro update\r\n" * 20),
        ("update/lib/", b""),
        ("update/lib/a.dll", b"a.dll " * 300),
        ("update/lib/b data.bin", bytes(range(256)) * 40),
        ("update/\u4e2d\u6587.txt", "\u4e2d\u6587\n".encode("utf-8")),
    ]


def many_files(count, size):
    """count small files in ten folders, each with its own content."""
    entries = [("update/files%d/" % d, b"") for d in range(10)]
    for i in range(count):
        entries.append(("update/files%d/f%05d.txt" % (i % 10, i), (b"%08d;" % i) * (size // 9 + 1)))
    return entries


def main(out):
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)

    write_zip(p("basic.zip"), small_tree())
    write_zip(p("empty.zip"), [], top=None)
    write_zip(p("top_only.zip"), [])

    # Names whose part after the top folder climbs out of the install folder.
    # The top item has no separator, so "update../x" loses "update" only.
    write_zip(p("dotdot.zip"), [
        ("update../evil.txt", b"outside"),
        ("update..\\evil2.txt", b"outside"),
        ("update/sub/..", b"outside"),
        ("update/kept.txt", b"inside"),
    ], top="update")

    # One fault each, with good items after it.
    write_zip(p("unknown_method.zip"), [("update/a.txt", b"a"), ("update/odd.bin", b"odd" * 10),
                                         ("update/z.txt", b"z")])
    patch_item(p("unknown_method.zip"), "update/odd.bin", method=99)
    write_zip(p("short_name.zip"), [("update/a.txt", b"a"), ("x", b"no room for the top folder"),
                                     ("update/z.txt", b"z")])
    write_zip(p("long_name.zip"), [("update/a.txt", b"a"), ("update/" + "L" * 240 + ".txt", b"long"),
                                    ("update/z.txt", b"z")])
    write_zip(p("bad_main.zip"), [("update/a.txt", b"a"), ("update/Tavro.exe", MAIN_PROGRAM),
                                   ("update/z.txt", b"z")])
    patch_item(p("bad_main.zip"), "update/Tavro.exe", corrupt_data=True)
    write_zip(p("locked.zip"), small_tree())

    # Replaces what earlier updates wrote read-only, hidden or system. The
    # package's own attributes: archive only, except keep_hidden.txt.
    write_entries(p("attributes.zip"), [
        (windows_info("update/", 0x10), b""),
        (windows_info("update/ro.txt", 0x20), b"new ro"),
        (windows_info("update/hidden.txt", 0x20), b"new hidden"),
        (windows_info("update/system.dll", 0x20), b"new system"),
        (windows_info("update/all.txt", 0x20), b"new all"),
        (windows_info("update/keep_hidden.txt", 0x22), b"new keep_hidden"),
    ])

    # Items that fail after their data has started to flow, each over a file
    # an earlier update wrote, with good items around them.
    write_zip(p("broken_data.zip"), [("update/a.txt", b"a"), ("update/crc.dll", b"crc.dll " * 2000),
                                      ("update/inflate.dll", b"inflate.dll " * 2000), ("update/z.txt", b"z")])
    patch_crc(p("broken_data.zip"), "update/crc.dll")
    break_deflate(p("broken_data.zip"), "update/inflate.dll")
    # More than the small drive holds, and incompressible.
    write_zip(p("too_big.zip"), [("update/a.txt", b"a"), ("update/big.bin", os.urandom(3 << 20)),
                                  ("update/z.txt", b"z")])

    # Folder entries the way Java's jar and several other tools write them:
    # host 0 and no attributes at all.
    write_entries(p("bare_folders.zip"), [
        (windows_info("update/", 0), b""),
        (windows_info("update/lib/", 0), b""),
        (windows_info("update/lib/a.dll", 0), b"a.dll"),
        (windows_info("update/lib/deep/", 0), b""),
    ])
    clear_external_attributes(p("bare_folders.zip"))

    # Zipped from inside the folder: no top folder, item 0 is a file.
    write_zip(p("no_top_folder.zip"), [("Tavro.exe", MAIN_PROGRAM), ("readme.txt", b"readme"), ("lib/", b""),
                                        ("lib/a.dll", b"a.dll")], top=None)
    # Names that begin with the top folder's in another case or with the other
    # separator belong to it; others do not.
    write_zip(p("prefixes.zip"), [("UPDATE/upper.txt", b"upper"), ("update\\back.txt", b"back"),
                                   ("other/c.txt", b"c"), ("updatex.txt", b"x")])
    # A package without a main program of its own, and one whose "Tavro.exe"
    # is a folder, so that the old program cannot be put back.
    write_zip(p("no_main.zip"), [("update/readme.txt", b"readme")])
    write_zip(p("main_folder.zip"), [("update/Tavro.exe/", b""), ("update/readme.txt", b"readme")])

    with open(p("not_a_zip.zip"), "wb") as f:
        f.write(b"this is no zip archive\r\n" * 100)

    # Long enough under Wine to send the window close requests and keys while
    # the job runs, and to watch the status line.
    write_zip(p("many.zip"), [("update/Tavro.exe", MAIN_PROGRAM)] + many_files(3000, 200))


if __name__ == "__main__":
    main(sys.argv[1])
