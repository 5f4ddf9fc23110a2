#!/usr/bin/python3
"""Builds a release's update package for TavroUpdate.

    make_package.py RELEASE_DIR --version A.B.C.D [--product ID] [--key PRIVATE.pem] -o PACKAGE.zip

RELEASE_DIR is the release as it is to be installed. The package is a zip
archive: the top folder "update/", every folder and file of the release below
it, and last the release record "update/TavroUpdate.release", which lists
every file with its SHA-256 and size. With --key it is signed as
scripts/sign-package signs (openssl on PATH). The same release, version,
product and times give the same bytes, the signature aside.

A release that the updater would refuse or apply wrongly is refused before
anything is written: every fault is named, the exit code is 1. Exit code 2
is a command line that cannot be read.

Runs on Python 3 alone (Linux: scripts/make-package; Windows: py
scripts/lib/make_package.py), openssl only for --key.
"""
import argparse
import hashlib
import os
import re
import stat
import struct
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
    """The record's text: a header, one line for each file in the package's
    order, the count."""

    def __init__(self, product, version):
        self.header = ["TavroRelease 1", "product " + product, "version " + version]
        self.lines = []
        self.files = 0

    def add_file(self, sha256, size, name):
        self.lines.append("file %s %d %s" % (sha256, size, name))
        self.files += 1

    def text(self):
        return "".join(line + "\n" for line in self.header + self.lines + ["end %d" % self.files]).encode("utf-8")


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
        deflate = zlib.compressobj(DEFLATE_LEVEL, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY) \
            if method == DEFLATED else None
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


def read_chunks(entry, digest):
    """The file's content in pieces, into digest as they pass; a file that
    changed size since the scan is refused."""
    read = 0
    try:
        with open(entry.path, "rb") as f:
            while True:
                chunk = f.read(CHUNK)
                if not chunk:
                    break
                digest.update(chunk)
                read += len(chunk)
                yield chunk
    except OSError as error:
        raise Refused("%s: cannot be read (%s)" % (entry.relative, error.strerror))
    if read != entry.size:
        raise Refused("%s: changed while the package was written" % entry.relative)


def write_package(f, entries, record, top_time):
    """Writes the package to the open file f; returns the record's text."""
    out = ZipWriter(f)
    out.folder(TOP, top_time)
    for e in entries:
        if e.is_folder:
            out.folder(e.item_name, e.mtime)
            continue
        digest = hashlib.sha256()
        out.file(e.item_name, e.mtime, read_chunks(e, digest))
        record.add_file(digest.hexdigest(), e.size, e.relative)
    text = record.text()
    out.file(TOP + RECORD_NAME, top_time, [text])
    out.finish()
    return text


def check_package(path, entries, record_text):
    """Reads the package back with Python's own zip reader: the items meant, in
    order, each file's size, the record, no comment."""
    meant = [TOP] + [e.item_name for e in entries] + [TOP + RECORD_NAME]
    sizes = {e.item_name: e.size for e in entries if not e.is_folder}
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
    return parser.parse_args(args)


def is_below(path, folder):
    folder = os.path.realpath(folder)
    try:
        return os.path.commonpath([folder, os.path.realpath(path)]) == folder
    except ValueError:  # on another drive
        return False


def check_arguments(options):
    """(SOURCE_DATE_EPOCH or None, the faults of the command line)."""
    faults = []
    version = VERSION.fullmatch(options.version)
    if not version or any(int(part) > 0xFFFF for part in version.groups()):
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
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is not None and not (re.fullmatch(r"[0-9]{1,10}", epoch, re.ASCII) and int(epoch) <= MAX_TIME):
        faults.append("SOURCE_DATE_EPOCH=%r: seconds since 1970 up to 2038" % epoch)
    return (int(epoch) if epoch is not None and not faults else None), faults


def make_package(options):
    """Writes the package; returns what to tell: (lines, warnings)."""
    epoch, faults = check_arguments(options)
    entries, release_faults = scan(options.release) if os.path.isdir(options.release) else ([], [])
    if faults or release_faults:
        raise Refused(*(faults + release_faults))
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

    out_dir = os.path.dirname(os.path.abspath(options.output))
    handle, temporary = tempfile.mkstemp(prefix=".make-package.", suffix=".zip", dir=out_dir)
    try:
        with os.fdopen(handle, "w+b") as f:
            record = write_package(f, entries, ReleaseRecord(options.product, options.version), top_time)
        check_package(temporary, entries, record)
        key = None
        if options.key is not None:
            try:
                key = package_signature.sign(temporary, options.key)
            except package_signature.Refused as refusal:
                raise Refused(str(refusal))
        os.replace(temporary, options.output)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)

    with open(options.output, "rb") as f:
        package_sum = hashlib.sha256(f.read()).hexdigest()
    folders = len(entries) - len(files)
    lines = ["wrote %s: %s %s, %d files and %d folders, %d bytes" % (
        options.output, options.product, options.version, len(files), folders, os.path.getsize(options.output))]
    if key:
        lines.append("signed with the key of SHA-256 %s" % key)
    else:
        warnings.append("no --key: the package is unsigned, and only an updater built without a key "
                        "(scripts/release without TAVRO_PACKAGE_PUBLIC_KEY) applies it")
    lines.append("package SHA-256 %s" % package_sum)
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
