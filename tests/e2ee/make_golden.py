#!/usr/bin/env python3
"""Independent reference for the key hierarchy's golden file.

Computes, with Python's `cryptography` package (OpenSSL's Argon2id, HKDF and
ChaCha20-Poly1305, plus HChaCha20 written out here), the account secrets that
e2ee::SetupAccount makes from a fixed password and a fixed byte stream, and a
sealed two-file meeting bundle. Run once by hand; its output is committed as
account.golden and compared by e2ee_test and cloudsync_test:

    python3 tests/e2ee/make_golden.py > tests/e2ee/account.golden
"""
import hashlib
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.argon2 import Argon2id
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PASSWORD = "correct horse battery staple \u00e9"
ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"


class Stream:
    """The test's scripted random source: byte k is (k * 37 + 11) mod 256."""

    def __init__(self):
        self.k = 0

    def take(self, n):
        out = bytes(((self.k + i) * 37 + 11) % 256 for i in range(n))
        self.k += n
        return out


def rotl(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        quarter(s, 0, 4, 8, 12); quarter(s, 1, 5, 9, 13); quarter(s, 2, 6, 10, 14); quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15); quarter(s, 1, 6, 11, 12); quarter(s, 2, 7, 8, 13); quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def seal(key, nonce, plaintext):
    sub = hchacha20(key, nonce[:16])
    return nonce + ChaCha20Poly1305(sub).encrypt(b"\0\0\0\0" + nonce[16:], plaintext, None)


def stretch(secret, salt):
    return Argon2id(salt=salt, length=32, iterations=2, lanes=1, memory_cost=19456).derive(secret.encode())


def hkdf(material, label):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label.encode()).derive(material)


def bundle(files):
    out = b""
    for name in sorted(files, key=lambda n: n.encode()):
        data = files[name]
        out += struct.pack(">I", len(name.encode())) + name.encode() + struct.pack(">I", len(data)) + data
    return out


def main():
    rnd = Stream()
    master = rnd.take(32)
    auth_salt = rnd.take(16)
    stretched = stretch(PASSWORD, auth_salt)
    wrapped = seal(hkdf(stretched, "parlox-cloud/key-wrap"), rnd.take(24), master)
    auth_hash = hkdf(stretched, "parlox-cloud/auth-hash")
    code = "-".join("".join(ALPHABET[b & 31] for b in rnd.take(5)) for _ in range(5))
    rec_salt = rnd.take(16)
    rec_stretched = stretch(code, rec_salt)
    blob = seal(hkdf(rec_stretched, "parlox-cloud/recovery-wrap"), rnd.take(24), master)
    rec_hash = hkdf(rec_stretched, "parlox-cloud/recovery-auth-hash")

    files = {"utterances.jsonl": b'{"seq":1,"text":"hello"}\n', "meeting.md": b"---\ntitle: Golden\n---\n"}
    plain = bundle(files)
    meeting_id = "0123456789abcdef"
    sealed = seal(hkdf(master, "parlox-cloud/meeting/" + meeting_id), rnd.take(24), plain)

    rows = [
        ("master_key", master.hex()),
        ("auth_salt", auth_salt.hex()),
        ("auth_hash", auth_hash.hex()),
        ("wrapped_master_key", wrapped.hex()),
        ("recovery_code", code),
        ("recovery_salt", rec_salt.hex()),
        ("recovery_auth_hash", rec_hash.hex()),
        ("recovery_blob", blob.hex()),
        ("bundle", plain.hex()),
        ("bundle_checksum", hashlib.sha256(plain).hexdigest()),
        ("bundle_blob", sealed.hex()),
    ]
    for k, v in rows:
        print(f"{k} {v}")


main()
