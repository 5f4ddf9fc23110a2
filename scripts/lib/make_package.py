#!/usr/bin/python3
"""Builds a release's update package for TavroUpdate, and its delta packages.

    make_package.py RELEASE_DIR --version A.B.C.D [--product ID] [--key PRIVATE.pem] -o PACKAGE.zip
                    [--from OLD_RELEASE_DIR --from-version W]...

RELEASE_DIR is the release as it is to be installed. The package is a zip
archive: the top folder "update/", every folder and file of the release below
it, and last the release record "update/TavroUpdate.release", which lists
every file with its SHA-256 and size. With --key it is signed as
scripts/sign-package signs (openssl on PATH). The same release, version,
product and times give the same bytes, the signature aside.

Each --from with its --from-version adds a delta package from that older
release straight to this one, beside PACKAGE.zip as PACKAGE-from-W.zip: the
same folders, each file that changed as a patch of the old one where the
patch is clearly smaller (the smaller of zstd's and tavrodiff's), a file that
did not change as a "keep" line of the record only, every other file whole.
Every patch is applied and compared with the new file before anything is
written.

A release that the updater would refuse or apply wrongly is refused before
anything is written: every fault is named, the exit code is 1. Exit code 2
is a command line that cannot be read.

Runs on Python 3 alone (Linux: scripts/make-package; Windows: py
scripts/lib/make_package.py), openssl only for --key, zstd 1.5.0 or later and
tavrodiff (tools/, on PATH) only for --from.
"""
import argparse
import hashlib
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import package_signature  # noqa: E402

TOP = "update/"
RECORD_NAME = "TavroUpdate.release"
MAIN_PROGRAM = "Tavro.exe"
DEFAULT_PRODUCT = "Tavro"

# The updater joins the install folder (its closing backslash included) and
# an item's name after "update/" (a folder's with its closing slash) within
# 260 UTF-16 units, terminator included: 200 leave room for an install folder
# of up to 59 units.
MAX_NAME_UNITS = 200
# The updater's reader takes item names of up to 259 bytes, "update/" included.
MAX_ITEM_NAME_BYTES = 259
# The updater reads item sizes in 32 bits.
MAX_FILE_SIZE = 0xFFFFFFFF

# The updater's own files at the top of the install folder.
RESERVED_TOP_NAMES = ("TavroUpdate.release", "TavroUpdate.journal", "TavroUpdate.staging", "TavroUpdate.log",
                      "TavroUpdate.log.1", "bak_tavro.exe")
# The files the updater makes beside each target while it works.
WORK_FILE_NAME = re.compile(r"~tav[0-9a-f]{8}\.(tmp|old|del|new)", re.IGNORECASE | re.ASCII)
DEVICE_NAMES = {"CON", "PRN", "AUX", "NUL"} | {port + digit for port in ("COM", "LPT")
                                                for digit in "123456789\u00b9\u00b2\u00b3"}
# Besides control characters. A backslash is a separator to the updater.
FORBIDDEN_CHARACTERS = set('<>:"|?*\\/')

VERSION_PART = r"(0|[1-9][0-9]{0,4})"
VERSION = re.compile(r"\.".join([VERSION_PART] * 4), re.ASCII)
PRODUCT = re.compile(r"[A-Za-z0-9._-]{1,64}", re.ASCII)

# Times that the extended timestamp field carries: signed 32-bit seconds.
MAX_TIME = 0x7FFFFFFF
MIN_TIME = -0x80000000

# Patches, made and applied by zstd's own command line. A patch refers back
# into the old file from anywhere in the new one, so its window spans both:
# with neither over 64 MiB it stays within the 2^27 bytes the updater decodes
# with. A bigger file goes whole.
MAX_PATCH_FILE = 64 * 1024 * 1024
MAX_PATCH_WINDOW = 1 << 27
PATCH_LEVEL = 19
OLDEST_ZSTD = (1, 5, 0)  # earlier ones choose patch parameters wrongly for small files
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"

# Patches of the bsdiff-zstd kind, made by the vendor's tavrodiff (tools/), as
# updater/package/DiffPatchFormat.h lays them out: a header of the magic and
# six 64-bit numbers, then the control, diff and extra streams, each one zstd
# frame. A patch is of this kind only where it is smaller than zstd's own.
ZSTD_KIND, DIFF_KIND = "zstd", "bsdiff-zstd"
TAVRODIFF_FORMAT = 1  # the version tavrodiff prints for the layout below
DIFF_HEADER = struct.Struct("<8s6Q")
DIFF_MAGIC = b"TAVDIFF1"
DIFF_ENTRY = struct.Struct("<QQq")
MAX_DIFF_ENTRIES = 1 << 20
MAX_DIFF_WINDOW = 1 << 23
TAVRODIFF_TOO_MANY_ENTRIES = 3  # its exit code when the updater would take no patch of its kind

EXIT_WRITTEN, EXIT_REFUSED = 0, 1  # argparse's own exit code for a command line it cannot read: 2


class Refused(Exception):
    """What keeps the package from being written; one line for each fault."""

    def __init__(self, *faults):
        super().__init__("\n".join(faults))
        self.faults = faults


def note(text, stream=sys.stdout):
    print("make-package: %s" % text, file=stream)


# ---------------------------------------------------------------------------
# The release folder

def folded(name):
    """The name as Windows compares names: each character by its simple upper
    case, none of the expansions of full case mapping (German sharp s stays)."""
    return "".join(c.upper() if len(c.upper()) == 1 else c for c in name)


def utf16_units(text):
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def name_fault(name, at_top):
    """Why Windows or the updater cannot take name as one component of a
    path, or None."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return "the name is no valid Unicode text, so it has no UTF-8 form"
    if any(ord(c) < 32 or c in FORBIDDEN_CHARACTERS for c in name):
        return 'a character no Windows name may hold (control characters, \\ / : < > " | ? *)'
    if name[-1] in ". ":
        return "the name ends in a dot or a blank, which Windows cuts off"
    if folded(name.split(".", 1)[0].rstrip(" ")) in DEVICE_NAMES:
        return "a device name on Windows, with or without an extension"
    if WORK_FILE_NAME.fullmatch(name):
        return "the name of one of the updater's work files (~tav, 8 hex digits, .tmp .old .del .new)"
    if at_top and folded(name) in {folded(n) for n in RESERVED_TOP_NAMES}:
        return "the updater's own name at the top of the install folder"
    return None


def item_name_fault(relative, is_folder):
    """Why the updater cannot take the item named "update/" + relative (a
    folder's with its closing slash), or None."""
    name = relative + "/" if is_folder else relative
    if utf16_units(name) > MAX_NAME_UNITS:
        return "%d UTF-16 units long: at most %d fit beside the install folder" % (utf16_units(name),
                                                                                  MAX_NAME_UNITS)
    if len((TOP + name).encode("utf-8")) > MAX_ITEM_NAME_BYTES:
        return "%d bytes in UTF-8 with %s in front: the updater reads at most %d" % (
            len((TOP + name).encode("utf-8")), TOP, MAX_ITEM_NAME_BYTES)
    return None


class Entry:
    """A folder or a file of the release: its name below the release folder
    with "/" separators, and what the package needs of it."""

    def __init__(self, relative, path, is_folder, size, mtime):
        self.relative = relative
        self.path = path
        self.is_folder = is_folder
        self.size = size
        self.mtime = mtime
        self.sha256 = None  # once read

    @property
    def item_name(self):
        return TOP + self.relative + ("/" if self.is_folder else "")

    @property
    def sort_key(self):
        # Ordinal by UTF-8 bytes. A folder's name with its slash is a prefix
        # of everything below it, so every folder comes before its content.
        return self.item_name.encode("utf-8")


def is_link(info):
    """A symbolic link, or on Windows any reparse point: a junction, a mount
    point, a cloud file placeholder."""
    return stat.S_ISLNK(info.st_mode) or bool(getattr(info, "st_file_attributes", 0)
                                               & stat.FILE_ATTRIBUTE_REPARSE_POINT)


def scan(root):
    """Every folder and file below root, and every fault of the release that
    keeps it from being packaged, as (entries, faults). A fault names its
    entry by its name below root."""
    entries, faults = [], []

    def fault(relative, why):
        faults.append("%s: %s" % (relative, why))

    def walk(folder, prefix):
        try:
            with os.scandir(folder) as listing:
                names = sorted(e.name for e in listing)
        except OSError as error:
            fault(prefix.rstrip("/") or root, "the folder cannot be read (%s)" % error.strerror)
            return
        seen = {}
        for name in names:
            relative = prefix + name
            shown = relative.encode("utf-8", "backslashreplace").decode("utf-8")
            path = os.path.join(folder, name)
            why = name_fault(name, at_top=not prefix)
            if why:
                fault(shown, why)
                continue
            same = seen.setdefault(folded(name), relative)
            if same != relative:
                fault(shown, "differs from %s only in case: Windows would make them one" % same)
                continue
            try:
                info = os.lstat(path)
            except OSError as error:
                fault(shown, "cannot be read (%s)" % error.strerror)
                continue
            if is_link(info):
                fault(shown, "a link: the package holds files and folders only")
                continue
            is_folder = stat.S_ISDIR(info.st_mode)
            if not is_folder and not stat.S_ISREG(info.st_mode):
                fault(shown, "neither a file nor a folder")
                continue
            why = item_name_fault(relative, is_folder)
            if why:
                fault(shown, why)
                continue
            mtime = info.st_mtime_ns // 1000000000
            if is_folder:
                entries.append(Entry(relative, path, True, 0, mtime))
                walk(path, relative + "/")
                continue
            if info.st_size > MAX_FILE_SIZE:
                fault(shown, "%d bytes: the updater takes files of less than 4 GiB" % info.st_size)
                continue
            if not MIN_TIME <= mtime <= MAX_TIME:
                fault(shown, "modified %d seconds from 1970, outside the years 1901 to 2038 that the package "
                      "carries (set SOURCE_DATE_EPOCH)" % mtime)
                continue
            try:
                with open(path, "rb"):
                    pass
            except OSError as error:
                fault(shown, "cannot be read (%s)" % error.strerror)
                continue
            entries.append(Entry(relative, path, False, info.st_size, mtime))

    walk(root, "")
    if not faults and not any(not e.is_folder for e in entries):
        fault(root, "the release holds no file")
    main = [e for e in entries if "/" not in e.relative and folded(e.relative) == folded(MAIN_PROGRAM)]
    if main and main[0].is_folder:
        fault(main[0].relative, "a folder where the updater expects the main program")
    entries.sort(key=lambda e: e.sort_key)
    return entries, faults


def folder_times(entries):
    """Each folder's entry takes the newest time of the files below it, so that
    a copy of the release that kept its files' times (folders' times are
    rarely kept) gives the same package; a folder without a file below it
    keeps its own. The updater sets no folder's time."""
    newest = {}
    for e in entries:
        if e.is_folder:
            continue
        parts = e.relative.split("/")
        for depth in range(1, len(parts)):
            folder = "/".join(parts[:depth])
            newest[folder] = max(newest.get(folder, e.mtime), e.mtime)
    for e in entries:
        if e.is_folder:
            e.mtime = newest.get(e.relative, min(max(e.mtime, MIN_TIME), MAX_TIME))


# ---------------------------------------------------------------------------
# The release record

class ReleaseRecord:
    """The record's text: a header, a delta's "from" line, one line for each
    file in the order of the release's items, the count of those lines."""

    def __init__(self, product, version, source_version=None):
        self.header = ["TavroRelease 1", "product " + product, "version " + version]
        if source_version is not None:
            self.header.append("from " + source_version)
        self.lines = []

    def add_file(self, sha256, size, name):
        self.lines.append("file %s %d %s" % (sha256, size, name))

    def add_patch(self, kind, sha256, size, source_sha256, source_size, name):
        # A zstd patch's line names no kind, as every line did before kinds
        # were named: an updater from then applies a delta of such patches.
        named = "" if kind == ZSTD_KIND else kind + " "
        self.lines.append("patch %s%s %d %s %d %s" % (named, sha256, size, source_sha256, source_size, name))

    def add_keep(self, sha256, size, name):
        self.lines.append("keep %s %d %s" % (sha256, size, name))

    def text(self):
        return "".join(line + "\n" for line in self.header + self.lines + ["end %d" % len(self.lines)]).encode("utf-8")


# ---------------------------------------------------------------------------
# The zip archive

LOCAL_HEADER = struct.Struct("<IHHHHHIIIHH")
CENTRAL_HEADER = struct.Struct("<IHHHHHHIIIHHHHHII")
END_RECORD = struct.Struct("<IHHHHIIH")
LOCAL_SIGNATURE, CENTRAL_SIGNATURE, END_SIGNATURE = 0x04034B50, 0x02014B50, 0x06054B50
CRC_AT = 14  # in the local header: CRC-32, compressed and uncompressed size

# Every field but the name, the time, the data and the attributes is fixed.
MADE_BY = 0x0014          # host 0 (MS-DOS, FAT): the external attributes are DOS attributes; zip 2.0
VERSION_NEEDED = 20       # deflate and folders
FLAGS = 0x0800            # names are UTF-8
STORED, DEFLATED = 0, 8
DEFLATE_LEVEL = 9
DOS_FOLDER, DOS_FILE = 0x10, 0x20  # FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_ARCHIVE
# Limits of a zip archive without zip64 records; a marker value is not a value.
MAX_OFFSET = 0xFFFFFFFE
MAX_ENTRIES = 0xFFFE
CHUNK = 1 << 20


def deflater():
    """A file's compressor: raw deflate at the package's level."""
    return zlib.compressobj(DEFLATE_LEVEL, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)


def dos_stamp(seconds):
    """(time, date) of the DOS stamp: the UTC time, so that the bytes do not
    depend on the build machine's time zone, two-second steps, held to 1980 at
    the earliest."""
    t = time.gmtime(max(seconds, 315532800))
    return (t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec // 2,
            (t.tm_year - 1980) << 9 | t.tm_mon << 5 | t.tm_mday)


def timestamp_field(seconds):
    """The extended timestamp extra field (0x5455, "UT"): the modification time
    in UTC, which the updater takes over the DOS stamp."""
    return b"UT" + struct.pack("<HBi", 5, 0x01, seconds)


class ZipWriter:
    def __init__(self, f):
        self.f = f
        self.central = []

    def _local(self, name, method, seconds):
        encoded = name.encode("utf-8")
        extra = timestamp_field(seconds)
        stamp_time, stamp_date = dos_stamp(seconds)
        at = self.f.tell()
        self.f.write(LOCAL_HEADER.pack(LOCAL_SIGNATURE, VERSION_NEEDED, FLAGS, method, stamp_time, stamp_date, 0, 0,
                                       0, len(encoded), len(extra)) + encoded + extra)
        return at, encoded, extra, stamp_time, stamp_date

    def _entry(self, name, method, seconds, attributes, chunks):
        at, encoded, extra, stamp_time, stamp_date = self._local(name, method, seconds)
        crc, size, compressed = 0, 0, 0
        deflate = deflater() if method == DEFLATED else None
        for chunk in chunks:
            crc = zlib.crc32(chunk, crc)
            size += len(chunk)
            out = deflate.compress(chunk) if deflate else chunk
            compressed += len(out)
            self.f.write(out)
        if deflate:
            out = deflate.flush()
            compressed += len(out)
            self.f.write(out)
        end = self.f.tell()
        if end > MAX_OFFSET:
            raise Refused("the package would pass 4 GiB, which needs zip64")
        self.f.seek(at + CRC_AT)
        self.f.write(struct.pack("<III", crc, compressed, size))
        self.f.seek(end)
        self.central.append(CENTRAL_HEADER.pack(
            CENTRAL_SIGNATURE, MADE_BY, VERSION_NEEDED, FLAGS, method, stamp_time, stamp_date, crc, compressed, size,
            len(encoded), len(extra), 0, 0, 0, attributes, at) + encoded + extra)
        return size

    def folder(self, name, seconds):
        self._entry(name, STORED, seconds, DOS_FOLDER, [])

    def file(self, name, seconds, chunks):
        return self._entry(name, DEFLATED, seconds, DOS_FILE, chunks)

    def finish(self):
        """The central directory and the end record, without a comment: the
        signature's place."""
        start = self.f.tell()
        for header in self.central:
            self.f.write(header)
        size = self.f.tell() - start
        if start + size > MAX_OFFSET:
            raise Refused("the package would pass 4 GiB, which needs zip64")
        self.f.write(END_RECORD.pack(END_SIGNATURE, 0, 0, len(self.central), len(self.central), size, start, 0))


def read_chunks(path, size, shown, digest=None):
    """The content of the file at path in pieces, into digest as they pass; a
    file that is no longer size bytes long is refused, named shown."""
    read = 0
    try:
        with open(path, "rb") as f:
            while True:
                chunk = f.read(CHUNK)
                if not chunk:
                    break
                if digest is not None:
                    digest.update(chunk)
                read += len(chunk)
                yield chunk
    except OSError as error:
        raise Refused("%s: cannot be read (%s)" % (shown, error.strerror))
    if read != size:
        raise Refused("%s: changed while the package was written" % shown)


def content_sha256(entry):
    """The file's SHA-256, read once."""
    if entry.sha256 is None:
        digest = hashlib.sha256()
        for _ in read_chunks(entry.path, entry.size, entry.relative, digest):
            pass
        entry.sha256 = digest.hexdigest()
    return entry.sha256


def write_package(f, entries, plan, record, top_time):
    """Writes the package to the open file f, each file as plan has it (see
    plan_delta; a full package's plan is empty); returns the record's text."""
    out = ZipWriter(f)
    out.folder(TOP, top_time)
    for e in entries:
        if e.is_folder:
            out.folder(e.item_name, e.mtime)
            continue
        how = plan.get(e.relative)
        if how is KEEP:
            record.add_keep(e.sha256, e.size, e.relative)
        elif how is not None:
            out.file(e.item_name, e.mtime, read_chunks(how.path, how.size, e.relative + " (its patch)"))
            record.add_patch(how.kind, e.sha256, e.size, how.source_sha256, how.source_size, e.relative)
        else:
            digest = hashlib.sha256()
            out.file(e.item_name, e.mtime, read_chunks(e.path, e.size, e.relative, digest))
            if e.sha256 not in (None, digest.hexdigest()):
                raise Refused("%s: changed while the package was written" % e.relative)
            e.sha256 = digest.hexdigest()
            record.add_file(e.sha256, e.size, e.relative)
    text = record.text()
    out.file(TOP + RECORD_NAME, top_time, [text])
    out.finish()
    return text


def check_package(path, entries, plan, record_text):
    """Reads the package back with Python's own zip reader: the items meant, in
    order, each file's size, the record, no comment."""
    meant, sizes = [TOP], {}
    for e in entries:
        how = plan.get(e.relative)
        if how is not KEEP:
            meant.append(e.item_name)
        if how is not KEEP and not e.is_folder:
            sizes[e.item_name] = e.size if how is None else how.size
    meant.append(TOP + RECORD_NAME)
    sizes[TOP + RECORD_NAME] = len(record_text)
    try:
        with zipfile.ZipFile(path) as zf:
            infos = zf.infolist()
            found = [i.filename for i in infos]
            wrong = [i.filename for i in infos if i.filename in sizes and i.file_size != sizes[i.filename]]
            record = zf.read(TOP + RECORD_NAME) if found == meant else None
            comment = zf.comment
    except (zipfile.BadZipFile, OSError) as error:
        raise Refused("the package written does not read back: %s" % error)
    if found != meant or wrong or record != record_text or comment:
        raise Refused("the package written does not read back as meant (items %s, sizes %s, record %s)" % (
            "as meant" if found == meant else "differ", wrong or "as meant",
            "as meant" if record == record_text else "differs"))


# ---------------------------------------------------------------------------
# Delta packages

KEEP = object()  # a file the delta leaves as installed


class Patch:
    """A delta's patch file of a release file, its kind, and the old file it
    applies to."""

    def __init__(self, path, kind, source_sha256, source_size):
        self.path = path
        self.size = os.path.getsize(path)
        self.carried = deflated_size(path, self.size, path)  # as the package carries it
        self.kind = kind
        self.source_sha256 = source_sha256
        self.source_size = source_size


def find_zstd():
    """(zstd's path, its version) or (None, the fault)."""
    path = shutil.which("zstd")
    if path is None:
        return None, "zstd: not found on PATH, and --from needs zstd %d.%d.%d or later" % OLDEST_ZSTD
    try:
        done = subprocess.run([path, "-q", "-V"], capture_output=True, text=True)
    except OSError as error:
        return None, "%s: cannot be run (%s)" % (path, error.strerror)
    version = re.fullmatch(r"v?([0-9]+)\.([0-9]+)\.([0-9]+)\s*", done.stdout, re.ASCII)
    if not version or tuple(int(part) for part in version.groups()) < OLDEST_ZSTD:
        return None, "%s: version %r, and --from needs zstd %d.%d.%d or later" % (
            (path, done.stdout.strip()) + OLDEST_ZSTD)
    return path, ".".join(version.groups())


def find_tavrodiff():
    """(tavrodiff's path, what it says makes its bytes) or (None, the
    fault)."""
    path = shutil.which("tavrodiff")
    if path is None:
        return None, ("tavrodiff: not found on PATH, and --from needs it (tools/: scripts/make-package builds it on "
                      "Linux; on Windows the x86_64 build's tavrodiff.exe)")
    try:
        done = subprocess.run([path, "--version"], capture_output=True, text=True)
    except OSError as error:
        return None, "%s: cannot be run (%s)" % (path, error.strerror)
    version = re.fullmatch(r"tavrodiff ([0-9]+) (.*\S)\s*", done.stdout, re.ASCII)
    if not version or int(version.group(1)) != TAVRODIFF_FORMAT:
        return None, "%s: version %r, and this command checks the patches of tavrodiff %d" % (
            path, done.stdout.strip(), TAVRODIFF_FORMAT)
    return path, done.stdout.strip()


def last_line(message):
    """The last line zstd wrote to its stderr: its error."""
    lines = message.decode("utf-8", "replace").strip().splitlines()
    return lines[-1] if lines else "no message"


def deflated_size(path, size, shown):
    """The size of the file at path, of size bytes, as the package would carry
    it; shown names it in a refusal."""
    deflate, carried = deflater(), 0
    for chunk in read_chunks(path, size, shown):
        carried += len(deflate.compress(chunk))
    return carried + len(deflate.flush())


def frame_window(data):
    """The window in bytes that decoding data takes, if data is exactly one
    zstd frame; None otherwise."""
    if len(data) < 6 or data[:4] != ZSTD_MAGIC:
        return None
    descriptor = data[4]
    single_segment, checksum, reserved = descriptor >> 5 & 1, descriptor >> 2 & 1, descriptor >> 3 & 1
    if reserved:
        return None
    at = 5
    if not single_segment:
        exponent, mantissa = data[at] >> 3, data[at] & 7
        at += 1
        base = 1 << (10 + exponent)
        window = base + (base >> 3) * mantissa
    at += (0, 1, 2, 4)[descriptor & 3]  # the dictionary id
    content_bytes = (single_segment, 2, 4, 8)[descriptor >> 6]
    if at + content_bytes > len(data):
        return None
    if single_segment:  # the window is the content
        window = int.from_bytes(data[at:at + content_bytes], "little") + (256 if content_bytes == 2 else 0)
    at += content_bytes
    while True:
        if at + 3 > len(data):
            return None
        header = int.from_bytes(data[at:at + 3], "little")
        last, kind, size = header & 1, header >> 1 & 3, header >> 3
        if kind == 3:
            return None
        at += 3 + (1 if kind == 1 else size)  # a run of one byte, or the block's bytes
        if last:
            break
    return window if at + 4 * checksum == len(data) else None


def check_patch(zstd, source, patch, result, name):
    """Refuses the patch, naming the file, unless it is one zstd frame whose
    window is at most 2^27 bytes and zstd's decompressor turns the file at
    source into exactly the bytes of the file at result. Returns the SHA-256
    of what it gives."""
    with open(patch, "rb") as f:
        data = f.read()
    window = frame_window(data)
    if window is None:
        raise Refused("%s: its patch is not one zstd frame" % name)
    if window > MAX_PATCH_WINDOW:
        raise Refused("%s: its patch needs a window of %d bytes, over the 2^27 the updater allows" % (name, window))
    # zstd is given no name but the source's, in its own folder: zstd.exe
    # reads its command line in the Windows code page.
    folder, source_name = os.path.split(os.path.abspath(source))
    digest, same = hashlib.sha256(), True
    with open(patch, "rb") as stdin, open(result, "rb") as expected:
        with subprocess.Popen([zstd, "-q", "-d", "--patch-from=" + source_name, "--memory=128MB", "-c"], cwd=folder,
                              stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as decoder:
            for chunk in iter(lambda: decoder.stdout.read(CHUNK), b""):
                digest.update(chunk)
                same = same and expected.read(len(chunk)) == chunk
            errors = decoder.stderr.read()
        same = same and expected.read(1) == b""
    if decoder.returncode != 0:
        raise Refused("%s: zstd cannot apply its patch to the old file (%s)" % (name, last_line(errors)))
    if not same:
        raise Refused("%s: its patch applied to the old file does not give the new file" % name)
    return digest.hexdigest()


def added(diff, old):
    """Each byte of diff plus old's byte at the same place, modulo 256. The
    bytes go one to each 16-bit lane of two big numbers, where no sum carries
    into the next lane, so that Python adds all of them in one addition."""
    if not diff:
        return b""
    lanes = []
    for data in (diff, old):
        spread = bytearray(2 * len(data))
        spread[1::2] = data
        lanes.append(int.from_bytes(spread, "big"))
    return (lanes[0] + lanes[1]).to_bytes(2 * len(diff), "big")[1::2]


def apply_diff_patch(zstd, old, data, name):
    """What the bsdiff-zstd patch data makes of the bytes old, applied here by
    code other than tavrodiff's, with zstd's own decompressor for its
    streams. Refuses it, naming the file, unless it is such a patch as the
    updater takes: its header, three streams that end where the patch does,
    each exactly one zstd frame that declares its size and asks for a window
    of at most 2^23 bytes, every control entry within both files."""
    if len(data) < DIFF_HEADER.size or data[:len(DIFF_MAGIC)] != DIFF_MAGIC:
        raise Refused("%s: its patch is not a bsdiff-zstd patch" % name)
    _, result_size, source_size, entries, *lengths = DIFF_HEADER.unpack_from(data)
    if source_size != len(old) or entries > MAX_DIFF_ENTRIES or DIFF_HEADER.size + sum(lengths) != len(data):
        raise Refused("%s: its patch's header does not fit the old file and the patch" % name)
    streams, at = [], DIFF_HEADER.size
    for stream, length in zip(("control", "diff", "extra"), lengths):
        frame = data[at:at + length]
        at += length
        window = frame_window(frame)
        # A frame of one segment always gives its size; another, where its
        # two top bits are not both 0.
        if window is None or not (frame[4] >> 6 or frame[4] >> 5 & 1):
            raise Refused("%s: its patch's %s stream is not one zstd frame that gives its size" % (name, stream))
        if window > MAX_DIFF_WINDOW:
            raise Refused("%s: its patch's %s stream needs a window of %d bytes, over the 2^23 the updater allows"
                          % (name, stream, window))
        done = subprocess.run([zstd, "-q", "-d", "-c"], input=frame, capture_output=True)
        if done.returncode != 0:
            raise Refused("%s: zstd cannot decode its patch's %s stream (%s)" % (name, stream, last_line(done.stderr)))
        streams.append(done.stdout)
    control, diff, extra = streams
    if len(control) != entries * DIFF_ENTRY.size:
        raise Refused("%s: its patch's control stream does not hold %d entries" % (name, entries))
    # Every entry within both files, as the updater checks it; the pieces of
    # the result in order, the diff bytes added to the old file's all at once.
    pieces, old_pieces, old_at, diff_at, extra_at = [], [], 0, 0, 0
    for add, copy, seek in DIFF_ENTRY.iter_unpack(control):
        if old_at + add > len(old) or not 0 <= old_at + add + seek <= len(old):
            raise Refused("%s: its patch reads outside the old file" % name)
        old_pieces.append(old[old_at:old_at + add])
        pieces.append((diff_at, add, extra_at, copy))
        old_at += add + seek
        diff_at += add
        extra_at += copy
    if diff_at != len(diff) or extra_at != len(extra) or diff_at + extra_at != result_size:
        raise Refused("%s: its patch's streams are not the sizes its entries give" % name)
    new = added(diff, b"".join(old_pieces))
    return b"".join(new[d:d + a] + extra[x:x + c] for d, a, x, c in pieces)


def check_diff_patch(zstd, source, patch, result, name):
    """Refuses the bsdiff-zstd patch, naming the file, unless
    apply_diff_patch takes it and it turns the file at source into exactly the
    bytes of the file at result. Returns the SHA-256 of what it gives."""
    with open(patch, "rb") as f:
        data = f.read()
    with open(source, "rb") as f:
        made = apply_diff_patch(zstd, f.read(), data, name)
    with open(result, "rb") as f:
        if f.read() != made:
            raise Refused("%s: its patch applied to the old file does not give the new file" % name)
    return hashlib.sha256(made).hexdigest()


def make_patch(zstd, tavrodiff, source, entry, work):
    """The smaller of the Patches that zstd and tavrodiff make to turn the old
    release's file source into entry's file, as the package carries them
    (zstd's of two the same size), made and checked in the folder work, which
    holds nothing else."""
    # A copy of the old file under a plain name: the patch is made from the
    # bytes its SHA-256 is of, and zstd sees no name of the release.
    copy = os.path.join(work, "source")
    digest = hashlib.sha256()
    with open(copy, "wb") as f:
        for chunk in read_chunks(source.path, source.size, source.relative + " (the old release's)", digest):
            f.write(chunk)
    made = []
    patch = os.path.join(work, "patch.zst")
    with open(entry.path, "rb") as stdin, open(patch, "wb") as stdout:
        done = subprocess.run([zstd, "-q", "-%d" % PATCH_LEVEL, "--single-thread", "--patch-from=source",
                               "--stream-size=%d" % entry.size, "-c"], cwd=work, stdin=stdin, stdout=stdout,
                              stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise Refused("%s: zstd cannot make its patch (%s)" % (entry.relative, last_line(done.stderr)))
    made.append(Patch(patch, ZSTD_KIND, digest.hexdigest(), source.size))
    # tavrodiff takes names as Windows gives them (UTF-16): the release's own
    # is no trouble to it.
    patch = os.path.join(work, "patch.diff")
    done = subprocess.run([tavrodiff, "source", os.path.abspath(entry.path), "patch.diff"], cwd=work,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode not in (0, TAVRODIFF_TOO_MANY_ENTRIES):
        raise Refused("%s: tavrodiff cannot make its patch (%s)" % (entry.relative, last_line(done.stderr)))
    if done.returncode == 0:
        made.append(Patch(patch, DIFF_KIND, digest.hexdigest(), source.size))
    chosen = min(made, key=lambda p: p.carried)
    check = check_patch if chosen.kind == ZSTD_KIND else check_diff_patch
    sha256 = check(zstd, copy, chosen.path, entry.path, entry.relative)
    if sha256 != content_sha256(entry):
        raise Refused("%s: changed while the package was written" % entry.relative)
    for other in made:
        if other is not chosen:
            os.remove(other.path)
    return chosen


def worth_patching(patch, entry):
    """A patch must be clearly smaller than the file it stands for: at most
    three quarters of the file deflated as the package would carry it. What
    a patch saves below that is not worth the updater's reading the
    installed file, nor a failed update where that file is not as shipped."""
    return 4 * patch.size <= 3 * deflated_size(entry.path, entry.size, entry.relative)


def plan_delta(zstd, tavrodiff, entries, old_entries, work):
    """What a delta from the old release carries of each file of the
    release, by its name: KEEP for a file as the old release has it, a Patch,
    or (no entry) the whole file. The patches are files in the folder work."""
    old = {e.relative: e for e in old_entries if not e.is_folder}
    plan = {}
    for n, e in enumerate(entries):
        source = None if e.is_folder else old.get(e.relative)
        if source is None:
            continue
        if e.size == source.size and content_sha256(e) == content_sha256(source):
            plan[e.relative] = KEEP
            continue
        if not (0 < e.size <= MAX_PATCH_FILE and 0 < source.size <= MAX_PATCH_FILE):
            continue
        folder = os.path.join(work, "%d" % n)
        os.mkdir(folder)
        patch = make_patch(zstd, tavrodiff, source, e, folder)
        os.remove(os.path.join(folder, "source"))
        if worth_patching(patch, e):
            plan[e.relative] = patch
        else:
            shutil.rmtree(folder)
    return plan


# ---------------------------------------------------------------------------
# The command

def parse(args):
    parser = argparse.ArgumentParser(prog="make-package", description=__doc__.split("\n\n")[0])
    parser.add_argument("release", metavar="RELEASE_DIR", help="the release as it is to be installed")
    parser.add_argument("--version", required=True, metavar="A.B.C.D",
                        help="four decimal parts, each 0 to 65535, without leading zeros")
    parser.add_argument("--product", default=DEFAULT_PRODUCT, metavar="ID",
                        help="1 to 64 of A-Z a-z 0-9 . _ - (default: %(default)s)")
    parser.add_argument("--key", metavar="PRIVATE.pem",
                        help="the vendor's private key (scripts/sign-package --new-key); without it the package "
                             "is unsigned")
    parser.add_argument("-o", dest="output", required=True, metavar="PACKAGE.zip", help="the package to write")
    parser.add_argument("--from", dest="sources", action="append", default=[], metavar="OLD_RELEASE_DIR",
                        help="an older release, as it was packaged, to build a delta package from; each --from "
                             "with its --from-version, in order")
    parser.add_argument("--from-version", dest="source_versions", action="append", default=[], metavar="W",
                        help="the older release's version, lower than --version; its delta package is "
                             "PACKAGE-from-W.zip")
    return parser.parse_args(args)


def version_parts(text):
    """The four parts of a version, or None for no version."""
    version = VERSION.fullmatch(text)
    if not version or any(int(part) > 0xFFFF for part in version.groups()):
        return None
    return tuple(int(part) for part in version.groups())


def delta_output(output, source_version):
    """Where the delta package from source_version goes: beside the package,
    "-from-" and the version after its name (Tavro-2.4.0.1-from-2.3.0.0.zip)."""
    stem, extension = os.path.splitext(output)
    return "%s-from-%s%s" % (stem, source_version, extension)


def is_below(path, folder):
    folder = os.path.realpath(folder)
    try:
        return os.path.commonpath([folder, os.path.realpath(path)]) == folder
    except ValueError:  # on another drive
        return False


def check_arguments(options):
    """(SOURCE_DATE_EPOCH or None, the faults of the command line)."""
    faults = []
    version = version_parts(options.version)
    if version is None:
        faults.append("--version %r: four decimal parts, each 0 to 65535, without leading zeros (2.4.0.1)"
                      % options.version)
    if not PRODUCT.fullmatch(options.product):
        faults.append("--product %r: 1 to 64 of A-Z a-z 0-9 . _ -" % options.product)
    if not os.path.isdir(options.release):
        faults.append("%s: no release folder" % options.release)
    if options.key is not None and not os.path.isfile(options.key):
        faults.append("--key %s: no such file" % options.key)
    out_dir = os.path.dirname(os.path.abspath(options.output))
    if not os.path.isdir(out_dir):
        faults.append("-o %s: no folder %s" % (options.output, out_dir))
    elif os.path.isdir(options.output):
        faults.append("-o %s: a folder" % options.output)
    elif os.path.isdir(options.release) and is_below(options.output, options.release):
        faults.append("-o %s: inside the release folder, the package would be part of the next one"
                      % options.output)
    if len(options.sources) != len(options.source_versions):
        faults.append("%d --from and %d --from-version: each older release needs its version"
                      % (len(options.sources), len(options.source_versions)))
    seen = set()
    for source, source_version in zip(options.sources, options.source_versions):
        if not os.path.isdir(source):
            faults.append("--from %s: no release folder" % source)
        parts = version_parts(source_version)
        if parts is None:
            faults.append("--from-version %r: four decimal parts, each 0 to 65535, without leading zeros (2.3.0.0)"
                          % source_version)
        elif version is not None and parts >= version:
            faults.append("--from-version %s: not lower than --version %s" % (source_version, options.version))
        elif source_version in seen:
            faults.append("--from-version %s: given twice" % source_version)
        elif os.path.isdir(delta_output(options.output, source_version)):
            faults.append("%s: a folder" % delta_output(options.output, source_version))
        seen.add(source_version)
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is not None and not (re.fullmatch(r"[0-9]{1,10}", epoch, re.ASCII) and int(epoch) <= MAX_TIME):
        faults.append("SOURCE_DATE_EPOCH=%r: seconds since 1970 up to 2038" % epoch)
    return (int(epoch) if epoch is not None and not faults else None), faults


def make_package(options):
    """Writes the package and its delta packages; returns what to tell:
    (lines, warnings)."""
    epoch, faults = check_arguments(options)
    entries, release_faults = scan(options.release) if os.path.isdir(options.release) else ([], [])
    faults += release_faults
    sources = []  # (version, entries) of each older release
    for source, source_version in zip(options.sources, options.source_versions):
        if os.path.isdir(source):
            old_entries, old_faults = scan(source)
            faults += ["--from %s: %s" % (source, fault) for fault in old_faults]
            sources.append((source_version, old_entries))
    zstd = tavrodiff = None
    if options.sources:
        zstd, zstd_version = find_zstd()
        if zstd is None:
            faults.append(zstd_version)
        tavrodiff, tavrodiff_version = find_tavrodiff()
        if tavrodiff is None:
            faults.append(tavrodiff_version)
    if faults:
        raise Refused(*faults)
    if len(entries) + 2 > MAX_ENTRIES:
        raise Refused("%d folders and files: a zip archive without zip64 holds %d items, the top folder and "
                      "the record among them" % (len(entries), MAX_ENTRIES))
    warnings = []
    if not any(folded(e.relative) == folded(MAIN_PROGRAM) for e in entries):
        warnings.append("no %s at the top of the release: the update leaves the installed one as it is"
                        % MAIN_PROGRAM)
    if epoch is not None:
        for e in entries:
            e.mtime = epoch
    else:
        folder_times(entries)
    files = [e for e in entries if not e.is_folder]
    top_time = epoch if epoch is not None else max(e.mtime for e in files)

    # Every package is written, read back and signed in a folder beside them
    # first; they take their places only when all are.
    out_dir = os.path.dirname(os.path.abspath(options.output))
    work = tempfile.mkdtemp(prefix=".make-package.", dir=out_dir)
    try:
        packages = [(options.output, None, {})]
        for n, (source_version, old_entries) in enumerate(sources):
            patches = os.path.join(work, "patches%d" % n)
            os.mkdir(patches)
            packages.append((delta_output(options.output, source_version), source_version,
                             plan_delta(zstd, tavrodiff, entries, old_entries, patches)))
        key, written = None, []
        for n, (output, source_version, plan) in enumerate(packages):
            temporary = os.path.join(work, "package%d.zip" % n)
            with open(temporary, "w+b") as f:
                record = write_package(f, entries, plan, ReleaseRecord(options.product, options.version,
                                                                       source_version), top_time)
            check_package(temporary, entries, plan, record)
            if options.key is not None:
                try:
                    key = package_signature.sign(temporary, options.key)
                except package_signature.Refused as refusal:
                    raise Refused(str(refusal))
            written.append(temporary)
        for temporary, (output, _, _) in zip(written, packages):
            os.replace(temporary, output)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    lines = []
    for output, source_version, plan in packages:
        with open(output, "rb") as f:
            package_sum = hashlib.sha256(f.read()).hexdigest()
        kept = sum(1 for how in plan.values() if how is KEEP)
        patched = len(plan) - kept
        diffs = sum(1 for how in plan.values() if how is not KEEP and how.kind == DIFF_KIND)
        if source_version is None:
            what = "%s %s, %d files" % (options.product, options.version, len(files))
        else:
            what = "%s %s from %s, %d files whole, %d patched (%d of them %s), %d kept" % (
                options.product, options.version, source_version, len(files) - len(plan), patched, diffs, DIFF_KIND,
                kept)
        lines.append("wrote %s: %s and %d folders, %d bytes" % (output, what, len(entries) - len(files),
                                                                 os.path.getsize(output)))
        lines.append("package SHA-256 %s" % package_sum)
    if sources:
        lines.append("patches made by zstd %s and by %s: other versions may make other bytes"
                     % (zstd_version, tavrodiff_version))
    if key:
        lines.append("signed with the key of SHA-256 %s" % key)
    else:
        warnings.append("no --key: the %s unsigned, and only an updater built without a key "
                        "(scripts/release without TAVRO_PACKAGE_PUBLIC_KEY) applies %s"
                        % (("packages are", "them") if sources else ("package is", "it")))
    return lines, warnings


def main(args):
    # Names the console's code page cannot show are shown escaped.
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="backslashreplace")
    options = parse(args)
    try:
        lines, warnings = make_package(options)
    except OSError as error:
        note("%s: %s" % (error.filename or options.output, error.strerror), sys.stderr)
        note("refused: no package written", sys.stderr)
        return EXIT_REFUSED
    except Refused as refusal:
        for fault in refusal.faults:
            note(fault, sys.stderr)
        note("refused: no package written", sys.stderr)
        return EXIT_REFUSED
    for warning in warnings:
        note("warning: " + warning, sys.stderr)
    for line in lines:
        note(line)
    return EXIT_WRITTEN


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
