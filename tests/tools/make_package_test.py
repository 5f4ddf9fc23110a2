#!/usr/bin/python3
"""scripts/make-package: the releases it refuses, the package it writes as
read back by Python's zip reader and openssl, and the same bytes from the
same release; delta packages read back and their patches applied (zstd's by
zstd), each file's the smaller of zstd's and tavrodiff's, a patch that does
not give the new file refused."""
import base64
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
import make_package as tool  # noqa: E402
import package_signature  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import zip_fixtures  # noqa: E402

# As root the command would read what no one may read: it runs without root's
# file-permission override, as a program on Windows runs.
AS_USER = ["setpriv", "--bounding-set=-all", "--inh-caps=-all"] \
    if os.geteuid() == 0 and shutil.which("setpriv") else []


def make_package(*args, env=None):
    environment = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    environment.update(env or {})
    return subprocess.run(AS_USER + ["bash", os.path.join(ROOT, "scripts", "make-package")] + list(args),
                          capture_output=True, text=True, env=environment)


def tool_run(script, *args, env=None):
    """Python code run as the command runs, the tool importable as make_package."""
    return subprocess.run(AS_USER + [sys.executable, "-c", script, os.path.join(ROOT, "scripts", "lib")] + list(args),
                          capture_output=True, text=True, env=env)


def make_tree(root, files):
    """files: name below root -> bytes, or None for a folder."""
    for name, data in files.items():
        path = os.path.join(root, name)
        if data is None:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def stripped(path):
    """The package's bytes that its signature covers, from a copy."""
    copy = path + ".stripped"
    shutil.copyfile(path, copy)
    package_signature.unsigned(copy)
    with open(copy, "rb") as f:
        return f.read()


def der_signature(raw):
    """r and s as 32 bytes each, as openssl takes them: a DER sequence."""
    def integer(value):
        value = value.lstrip(b"\0")
        if not value or value[0] & 0x80:
            value = b"\0" + value
        return bytes([0x02, len(value)]) + value
    body = integer(raw[:32]) + integer(raw[32:])
    return bytes([0x30, len(body)]) + body


def local_extra(path, info):
    with open(path, "rb") as f:
        f.seek(info.header_offset + 26)
        name_length, extra_length = struct.unpack("<HH", f.read(4))
        f.seek(name_length, os.SEEK_CUR)
        return f.read(extra_length)


class Temp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="make_package_test.")
        cls.key_dir = os.path.join(cls.work, "key")
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "sign-package"), "--new-key", cls.key_dir],
                       check=True, stdout=subprocess.DEVNULL)
        cls.key = os.path.join(cls.key_dir, "private.pem")
        cls.public = os.path.join(cls.key_dir, "public.pem")

    @classmethod
    def tearDownClass(cls):
        for folder, folders, _ in os.walk(cls.work):
            for name in folders:
                os.chmod(os.path.join(folder, name), 0o755)
        shutil.rmtree(cls.work)

    def fresh(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path)
        return path


# ---------------------------------------------------------------------------
# Refusals

BASE = {"Tavro.exe": b"MZ main", "readme.txt": b"readme"}
LONG_FOLDER = "d" * 100


def case(names, files=None, setup=None, args=None, env=None, base=True, unreadable=False):
    """names: what the message must name. args: in place of --version 2.4.0.1."""
    return dict(names=names, files=dict(BASE if base else {}, **(files or {})), setup=setup,
                args=args or ["--version", "2.4.0.1"], env=env, unreadable=unreadable)


def in_release(action):
    return lambda release, work, key_dir: action(release)


def with_old(*more, action=None):
    """Arguments naming an older release beside the release ("OLD" in more
    stands for its folder)."""
    def setup(release, work, key_dir):
        old = os.path.join(work, "old")
        make_tree(old, {"Tavro.exe": b"MZ old"})
        if action:
            action(old)
        return [old if arg == "OLD" else arg for arg in more]
    return setup


def junk_key(work):
    with open(os.path.join(work, "junk.pem"), "w") as f:
        f.write("no key")
    return ["--key", os.path.join(work, "junk.pem")]


REFUSALS = {
    # Names Windows cannot hold.
    "device": case(["lib/CON.dll"], {"lib/CON.dll": b"x"}),
    "device without extension": case(["nul"], {"nul": b"x"}),
    "device in lower case with superscript": case(["com\u00b9.txt"], {"com\u00b9.txt": b"x"}),
    "printer port": case(["LPT9.log"], {"LPT9.log": b"x"}),
    "device with blank before the dot": case(["aux .txt"], {"aux .txt": b"x"}),
    "colon": case(["a:b.txt"], {"a:b.txt": b"x"}),
    "question mark": case(["what?.txt"], {"what?.txt": b"x"}),
    "pipe": case(["pipe|.txt"], {"pipe|.txt": b"x"}),
    "quote": case(['quote".txt'], {'quote".txt': b"x"}),
    "star": case(["star*.txt"], {"star*.txt": b"x"}),
    "angle brackets": case(["lt<gt>.txt"], {"lt<gt>.txt": b"x"}),
    "control character": case(["tab\t.txt"], {"tab\t.txt": b"x"}),
    "backslash, a separator on Windows": case(["back\\slash.txt"], {"back\\slash.txt": b"x"}),
    "trailing dot": case(["name."], {"name.": b"x"}),
    "folder with a trailing blank": case(["lib "], {"lib /x.dll": b"x"}),
    # One file on Windows.
    "files differing in case": case(["README.TXT", "readme.txt"], {"README.TXT": b"X"}),
    "folders differing in case": case(["Lib", "lib"], {"Lib/a.dll": b"a", "lib/b.dll": b"b"}),
    # Past the updater's length.
    "201 units": case([LONG_FOLDER + "/" + "f" * 100], {LONG_FOLDER + "/" + "f" * 100: b"x"}),
    "201 units, one character outside the BMP":
        case([LONG_FOLDER + "/" + "f" * 98 + "\U0001d11e"], {LONG_FOLDER + "/" + "f" * 98 + "\U0001d11e": b"x"}),
    "folder of 201 units with its slash": case([LONG_FOLDER + "/" + "e" * 99], {LONG_FOLDER + "/" + "e" * 99: None}),
    "86 units but 263 bytes of UTF-8":
        case(["\u4e2d" * 40 + "/" + "\u6587" * 45], {"\u4e2d" * 40 + "/" + "\u6587" * 45: b"x"}),
    # Links, and what cannot be read.
    "link to a file": case(["link.exe"], setup=in_release(lambda r: os.symlink("Tavro.exe", r + "/link.exe"))),
    "link to a folder below": case(["sub/lib"], {"sub/a.txt": b"a", "lib/b.txt": b"b"},
                                   setup=in_release(lambda r: os.symlink("../lib", r + "/sub/lib"))),
    "dangling link": case(["dangling"], setup=in_release(lambda r: os.symlink("nowhere", r + "/dangling"))),
    "unreadable file": case(["secret.dat"], {"secret.dat": b"s"},
                            setup=in_release(lambda r: os.chmod(r + "/secret.dat", 0)), unreadable=True),
    "unreadable folder": case(["locked"], {"locked/a.txt": b"a"},
                              setup=in_release(lambda r: os.chmod(r + "/locked", 0)), unreadable=True),
    "pipe in the folder": case(["queue"], setup=in_release(lambda r: os.mkfifo(r + "/queue"))),
    "4 GiB": case(["big.bin"], {"big.bin": b""}, setup=in_release(lambda r: os.truncate(r + "/big.bin", 1 << 32))),
    "time past 2038": case(["late.txt"], {"late.txt": b"l"},
                           setup=in_release(lambda r: os.utime(r + "/late.txt", (1 << 31, 1 << 31)))),
    # The updater's own names.
    "record's name": case(["TavroUpdate.release"], {"TavroUpdate.release": b"r"}),
    "journal's name in another case": case(["tavroupdate.JOURNAL"], {"tavroupdate.JOURNAL": b"j"}),
    "staging folder": case(["TavroUpdate.staging"], {"TavroUpdate.staging/x.txt": b"x"}),
    "log": case(["TavroUpdate.log"], {"TavroUpdate.log": b"l"}),
    "older log": case(["TavroUpdate.LOG.1"], {"TavroUpdate.LOG.1": b"l"}),
    "backup of the main program": case(["BAK_TAVRO.EXE"], {"BAK_TAVRO.EXE": b"b"}),
    "work file below the top": case(["lib/~tav0000ABCD.tmp"], {"lib/~tav0000ABCD.tmp": b"w"}),
    "work file in upper case": case(["~TAV12345678.OLD"], {"~TAV12345678.OLD": b"w"}),
    "work file deep down": case(["deep/er/~tavdeadbeef.del"], {"deep/er/~tavdeadbeef.del": b"w"}),
    "work folder": case(["~tav00000000.new"], {"~tav00000000.new/a.txt": b"w"}),
    # What a release must be.
    "main program as a folder": case(["Tavro.exe"], {"Tavro.exe": None, "Tavro.exe/x": b"x"}, base=False),
    "empty release": case(["release"], {"plugins": None}, base=False),
    # The command line.
    "three parts": case(["2.4.0"], args=["--version", "2.4.0"]),
    "leading zero": case(["2.4.0.01"], args=["--version", "2.4.0.01"]),
    "part past 65535": case(["2.4.0.65536"], args=["--version", "2.4.0.65536"]),
    "five parts": case(["2.4.0.1.5"], args=["--version", "2.4.0.1.5"]),
    "letter": case(["v2.4.0.1"], args=["--version", "v2.4.0.1"]),
    "wide digit": case(["\uff12.4.0.1"], args=["--version", "\uff12.4.0.1"]),
    "line end": case(["2.4.0.1\\n"], args=["--version", "2.4.0.1\n"]),
    "empty version": case(["--version ''"], args=["--version", ""]),
    "empty product": case(["--product ''"], args=["--version", "2.4.0.1", "--product", ""]),
    "product with a blank": case(["a b"], args=["--version", "2.4.0.1", "--product", "a b"]),
    "product of 65": case(["x" * 65], args=["--version", "2.4.0.1", "--product", "x" * 65]),
    "product with a slash": case(["Tavro/2"], args=["--version", "2.4.0.1", "--product", "Tavro/2"]),
    "product with an accent": case(["T\u00e1vro"], args=["--version", "2.4.0.1", "--product", "T\u00e1vro"]),
    "source date epoch": case(["yesterday"], env={"SOURCE_DATE_EPOCH": "yesterday"}),
    "negative source date epoch": case(["-1"], env={"SOURCE_DATE_EPOCH": "-1"}),
    # Keys, which openssl reads once the package is written aside, and the
    # package's place.
    "no key file": case(["missing.pem"], setup=lambda r, w, k: ["--key", w + "/missing.pem"]),
    "public key": case(["public.pem"], setup=lambda r, w, k: ["--key", k + "/public.pem"]),
    "no key at all": case(["junk.pem"], setup=lambda r, w, k: junk_key(w)),
    "package inside the release": case(["inside.zip"], {"lib/a.dll": b"a"},
                                       setup=lambda r, w, k: ["-o", r + "/lib/inside.zip"]),
    # Delta packages.
    "--from without --from-version": case(["--from-version"], setup=with_old("--from", "OLD")),
    "--from-version without --from": case(["--from-version"], setup=with_old("--from-version", "2.3.0.0")),
    "from the same version": case(["--from-version 2.4.0.1"],
                                  setup=with_old("--from", "OLD", "--from-version", "2.4.0.1")),
    "from a later version, earlier as text": case(["--from-version 2.10.0.0"],
                                                   setup=with_old("--from", "OLD", "--from-version", "2.10.0.0")),
    "from three parts": case(["2.3.0"], setup=with_old("--from", "OLD", "--from-version", "2.3.0")),
    "from one version twice": case(["2.3.0.0"], setup=with_old("--from", "OLD", "--from-version", "2.3.0.0",
                                                               "--from", "OLD", "--from-version", "2.3.0.0")),
    "no older release": case(["missing"], setup=lambda r, w, k: ["--from", w + "/missing", "--from-version",
                                                                 "2.3.0.0"]),
    "older release with a link": case(["link.dll"], setup=with_old(
        "--from", "OLD", "--from-version", "2.3.0.0", action=lambda o: os.symlink("Tavro.exe", o + "/link.dll"))),
    "older release with a name Windows cannot hold": case(["what?.txt"], setup=with_old(
        "--from", "OLD", "--from-version", "2.3.0.0", action=lambda o: make_tree(o, {"what?.txt": b"x"}))),
}


class Refusals(Temp):
    def test_each_refusal_names_the_file_and_writes_nothing(self):
        for n, (what, c) in enumerate(REFUSALS.items()):
            with self.subTest(what):
                if c["unreadable"] and not AS_USER and os.geteuid() == 0:
                    self.skipTest("root reads every file, and setpriv is missing")
                work = self.fresh("refusal%d" % n)
                release = os.path.join(work, "release")
                os.makedirs(release)
                make_tree(release, c["files"])
                more = c["setup"](release, work, self.key_dir) if c["setup"] else None
                out = os.path.join(work, "out")
                os.makedirs(out)
                package = os.path.join(out, "update.zip")
                with open(package, "wb") as f:
                    f.write(b"the last package")
                args = [release] + c["args"] + ["-o", package] + (more or [])
                done = make_package(*args, env=c["env"])
                self.assertEqual(done.returncode, 1, done.stderr)
                for name in c["names"]:
                    self.assertIn(name, done.stderr)
                self.assertIn("no package written", done.stderr)
                self.assertEqual(os.listdir(out), ["update.zip"])
                with open(package, "rb") as f:
                    self.assertEqual(f.read(), b"the last package")
                if more and more[0] == "-o":
                    self.assertEqual(sorted(os.listdir(release + "/lib")), ["a.dll"])


# ---------------------------------------------------------------------------
# The package

RELEASE = {
    "Tavro.exe": b"MZ the main program\0" * 300,
    "readme.txt": b"Tavro 2.4\r\n" * 50,
    "B.txt": b"upper case sorts first",
    "a.txt": b"modified in 1970",
    "a-b.txt": b"a-b",
    "a/x.dll": bytes(range(256)) * 64,
    "a0.txt": b"after the folder a",
    "a b/y.txt": b"a blank in a folder's name",
    "empty.dat": b"",
    "plugins": None,
    "lang/en/msg.txt": b"message\r\n" * 30,
    "\u4e2d\u6587.txt": "\u4e2d\u6587\n".encode("utf-8"),
    "lib/TavroUpdate.log": b"below the top, no name of the updater's",
    "~tav1234567.tmp": b"seven digits, no work file",
    LONG_FOLDER + "/" + "f" * 99: b"200 units, the longest",
}
ITEMS = ["update/", "update/B.txt", "update/Tavro.exe", "update/a b/", "update/a b/y.txt", "update/a-b.txt",
         "update/a.txt", "update/a/", "update/a/x.dll", "update/a0.txt", "update/%s/" % LONG_FOLDER,
         "update/%s/%s" % (LONG_FOLDER, "f" * 99), "update/empty.dat", "update/lang/", "update/lang/en/",
         "update/lang/en/msg.txt", "update/lib/", "update/lib/TavroUpdate.log", "update/plugins/",
         "update/readme.txt", "update/~tav1234567.tmp", "update/\u4e2d\u6587.txt", "update/TavroUpdate.release"]
# Every file its own time, an odd second among them; a.txt before DOS times.
FIRST_TIME = 1700000001
EMPTY_FOLDER_TIME = 1600000000


def file_times():
    files = sorted(n for n, data in RELEASE.items() if data is not None)
    times = {n: FIRST_TIME + 1000 * i for i, n in enumerate(files)}
    times["a.txt"] = 0
    return times


def make_release(root):
    make_tree(root, RELEASE)
    for name, t in file_times().items():
        os.utime(os.path.join(root, name), (t, t))
    os.utime(os.path.join(root, "plugins"), (EMPTY_FOLDER_TIME, EMPTY_FOLDER_TIME))


def expected_time(item):
    """A file's own time; a folder's the newest of the files below it, or its
    own without one; the top folder's and the record's the newest of all."""
    times = file_times()
    relative = item[len("update/"):]
    if relative in times:
        return times[relative]
    if relative == "plugins/":
        return EMPTY_FOLDER_TIME
    below = [t for n, t in times.items() if n.startswith(relative) or relative == "TavroUpdate.release"]
    return max(below)


def record_text(product="Tavro", version="2.4.0.1"):
    lines = ["TavroRelease 1", "product " + product, "version " + version]
    files = [i[len("update/"):] for i in ITEMS[1:-1] if not i.endswith("/")]
    for name in files:
        data = RELEASE[name]
        lines.append("file %s %d %s" % (hashlib.sha256(data).hexdigest(), len(data), name))
    lines.append("end %d" % len(files))
    return ("\n".join(lines) + "\n").encode("utf-8")


class Package(Temp):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.release = os.path.join(cls.work, "release")
        make_release(cls.release)

    def build(self, name, *more, release=None, env=None):
        package = os.path.join(self.work, name)
        done = make_package(release or self.release, "--version", "2.4.0.1", "-o", package, *more, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        return package, done

    def test_the_package_reads_back_as_the_updater_reads_it(self):
        package, done = self.build("read.zip", "--product", "Tavro.Beta-2", "--key", self.key)
        self.assertEqual(done.stderr, "")
        with zipfile.ZipFile(package) as zf:
            infos = zf.infolist()
            self.assertEqual([i.filename for i in infos], ITEMS)
            self.assertEqual(zf.read("update/TavroUpdate.release"), record_text(product="Tavro.Beta-2"))
            for info in infos:
                with self.subTest(info.filename):
                    folder = info.filename.endswith("/")
                    name = info.filename[len("update/"):]
                    if not folder and name in RELEASE:
                        self.assertEqual(zf.read(info), RELEASE[name])
                    self.assertEqual((info.create_system, info.create_version, info.extract_version,
                                      info.flag_bits, info.compress_type, info.external_attr),
                                     (0, 20, 20, 0x800, 0 if folder else 8, 0x10 if folder else 0x20))
                    t = expected_time(info.filename)
                    ut = b"UT\x05\x00\x01" + struct.pack("<i", t)
                    # The updater reads the local header's field.
                    self.assertEqual(info.extra, ut)
                    self.assertEqual(local_extra(package, info), ut)
                    dos = time.gmtime(max(t, 315532800))
                    self.assertEqual(info.date_time, tuple(dos[:5]) + (dos.tm_sec // 2 * 2,))
            comment = zf.comment

        with open(package, "rb") as f:
            self.assertIn("package SHA-256 " + hashlib.sha256(f.read()).hexdigest(), done.stdout)
        self.assertTrue(comment.startswith(package_signature.PREFIX))
        signed = os.path.join(self.work, "read.signed")
        with open(signed, "wb") as f:
            f.write(stripped(package))
        signature = os.path.join(self.work, "read.der")
        with open(signature, "wb") as f:
            f.write(der_signature(base64.b64decode(comment[len(package_signature.PREFIX):])))
        verified = subprocess.run(["openssl", "dgst", "-sha256", "-verify", self.public, "-signature", signature,
                                   signed], capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)

    def test_the_same_release_gives_the_same_bytes(self):
        first, _ = self.build("first.zip", "--key", self.key)
        second, _ = self.build("second.zip", "--key", self.key)
        self.assertEqual(stripped(first), stripped(second))

        # A copy that kept its files' times but not its folders', built in
        # another time zone.
        copy = os.path.join(self.work, "copy")
        shutil.copytree(self.release, copy)
        for folder, folders, _ in os.walk(copy):
            for name in folders:
                if name != "plugins":
                    os.utime(os.path.join(folder, name), (1800000000, 1800000000))
        elsewhere, _ = self.build("elsewhere.zip", "--key", self.key, release=copy, env={"TZ": "UTC-8"})
        self.assertEqual(stripped(elsewhere), stripped(first))

        unsigned, done = self.build("unsigned.zip")
        self.assertIn("warning: no --key", done.stderr)
        with zipfile.ZipFile(unsigned) as zf:
            self.assertEqual(zf.comment, b"")
        self.assertEqual(stripped(unsigned), stripped(first))

    def test_source_date_epoch_is_every_items_time(self):
        epoch = {"SOURCE_DATE_EPOCH": "1500000001"}
        release = os.path.join(self.work, "epoch")
        make_release(release)
        before, _ = self.build("epoch_before.zip", "--key", self.key, release=release, env=epoch)
        for folder, folders, files in os.walk(release):
            for name in folders + files:
                os.utime(os.path.join(folder, name))
        after, _ = self.build("epoch_after.zip", "--key", self.key, release=release, env=epoch)
        self.assertEqual(stripped(before), stripped(after))
        with zipfile.ZipFile(after) as zf:
            self.assertEqual({(i.extra, i.date_time) for i in zf.infolist()},
                             {(b"UT\x05\x00\x01" + struct.pack("<i", 1500000001), (2017, 7, 14, 2, 40, 0))})

    def test_a_release_without_the_main_program_and_key_only_warns(self):
        release = self.fresh("no_main")
        make_tree(release, {"readme.txt": b"readme"})
        package, done = self.build("no_main.zip", release=release)
        self.assertIn("no Tavro.exe", done.stderr)
        self.assertIn("only an updater built without a key", done.stderr)
        with zipfile.ZipFile(package) as zf:
            self.assertEqual(zf.namelist(), ["update/", "update/readme.txt", "update/TavroUpdate.release"])


# ---------------------------------------------------------------------------
# Delta packages

def noise(seed, size):
    return random.Random(seed).randbytes(size)


def changed_here_and_there(data, seed):
    """data with sixteen bytes changed every ten thousand, as a new build of
    a program changes it."""
    changed = bytearray(data)
    for at in range(0, len(changed), 10000):
        changed[at:at + 16] = noise(seed + at, 16)
    return bytes(changed)


program = zip_fixtures.moved_calls_program


BIG = 64 * 1024 * 1024 + 1  # one byte past the largest file a patch may have
MAIN_OLDER = noise(1, 150000)
MAIN_OLD = changed_here_and_there(MAIN_OLDER, 20)
OLD_RELEASE = {
    "Tavro.exe": MAIN_OLD,
    "lib/same.dll": noise(3, 5000),
    "lib/noise.bin": noise(4, 20000),
    "lib/big.bin": b"o",
    "lib/moved.dll": program(6, b""),
    "plugins/x/k.dat": b"k" * 100,
    "empty.dat": b"emptied in the new release",
    "removed.txt": b"gone in the new release",
}
NEW_RELEASE = {
    "Tavro.exe": changed_here_and_there(MAIN_OLD, 10),
    "lib/same.dll": OLD_RELEASE["lib/same.dll"],
    "lib/noise.bin": noise(5, 20000),  # no patch beats new noise
    "lib/big.bin": b"n",
    "lib/moved.dll": program(6, noise(7, 300)),
    "plugins/x/k.dat": OLD_RELEASE["plugins/x/k.dat"],
    "plugins/none": None,
    "empty.dat": b"",
    "lib/new.dll": b"new in 2.4" * 100,
}
DELTA_ITEMS = ["update/", "update/Tavro.exe", "update/empty.dat", "update/lib/", "update/lib/big.bin",
               "update/lib/moved.dll", "update/lib/new.dll", "update/lib/noise.bin", "update/plugins/",
               "update/plugins/none/", "update/plugins/x/", "update/TavroUpdate.release"]
# The main program's few changes make the smaller patch with zstd, whose line
# names no kind; the moved calls with tavrodiff.
DELTA_LINES = [("patch", "Tavro.exe"), ("file", "empty.dat"), ("file", "lib/big.bin"),
               ("patch bsdiff-zstd", "lib/moved.dll"), ("file", "lib/new.dll"), ("file", "lib/noise.bin"),
               ("keep", "lib/same.dll"), ("keep", "plugins/x/k.dat")]
# From a release of the main program alone: the rest whole.
OLDER_RELEASE = {"Tavro.exe": MAIN_OLDER}
OLDER_LINES = [("patch" if name == "Tavro.exe" else "file", name) for _, name in DELTA_LINES]


def make_release_of(root, files):
    """files as make_tree takes them; lib/big.bin, one byte given, is that
    byte after zeros: the same in both releases but its last byte, so that
    its patch would be a few bytes."""
    make_tree(root, files)
    if "lib/big.bin" in files:
        with open(os.path.join(root, "lib/big.bin"), "wb") as f:
            f.truncate(BIG - 1)
            f.seek(BIG - 1)
            f.write(files["lib/big.bin"])
    for folder, _, names in os.walk(root):
        for name in names:
            os.utime(os.path.join(folder, name), (FIRST_TIME, FIRST_TIME))


def content(root, name):
    with open(os.path.join(root, name), "rb") as f:
        return f.read()


def delta_record(source_version, lines, old, new):
    """The record of the delta from the release in old to the release in new."""
    text = ["TavroRelease 1", "product Tavro", "version 2.4.0.1", "from " + source_version]
    for kind, name in lines:
        data = content(new, name)
        text.append("%s %s %d " % (kind, hashlib.sha256(data).hexdigest(), len(data)))
        if kind.startswith("patch"):
            source = content(old, name)
            text[-1] += "%s %d " % (hashlib.sha256(source).hexdigest(), len(source))
        text[-1] += name
    text.append("end %d" % len(lines))
    return ("\n".join(text) + "\n").encode("utf-8")


def apply_patch(work, source, patch, kind):
    """What the patch makes of source: a zstd patch applied by zstd, a
    bsdiff-zstd patch by the command's own applier (which the table of
    spoilt patches below tests)."""
    for name, data in (("source", source), ("patch", patch)):
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    if kind == "patch bsdiff-zstd":
        return tool.apply_diff_patch("zstd", source, patch, "the file")
    done = subprocess.run(["zstd", "-q", "-d", "--patch-from=source", "--memory=128MB", "-c", "patch"], cwd=work,
                          capture_output=True)
    return done.stdout if done.returncode == 0 else done.stderr


class Delta(Temp):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.new = os.path.join(cls.work, "new")
        cls.old = os.path.join(cls.work, "old")
        cls.older = os.path.join(cls.work, "older")
        make_release_of(cls.new, NEW_RELEASE)
        make_release_of(cls.old, OLD_RELEASE)
        make_release_of(cls.older, OLDER_RELEASE)

    def build(self, name):
        out = self.fresh(name)
        package = os.path.join(out, "Tavro-2.4.0.1.zip")
        done = make_package(self.new, "--version", "2.4.0.1", "--key", self.key, "-o", package,
                            "--from", self.old, "--from-version", "2.3.0.0",
                            "--from", self.older, "--from-version", "2.2.0.0")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["Tavro-2.4.0.1-from-2.2.0.0.zip", "Tavro-2.4.0.1-from-2.3.0.0.zip",
                                                   "Tavro-2.4.0.1.zip"])
        return [os.path.join(out, name) for name in sorted(os.listdir(out))]

    def test_each_delta_reads_back_and_its_patches_give_the_new_files(self):
        from_older, from_old, full = self.build("deltas")
        with zipfile.ZipFile(full) as zf:
            full_fields = {i.filename: (i.extra, i.date_time, i.external_attr) for i in zf.infolist()}
        work = self.fresh("applied")
        for package, old, items, lines, version in (
                (from_old, self.old, DELTA_ITEMS, DELTA_LINES, "2.3.0.0"),
                # Straight from the older release, not through 2.3.0.0.
                (from_older, self.older, list(full_fields), OLDER_LINES, "2.2.0.0")):
            with self.subTest(version), zipfile.ZipFile(package) as zf:
                self.assertEqual([i.filename for i in zf.infolist()], items)
                self.assertEqual(zf.read("update/TavroUpdate.release"), delta_record(version, lines, old, self.new))
                self.assertTrue(zf.comment.startswith(package_signature.PREFIX))
                for info in zf.infolist():
                    # The times and attributes of the full package's items.
                    self.assertEqual((info.extra, info.date_time, info.external_attr), full_fields[info.filename])
                for kind, name in lines:
                    if kind == "file":
                        self.assertEqual(zf.read("update/" + name), content(self.new, name), name)
                    elif kind.startswith("patch"):
                        self.assertEqual(apply_patch(work, content(old, name), zf.read("update/" + name), kind),
                                         content(self.new, name), name)

    def test_the_same_releases_give_the_same_deltas(self):
        first, second = self.build("first"), self.build("second")
        for one, other in zip(first, second):
            self.assertEqual(stripped(one), stripped(other), os.path.basename(one))



def widened(patch):
    """The patch's frame declaring a window of 2^28 bytes in place of its
    content size (a single segment with a 4-byte content size)."""
    assert patch[4] & 0xE0 == 0xA0
    return patch[:4] + bytes([patch[4] & ~0x20, 18 << 3]) + patch[5:]


# The command with every patch it makes spoilt before it is checked: a byte
# flipped halfway.
SPOILT_PATCHES = """
import sys
sys.path.insert(0, sys.argv[1])
import make_package
check = make_package.check_patch
def spoilt(zstd, source, patch, result, name):
    with open(patch, "r+b") as f:
        f.seek(f.seek(0, 2) // 2)
        byte = f.read(1)[0]
        f.seek(-1, 1)
        f.write(bytes([byte ^ 0xFF]))
    return check(zstd, source, patch, result, name)
make_package.check_patch = spoilt
sys.exit(make_package.main(sys.argv[2:]))
"""


class PatchCheck(Temp):
    def test_a_patch_that_does_not_give_the_new_file_is_refused(self):
        work = self.fresh("check")
        zstd, _ = tool.find_zstd()
        paths = {name: os.path.join(work, name) for name in ("old", "new", "other", "patch")}
        for name, data in (("old", MAIN_OLD), ("new", NEW_RELEASE["Tavro.exe"]),
                           ("other", changed_here_and_there(NEW_RELEASE["Tavro.exe"], 30))):
            with open(paths[name], "wb") as f:
                f.write(data)

        def patch_to(result):
            return subprocess.run(["zstd", "-q", "-19", "--patch-from=" + paths["old"], "-c", paths[result]],
                                  capture_output=True, check=True).stdout

        good = patch_to("new")
        with open(paths["patch"], "wb") as f:
            f.write(good)
        self.assertEqual(tool.check_patch(zstd, paths["old"], paths["patch"], paths["new"], "Tavro.exe"),
                         hashlib.sha256(NEW_RELEASE["Tavro.exe"]).hexdigest())
        flipped = bytearray(good)
        flipped[len(good) // 2] ^= 0xFF
        for what, patch, why in (
                ("a byte flipped", bytes(flipped), "cannot apply its patch"),
                ("cut short", good[:-1], "not one zstd frame"),
                ("a second frame after it", good + good, "not one zstd frame"),
                ("a window over 2^27", widened(good), "window of 268435456 bytes"),
                ("the patch to another file", patch_to("other"), "does not give the new file")):
            with self.subTest(what):
                with open(paths["patch"], "wb") as f:
                    f.write(patch)
                with self.assertRaises(tool.Refused) as refused:
                    tool.check_patch(zstd, paths["old"], paths["patch"], paths["new"], "Tavro.exe")
                self.assertIn("Tavro.exe: ", str(refused.exception))
                self.assertIn(why, str(refused.exception))

        # The whole command refused: no package, no delta, no work folder.
        old, new, out = self.fresh("spoilt_old"), self.fresh("spoilt_new"), self.fresh("spoilt_out")
        make_tree(old, {"Tavro.exe": MAIN_OLD})
        make_tree(new, {"Tavro.exe": NEW_RELEASE["Tavro.exe"]})
        package = os.path.join(out, "Tavro.zip")
        done = tool_run(SPOILT_PATCHES, new, "--version", "2.4.0.1", "-o", package, "--from", old,
                        "--from-version", "2.3.0.0")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("Tavro.exe: zstd cannot apply its patch", done.stderr)
        self.assertIn("no package written", done.stderr)
        self.assertEqual(os.listdir(out), [])


def with_header(patch, **fields):
    """The bsdiff-zstd patch with fields of its header replaced."""
    names = ("magic", "result_size", "source_size", "entries", "control_bytes", "diff_bytes", "extra_bytes")
    header = dict(zip(names, tool.DIFF_HEADER.unpack_from(patch)))
    header.update(fields)
    return tool.DIFF_HEADER.pack(*(header[n] for n in names)) + patch[tool.DIFF_HEADER.size:]


def frame(data):
    """data as one zstd frame that declares its size."""
    return subprocess.run(["zstd", "-q", "-c", "--stream-size=%d" % len(data)], input=data, capture_output=True,
                          check=True).stdout


# The command run as it is, on the PATH it is given.
AS_IS = """
import sys
sys.path.insert(0, sys.argv[1])
import make_package
sys.exit(make_package.main(sys.argv[2:]))
"""


class DiffPatchCheck(Temp):
    def test_a_bsdiff_zstd_patch_the_updater_would_refuse_or_that_does_not_give_the_new_file_is_refused(self):
        work = self.fresh("diff_check")
        zstd, _ = tool.find_zstd()
        tavrodiff, _ = tool.find_tavrodiff()
        old, new, other = program(6, b""), program(6, noise(7, 300)), program(6, noise(8, 300))
        paths = {name: os.path.join(work, name) for name in ("old", "new", "other", "patch")}
        for name, data in (("old", old), ("new", new), ("other", other)):
            with open(paths[name], "wb") as f:
                f.write(data)

        def patch_to(result):
            subprocess.run([tavrodiff, paths["old"], paths[result], paths["patch"]], check=True)
            with open(paths["patch"], "rb") as f:
                return f.read()

        good = patch_to("new")
        self.assertEqual(tool.check_diff_patch(zstd, paths["old"], paths["patch"], paths["new"], "lib/moved.dll"),
                         hashlib.sha256(new).hexdigest())
        _, result_size, source_size, entries, control_bytes, _, _ = tool.DIFF_HEADER.unpack_from(good)
        control_at = tool.DIFF_HEADER.size
        control = good[control_at:control_at + control_bytes]
        flipped = bytearray(good)
        flipped[-5] ^= 0xFF
        # One entry that reads a byte past the old file's end.
        past = b"".join(frame(stream) for stream in (tool.DIFF_ENTRY.pack(len(old) + 1, 0, 0), bytes(len(old) + 1),
                                                     b""))
        zstd_patch = subprocess.run(["zstd", "-q", "-19", "--patch-from=" + paths["old"], "-c", paths["new"]],
                                    capture_output=True, check=True).stdout
        for what, patch, why in (
                ("a byte flipped", bytes(flipped), ("cannot decode", "does not give the new file")),
                ("cut short", good[:-1], ("header does not fit",)),
                ("a byte after it", good + b"\0", ("header does not fit",)),
                ("another old file's size", with_header(good, source_size=source_size + 1), ("header does not fit",)),
                ("another new file's size", with_header(good, result_size=result_size + 1),
                 ("not the sizes its entries give",)),
                ("one entry fewer", with_header(good, entries=entries - 1), ("does not hold",)),
                ("more entries than the updater takes", with_header(good, entries=tool.MAX_DIFF_ENTRIES + 1),
                 ("header does not fit",)),
                ("a window over 2^23",
                 with_header(good[:control_at] + zip_fixtures.with_wide_window(control, 24) + good[control_at + len(
                     control):], control_bytes=len(zip_fixtures.with_wide_window(control, 24))),
                 ("window of 16777216 bytes",)),
                ("an entry past the old file's end",
                 tool.DIFF_HEADER.pack(tool.DIFF_MAGIC, len(old) + 1, len(old), 1, len(frame(tool.DIFF_ENTRY.pack(
                     len(old) + 1, 0, 0))), len(frame(bytes(len(old) + 1))), len(frame(b""))) + past,
                 ("reads outside the old file",)),
                ("a zstd patch", zstd_patch, ("not a bsdiff-zstd patch",)),
                ("the patch to another file", patch_to("other"), ("does not give the new file",))):
            with self.subTest(what):
                with open(paths["patch"], "wb") as f:
                    f.write(patch)
                with self.assertRaises(tool.Refused) as refused:
                    tool.check_diff_patch(zstd, paths["old"], paths["patch"], paths["new"], "lib/moved.dll")
                self.assertTrue(str(refused.exception).startswith("lib/moved.dll: "), str(refused.exception))
                self.assertTrue(any(reason in str(refused.exception) for reason in why), str(refused.exception))

    def test_a_delta_needs_tavrodiff(self):
        old, new, out = self.fresh("no_tool_old"), self.fresh("no_tool_new"), self.fresh("no_tool_out")
        make_tree(old, {"Tavro.exe": MAIN_OLD})
        make_tree(new, {"Tavro.exe": NEW_RELEASE["Tavro.exe"]})
        done = tool_run(AS_IS, new, "--version", "2.4.0.1", "-o", os.path.join(out, "Tavro.zip"), "--from", old,
                        "--from-version", "2.3.0.0", env=dict(os.environ, PATH="/usr/bin:/bin"))
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("tavrodiff: not found on PATH", done.stderr)
        self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    unittest.main()
