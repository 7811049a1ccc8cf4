#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

Run it again after changing a seed here; the files it writes are kept in the repository. The
card seeds script whole card sessions, one answer per command in the order the card code sends
them, with the certificates of tests/fixtures.
"""
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
FIXTURES = HERE.parent / "tests" / "fixtures"


def write(target, name, data):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def fixture(name):
    return (FIXTURES / name).read_bytes()


# --- request bodies (decode_fuzzer)

BODIES = {
    "empty-object": "{}",
    "null": "null",
    "consent": '{"v":1,"consent":true}',
    "consent-capitals-extra": '{"CONSENT":false,"extra":[1,{"a":2}]}',
    "duplicate-later-wins": '{"consent":true,"Consent":false,"consent":null}',
    "folded-long-s": '{"con\u017fent":true}',
    "kelvin-in-unknown": '{"\u212aey":"x","v":-9223372036854775808}',
    "sign": '{"v":1,"consent":true,"digest":"' + "A" * 64 + '","name":"Ann Lee",'
            '"certSha256":"' + "0" * 64 + '"}',
    "escapes": '{"name":"A\\u00e9\\ud83d\\ude00\\n\\"\\\\\\/","digest":"\\u0041"}',
    "lone-surrogates": '{"name":"\\ud800x\\udc00","x":"\\udbff\\ud800"}',
    "exponents": '{"x":[1e999999999,-0.5E-7,0],"v":0}',
    "nested": '{"x":' + "[" * 40 + "]" * 40 + "}",
    "trailing-value": "{} {}",
    "wrong-types": '{"consent":"yes","v":1.5}',
    "base64-digest": "A" * 64,   # the target also reads its input as the Base64 of a digest
    "base64-unused-bits": "AB==",
}
for name, body in BODIES.items():
    write("decode_fuzzer", name, body)
write("decode_fuzzer", "invalid-utf8", b'{"name":"\xc3\x28\xed\xa0\x80\xf4\x90\x80\x80\xff"}')


# --- raw requests (request_fuzzer)

ORIGIN = "http://localhost:3000"


def request(path, body=b"", method="POST", extra="", host="127.0.0.1:47613",
            content_type="application/json", origin=ORIGIN, version="1.1"):
    head = f"{method} {path} HTTP/{version}\r\n"
    if host is not None:
        head += f"Host: {host}\r\n"
    if origin is not None:
        head += f"Origin: {origin}\r\n"
    if content_type is not None:
        head += f"Content-Type: {content_type}\r\n"
    if body and "Transfer-Encoding" not in extra:
        head += f"Content-Length: {len(body)}\r\n"
    return (head + extra + "\r\n").encode() + body


SIGN = (b'{"consent":true,"digest":"' + b"q" * 63 + b'=","name":"Ann\\u202eLee",'
        b'"certSha256":"' + b"ab" * 32 + b'"}')
write("request_fuzzer", "hello", request("/v1/hello", b"{}"))
write("request_fuzzer", "read-consent", request("/v1/read", b'{"consent":true}'))
write("request_fuzzer", "read-no-consent", request("/v1/read", b"null"))
write("request_fuzzer", "sign-cert", request("/v1/sign-cert", b'{"consent":true}'))
write("request_fuzzer", "sign", request("/v1/sign", SIGN))
write("request_fuzzer", "preflight",
      request("/v1/read", method="OPTIONS", content_type=None,
              extra="Access-Control-Request-Method: POST\r\n"
                    "Access-Control-Request-Private-Network: true\r\n"))
write("request_fuzzer", "chunked",
      request("/v1/hello", b"2\r\n{}\r\n0\r\n\r\n", extra="Transfer-Encoding: chunked\r\n"))
write("request_fuzzer", "absolute-form-query",
      request("http://127.0.0.1:47613/v1/%68ello?x=1", b"{}", host="elsewhere"))
write("request_fuzzer", "http10-charset",
      request("/v1/read", b'{"consent":false}', version="1.0",
              content_type="Application/JSON; charset=utf-8"))
write("request_fuzzer", "too-large", request("/v1/read", b'{"x":"' + b"a" * 1100 + b'"}'))
write("request_fuzzer", "wrong-host", request("/v1/hello", b"{}", host="localhost:47613"))
write("request_fuzzer", "get", request("/v1/hello", method="GET", content_type=None))


# --- card sessions (card_fuzzer)

OK = b"\x90\x00"


def answers(*items):
    out = bytearray()
    for a in items:
        assert len(a) < 256
        out += bytes([len(a)]) + a
    return bytes(out)


def read_file(data):
    """The answers to readBinary of `data`: chunks of FC bytes, 6B 00 after a full last chunk."""
    out, offset = [], 0
    while True:
        chunk = data[offset:offset + 0xFC]
        out.append(chunk + OK)
        offset += len(chunk)
        if len(chunk) < 0xFC:
            return out
        if offset == len(data):
            out.append(b"\x6B\x00")
            return out


identity = bytes(range(256)) + bytes(44)  # 300 bytes: two chunks
address = b"\x01\x05Street" * 10
signature64 = bytes(range(64))
rrn = fixture("ca.der")

write("card_fuzzer", "identity-read", b"\x00" + answers(
    OK, *read_file(identity),                        # identity file
    OK, *read_file(address),                         # address file
    OK, b"\x61\x40", signature64 + OK,               # identity signature, chained
    b"\x6A\x82", b"\x6A\x82", OK, OK,                # address signature, through the applet
    b"\x6C\x40", signature64 + OK, b"\x6B\x00",      # ... asked again with Le 40
    OK, *read_file(rrn)))                            # RRN certificate
write("card_fuzzer", "identity-read-minimal", b"\x00" + answers(
    OK, b"\x01" + OK, OK, OK, *[b"\x6A\x82"] * 9))  # one-byte identity, no optional file

cert, ca = fixture("sign_p384.der"), fixture("ca.der")
signed = bytes(range(96))
write("card_fuzzer", "signature", b"\x01" + answers(
    OK, *read_file(cert), OK, *read_file(ca),        # ReadSignCerts
    b"\x03" + OK,                                    # pinStatus: 3 tries
    OK, *read_file(cert),                            # SignDigest: the certificate again
    OK, OK, OK,                                      # DF 00, MSE, VERIFY
    b"\x61\x60", signed + OK))                       # signature, chained
write("card_fuzzer", "signature-padded-certificate", b"\x01" + answers(
    OK, *read_file(fixture("sign_padded.bin")), b"\x6A\x82", b"\x6A\x82", b"\x6A\x82",
    b"\x00" + OK, OK, *read_file(fixture("sign_padded.bin")), OK, OK, b"\x69\x83"))
write("card_fuzzer", "signature-empty-certificate", b"\x01" + answers(
    OK, OK,                                          # an empty certificate file
    b"\x6A\x86",                                     # pinStatus unknown
    OK, OK,                                          # SignDigest reads the same empty file
    b"\x6A\x82", OK, OK,                             # DF 00 through the applet
    OK, b"\x63\xC2"))                                # MSE, VERIFY: wrong PIN, 2 left


# --- certificate files and names (cert_fuzzer)

for name in ["sign_p384.der", "p256.der", "rsa.der", "p384_ds_only.der", "p384_no_ku.der",
             "sign_padded.bin"]:
    write("cert_fuzzer", name, fixture(name))
write("cert_fuzzer", "der-long-form", b"\x30\x81\x05" + b"\x02\x01\x05\x05\x00" + b"\xff" * 4)
write("cert_fuzzer", "name-controls", "  Ann\u202eLee\t\u202b\u00a0X\u2066 \u3000")
write("cert_fuzzer", "name-120", "Ann Lee " * 15)


# --- command APDUs (command_fuzzer): the four short cases and a few that are no short command

COMMANDS = {
    "select-path": "00 A4 08 0C 06 3F 00 DF 01 40 31",
    "read-binary": "00 B0 00 FC FC",
    "pin-status": "80 EA 00 01 01",
    "verify": "00 20 00 01 08 24 12 34 FF FF FF FF FF",
    "header-only": "00 22 F3 01",
    "data-and-le": "00 A4 04 00 0F A0 00 00 00 30 29 05 70 00 AD 13 10 01 01 FF 00",
    "lc-too-long": "00 A4 02 0C 03 DF 01",
    "extended-le": "00 B0 00 00 00 01 00",
}
for name, text in COMMANDS.items():
    write("command_fuzzer", name, bytes.fromhex(text))
