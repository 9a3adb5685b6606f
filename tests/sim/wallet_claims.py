"""The claim index of the simulated wallet server: claims, updates, supports and abandons read
from mined blocks, channel signatures checked, and resolve, claim search and claim-by-id
answered as base64 `Outputs` messages built from the project's own result.proto.

Used by wallet_server.py; tests import it to decode answers (`load_schema`) and to parse
URLs the way the server does.
"""

import atexit
import base64
import hashlib
import importlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unicodedata

try:
    import ecdsa
    from ecdsa.util import sigdecode_string
except ImportError:  # pragma: no cover
    ecdsa = None

PROTO_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "schema", "types", "v2")
OP_CLAIM_NAME, OP_SUPPORT_CLAIM, OP_UPDATE_CLAIM = 0xB5, 0xB6, 0xB7
OP_2DROP, OP_DROP = 0x6D, 0x75
EXPIRATION_BLOCKS = 2_102_400
CLAIM_TYPES = ("stream", "channel", "collection", "repost")
MAX_URLS = 1000
MAX_LIMIT = 200


# Schema

class Schema:
    """The generated protobuf modules: claim_pb2, result_pb2, support_pb2, purchase_pb2."""


_schema = None


def load_schema(proto_dir=PROTO_DIR):
    """Generates Python modules from our .proto files once per process (protoc into a
    temporary folder removed at exit) and returns them."""
    global _schema
    if _schema is not None:
        return _schema
    out = tempfile.mkdtemp(prefix="vorn-sim-pb-")
    atexit.register(shutil.rmtree, out, True)
    names = ["claim", "result", "support", "purchase"]
    try:
        subprocess.run(["protoc", "-I", proto_dir, "--python_out", out] + [f"{n}.proto" for n in names],
                       check=True, capture_output=True, cwd=proto_dir)
    except (OSError, subprocess.CalledProcessError) as e:
        detail = getattr(e, "stderr", b"") or b""
        raise RuntimeError(f"cannot generate the claim schema: {e} {detail.decode(errors='replace')}") from None
    sys.path.insert(0, out)
    try:
        schema = Schema()
        for n in names:
            setattr(schema, f"{n}_pb2", importlib.import_module(f"{n}_pb2"))
    finally:
        sys.path.remove(out)
    _schema = schema
    return schema


# Hashes and small helpers

def sha256(data):
    return hashlib.sha256(data).digest()


def hash160(data):
    return hashlib.new("ripemd160", sha256(data)).digest()


def claim_hash_of(tx_hash, nout):
    return hash160(tx_hash + nout.to_bytes(4, "big"))


def claim_id_of(claim_hash):
    return claim_hash[::-1].hex()


def normalize_name(name):
    return unicodedata.normalize("NFD", name).casefold()


def read_push(script, i):
    """(data, index after it) of the data push at i, or None when there is none."""
    if i >= len(script):
        return None
    op = script[i]
    i += 1
    if op == 0:
        return b"", i
    if op > 78:
        return None
    if op < 76:
        n = op
    else:
        width = {76: 1, 77: 2, 78: 4}[op]
        if i + width > len(script):
            return None
        n = int.from_bytes(script[i:i + width], "little")
        i += width
    if i + n > len(script):
        return None
    return script[i:i + n], i + n


def is_payment_tail(tail):
    """The pay-to-pubkey-hash or pay-to-script-hash part that ends every claim script."""
    return ((len(tail) == 25 and tail[:3] == b"\x76\xa9\x14" and tail[-2:] == b"\x88\xac") or
            (len(tail) == 23 and tail[:2] == b"\xa9\x14" and tail[-1:] == b"\x87"))


def parse_claim_script(script):
    """(kind, name bytes, claim hash or None, payload or None) of a claim, update or support
    output; None for any other script."""
    if not script or script[0] not in (OP_CLAIM_NAME, OP_SUPPORT_CLAIM, OP_UPDATE_CLAIM):
        return None
    pushes, i = [], 1
    while len(pushes) < 3:
        read = read_push(script, i)
        if read is None:
            break
        pushes.append(read[0])
        i = read[1]
    rest = script[i:]
    op = script[0]
    if op == OP_CLAIM_NAME and len(pushes) == 2 and rest[:2] == bytes([OP_2DROP, OP_DROP]):
        kind, name, claim_hash, payload = "claim", pushes[0], None, pushes[1]
    elif op == OP_UPDATE_CLAIM and len(pushes) == 3 and rest[:2] == bytes([OP_2DROP, OP_2DROP]):
        kind, name, claim_hash, payload = "update", pushes[0], pushes[1], pushes[2]
    elif op == OP_SUPPORT_CLAIM and len(pushes) == 2 and rest[:2] == bytes([OP_2DROP, OP_DROP]):
        kind, name, claim_hash, payload = "support", pushes[0], pushes[1], None
    elif op == OP_SUPPORT_CLAIM and len(pushes) == 3 and rest[:2] == bytes([OP_2DROP, OP_2DROP]):
        kind, name, claim_hash, payload = "support", pushes[0], pushes[1], pushes[2]
    else:
        return None
    if claim_hash is not None and len(claim_hash) != 20:
        return None
    if not is_payment_tail(rest[2:]):
        return None
    return kind, name, claim_hash, payload


# URLs

_EXCLUDED = "=&#:$@%?;/\\<>{}|^~[]\"`"
_NAME_CHAR = "[^" + re.escape(_EXCLUDED) + "\\x00-\\x20\\ud800-\\udfff\\ufffe\\uffff]"


def _claim(prefix, channel):
    name = "@" if channel else ""
    return (f"(?P<{prefix}name>{name}{_NAME_CHAR}+)"
            f"(?:[:#](?P<{prefix}id>[0-9a-f]{{1,40}})|\\$(?P<{prefix}order>[1-9][0-9]*))?")


_URL = re.compile("(?:vorn://)?(?:" + _claim("c", True) + "/" + _claim("s", False) + "|" +
                  _claim("a", True) + "|" + _claim("b", False) + ")")


class Segment:
    def __init__(self, name, claim_id, amount_order):
        self.name, self.claim_id = name, claim_id
        self.amount_order = int(amount_order) if amount_order else None


def parse_url(text):
    """(channel segment or None, stream segment or None); ValueError("Invalid VORN URL")."""
    m = _URL.fullmatch(text) if isinstance(text, str) else None
    if not m:
        raise ValueError("Invalid VORN URL")

    def seg(p):
        return Segment(m[p + "name"], m[p + "id"], m[p + "order"]) if m[p + "name"] else None
    if m["cname"]:
        return seg("c"), seg("s")
    return seg("a"), seg("b")


# The index

class Claim:
    def __init__(self, claim_hash, name, creation):
        self.claim_hash = claim_hash
        self.claim_id = claim_id_of(claim_hash)
        self.name = name
        self.normalized = normalize_name(name)
        self.creation_height, self.creation_order = creation[0], creation
        self.take_over_height = 0
        self.is_controlling = False

    def set_output(self, tx, height, position, nout, amount, payload, schema):
        self.tx_hash, self.txid, self.nout = tx.hash, tx.id, nout
        self.height, self.position, self.amount = height, position, amount
        self.first_input = tx.inputs[0][0] + tx.inputs[0][1].to_bytes(4, "little")
        self.payload = payload
        self.signing_channel_hash = self.signature = None
        self.message, self.message_bytes = None, b""
        body = None
        if payload[:1] == b"\x00":
            body = payload[1:]
        elif payload[:1] == b"\x01" and len(payload) >= 85:
            self.signing_channel_hash, self.signature, body = payload[1:21], payload[21:85], payload[85:]
        if body is not None:
            try:
                self.message = schema.claim_pb2.Claim.FromString(body)
                self.message_bytes = body
            except Exception:  # noqa: BLE001 - an undecodable payload is still a claim
                self.message = None
                self.signing_channel_hash = self.signature = None
        kind = self.message.WhichOneof("type") if self.message is not None else None
        self.kind = kind if kind in CLAIM_TYPES else "stream"  # undecodable counts as a stream
        self.signature_valid = False
        self.signature_problem = None

    @property
    def public_key(self):
        return self.message.channel.public_key if self.kind == "channel" and self.message else b""

    @property
    def reposted_hash(self):
        return self.message.repost.claim_hash if self.kind == "repost" and self.message else None


class ClaimIndex:
    def __init__(self, chain, schema):
        self.schema = schema
        self.claims = {}        # claim hash -> Claim, live claims only
        self.supports = {}      # claim hash -> {(txid, nout): (amount, height, signing channel hash)}
        self.abandoned = []     # claim ids, in the order they went
        self.timestamps = {h: b.header.timestamp for h, b in enumerate(chain.blocks)}
        claim_at, support_at = {}, {}   # (txid, nout) -> claim hash
        for height, block in enumerate(chain.blocks):
            touched = set()
            for position, tx in enumerate(block.txs):
                self.add_tx(tx, height, position, claim_at, support_at, touched)
            self.settle(touched, height)
        for claim in self.claims.values():
            self.check_signature(claim)
        self.by_name = {}
        for claim in self.claims.values():
            self.by_name.setdefault(claim.normalized, []).append(claim)
        for claim in self.claims.values():
            claim.short_url = f"{claim.name}#{self.short_id(claim, self.by_name[claim.normalized])}"
        for claim in self.claims.values():
            channel = self.channel_of(claim)
            if channel is not None:
                peers = [c for c in self.by_name[claim.normalized] if self.channel_of(c) is channel]
                claim.canonical_url = f"{channel.short_url}/{claim.name}#{self.short_id(claim, peers)}"
            else:
                claim.canonical_url = claim.short_url
        self.in_channel, self.reposts = {}, {}
        for claim in self.claims.values():
            if self.channel_of(claim) is not None:
                self.in_channel[claim.signing_channel_hash] = self.in_channel.get(claim.signing_channel_hash, 0) + 1
            if claim.reposted_hash:
                self.reposts[claim.reposted_hash] = self.reposts.get(claim.reposted_hash, 0) + 1

    # building

    def add_tx(self, tx, height, position, claim_at, support_at, touched):
        spent_claims = {}
        if not tx.is_coinbase():
            for prev_hash, prev_index, _, _ in tx.inputs:
                key = (prev_hash[::-1].hex(), prev_index)
                if key in claim_at:
                    spent_claims[claim_at.pop(key)] = key
                elif key in support_at:
                    self.supports.get(support_at.pop(key), {}).pop(key, None)
        for nout, (amount, script) in enumerate(tx.outputs):
            parsed = parse_claim_script(script)
            if parsed is None:
                continue
            kind, name_bytes, claim_hash, payload = parsed
            name = name_bytes.decode("utf-8", "replace")
            if kind == "claim":
                claim_hash = claim_hash_of(tx.hash, nout)
                claim = Claim(claim_hash, name, (height, position, nout))
                self.claims[claim_hash] = claim
            elif kind == "update":
                # An update counts only when the same transaction spends the claim's current output.
                if claim_hash not in spent_claims or claim_hash not in self.claims:
                    continue
                del spent_claims[claim_hash]
                claim = self.claims[claim_hash]
                touched.add(claim.normalized)
                claim.name, claim.normalized = name, normalize_name(name)
            else:
                signer = payload[1:21] if payload and payload[:1] == b"\x01" and len(payload) >= 85 else None
                self.supports.setdefault(claim_hash, {})[(tx.id, nout)] = (amount, height, signer)
                support_at[(tx.id, nout)] = claim_hash
                if claim_hash in self.claims:
                    touched.add(self.claims[claim_hash].normalized)
                continue
            claim.set_output(tx, height, position, nout, amount, payload, self.schema)
            claim_at[(tx.id, nout)] = claim_hash
            touched.add(claim.normalized)
        for claim_hash in spent_claims:  # spent without an update: abandoned
            claim = self.claims.pop(claim_hash, None)
            if claim is not None:
                self.abandoned.append(claim.claim_id)
                touched.add(claim.normalized)

    def settle(self, names, height):
        """Who controls each touched name after a block, and since when."""
        for name in names:
            ranked = self.ranked([c for c in self.claims.values() if c.normalized == name])
            for i, claim in enumerate(ranked):
                if i == 0 and not claim.is_controlling:
                    claim.take_over_height = height
                claim.is_controlling = i == 0

    def check_signature(self, claim):
        if claim.signing_channel_hash is None:
            return
        channel = self.claims.get(claim.signing_channel_hash)
        if channel is None or channel.kind != "channel":
            claim.signature_problem = "channel not found"
            return
        if ecdsa is None:  # pragma: no cover
            claim.signature_problem = "no ecdsa"
            return
        digest = sha256(claim.first_input + claim.signing_channel_hash + claim.message_bytes)
        try:
            key_bytes = channel.public_key
            if len(key_bytes) == 33:
                key = ecdsa.VerifyingKey.from_string(key_bytes, curve=ecdsa.SECP256k1)
            else:
                key = ecdsa.VerifyingKey.from_der(key_bytes)
            claim.signature_valid = key.verify_digest(claim.signature, digest, sigdecode=sigdecode_string)
        except Exception:  # noqa: BLE001 - any failure is an invalid signature
            claim.signature_valid = False
        if not claim.signature_valid:
            claim.signature_problem = "bad signature"

    # facts

    def support_amount(self, claim):
        return sum(amount for amount, _, _ in self.supports.get(claim.claim_hash, {}).values())

    def effective_amount(self, claim):
        return claim.amount + self.support_amount(claim)

    def ranked(self, claims):
        return sorted(claims, key=lambda c: (-self.effective_amount(c), c.creation_order))

    def channel_of(self, claim):
        """The signing channel when the signature verifies, else None."""
        if claim.signing_channel_hash is None or not claim.signature_valid:
            return None
        return self.claims.get(claim.signing_channel_hash)

    @staticmethod
    def short_id(claim, peers):
        for length in range(1, 41):
            prefix = claim.claim_id[:length]
            if not any(c is not claim and c.claim_id.startswith(prefix) for c in peers):
                return prefix
        return claim.claim_id

    def describe(self, claim):
        """A claim as plain JSON for test assertions."""
        return {
            "claim_id": claim.claim_id, "name": claim.name, "normalized_name": claim.normalized,
            "txid": claim.txid, "nout": claim.nout, "height": claim.height, "type": claim.kind,
            "amount": claim.amount, "support_amount": self.support_amount(claim),
            "effective_amount": self.effective_amount(claim), "is_controlling": claim.is_controlling,
            "creation_height": claim.creation_height, "take_over_height": claim.take_over_height,
            "short_url": claim.short_url, "canonical_url": claim.canonical_url,
            "signing_channel_id": claim_id_of(claim.signing_channel_hash) if claim.signing_channel_hash else None,
            "signature_valid": claim.signature_valid if claim.signing_channel_hash else None,
            "signature_problem": claim.signature_problem,
            "reposted_claim_id": claim_id_of(claim.reposted_hash) if claim.reposted_hash else None,
            "claims_in_channel": self.in_channel.get(claim.claim_hash, 0) if claim.kind == "channel" else None,
            "supports": [{"txid": txid, "nout": nout, "amount": amount, "height": height}
                         for (txid, nout), (amount, height, _) in self.supports.get(claim.claim_hash, {}).items()],
        }

    def listing(self):
        return {"claims": [self.describe(c) for c in sorted(self.claims.values(), key=lambda c: c.creation_order)],
                "abandoned": list(self.abandoned)}

    # resolving

    def pick(self, segment, candidates):
        if segment.claim_id:
            found = [c for c in candidates if c.claim_id.startswith(segment.claim_id)]
            return min(found, key=lambda c: c.creation_order) if found else None
        ranked = self.ranked(candidates)
        n = segment.amount_order or 1
        return ranked[n - 1] if len(ranked) >= n else None

    def resolve_channel(self, segment):
        candidates = [c for c in self.by_name.get(normalize_name(segment.name), []) if c.kind == "channel"]
        return self.pick(segment, candidates)

    def resolve_url(self, url, check_signatures=True):
        """(claim, None) or (None, (error code name, text))."""
        try:
            channel_seg, stream_seg = parse_url(url)
        except ValueError as e:
            return None, ("INVALID", str(e))
        if channel_seg is None:
            claim = self.pick(stream_seg, self.by_name.get(normalize_name(stream_seg.name), []))
            return (claim, None) if claim else (None, ("NOT_FOUND", f'Could not find claim at "{url}".'))
        channel = self.resolve_channel(channel_seg)
        if channel is None:
            return None, ("NOT_FOUND", f'Could not find channel in "{url}".')
        if stream_seg is None:
            return channel, None
        candidates = [c for c in self.by_name.get(normalize_name(stream_seg.name), [])
                      if c.signing_channel_hash == channel.claim_hash]
        claim = self.pick(stream_seg, candidates)
        if claim is None:
            return None, ("NOT_FOUND", f'Could not find claim at "{url}".')
        if check_signatures and not claim.signature_valid:
            return None, ("INVALID", f"{url} has invalid channel signature")
        return claim, None

    # answers

    def reference(self, claim, message):
        message.tx_hash, message.nout, message.height = claim.tx_hash, claim.nout, claim.height

    def fill(self, claim, output, extra, include_invalid_channel=False):
        self.reference(claim, output)
        meta = output.claim
        meta.short_url, meta.canonical_url = claim.short_url, claim.canonical_url
        meta.is_controlling = claim.is_controlling
        meta.take_over_height = claim.take_over_height
        meta.creation_height = claim.creation_height
        meta.activation_height = claim.height
        meta.expiration_height = claim.height + EXPIRATION_BLOCKS
        meta.reposted = self.reposts.get(claim.claim_hash, 0)
        meta.effective_amount = self.effective_amount(claim)
        meta.support_amount = self.support_amount(claim)
        if claim.kind == "channel":
            meta.claims_in_channel = self.in_channel.get(claim.claim_hash, 0)
        channel = self.channel_of(claim)
        if channel is None and include_invalid_channel and claim.signing_channel_hash:
            channel = self.claims.get(claim.signing_channel_hash)
        if channel is not None:
            self.reference(channel, meta.channel)
            extra.setdefault(channel.claim_hash, channel)
        reposted = self.claims.get(claim.reposted_hash) if claim.reposted_hash else None
        if reposted is not None:
            self.reference(reposted, meta.repost)
            extra.setdefault(reposted.claim_hash, reposted)

    def censor_of(self, claim, censored):
        """The claim id of the channel that censors this claim (by its own id or its
        channel's), or None. censored maps claim ids to censoring channel claim ids."""
        channel = self.channel_of(claim)
        for key in (claim.claim_id, channel.claim_id if channel else None):
            if key in censored:
                return censored[key]
        return None

    def censor_reference(self, censor_id, message, extra):
        censor = next((c for c in self.claims.values() if c.claim_id == censor_id), None)
        if censor is not None:
            self.reference(censor, message)
            extra.setdefault(censor.claim_hash, censor)

    def encode(self, rows, total=0, offset=0, include_invalid_channel=False, blocked=None):
        """rows: Claim or (error code name, text[, censoring channel claim id]); blocked: the
        censoring channel claim id -> hits withheld. Base64 of an `Outputs` message."""
        pb = self.schema.result_pb2
        answer = pb.Outputs(total=total, offset=offset)
        extra = {}
        for row in rows:
            output = answer.txos.add()
            if isinstance(row, Claim):
                self.fill(row, output, extra, include_invalid_channel)
            else:
                output.error.code = pb.Error.Code.Value(row[0])
                output.error.text = row[1]
                if len(row) > 2:
                    output.error.blocked.count = 1
                    self.censor_reference(row[2], output.error.blocked.channel, extra)
        for censor_id, count in (blocked or {}).items():
            entry = answer.blocked.add(count=count)
            self.censor_reference(censor_id, entry.channel, extra)
            answer.blocked_total += count
        done = set()
        while len(done) < len(extra):  # referenced outputs may reference others in turn
            for claim_hash, claim in list(extra.items()):
                if claim_hash not in done:
                    done.add(claim_hash)
                    self.fill(claim, answer.extra_txos.add(), extra, include_invalid_channel)
        return base64.b64encode(answer.SerializeToString()).decode()

    def resolve(self, urls, check_signatures=True, censored=None):
        rows = []
        for url in urls:
            claim, error = self.resolve_url(url, check_signatures)
            censor = self.censor_of(claim, censored) if claim is not None and censored else None
            if censor is not None:
                error = ("BLOCKED", f"Resolve of '{url}' was censored by channel with claim id '{censor}'.", censor)
            rows.append(error or claim)
        return self.encode(rows, include_invalid_channel=not check_signatures)

    def claim_by_id(self, claim_id):
        found = [c for c in self.claims.values() if c.claim_id == claim_id]
        return self.encode(found)

    # searching

    def search(self, constraints, censored=None):
        c = dict(constraints)
        limit = c.pop("limit", 20)
        offset = c.pop("offset", 0)
        order_by = c.pop("order_by", None)
        no_totals = c.pop("no_totals", False)
        per_channel = c.pop("limit_claims_per_channel", None)
        for name, value in (("limit", limit), ("offset", offset)):
            if not isinstance(value, int) or isinstance(value, bool) or value < 0:
                raise ValueError(f"{name} must be a non-negative integer")
        limit = min(limit, MAX_LIMIT)
        hits = [claim for claim in self.claims.values() if all(self.matches(claim, k, v) for k, v in c.items())]
        hits.sort(key=lambda claim: claim.creation_order)
        for field in reversed(order_by if isinstance(order_by, list) else [order_by] if order_by else []):
            if not isinstance(field, str):
                raise ValueError("order_by takes field names")
            ascending = field.startswith("^")
            key = self.order_key(field.lstrip("^"))
            hits.sort(key=key, reverse=not ascending)
        if per_channel:
            seen, kept = {}, []
            for claim in hits:
                ch = claim.signing_channel_hash
                seen[ch] = seen.get(ch, 0) + 1
                if ch is None or seen[ch] <= per_channel:
                    kept.append(claim)
            hits = kept
        blocked = {}
        if censored:  # censored hits are left out and counted per censoring channel
            kept = []
            for claim in hits:
                censor = self.censor_of(claim, censored)
                if censor is None:
                    kept.append(claim)
                else:
                    blocked[censor] = blocked.get(censor, 0) + 1
            hits = kept
        return self.encode(hits[offset:offset + limit], total=0 if no_totals else len(hits), offset=offset,
                           blocked=blocked)

    NUMERIC = {
        "height": lambda s, c: c.height, "creation_height": lambda s, c: c.creation_height,
        "activation_height": lambda s, c: c.height,
        "expiration_height": lambda s, c: c.height + EXPIRATION_BLOCKS,
        "amount": lambda s, c: c.amount, "effective_amount": lambda s, c: s.effective_amount(c),
        "support_amount": lambda s, c: s.support_amount(c), "reposted": lambda s, c: s.reposts.get(c.claim_hash, 0),
        "timestamp": lambda s, c: s.timestamps.get(c.height, 0),
        "creation_timestamp": lambda s, c: s.timestamps.get(c.creation_height, 0),
        "release_time": lambda s, c: c.message.stream.release_time if c.kind == "stream" and c.message else 0,
        "trending_score": lambda s, c: 0,
        "fee_amount": lambda s, c: c.message.stream.fee.amount if c.kind == "stream" and c.message else 0,
    }
    IGNORED = {"new_sdk_server", "remove_duplicates", "trending_group", "trending_mixed", "trending_local",
               "trending_global", "include_is_my_output", "include_purchase_receipt"}

    def order_key(self, field):
        if field == "name":
            return lambda c: c.normalized
        if field == "claim_id":
            return lambda c: c.claim_id
        if field in self.NUMERIC:
            return lambda c: self.NUMERIC[field](self, c)
        raise ValueError(f"cannot order by {field[:40]}")

    def matches(self, claim, key, value):
        as_list = value if isinstance(value, list) else [value]
        tags = list(claim.message.tags) if claim.message else []
        if key == "name":
            return any(claim.normalized == normalize_name(str(v)) for v in as_list)
        if key == "claim_id":
            return any(claim.claim_id.startswith(str(v)) for v in as_list)
        if key == "claim_ids":
            return claim.claim_id in as_list
        if key == "txid":
            return claim.txid == value
        if key == "nout":
            return claim.nout == value
        if key == "claim_type":
            return claim.kind in as_list
        if key == "channel":
            try:
                seg, _ = parse_url(value)
            except ValueError:
                return False
            channel = self.resolve_channel(seg) if seg else None
            return channel is not None and self.channel_of(claim) is channel
        if key in ("channel_ids", "channel_id"):
            return claim.signing_channel_hash is not None and claim_id_of(claim.signing_channel_hash) in as_list
        if key == "not_channel_ids":
            return claim.signing_channel_hash is None or claim_id_of(claim.signing_channel_hash) not in as_list
        if key == "signature_valid":
            return claim.signing_channel_hash is not None and claim.signature_valid == bool(value)
        if key == "has_channel_signature":
            return (claim.signing_channel_hash is not None) == bool(value)
        if key == "is_controlling":
            return claim.is_controlling == bool(value)
        if key == "reposted_claim_id":
            return claim.reposted_hash is not None and claim_id_of(claim.reposted_hash) in as_list
        if key == "public_key_id":
            return False
        if key == "text":
            text = str(value).casefold()
            fields = [claim.normalized] + ([claim.message.title, claim.message.description] if claim.message else [])
            return any(text in f.casefold() for f in fields)
        if key == "any_tags":
            return any(t in tags for t in as_list)
        if key == "all_tags":
            return all(t in tags for t in as_list)
        if key == "not_tags":
            return not any(t in tags for t in as_list)
        if key == "sd_hash":
            sd = claim.message.stream.source.sd_hash.hex() if claim.kind == "stream" and claim.message else ""
            return bool(sd) and sd.startswith(str(value))
        if key == "has_source":
            has = claim.kind == "stream" and claim.message is not None and claim.message.stream.HasField("source")
            return has == bool(value)
        if key == "media_types":
            media = claim.message.stream.source.media_type if claim.kind == "stream" and claim.message else ""
            return media in as_list
        if key in self.NUMERIC:
            number = self.NUMERIC[key](self, claim)
            return all(compare(number, v) for v in as_list)
        if key in self.IGNORED:
            return True
        raise ValueError(f"unknown search constraint {str(key)[:40]}")


def compare(number, constraint):
    """A numeric constraint: a number, or a text with an optional <, <=, > or >= prefix."""
    if isinstance(constraint, bool):
        raise ValueError("numeric constraint expected")
    if isinstance(constraint, int):
        return number == constraint
    m = re.fullmatch(r"(<=|>=|<|>|=)?(-?\d+)", str(constraint))
    if not m:
        raise ValueError(f"bad numeric constraint {str(constraint)[:40]}")
    op, value = m[1] or "=", int(m[2])
    return {"<": number < value, "<=": number <= value, ">": number > value, ">=": number >= value,
            "=": number == value}[op]
