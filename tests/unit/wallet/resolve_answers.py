"""Resolve and search answers as a wallet server writes them, built with python3-protobuf
from modules protoc generated out of our result.proto.

    resolve_answers.py PB2_DIR HASHES_JSON             -> {"case": base64 of the answer, ...}
    resolve_answers.py PB2_DIR HASHES_JSON OURS_JSON   -> {"case": null when our bytes decode
                                                           to the same answer, else its text}

HASHES_JSON maps "stream", "channel", "repost" and "censor" to transaction hashes (hex,
internal byte order)."""
import base64
import json
import sys

sys.path.insert(0, sys.argv[1])
from schema.types.v2 import result_pb2 as pb  # noqa: E402

hashes = {name: bytes.fromhex(value) for name, value in json.loads(sys.argv[2]).items()}


def ref(name, nout=0, height=0):
    return pb.Output(tx_hash=hashes[name], nout=nout, height=height)


def claim(name, nout, height, **meta):
    out = ref(name, nout, height)
    out.claim.CopyFrom(pb.ClaimMeta(**meta))
    return out


def error(code, text, blocked=None):
    out = pb.Output()
    out.error.CopyFrom(pb.Error(code=code, text=text, blocked=blocked))
    return out


def channel():
    return claim('channel', 0, 90, short_url='@chan#a', canonical_url='@chan#ab', is_controlling=True,
                 take_over_height=91, creation_height=90, activation_height=92, expiration_height=2102490,
                 claims_in_channel=5, effective_amount=300000000, support_amount=200000000)


def censor():
    return claim('censor', 0, 80, short_url='@censor#c', creation_height=80, effective_amount=7)


def stream():
    # No canonical URL: it becomes the short one.
    return claim('stream', 1, 100, short_url='cat#1', channel=ref('channel', 0, 90), is_controlling=True,
                 take_over_height=100, creation_height=100, activation_height=101, expiration_height=2102500,
                 reposted=2, effective_amount=100000000, support_amount=0, claims_in_channel=9, trending_score=0.5)


def cases():
    out = {'empty': pb.Outputs()}
    out['not_found'] = pb.Outputs(txos=[error(pb.Error.NOT_FOUND, 'Could not find claim at "vorn://nothing".')])
    out['invalid'] = pb.Outputs(txos=[error(pb.Error.INVALID, 'Invalid URL "vorn://@".')])
    out['blocked'] = pb.Outputs(
        txos=[error(pb.Error.BLOCKED, 'Resolve of "vorn://bad" was censored.',
                    pb.Blocked(count=1, channel=ref('censor', 0, 80)))],
        extra_txos=[censor()])
    repost = claim('repost', 0, 120, short_url='cat-again#2', canonical_url='@chan#ab/cat-again#2',
                   channel=ref('channel', 0, 90), repost=ref('stream', 1, 100), creation_height=120,
                   effective_amount=1)
    out['stream'] = pb.Outputs(txos=[stream(), repost], extra_txos=[channel(), stream()])
    out['channel'] = pb.Outputs(txos=[channel()])
    out['search'] = pb.Outputs(txos=[stream(), channel()], extra_txos=[channel(), censor()], total=10, offset=2,
                               blocked=[pb.Blocked(count=3, channel=ref('censor', 0, 80))], blocked_total=3)
    return out


built = cases()
if len(sys.argv) == 3:
    print(json.dumps({name: base64.b64encode(m.SerializeToString()).decode() for name, m in built.items()}))
else:
    ours = json.loads(sys.argv[3])
    report = {}
    for name, expected in built.items():
        # Trending scores are not kept on our side.
        for output in list(expected.txos) + list(expected.extra_txos):
            if output.HasField('claim'):
                output.claim.ClearField('trending_score')
        got = pb.Outputs.FromString(base64.b64decode(ours[name], validate=True))
        report[name] = None if got == expected else str(got)
    print(json.dumps(report))
