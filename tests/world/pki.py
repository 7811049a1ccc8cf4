"""Keys and certificates of the virtual cards, made with the `openssl` command.

A `Pki` holds a test CA and, per request, signing identities: a key and its certificate issued
by that CA. The default identity is what a real card carries: an ECDSA key on NIST P-384 whose
certificate's key usage is contentCommitment (nonRepudiation) alone. Other curves, RSA, other
key usages and a P-384 key whose curve is spelt out by its parameters exist so tests can show how
the service treats an unusable card. The certificate files of the unit tests (tests/fixtures) are
made with it too, by tests/fixtures/make_certs.py.

Signatures are made as a card makes them: the 48 digest bytes are signed as they are, without
hashing (`openssl pkeyutl -sign` without a digest), and the DER ECDSA-Sig-Value is turned into
the fixed-size r || s that the card answers (each half as long as the curve's order).
"""

import os
import subprocess
import tempfile

_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,{key_usage}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[plain_ext]
basicConstraints = critical,CA:FALSE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""

# Key kinds: openssl -newkey arguments and the size of one half of a raw signature.
_KEYS = {
    "p384": (["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:secp384r1"], 48),
    "p256": (["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"], 32),
    # RFC 5480 allows only the curve's name in a certificate; this one carries its parameters.
    "p384_explicit": (["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:secp384r1",
                       "-pkeyopt", "ec_param_enc:explicit"], 48),
    "rsa": (["-newkey", "rsa:2048"], None),
}


def _openssl(*args, data=None):
    r = subprocess.run(["openssl", *args], input=data, capture_output=True)
    if r.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)}: {r.stderr.decode(errors='replace')}")
    return r.stdout


class Signer:
    """A signing identity: private key file, DER certificate, key kind."""

    def __init__(self, key_path, cert_der, kind):
        self.key_path = key_path
        self.cert = cert_der
        self.kind = kind

    def sign(self, digest):
        """The card's raw signature of `digest` (no hashing): r || s for EC, PKCS#1 for RSA."""
        with tempfile.NamedTemporaryFile(prefix="digest-") as f:
            f.write(bytes(digest))
            f.flush()
            der = _openssl("pkeyutl", "-sign", "-inkey", self.key_path, "-in", f.name)
        half = _KEYS[self.kind][1]
        return der if half is None else ecdsa_der_to_raw(der, half)


class Pki:
    """A test CA in `directory` and the signing identities it issued."""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self._config = os.path.join(directory, "openssl.cnf")
        self._cache = {}
        self._write_config("nonRepudiation")
        self.ca_key = os.path.join(directory, "ca.key")
        self.ca_pem = os.path.join(directory, "ca.pem")
        _openssl("req", "-x509", "-config", self._config, "-extensions", "ca_ext",
                 *_KEYS["p384"][0], "-nodes", "-keyout", self.ca_key,
                 "-subj", "/C=XX/O=Oskel Bench/CN=Bench Citizen CA", "-days", "3650",
                 "-out", self.ca_pem)
        self.ca = _openssl("x509", "-in", self.ca_pem, "-outform", "DER")

    def _write_config(self, key_usage):
        with open(self._config, "w") as f:
            f.write(_CONFIG.format(key_usage=key_usage))

    def signer(self, kind="p384", key_usage="nonRepudiation", name="Tamsin Specimen",
               subject=None):
        """A signing identity issued by this CA (cached per arguments).

        kind: "p384" (the real card's), "p256", "rsa" or "p384_explicit". key_usage: openssl's
        keyUsage names joined by commas ("nonRepudiation", "digitalSignature",
        "digitalSignature,nonRepudiation"), or "" for a certificate without the key-usage
        extension. subject: the whole subject name in openssl's /A=b form, in place of the
        holder's name with `name` as its common name.
        """
        if kind not in _KEYS:
            raise ValueError(f"unknown key kind {kind!r}")
        cache_key = (kind, key_usage, name, subject)
        if cache_key in self._cache:
            return self._cache[cache_key]
        n = len(self._cache)
        key = os.path.join(self.dir, f"signer{n}.key")
        pem = os.path.join(self.dir, f"signer{n}.pem")
        if key_usage:
            self._write_config(key_usage)
        _openssl("req", "-x509", "-config", self._config,
                 "-extensions", "leaf_ext" if key_usage else "plain_ext",
                 *_KEYS[kind][0], "-nodes", "-keyout", key,
                 "-subj", subject or f"/C=XX/SN=Specimen/GN=Tamsin/CN={name} (Signature)",
                 "-CA", self.ca_pem, "-CAkey", self.ca_key, "-days", "3650", "-out", pem)
        der = _openssl("x509", "-in", pem, "-outform", "DER")
        s = Signer(key, der, kind)
        self._cache[cache_key] = s
        return s


def ecdsa_der_to_raw(der, half):
    """ECDSA-Sig-Value (SEQUENCE of two INTEGERs, DER) -> r || s, each `half` bytes."""
    def read(buf, pos, tag):
        if buf[pos] != tag:
            raise ValueError("bad ECDSA signature encoding")
        n = buf[pos + 1]
        pos += 2
        if n & 0x80:
            k = n & 0x7F
            n = int.from_bytes(buf[pos:pos + k], "big")
            pos += k
        return buf[pos:pos + n], pos + n

    body, _ = read(der, 0, 0x30)
    r, pos = read(body, 0, 0x02)
    s, _ = read(body, pos, 0x02)
    return (int.from_bytes(r, "big").to_bytes(half, "big")
            + int.from_bytes(s, "big").to_bytes(half, "big"))


def ecdsa_raw_to_der(raw):
    """r || s -> ECDSA-Sig-Value in DER."""
    half = len(raw) // 2

    def integer(b):
        b = b.lstrip(b"\0") or b"\0"
        if b[0] & 0x80:
            b = b"\0" + b
        return bytes([0x02, len(b)]) + b

    body = integer(raw[:half]) + integer(raw[half:])
    if len(body) < 0x80:
        return bytes([0x30, len(body)]) + body
    return bytes([0x30, 0x81, len(body)]) + body


def verify(cert_der, digest, raw_signature):
    """Whether `raw_signature` (r || s) is the certificate key's signature of `digest` as is."""
    with tempfile.TemporaryDirectory(prefix="verify-") as d:
        paths = {}
        for name, data in (("cert.der", cert_der), ("digest", bytes(digest)),
                           ("sig", ecdsa_raw_to_der(bytes(raw_signature)))):
            paths[name] = os.path.join(d, name)
            with open(paths[name], "wb") as f:
                f.write(data)
        pem = _openssl("x509", "-inform", "DER", "-in", paths["cert.der"], "-pubkey", "-noout")
        paths["pub"] = os.path.join(d, "pub.pem")
        with open(paths["pub"], "wb") as f:
            f.write(pem)
        r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", paths["pub"],
                            "-in", paths["digest"], "-sigfile", paths["sig"]],
                           capture_output=True)
        return r.returncode == 0
