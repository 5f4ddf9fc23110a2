#!/usr/bin/python3
"""Writes an update package for the benchmark: item 0 is the top folder
"update/", then a few large files and 5000 small ones below it, deflated.

    bench_package.py OUT.zip SIZE_MB

SIZE_MB is the package's approximate size on disk. The data is text-like with
some random runs, so it compresses to about half: work for inflate, not a
trivial stream.
"""
import random
import sys
import zipfile

SMALL_FILES = 5000
LARGE_FILE_BYTES = 85 << 20
DATE = (2024, 5, 17, 12, 0, 0)


def make_base(rng, size):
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


def info(name, is_dir=False):
    zi = zipfile.ZipInfo(name, DATE)
    zi.create_system = 3
    zi.external_attr = (0o40755 << 16) | 0x10 if is_dir else 0o100644 << 16
    zi.compress_type = zipfile.ZIP_STORED if is_dir else zipfile.ZIP_DEFLATED
    return zi


def main():
    out, size_mb = sys.argv[1], int(sys.argv[2])
    rng = random.Random(20240517)
    base = make_base(rng, 8 << 20)
    # Deflate leaves about 0.54 of this data; the small files take some 17 MB.
    large_count = max(1, round((size_mb - 17) / 0.54 * (1 << 20) / LARGE_FILE_BYTES))
    with zipfile.ZipFile(out, "w", compresslevel=1) as zf:
        zf.writestr(info("update/", True), b"")
        zf.writestr(info("update/big/", True), b"")
        for n in range(large_count):
            with zf.open(info("update/big/large_%02d.bin" % n), "w") as f:
                offset = (n * 1234567) % len(base)
                written = 0
                while written < LARGE_FILE_BYTES:
                    chunk = base[offset:offset + min(1 << 20, LARGE_FILE_BYTES - written)]
                    f.write(chunk)
                    written += len(chunk)
                    offset = (offset + len(chunk)) % len(base)
        for d in range(50):
            zf.writestr(info("update/small/d%02d/" % d, True), b"")
            for n in range(SMALL_FILES // 50):
                start = rng.randrange(len(base) - 16384)
                data = base[start:start + rng.randint(512, 12288)]
                zf.writestr(info("update/small/d%02d/f%04d.txt" % (d, n)), data, compresslevel=6)


if __name__ == "__main__":
    main()
