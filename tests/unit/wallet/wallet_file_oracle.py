"""An independent reader and writer of wallet files, field texts and packed wallets (hashlib,
zlib, json and python3-cryptography), and of the wallet's sync hash.

Reads a JSON request on standard input:
  {"file": path of a wallet file we wrote,
   "fields": [{"password", "value"}] field texts we encrypted,
   "packed": {"password", "value"} a wallet we packed,
   "sync": {"document", "password" or null},
   "write": {"path", "document", "password", "texts": [...]}}
and prints what it found and what it wrote, as JSON."""
import base64
import hashlib
import json
import os
import sys
import zlib

import bitcoin.base58
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.padding import PKCS7


def cbc(key, iv, data, encrypt):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv))
    if encrypt:
        padder = PKCS7(128).padder()
        enc = cipher.encryptor()
        return enc.update(padder.update(data) + padder.finalize()) + enc.finalize()
    dec = cipher.decryptor()
    unpadder = PKCS7(128).unpadder()
    return unpadder.update(dec.update(data) + dec.finalize()) + unpadder.finalize()


def field_key(password):
    return hashlib.sha256(hashlib.sha256(password.encode()).digest()).digest()


def aes_decrypt(password, value):
    data = base64.b64decode(value, validate=True)
    return cbc(field_key(password), data[:16], data[16:], False).decode()


def aes_encrypt(password, text):
    iv = os.urandom(16)
    return base64.b64encode(iv + cbc(field_key(password), iv, text.encode(), True)).decode()


def scrypt(password, salt, n=8192, r=16, p=1):
    return hashlib.scrypt(password.encode(), salt=salt, n=n, r=r, p=p, maxmem=64 << 20, dklen=32)


def better_aes_decrypt(password, value):
    data = base64.b64decode(value, validate=True)
    _, n, r, p, data = data.split(b':', maxsplit=4)
    iv, data = data[:16], data[16:]
    return cbc(scrypt(password, iv, int(n), int(r), int(p)), iv, data, False)


def better_aes_encrypt(password, data):
    iv = os.urandom(16)
    return base64.b64encode(b's:8192:16:1:' + iv + cbc(scrypt(password, iv), iv, data, True)).decode()


def account_id(entry):
    raw = bitcoin.base58.decode(entry['public_key'])[:-4]
    pubkey = raw[45:78]
    payload = bytes([0x55]) + hashlib.new('ripemd160', hashlib.sha256(pubkey).digest()).digest()
    return bitcoin.base58.encode(payload + hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4])


def account_hash(entry):
    entry = dict(entry)
    certificates = entry.pop('certificates', {})
    h = hashlib.sha256(json.dumps(entry).encode())
    for address in sorted(certificates):
        h.update(address.encode())
    return h.digest()


def sync_hash(document, password):
    h = hashlib.sha256()
    if password is not None:
        h.update(password.encode())
    h.update(hashlib.sha256(json.dumps(document['preferences']).encode()).digest())
    for entry in sorted(document['accounts'], key=account_id):
        h.update(account_hash(entry))
    return h.hexdigest()


request = json.load(sys.stdin)
answer = {}
with open(request['file'], 'rb') as f:
    ours = f.read()
answer['file_as_python_writes_it'] = json.dumps(json.loads(ours), indent=4, sort_keys=True).encode() == ours
answer['file_mode'] = oct(os.stat(request['file']).st_mode & 0o777)
answer['fields'] = [aes_decrypt(f['password'], f['value']) for f in request['fields']]
packed = zlib.decompress(better_aes_decrypt(request['packed']['password'], request['packed']['value'])).decode()
answer['packed_text'] = packed
answer['sync_hash'] = sync_hash(request['sync']['document'], request['sync']['password'])
w = request['write']
with open(w['path'], 'w') as f:
    f.write(json.dumps(w['document'], indent=4, sort_keys=True))
answer['written_fields'] = [aes_encrypt(w['password'], text) for text in w['texts']]
answer['written_packed'] = better_aes_encrypt(w['password'], zlib.compress(json.dumps(w['document']).encode()))
print(json.dumps(answer))
