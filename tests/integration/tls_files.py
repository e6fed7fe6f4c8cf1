"""Certificates for the TLS tests, made with the openssl command: a test CA,
P-256 server and client pairs it signs, and expired ones."""
import os
import subprocess


def _run(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Pki:
    """Files under directory; paths returned are relative to it."""

    def __init__(self, directory, ca_name="qxhost test CA"):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.ca = self.authority("ca", ca_name)

    def path(self, name):
        return os.path.join(self.dir, name)

    def authority(self, stem, name):
        _run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", stem + "-key.pem", "-out", stem + ".pem", "-days", "30", "-subj", "/CN=" + name, cwd=self.dir)
        return stem

    def pair(self, stem, cn="localhost", names=("localhost",), days=30, ca=None, client=False, rsa=False):
        """A certificate (chain file: leaf, then CA) and key; days < 0 makes it expired."""
        ca = ca or self.ca
        key = ["-newkey", "rsa:2048"] if rsa else ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
        subject = cn if cn.startswith("/") else "/CN=" + cn
        _run("req", "-new", *key, "-nodes", "-keyout", stem + "-key.pem", "-out", stem + ".csr", "-subj", subject,
             cwd=self.dir)
        ext = "extendedKeyUsage=clientAuth\n" if client else \
            "subjectAltName=" + ",".join(["DNS:" + n for n in names] + ["IP:127.0.0.1"]) + "\n"
        with open(self.path(stem + ".ext"), "w") as f:
            f.write(ext)
        _run("x509", "-req", "-in", stem + ".csr", "-CA", ca + ".pem", "-CAkey", ca + "-key.pem", "-CAcreateserial",
             "-days", str(days), "-extfile", stem + ".ext", "-out", stem + "-leaf.pem", cwd=self.dir)
        with open(self.path(stem + ".pem"), "wb") as out:
            for part in (stem + "-leaf.pem", ca + ".pem"):
                with open(self.path(part), "rb") as f:
                    out.write(f.read())
        return stem + ".pem", stem + "-key.pem"

    def fingerprint(self, stem):
        out = subprocess.run(["openssl", "x509", "-in", stem + "-leaf.pem", "-noout", "-fingerprint", "-sha256"],
                             cwd=self.dir, check=True, capture_output=True, text=True).stdout
        return out.strip().split("=", 1)[1].replace(":", "").lower()
