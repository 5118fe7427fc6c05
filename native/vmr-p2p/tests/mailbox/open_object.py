"""Opens a mailbox object the way an independent reader would: derives the
keys from the person seed with the standard library's HMAC and decrypts with
PyNaCl (Debian's /usr/bin/python3 has it).

    open_object.py SEED_HEX NAMESPACE OBJECT_FILE

Prints one JSON line: the namespace tag, the content tag and the plaintext.
"""
import hashlib
import hmac
import json
import sys

from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt

seed = bytes.fromhex(sys.argv[1])
root = hmac.new(b"velmora mailbox v1", seed, hashlib.sha512).digest()[:32]
names = hmac.new(b"velmora mailbox names v1", root, hashlib.sha512).digest()[:32]
data = hmac.new(b"velmora mailbox data v1", root, hashlib.sha512).digest()[:32]
obj = open(sys.argv[3], "rb").read()
magic = b"ZORUVI1\n"
assert obj[:8] == magic
plain = crypto_aead_xchacha20poly1305_ietf_decrypt(obj[32:], magic, obj[8:32], data)
tag = lambda b: hmac.new(names, b, hashlib.sha256).hexdigest()[:16]
print(json.dumps({"ns_tag": tag(sys.argv[2].encode()), "content_tag": tag(obj), "plain": plain.decode()}))
