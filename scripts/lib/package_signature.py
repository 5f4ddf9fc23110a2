#!/usr/bin/python3
"""The vendor's signature of an update package, the build machines' side of
it: scripts/sign-package, scripts/make-package and the build use it, openssl
(found on PATH) does the cryptography.

    package_signature.py sign PACKAGE PRIVATE.pem   signs PACKAGE in place, prints the key's SHA-256
    package_signature.py fingerprint PUBLIC.pem     prints the key's SHA-256
    package_signature.py unsigned PACKAGE           makes PACKAGE ready to be signed
    package_signature.py attach PACKAGE SIG.der     writes openssl's signature into it
    package_signature.py key-blob PUBLIC.pem OUT    the public key as TavroUpdate imports it

The signature is the zip archive comment, so the package stays an ordinary zip
file: "TAVROSIG1:" and the base64 of the ECDSA P-256 signature, r and s as 32
big-endian bytes each. It signs the SHA-256 of every byte of the file before
the comment; the end record, whose comment length is set to the signature's
length before signing, is among them. TavroUpdate reads the end record
strictly: the last end record of the file, and its comment exactly the bytes
after it.
"""
import base64
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

PREFIX = b"TAVROSIG1:"
SIGNATURE_BYTES = 64
COMMENT_SIZE = len(PREFIX) + len(base64.b64encode(bytes(SIGNATURE_BYTES)))

END_SIGNATURE = b"PK\x05\x06"
END_RECORD_SIZE = 22
COMMENT_LENGTH_AT = 20  # in the end record
MAX_COMMENT = 0xFFFF

# SubjectPublicKeyInfo of an EC key on P-256 (id-ecPublicKey, prime256v1), the
# point uncompressed: this prefix, then X and Y.
P256_PUBLIC_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200" "04")
ECDSA_PUBLIC_P256_MAGIC = 0x31534345  # BCRYPT_ECDSA_PUBLIC_P256_MAGIC, "ECS1"


class Refused(Exception):
    pass


def end_record(f):
    """(offset of the end record, its comment) of the open zip file f, read as
    TavroUpdate reads it."""
    size = f.seek(0, os.SEEK_END)
    tail_size = min(size, END_RECORD_SIZE + MAX_COMMENT)
    f.seek(size - tail_size)
    tail = f.read(tail_size)
    at = tail.rfind(END_SIGNATURE)
    if at < 0 or at + END_RECORD_SIZE > tail_size:
        raise Refused("no zip end record at the end of the file")
    (comment_length,) = struct.unpack_from("<H", tail, at + COMMENT_LENGTH_AT)
    if at + END_RECORD_SIZE + comment_length != tail_size:
        raise Refused("the end record's comment length (%d) disagrees with the %d bytes after it"
                      % (comment_length, tail_size - at - END_RECORD_SIZE))
    return size - tail_size + at, tail[at + END_RECORD_SIZE:]


def unsigned(path):
    """Takes a signature of ours off the package, and sets the end record's
    comment length to a signature's: the file is then exactly the bytes to sign.
    A comment of another kind is refused rather than lost."""
    with open(path, "r+b") as f:
        at, comment = end_record(f)
        if comment and not comment.startswith(PREFIX):
            raise Refused("the package carries an archive comment of its own (%r); a signature takes its place, "
                          "so remove it first (zip -z)" % comment[:40])
        f.truncate(at + END_RECORD_SIZE)
        f.seek(at + COMMENT_LENGTH_AT)
        f.write(struct.pack("<H", COMMENT_SIZE))


def der_integer(der, at):
    if der[at] != 0x02 or der[at + 1] > 0x7F:
        raise Refused("no ECDSA signature")
    length = der[at + 1]
    value = der[at + 2:at + 2 + length].lstrip(b"\0")
    if len(value) > SIGNATURE_BYTES // 2:
        raise Refused("no P-256 signature")
    return value.rjust(SIGNATURE_BYTES // 2, b"\0"), at + 2 + length


def attach(path, signature_path):
    """Writes openssl's DER signature, as r and s, as the comment of the
    package that unsigned() prepared and openssl signed."""
    with open(signature_path, "rb") as f:
        der = f.read()
    if len(der) < 8 or der[0] != 0x30 or der[1] != len(der) - 2:
        raise Refused("no ECDSA signature in %s" % signature_path)
    r, at = der_integer(der, 2)
    s, at = der_integer(der, at)
    if at != len(der):
        raise Refused("no ECDSA signature in %s" % signature_path)
    comment = PREFIX + base64.b64encode(r + s)
    assert len(comment) == COMMENT_SIZE
    with open(path, "r+b") as f:
        size = f.seek(0, os.SEEK_END)
        f.seek(size - END_RECORD_SIZE)
        record = f.read(END_RECORD_SIZE)
        if record[:4] != END_SIGNATURE or struct.unpack_from("<H", record, COMMENT_LENGTH_AT)[0] != COMMENT_SIZE:
            raise Refused("%s is not ready for a signature" % path)
        f.write(comment)
        end_record(f)


def key_blob(pem_path, out_path):
    """The P-256 public key of a PEM file as a BCRYPT_ECCPUBLIC_BLOB: the
    header (magic, key length) and X and Y."""
    with open(pem_path, "rb") as f:
        text = f.read()
    if b"PRIVATE KEY" in text:
        raise Refused("%s holds a private key: the build takes the public key only (public.pem beside it, "
                      "or: openssl pkey -in KEY -pubout)" % pem_path)
    begin, end = b"-----BEGIN PUBLIC KEY-----", b"-----END PUBLIC KEY-----"
    if text.count(begin) != 1 or text.count(end) != 1:
        raise Refused("%s holds no single PEM public key" % pem_path)
    body = text[text.index(begin) + len(begin):text.index(end)]
    der = base64.b64decode(b"".join(body.split()), validate=True)
    if len(der) != len(P256_PUBLIC_PREFIX) + SIGNATURE_BYTES or not der.startswith(P256_PUBLIC_PREFIX):
        raise Refused("%s is no ECDSA P-256 public key (make one with: bash scripts/sign-package --new-key DIR)"
                      % pem_path)
    point = der[len(P256_PUBLIC_PREFIX):]
    blob = struct.pack("<II", ECDSA_PUBLIC_P256_MAGIC, SIGNATURE_BYTES // 2) + point
    with open(out_path, "wb") as f:
        f.write(blob)


def openssl(*args, failure, stdout=subprocess.DEVNULL):
    """Runs openssl; its output when stdout is subprocess.PIPE. Its own
    messages go to stderr as they come, and a passphrase it asks for is asked
    on the terminal."""
    try:
        done = subprocess.run(["openssl"] + list(args), stdout=stdout)
    except OSError as error:
        raise Refused("openssl cannot be run (%s): it must be on PATH" % error)
    if done.returncode != 0:
        raise Refused(failure)
    return done.stdout


def fingerprint(public_pem):
    """The SHA-256 of a public key as DER, which scripts/release and the
    signing commands print, so that a package and a release can be matched
    to their key."""
    der = openssl("pkey", "-pubin", "-in", public_pem, "-outform", "DER", stdout=subprocess.PIPE,
                  failure="%s is no public key openssl can read" % public_pem)
    return hashlib.sha256(der).hexdigest()


def sign(path, private_pem):
    """Signs the package at path with the P-256 key of private_pem, in place:
    a copy beside it is signed and checked against the key's public half, and
    takes the package's place only then. Returns the key's fingerprint."""
    if not os.path.isfile(path):
        raise Refused("no package: %s" % path)
    if not os.path.isfile(private_pem):
        raise Refused("no key: %s" % private_pem)
    work = tempfile.mkdtemp(prefix=".sign-package.", dir=os.path.dirname(os.path.abspath(path)))
    try:
        public = os.path.join(work, "public.pem")
        package = os.path.join(work, "package.zip")
        signature = os.path.join(work, "signature.der")
        openssl("pkey", "-in", private_pem, "-pubout", "-out", public,
                failure="%s is no private key openssl can read" % private_pem)
        # Refuses a key that is no P-256 key.
        key_blob(public, os.path.join(work, "public.bin"))
        shutil.copyfile(path, package)
        unsigned(package)
        openssl("dgst", "-sha256", "-sign", private_pem, "-out", signature, package,
                failure="openssl could not sign")
        openssl("dgst", "-sha256", "-verify", public, "-signature", signature, package,
                failure="the signature openssl made does not verify")
        attach(package, signature)
        key = fingerprint(public)
        os.replace(package, path)
        return key
    finally:
        shutil.rmtree(work, ignore_errors=True)


COMMANDS = {
    "sign": (lambda path, key: print(sign(path, key)), "PACKAGE PRIVATE.pem"),
    "fingerprint": (lambda pem: print(fingerprint(pem)), "PUBLIC.pem"),
    "unsigned": (unsigned, "PACKAGE"),
    "attach": (attach, "PACKAGE SIG.der"),
    "key-blob": (key_blob, "PUBLIC.pem OUT"),
}


def main(args):
    command = COMMANDS.get(args[0]) if args else None
    if command is None or len(args) - 1 != len(command[1].split()):
        sys.exit("usage:\n" + __doc__.split("\n\n")[1])
    try:
        command[0](*args[1:])
    except Refused as refusal:
        sys.exit("package_signature: %s" % refusal)


if __name__ == "__main__":
    main(sys.argv[1:])
