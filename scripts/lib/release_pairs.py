#!/usr/bin/python3
"""The benchmark's real releases: consecutive versions of Windows programs
that others publish on the npm registry, and what zstd and bsdiff make of the
files that changed between two of them.

    release_pairs.py fetch NAME VERSION CACHE RELEASE_DIR
        the package's files (the tarball's folder "package") into
        RELEASE_DIR, which must not exist. The tarball is downloaded once into
        CACHE, checked against the registry's sha512 (or sha1) first, and read
        from there after; so is the version's record of the registry.
    release_pairs.py tools OLD_DIR NEW_DIR
        "key value" lines on the files of both releases, by their names, whose
        content differs: how many (changed_files), their bytes (changed_bytes),
        and the sums of the patches of them that zstd --patch-from (level 19,
        --long), tavrodiff (on PATH) and bsdiff make (zstd_bytes,
        tavrodiff_bytes, bsdiff_bytes).
    release_pairs.py delta OLD_DIR NEW_DIR DELTA.zip PATCH
        "key value" lines on the delta package of the two releases: the lines
        of each kind of its record (record_file, record_patch, record_keep),
        how many patches are bsdiff-zstd's (record_bsdiff_zstd), what it
        carries of the files whose content differs (delta_bytes: their items'
        compressed sizes; delta_patched: how many as patches); and its patch
        of the largest result, written to PATCH: its file's name
        (largest_name), the patch's kind (largest_kind) and the result's size
        (largest_size).
"""
import base64
import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import urllib.parse
import urllib.request
import zipfile

REGISTRY = "https://registry.npmjs.org/"
TOP = "package"
PACKAGE_TOP = "update/"
RECORD = "update/TavroUpdate.release"
CHUNK = 1 << 20
TOOLS = ("zstd", "tavrodiff", "bsdiff")


def download(url, path):
    """url's bytes into path, whole or not at all."""
    partial = path + ".partial"
    with urllib.request.urlopen(url, timeout=120) as response, open(partial, "wb") as f:
        shutil.copyfileobj(response, f, CHUNK)
    os.replace(partial, path)


def file_digest(path, algorithm):
    digest = hashlib.new(algorithm)
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(CHUNK), b""):
            digest.update(chunk)
    return digest


def check_tarball(path, dist):
    """Refuses the tarball unless it has the digest the registry gives: its
    sha512 integrity, or for an old version only its sha1 shasum."""
    for entry in dist.get("integrity", "").split():
        algorithm, _, value = entry.partition("-")
        if algorithm == "sha512":
            if file_digest(path, "sha512").digest() != base64.b64decode(value):
                sys.exit("release_pairs: %s: not the sha512 the registry gives" % path)
            return
    if file_digest(path, "sha1").hexdigest() != dist["shasum"]:
        sys.exit("release_pairs: %s: not the sha1 the registry gives" % path)


def fetch(name, version, cache, release):
    folder = os.path.join(cache, name.replace("/", "+"))
    os.makedirs(folder, exist_ok=True)
    manifest = os.path.join(folder, "%s.json" % version)
    if not os.path.exists(manifest):
        download(REGISTRY + urllib.parse.quote(name, safe="@") + "/" + urllib.parse.quote(version), manifest)
    with open(manifest, encoding="utf-8") as f:
        dist = json.load(f)["dist"]
    tarball = os.path.join(folder, "%s.tgz" % version)
    if not os.path.exists(tarball):
        download(dist["tarball"], tarball)
        try:
            check_tarball(tarball, dist)
        except SystemExit:
            os.remove(tarball)
            raise
    else:
        check_tarball(tarball, dist)
    os.makedirs(release)
    with tarfile.open(tarball) as archive:
        for member in archive:
            extract(archive, member, release)


def extract(archive, member, release):
    """A folder or file of the tarball's folder "package" into release, with the
    file's time; anything else, or a name that leads out, is refused."""
    parts = member.name.rstrip("/").split("/")
    if parts[0] != TOP or any(part in ("", ".", "..") for part in parts[1:]):
        sys.exit("release_pairs: %s: not below %s/" % (member.name, TOP))
    path = os.path.join(release, *parts[1:])
    if member.isdir():
        os.makedirs(path, exist_ok=True)
    elif member.isfile():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with archive.extractfile(member) as source, open(path, "wb") as f:
            shutil.copyfileobj(source, f, CHUNK)
        os.utime(path, (member.mtime, member.mtime))
    else:
        sys.exit("release_pairs: %s: neither a file nor a folder" % member.name)


def files_below(root):
    """Every file below root by its name with "/" separators."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root).replace(os.sep, "/")] = path
    return found


def same_content(a, b):
    return os.path.getsize(a) == os.path.getsize(b) and file_digest(a, "sha256").digest() == \
        file_digest(b, "sha256").digest()


def tool_patch(tool, old, new, work):
    """The size of the patch of old into new that tool ("zstd" or "bsdiff")
    makes in the folder work."""
    patch = os.path.join(work, "patch")
    if tool == "tavrodiff":
        command = ["tavrodiff", old, new, patch]
    elif tool == "zstd":
        window = max(os.path.getsize(old), os.path.getsize(new), 1 << 10).bit_length()
        command = ["zstd", "-q", "-f", "-19", "--single-thread", "--long=%d" % window, "--patch-from=" + old, new,
                   "-o", patch]
    else:
        command = ["bsdiff", old, new, patch]
    # zstd prints advice on its optimal parser with --long, even with -q.
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit("release_pairs: %s failed on %s: %s" % (tool, new, done.stderr.decode(errors="replace")))
    return os.path.getsize(patch)


def changed_files(old_dir, new_dir):
    """The files of both releases by their names, and the names of those
    whose content differs, sorted: (old, new, changed)."""
    old, new = files_below(old_dir), files_below(new_dir)
    return old, new, sorted(n for n in new if n in old and not same_content(old[n], new[n]))


def tools(old_dir, new_dir):
    old, new, changed = changed_files(old_dir, new_dir)
    # One task a tool and a file, the largest files first, on every core.
    tasks = sorted(((tool, n) for n in changed for tool in TOOLS),
                   key=lambda task: -os.path.getsize(new[task[1]]))
    with tempfile.TemporaryDirectory() as work:
        def one(numbered):
            number, (tool, n) = numbered
            folder = os.path.join(work, str(number))
            os.mkdir(folder)
            try:
                return tool, tool_patch(tool, old[n], new[n], folder)
            finally:
                shutil.rmtree(folder)
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            patches = list(pool.map(one, enumerate(tasks)))
    print("changed_files %d" % len(changed))
    print("changed_bytes %d" % sum(os.path.getsize(new[n]) for n in changed))
    for tool in TOOLS:
        print("%s_bytes %d" % (tool, sum(size for t, size in patches if t == tool)))


def patch_line(line):
    """(kind, result size, name) of a record's patch line: a line without a
    kind is zstd's."""
    fields = line.split(" ")
    named = 0 if len(fields[1]) == 64 else 1
    return ("zstd" if not named else fields[1]), int(fields[2 + named]), " ".join(fields[5 + named:])


def delta(old_dir, new_dir, package, largest_patch):
    _, _, changed = changed_files(old_dir, new_dir)
    with zipfile.ZipFile(package) as archive:
        sizes = {i.filename[len(PACKAGE_TOP):]: i.compress_size for i in archive.infolist()}
        lines = archive.read(RECORD).decode("utf-8").splitlines()
        patches = [patch_line(line) for line in lines if line.startswith("patch ")]
        largest = max(patches, key=lambda p: p[1])
        with open(largest_patch, "wb") as f:
            f.write(archive.read(PACKAGE_TOP + largest[2]))
    patched = {name for _, _, name in patches}
    for kind in ("file", "patch", "keep"):
        print("record_%s %d" % (kind, sum(1 for line in lines if line.startswith(kind + " "))))
    print("record_bsdiff_zstd %d" % sum(1 for k, _, _ in patches if k == "bsdiff-zstd"))
    print("delta_bytes %d" % sum(sizes[n] for n in changed))
    print("delta_patched %d" % sum(1 for n in changed if n in patched))
    print("largest_kind %s\nlargest_size %d\nlargest_name %s" % largest)


def main(args):
    if len(args) == 5 and args[0] == "fetch":
        fetch(*args[1:])
    elif len(args) == 3 and args[0] == "tools":
        tools(*args[1:])
    elif len(args) == 5 and args[0] == "delta":
        delta(*args[1:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
