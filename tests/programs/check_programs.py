#!/usr/bin/env python3
"""Inspects the built programs as files: PE format and machine, GUI subsystem,
imports from Windows' own DLLs only, and the resources (manifest, version
record, dialogs, icon, strings) exactly as the programs must carry them.

Usage: check_programs.py BUILD_DIR ARCH          (ARCH: x86 or amd64)
       check_programs.py --dist DIST_DIR ARCH    the released programs
A build's programs carry no link time. The released ones, as scripts/release
leaves them in dist/, are also checked for what the release adds: stripped,
their debug files named by .gnu_debuglink, signed with SHA-256.
Prints one line per check and 'N passed, N failed' at the end.
"""
import os
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

import pefile

WINDOWS_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "comctl32.dll", "ole32.dll", "oleaut32.dll",
    "advapi32.dll", "shell32.dll", "shlwapi.dll", "msvcrt.dll", "uxtheme.dll", "version.dll",
    "comdlg32.dll", "rpcrt4.dll", "ntdll.dll", "psapi.dll", "ws2_32.dll", "winmm.dll", "bcrypt.dll",
}
LANG_ZH_CN = 0x0804
LANG_EN_US = 0x0409

WS_POPUP, WS_VISIBLE, WS_CAPTION, WS_SYSMENU, WS_THICKFRAME = 0x80000000, 0x10000000, 0x00C00000, 0x00080000, 0x00040000
WS_CHILD, WS_BORDER, WS_GROUP, WS_TABSTOP = 0x40000000, 0x00800000, 0x00020000, 0x00010000
DS_SETFONT, DS_FIXEDSYS, DS_MODALFRAME = 0x40, 0x08, 0x80
DS_SHELLFONT = DS_SETFONT | DS_FIXEDSYS
WS_EX_APPWINDOW = 0x00040000
SS_LEFT, SS_ICON, SS_NOPREFIX = 0x0, 0x3, 0x80
BS_PUSHBUTTON, BS_DEFPUSHBUTTON = 0x0, 0x1
CLASS_ORDINALS = {0x80: "button", 0x82: "static"}

# (id, text or None, class, x, y, cx, cy, style)
UPDATER_DIALOG = dict(
    size=(0, 0, 299, 61), caption="TavroUpdate", font=(9, 0, 0, 1, "MS Shell Dlg"),
    style=0x90CC0048, exstyle=WS_EX_APPWINDOW,
    items=[
        (1001, "-", 0x82, 6, 38, 282, 14, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT),
        (1000, "", "msctls_progress32", 3, 21, 291, 9, WS_CHILD | WS_VISIBLE | WS_BORDER),
        (0xFFFFFFFF, "正在更新文件", 0x82, 3, 6, 63, 9, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT),
    ])
REGISTRAR_DIALOG = dict(
    size=(0, 0, 318, 95), caption="TavroRegister", font=(9, 0, 0, 1, "MS Shell Dlg"),
    style=WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_SHELLFONT,
    exstyle=WS_EX_APPWINDOW,
    items=[
        (1000, "-", 0x82, 11, 12, 277, 15, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT),
        (1001, "-", 0x82, 11, 35, 290, 17, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT),
        (1002, "OK", 0x80, 249, 69, 57, 17, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON),
    ])
ABOUT_DIALOG = dict(
    size=(0, 0, 170, 62), caption="关于 TavroRegister", font=(9, 0, 0, 1, "MS Shell Dlg"),
    style=DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SHELLFONT, exstyle=0,
    items=[
        (0xFFFFFFFF, 128, 0x82, 14, 14, 21, 20, WS_CHILD | WS_VISIBLE | SS_ICON),
        (0xFFFFFFFF, "TavroRegister，1.0 版", 0x82, 42, 14, 114, 8,
         WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT | SS_NOPREFIX),
        (0xFFFFFFFF, None, 0x82, 42, 26, 114, 8, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT),
        (1, "确定", 0x80, 113, 41, 50, 14, WS_CHILD | WS_VISIBLE | WS_GROUP | WS_TABSTOP | BS_DEFPUSHBUTTON),
    ])

PROGRAMS = {
    "updater/TavroUpdate.exe": dict(
        version={
            "CompanyName": "Tavro", "FileDescription": "Http/BitTorrent下载工具-自动升级程序",
            "FileVersion": "1.0.0.1", "InternalName": "TavroUpdate.exe",
            "OriginalFilename": "TavroUpdate.exe", "ProductName": "Tavro自动升级程序",
            "ProductVersion": "1.0.0.1"},
        dialogs={102: UPDATER_DIALOG},
        icons=[(16, 4), (24, 4), (32, 4), (48, 4), (16, 8), (24, 8), (32, 8), (48, 8),
               (16, 32), (24, 32), (32, 32), (48, 32), (256, 32)],
        strings={}),
    "registrar/TavroRegister.exe": dict(
        version={
            "CompanyName": "Tavro", "FileDescription": "TavroRegister", "FileVersion": "1.0.0.1",
            "InternalName": "TavroRegister.exe", "OriginalFilename": "TavroRegister.exe",
            "ProductName": "组件注册", "ProductVersion": "1.0.0.1"},
        dialogs={102: REGISTRAR_DIALOG, 100: ABOUT_DIALOG},
        icons=[(48, 4), (32, 4), (24, 4), (16, 4), (48, 8), (32, 8), (24, 8), (16, 8),
               (256, 32), (48, 32), (32, 32), (24, 32), (16, 32)],
        strings={101: "关于 TavroRegister(&A)..."}),
}


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, what):
        print(("ok      " if ok else "FAILED  ") + what)
        if ok:
            self.passed += 1
        else:
            self.failed += 1


def resources(pe):
    """{(type, id): {lang: bytes}} with string type names for named types."""
    out = {}
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        tname = str(t.name) if t.name is not None else t.id
        for e in t.directory.entries:
            ename = str(e.name) if e.name is not None else e.id
            for lang in e.directory.entries:
                d = lang.data.struct
                out.setdefault((tname, ename), {})[lang.id] = pe.get_data(d.OffsetToData, d.Size)
    return out


def read_sz_or_ord(data, pos):
    (w,) = struct.unpack_from("<H", data, pos)
    if w == 0xFFFF:
        return struct.unpack_from("<H", data, pos + 2)[0], pos + 4
    end = pos
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def parse_dialogex(data):
    ver, sig, _help, exstyle, style, count, x, y, cx, cy = struct.unpack_from("<HHIIIHhhhh", data, 0)
    assert (ver, sig) == (1, 0xFFFF), "not an extended dialog template"
    pos = 26
    _menu, pos = read_sz_or_ord(data, pos)
    _cls, pos = read_sz_or_ord(data, pos)
    caption, pos = read_sz_or_ord(data, pos)
    font = None
    if style & DS_SETFONT:
        pt, weight, italic, charset = struct.unpack_from("<HHBB", data, pos)
        face, pos = read_sz_or_ord(data, pos + 6)
        font = (pt, weight, italic, charset, face)
    items = []
    for _ in range(count):
        pos = (pos + 3) & ~3
        _h, iex, istyle, ix, iy, icx, icy, iid = struct.unpack_from("<IIIhhhhI", data, pos)
        pos += 24
        cls, pos = read_sz_or_ord(data, pos)
        text, pos = read_sz_or_ord(data, pos)
        (extra,) = struct.unpack_from("<H", data, pos)
        pos += 2 + extra
        items.append((iid, text, cls, ix, iy, icx, icy, istyle))
    return dict(size=(x, y, cx, cy), caption=caption, font=font, style=style, exstyle=exstyle, items=items)


def string_resource(res, sid):
    block = res.get((pefile.RESOURCE_TYPE["RT_STRING"], sid // 16 + 1), {}).get(LANG_ZH_CN)
    if block is None:
        return None
    pos = 0
    for i in range(16):
        (n,) = struct.unpack_from("<H", block, pos)
        text = block[pos + 2:pos + 2 + 2 * n].decode("utf-16-le")
        pos += 2 + 2 * n
        if i == sid % 16:
            return text
    return None


WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
SHA256_OID = bytes.fromhex("0609608648016503040201")  # 2.16.840.1.101.3.4.2.1, DER


def section_name(pe, section):
    """The section's name; a long one ("/N") read from the COFF string table."""
    name = section.Name.rstrip(b"\0").decode()
    if not name.startswith("/"):
        return name
    table = pe.FILE_HEADER.PointerToSymbolTable + 18 * pe.FILE_HEADER.NumberOfSymbols
    start = table + int(name[1:])
    return bytes(pe.__data__[start:pe.__data__.find(b"\0", start)]).decode()


def gnu_debuglink(pe):
    """(file name, CRC) from the .gnu_debuglink section, or None."""
    for section in pe.sections:
        if section_name(pe, section) == ".gnu_debuglink":
            data = section.get_data()
            end = data.index(b"\0")
            crc_at = (end + 4) & ~3
            return data[:end].decode(), struct.unpack_from("<I", data, crc_at)[0]
    return None


def check_released(c, path, name, pe):
    """What scripts/release adds to a program: stripped, debug link, signature."""
    debug_sections = [n for n in (section_name(pe, s) for s in pe.sections) if n.startswith(".debug")]
    c.check(pe.FILE_HEADER.NumberOfSymbols == 0 and not debug_sections,
            f"{name}: stripped, no symbols and no debug sections {debug_sections}")

    link = gnu_debuglink(pe)
    debug_path = os.path.join(os.path.dirname(path), f"{name}.debug")
    debug = open(debug_path, "rb").read() if os.path.exists(debug_path) else b""
    c.check(link is not None and link[0] == f"{name}.debug" and link[1] == zlib.crc32(debug)
            and b".debug_info" in debug,
            f"{name}: .gnu_debuglink names {name}.debug beside it, with its CRC, holding the debug information"
            + ("" if link is None else f" ({link[0]}, {link[1]:08x})"))

    security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    data = pe.__data__
    at, size = security.VirtualAddress, security.Size
    signed = size >= 8 and at + size == len(data)
    if signed:
        length, revision, cert_type = struct.unpack_from("<IHH", data, at)
        signature = bytes(data[at + 8:at + length])
        signed = (length <= size and revision == WIN_CERT_REVISION_2_0
                  and cert_type == WIN_CERT_TYPE_PKCS_SIGNED_DATA and SHA256_OID in signature)
    c.check(signed, f"{name}: signed, a PKCS#7 certificate at the end of the file with SHA-256")


def check_program(c, path, rel, arch, want, released):
    name = rel.split("/")[-1]
    try:
        pe = pefile.PE(path)
    except Exception as e:  # noqa: BLE001 - any failure to read is a failed check
        c.check(False, f"{name}: readable PE file ({e})")
        return
    if released:
        check_released(c, path, name, pe)
    else:
        c.check(pe.FILE_HEADER.TimeDateStamp == 0,
                f"{name}: no link time in the PE header ({pe.FILE_HEADER.TimeDateStamp:#x})")
    machine, magic = (0x14C, 0x10B) if arch == "x86" else (0x8664, 0x20B)
    c.check(pe.FILE_HEADER.Machine == machine and pe.OPTIONAL_HEADER.Magic == magic,
            f"{name}: {'PE32 for i386' if arch == 'x86' else 'PE32+ for x86-64'}")
    c.check(pe.OPTIONAL_HEADER.Subsystem == 2, f"{name}: GUI subsystem")
    dlls = sorted(e.dll.decode().lower() for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []))
    foreign = [d for d in dlls if d not in WINDOWS_DLLS]
    c.check(not foreign, f"{name}: imports only Windows DLLs ({', '.join(dlls)})"
            + (f"; foreign: {foreign}" if foreign else ""))

    res = resources(pe)
    manifests = {k: v for k, v in res.items() if k[0] == pefile.RESOURCE_TYPE["RT_MANIFEST"]}
    c.check(list(manifests) == [(24, 1)] and list(manifests[(24, 1)]) == [LANG_EN_US],
            f"{name}: one manifest, resource 1, language 0x0409")
    if (24, 1) in manifests:
        root = ET.fromstring(next(iter(manifests[(24, 1)].values())))
        ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
              "ws": "http://schemas.microsoft.com/SMI/2005/WindowsSettings"}
        level = root.find(".//v3:requestedExecutionLevel", ns)
        c.check(level is not None and level.get("level") == "requireAdministrator"
                and level.get("uiAccess") == "false", f"{name}: manifest requireAdministrator, uiAccess false")
        dpi = root.find(".//ws:dpiAware", ns)
        c.check(dpi is not None and dpi.text == "true", f"{name}: manifest dpiAware true")
        ident = root.find(".//v1:dependentAssembly/v1:assemblyIdentity", ns)
        c.check(ident is not None and ident.get("name") == "Microsoft.Windows.Common-Controls"
                and ident.get("version") == "6.0.0.0" and ident.get("processorArchitecture") == arch
                and ident.get("publicKeyToken") == "6595b64144ccf1df" and ident.get("language") == "*",
                f"{name}: manifest common controls 6.0.0.0 for {arch}")
        c.check(root.find(".//{urn:schemas-microsoft-com:compatibility.v1}compatibility") is None,
                f"{name}: manifest has no supported-OS section")

    ffi = pe.VS_FIXEDFILEINFO[0] if hasattr(pe, "VS_FIXEDFILEINFO") else None
    c.check(ffi is not None and (ffi.FileVersionMS, ffi.FileVersionLS, ffi.ProductVersionMS,
                                 ffi.ProductVersionLS, ffi.FileOS, ffi.FileType)
            == (0x10000, 0x1, 0x10000, 0x1, 0x40004, 1),
            f"{name}: version 1.0.0.1, Windows NT 32-bit application")
    tables = {}
    translations = []
    for fi in getattr(pe, "FileInfo", [[]])[0]:
        for st in getattr(fi, "StringTable", []):
            tables[st.LangID.decode()] = {k.decode(): v.decode() for k, v in st.entries.items()}
        for var in getattr(fi, "Var", []):
            translations += list(var.entry.values())
    strings = tables.get("080404b0", {})
    missing = {k: v for k, v in want["version"].items() if strings.get(k) != v}
    c.check(list(tables) == ["080404b0"] and not missing,
            f"{name}: version strings in 0x0804/1200" + (f"; differ: {missing}" if missing else ""))
    c.check(translations == ["0x0804 0x04b0"], f"{name}: version translation 0x0804, 1200 ({translations})")
    c.check(set(res.get((pefile.RESOURCE_TYPE["RT_VERSION"], 1), {})) == {LANG_ZH_CN},
            f"{name}: version record in language 0x0804")

    for did, expected in want["dialogs"].items():
        raw = res.get((pefile.RESOURCE_TYPE["RT_DIALOG"], did), {}).get(LANG_ZH_CN)
        if raw is None:
            c.check(False, f"{name}: dialog {did} in language 0x0804")
            continue
        got = parse_dialogex(raw)
        for key in ("size", "caption", "font", "style", "exstyle"):
            c.check(got[key] == expected[key], f"{name}: dialog {did} {key} {got[key]!r}"
                    + ("" if got[key] == expected[key] else f" (want {expected[key]!r})"))
        def same(g, w):
            # Window class names are case-insensitive; predefined classes may
            # be stored by name or by ordinal.
            g, w = (CLASS_ORDINALS.get(v, v) for v in (g, w))
            return w is None or g == w or (isinstance(g, str) and isinstance(w, str) and g.lower() == w.lower())

        ok = len(got["items"]) == len(expected["items"]) and all(
            all(same(g, w) for g, w in zip(gi, si)) for gi, si in zip(got["items"], expected["items"]))
        c.check(ok, f"{name}: dialog {did} controls" + ("" if ok else f" {got['items']!r}"))
    layout = res.get(("AFX_DIALOG_LAYOUT", 102), {}).get(LANG_ZH_CN)
    c.check(layout == b"\x00\x00", f"{name}: dialog layout 102 is the empty version-0 record")

    group = res.get((pefile.RESOURCE_TYPE["RT_GROUP_ICON"], 128), {}).get(LANG_ZH_CN)
    images = []
    if group:
        (count,) = struct.unpack_from("<H", group, 4)
        for i in range(count):
            w, _h, _cc, _r, _planes, bpp, _size, iid = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            images.append((w or 256, bpp, iid))
    c.check([(s, b) for s, b, _ in images] == want["icons"], f"{name}: icon group 128 with 13 images {images}")
    for size, bpp, iid in images:
        data = res.get((pefile.RESOURCE_TYPE["RT_ICON"], iid), {}).get(LANG_ZH_CN, b"")
        is_png = data.startswith(b"\x89PNG")
        if is_png != (size == 256):
            c.check(False, f"{name}: icon image {size}px stored {'as PNG' if is_png else 'as DIB'}")
    for sid, text in want["strings"].items():
        got = string_resource(res, sid)
        c.check(got == text, f"{name}: string {sid} {got!r}")


def main():
    args = sys.argv[1:]
    released = args[:1] == ["--dist"]
    folder, arch = args[1:] if released else args
    c = Checks()
    for rel, want in PROGRAMS.items():
        path = f"{folder}/{rel.split('/')[-1]}" if released else f"{folder}/{rel}"
        check_program(c, path, rel, arch, want, released)
    print(f"{c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
