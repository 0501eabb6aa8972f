#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz harnesses into corpus/<harness>/seed-*.

Each seed is encoded the way the harness reads its input (fuzz_input.h):
bytes, little-endian words, and lengths as one byte below 0xFE, 0xFE and a
16-bit value, or 0xFF and a 32-bit value. The SM2 seeds use the first
signature and the first encryption case of the shared SM2 vectors, so that
the fuzzer starts from inputs that pass every check.

    fuzz/make_seeds.py [--vectors DIR]
"""
import argparse
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u8(v):
    return bytes([v])


def u32(v):
    return struct.pack("<I", v)


def size(n):
    if n < 0xFE:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfe" + struct.pack("<H", n)
    return b"\xff" + u32(n)


def data(b):
    return size(len(b)) + b


def field(value, width):
    """A value right-aligned in a zero field, as the blobs hold it."""
    return bytes(width - len(value)) + value


def sm2_cases(path):
    cases, case = [], {}
    for line in open(path):
        line = line.strip()
        if not line:
            if case:
                cases.append(case)
            case = {}
        elif not line.startswith("#") and "=" in line:
            key, value = (s.strip() for s in line.split("=", 1))
            case[key] = value
    if case:
        cases.append(case)
    sign = next(c for c in cases if c.get("part") == "02" and "id" in c)
    enc = next(c for c in cases if c.get("part") == "04" and "c2" in c)
    return ({k: bytes.fromhex(v) for k, v in sign.items() if k != "part"},
            {k: bytes.fromhex(v) for k, v in enc.items() if k != "part"})


def ecc_public(c):
    return u32(256) + field(c["px"], 64) + field(c["py"], 64) + u8(0)


def ecc_private(c):
    return u32(256) + field(c["d"], 64) + u8(0)


def point(c):
    return b"\x04" + c["px"] + c["py"]


def caller_blobs(sign, enc):
    blob = field(enc["c1x"], 64) + field(enc["c1y"], 64) + enc["c3"] + u32(len(enc["c2"])) + enc["c2"]
    rsa_public = u32(1024) + field(b"\xc5" * 127 + b"\x01", 256) + b"\x00\x01\x00\x01" + u8(0)
    return {
        "ecc-decrypt": u8(0) + ecc_private(enc) + size(len(enc["c2"])) + blob + u8(0),
        "ecc-verify": u8(1) + ecc_public(sign) + data(sign["e"]) + field(sign["r"], 64) + field(sign["s"], 64),
        "ecc-encrypt": u8(2) + ecc_public(enc) + data(enc["msg"]),
        "ecc-sign": u8(3) + ecc_private(sign) + data(sign["e"]),
        "rsa-verify": u8(4) + rsa_public + data(b"\x11" * 20) + data(b"\x22" * 128),
        "rsa-public": u8(5) + rsa_public + data(b"\x33" * 117) + u8(0),
        "rsa-private": u8(6) + u32(1024) + bytes(1160) + u8(0) + data(b"\x44" * 128) + u8(0),
        "digest-identity": u8(7) + u8(0) + ecc_public(sign) + data(sign["id"]) + u8(1) + data(sign["msg"]) + u8(0),
        "blob-round-trip": u8(8) + data(blob),
        "sm2-to-blob": u8(9) + data(point(enc) + enc["c2"] + enc["c3"]) + size(164 + len(enc["c2"])),
    }


def sm2_engine(sign, enc):
    c1c2c3 = b"\x04" + enc["c1x"] + enc["c1y"] + enc["c2"] + enc["c3"]
    return {
        "decode-point": u8(0) + u8(0) + point(sign),
        "decode-compressed": u8(0) + u8(1) + bytes([2 + (sign["py"][-1] & 1)]) + sign["px"],
        "decrypt": u8(1) + enc["d"] + data(c1c2c3) + u8(0),
        "verify": u8(2) + data(sign["e"]) + sign["r"] + sign["s"] + u8(0) + point(sign),
        "compute-z": u8(3) + data(sign["id"]) + u8(0) + point(sign),
        "hex": u8(4) + data(b"00ff7Ac9"),
    }


def names(*ns):
    return b"".join(n.encode() + b"\0" for n in ns) + b"\0"


def list_answer(listing, count):
    return u8(0) + data(listing) + size(count)


def uevent(action):
    return (f"{action}@/devices/pci0000:00/usb1/1-1\0ACTION={action}\0DEVPATH=/devices/pci0000:00/usb1/1-1\0"
            f"SUBSYSTEM=usb\0DEVTYPE=usb_device\0SEQNUM=1\0").encode()


def device_lists():
    two = names("USBKEY  QRVL01", "E:")
    three = names("USBKEY  QRVL01", "E:", "another token")
    return {
        "arrival": data(two) + u8(8) + list_answer(two, 2) + list_answer(three, 3) + u8(0) + u8(2),
        "removal": data(three) + u8(8) + list_answer(three, 3) + list_answer(two, 2) + u8(1) + u8(3),
        # After the lists: a uevent message, then a wait for the one event.
        "arrival-wait": data(two) + u8(8) + list_answer(two, 2) + list_answer(three, 3) + u8(0) + u8(2)
        + data(uevent("add")) + u8(1) + u8(0) + size(8),
        "removal-wait-short-name": data(three) + u8(8) + list_answer(three, 3) + list_answer(two, 2) + u8(1) + u8(3)
        + data(uevent("remove")) + u8(1) + u8(0) + size(3),
        "unterminated": data(b"USBKEY  QRVL01\0E:") + u8(8) + list_answer(b"USBKEY  QRVL0", 1)
        + list_answer(b"A:\0B:\0", 9) + u8(4) + u8(5),
    }


# Steps of the token_answers harness, in the order of its table.
STEPS = ["enum-dev", "connect", "dev-state", "dev-info", "transmit", "enum-apps", "open-app", "create-app",
         "delete-app", "close-app", "verify-pin", "pin-info", "enum-files", "file-info", "read-file",
         "write-file", "create-file", "delete-file", "enum-containers", "open-container",
         "create-container", "delete-container", "close-container", "container-type", "import-cert",
         "export-cert", "export-public-key", "delete-key-pair", "gen-random", "secure-state", "disconnect",
         "change-pin", "unblock-pin", "dev-auth", "change-dev-auth-key", "set-label", "digest", "set-symm-key",
         "encrypt", "decrypt", "mac", "close-handle"]


def token_answers():
    listing = names("USBKEY  QRVL01")
    list_devs = u8(0) + data(listing) + u8(0) + size(1)
    prefix = list_devs + u8(0) + list_devs + u8(1) + u8(0) + u32(7)
    # After the prefix every answer is a success with empty outputs, except
    # what a step's first bytes choose.
    seeds = {f"step-{name}": prefix + u8(i) + bytes(48) for i, name in enumerate(STEPS)}
    seeds["open-app-then-files"] = prefix + u8(STEPS.index("open-app")) + bytes(24) + u8(STEPS.index("enum-files")) \
        + bytes(24) + u8(STEPS.index("read-file")) + bytes(24)
    # A session key, then each use of it, with the cipher parameter made
    # valid (IV length 0, no padding) and all token answers successes.
    key = u8(STEPS.index("set-symm-key")) + u8(1) + bytes(32)
    param = bytes(44) + u8(0)
    seeds["symm-key-uses"] = prefix + key + u8(STEPS.index("encrypt")) + param + u8(1) + data(bytes(32)) + u8(0) \
        + key + u8(STEPS.index("decrypt")) + param + u8(2) + data(bytes(16)) + u8(0) + u8(0) \
        + key + u8(STEPS.index("mac")) + param + u8(2) + data(bytes(16)) + u8(0) \
        + u8(STEPS.index("digest")) + u8(0) + u8(0) + u8(1) + data(b"abc") + u8(0) \
        + u8(STEPS.index("digest")) + u8(0) + u8(0) + u8(0x80) + data(b"abc") + u8(0) \
        + u8(STEPS.index("close-handle")) + u8(0) + u8(1)
    seeds["pins-and-auth"] = prefix + u8(STEPS.index("open-app")) + bytes(24) + u8(STEPS.index("change-pin")) \
        + bytes(40) + u8(STEPS.index("unblock-pin")) + bytes(40) + u8(STEPS.index("dev-auth")) + data(bytes(16)) \
        + bytes(24) + u8(STEPS.index("change-dev-auth-key")) + data(bytes(16)) + bytes(8) \
        + u8(STEPS.index("set-label")) + u8(0) + bytes(8)
    return seeds


# Steps of the store_records harness, in the order of its table.
STORE_STEPS = ["enum-files", "file-info", "read-file", "write-file", "create-file", "delete-file",
               "enum-containers", "open-container", "create-container", "delete-container", "close-container",
               "container-type", "import-cert", "export-cert", "export-public-key", "delete-key-pair",
               "set-rights", "set-capacity"]


# The RSA key-pair steps of the store_records harness, in the order of their table.
RSA_STORE_STEPS = ["open-container", "create-container", "gen", "gen-ex", "import", "import-ext", "sign", "sign-ex",
                   "decrypt", "export-public-key", "container-type", "delete-key-pair", "set-rights", "set-capacity"]


def u16(v):
    return struct.pack("<H", v)


def store_step(name, *args):
    return u8(STORE_STEPS.index(name)) + b"".join(args)


def store_records():
    app = 0x9100
    slot = lambda k: 96 + 80 * k  # noqa: E731
    key_id = lambda index, n: app + 16 * index + n  # noqa: E731

    def container(name, ids, key_type):
        return u8(1) + u8(len(name)) + name.ljust(64, b"\0") + b"".join(u16(i) for i in ids) + u8(key_type) + u8(0)

    def file_record(name, file_id, length, offset):
        return (u8(2) + u8(len(name)) + name.ljust(32, b"\0") + u16(file_id) + u16(length) + u8(0) + u8(1)
                + u16(offset)).ljust(80, b"\0")

    header = bytes(67) + u8(12) + u16(slot(0)) + u16(slot(1)) + bytes(20) + bytes(4)
    records = (container(b"con", [key_id(0, 1), 0, key_id(0, 3), key_id(0, 4), 0, 0], 1)
               + container(b"keys", [key_id(1, 1), 0, 0, 0, 0, 0], 4)
               + file_record(b"file", 0x9181, 16, slot(2)))
    directory = (header + records).ljust(2016, b"\0")
    sm2_public = data(u8(32) + b"\x11" * 32 + b"\x22" * 32)
    rsa_public = data(u8(128) + b"\xc5" * 128 + b"\x01\x00\x01")
    cert = data(b"\x30\x82\x01\x00" + b"\x55" * 60)
    key_files = (u8(5) + u8(0) + u8(0) + u8(0) + u8(0) + sm2_public  # con: signature public key
                 + u8(0) + u8(2) + u8(0) + u8(0) + cert  # con: signature certificate
                 + u8(0) + u8(3) + u8(0) + u8(0) + sm2_public  # con: encryption public key
                 + u8(1) + u8(0) + u8(0) + u8(0) + rsa_public  # keys: signature public key
                 + u8(0xC0) + u16(0x9181) + u8(1) + u8(0) + data(b"sixteen bytes..!"))
    prefix = u8(1) + u8(1) + u8(0) + directory + key_files
    # The RSA key-pair steps come after 32 steps, 16 SM2 key-pair steps and
    # 16 transport steps: each of those a change of the rights held.
    to_rsa = prefix + store_step("set-rights", u8(0xFF)) * 32 + (u8(9) + u8(0xFF)) * 16 + (u8(8) + u8(0xFF)) * 16
    rsa_step = lambda name, *args: u8(RSA_STORE_STEPS.index(name)) + b"".join(args)  # noqa: E731
    seeds = {
        "rsa-keys": to_rsa + rsa_step("open-container", u8(0)) + rsa_step("import-ext", u8(1), bytes(1164), u8(0), u8(0))
        + u8(0) + rsa_step("export-public-key", u8(1), u8(0), u8(0)) + rsa_step("sign", size(36) + bytes(36), u8(0), u8(0))
        + rsa_step("decrypt", u8(1), u8(0), bytes(128), u8(0), u8(0), u8(0))
        + rsa_step("gen", u8(0), u8(0), u8(0)) + rsa_step("import", u8(0), u8(0), u8(0), bytes(128), u8(0), u8(0x40),
                                                          bytes(0x380), u8(0)),
        "open-export": prefix + store_step("open-container", u8(0)) + store_step("container-type")
        + store_step("export-public-key", u8(1), u8(0)) + store_step("export-cert", u8(1), u8(0))
        + store_step("export-public-key", u8(0), u8(0)) + store_step("open-container", u8(2))
        + store_step("export-public-key", u8(1), u8(0)),
        "import-delete": prefix + store_step("open-container", u8(0)) + store_step("import-cert", cert, u8(0))
        + store_step("delete-key-pair", u8(1), u8(1)) + store_step("delete-container", u8(0))
        + store_step("create-container", u8(1)) + store_step("enum-containers", u8(0)),
        "files": prefix + store_step("enum-files", u8(0)) + store_step("read-file", u8(0), u8(0), u8(16))
        + store_step("write-file", u8(0), u8(2), data(b"abc")) + store_step("file-info", u8(0))
        + store_step("create-file", u8(1), u8(64), u32(0x10), u32(0x10)) + store_step("delete-file", u8(0)),
    }
    return seeds


# Steps of the token_inputs harness, in the order of its table.
TOKEN_STEPS = ["gen-random", "dev-auth", "write-auth-key", "set-app-info", "create-app", "open-app", "del-app",
               "enum-app", "verify-pin", "change-pin", "write-pin", "pin-trials", "rights", "create-file",
               "select-file", "read-file", "write-file", "delete-file", "read-cert", "transmit", "label",
               "device-info", "list-devs", "sym-key", "mutate-row", "insert-row", "reconnect", "gen-key-pair",
               "write-key-record", "read-public-key", "import-key-pair", "sign", "decrypt", "import-wrapped-sym-key",
               "sym-crypt", "patch-key-row"]


# The RSA key, raw command and key agreement steps of token_inputs, after its
# first 40 steps.
TOKEN_RSA_STEPS = ["gen", "import", "read-public-key", "write-key", "sign", "decrypt", "import-sym-key",
                   "patch-key-row", "transmit", "agreement-init", "agreement-key", "verify-pin", "mutate-row",
                   "reconnect"]


def token_rsa_step(name, *args):
    return u8(TOKEN_RSA_STEPS.index(name)) + b"".join(args)


def token_step(name, *args):
    return u8(TOKEN_STEPS.index(name)) + b"".join(args)


def token_inputs():
    challenge = token_step("gen-random", u8(0))
    auth = challenge + token_step("dev-auth", u8(0), u8(0), u8(0), u8(0))
    open_app = token_step("open-app", u8(0))
    # PIN "12345678" (the user PIN), type user, the proof unspoiled.
    verify_user = challenge + token_step("verify-pin", u8(0), u8(0), u8(0), u8(0), u8(0), u8(0))
    return {
        "auth-create-app": auth + token_step("set-app-info", u8(1), u8(0)) + token_step(
            "create-app", u8(1), u8(0), u8(1), u8(5), u8(5), u32(1)) + token_step("enum-app", u8(0)),
        "verify-change-pin": open_app + verify_user + challenge + token_step(
            "change-pin", u8(0), u8(0), u8(0), u8(0), u8(0), u8(0), u8(1), u8(0), u8(0)),
        "bad-padding": open_app + challenge + token_step(
            "change-pin", u8(0), u8(0), u8(0), u8(0), u8(0), u8(0), u8(1), u8(0xC0), size(5) + b"\x05" * 5, u8(0)),
        "write-pin": open_app + challenge + token_step("verify-pin", u8(0), u8(1), u8(0), u8(1), u8(0), u8(0))
        + token_step("write-pin", u32(1) + bytes(16) + u32(0x55), u8(0), u8(0), u8(0), u8(0)),
        "files": open_app + verify_user + token_step("create-file", bytes(40), u8(0))
        + token_step("select-file", u8(0), u8(0)) + token_step("write-file", u8(0), data(b"hello"))
        + token_step("read-file", u8(0), u8(16)) + token_step("read-cert", u8(2), u8(0))
        + token_step("delete-file", u8(0)),
        "transmit": token_step("transmit", u8(0), u8(0), u8(64)) + token_step("transmit", u8(1), u8(1), u8(1), u8(64))
        + token_step("sym-key", u8(0), size(16) + bytes(16)) + token_step("transmit", u8(1), u8(0), u8(2), u8(0)),
        "device": token_step("label", u8(0), u8(0), u8(1), u8(0)) + token_step("device-info", u8(0), u8(0))
        + token_step("list-devs", u8(0)) + token_step("rights", u8(1)),
        # An application row whose id is no application slot, then its selection.
        "app-row-not-a-slot": token_step("mutate-row", u8(10), u8(0), u8(0x42), data(b"")) + open_app
        + token_step("pin-trials", u8(1)) + verify_user,
        # The starting SM2 key pair used, then a generated, a written and an
        # imported one (the starting private key wrapped under an SM4 key).
        "sm2-keys": open_app + verify_user + token_step("sign", u8(0), bytes(32), u8(0), u8(0), u8(0))
        + token_step("decrypt", size(15), bytes(16), u8(0), u8(0), u8(0), u8(0), u8(0))
        + token_step("import-wrapped-sym-key", u8(0), bytes(16), u8(0), u8(0), u8(0), u8(0), u8(0))
        + token_step("sym-crypt", u8(0), bytes(16), u8(0), u8(0), u8(0), u8(0), bytes(16), size(16), bytes(16),
                     u8(1), u8(1), u8(0))
        + token_step("select-file", u8(0), u8(4)) + token_step("read-public-key", u8(0), u8(0))
        + token_step("gen-key-pair", u8(0), u8(0), u8(0))
        + token_step("write-key-record", u8(0), u8(0), u8(0), u8(0), u8(0), u8(0), u8(0), u8(0), u8(0), u8(0),
                     u8(0), u8(0))
        + token_step("import-key-pair", u8(0), bytes(16), *[u8(0)] * 15)
        + token_step("sign", u8(0), bytes(32), u8(0), u8(0), u8(0)),
        # A stored private key replaced by the group order n (signing with it
        # never returned), then cut short.
        "sm2-key-row-order": open_app + verify_user + token_step("patch-key-row", u8(0), u8(0x81), u8(0))
        + token_step("sign", u8(0), bytes(32), u8(0), u8(0), u8(0))
        + token_step("patch-key-row", u8(0), u8(0xE0), u8(0), u8(40))
        + token_step("decrypt", size(15), bytes(16), u8(0), u8(0), u8(0), u8(0), u8(0)),
        # The starting RSA key pair used, imported in an envelope, written
        # through its records, then a key agreement with the starting SM2 pair,
        # the RSA key generation command with a refused bit length, and a
        # stored RSA key whose bit length is spoilt.
        "rsa-keys": open_app + verify_user + token_step("rights", u8(0)) * 37
        + token_rsa_step("sign", u8(0), bytes(36), u8(0), u8(0), u8(0))
        + token_rsa_step("decrypt", size(16), bytes(16), *[u8(0)] * 5)
        + token_rsa_step("import-sym-key", u8(0), bytes(16), *[u8(0)] * 5)
        + token_rsa_step("read-public-key", *[u8(0)] * 4)
        + token_rsa_step("import", u8(0), bytes(16), *[u8(0)] * 9)
        + token_rsa_step("write-key", u8(1), *[u8(0)] * 15) + token_rsa_step("write-key", u8(0), *[u8(0)] * 15)
        + token_rsa_step("transmit", u8(0), u8(0), u8(0)) + token_rsa_step("agreement-init", *[u8(0)] * 6)
        + token_rsa_step("agreement-key", *[u8(0)] * 6, u8(1), *[u8(0)] * 11)
        + token_rsa_step("transmit", u8(1), u8(0), u8(0), u8(0))
        + token_rsa_step("transmit", u8(2), u8(0x10), u16(0x100), u8(0), u8(0))
        + token_rsa_step("patch-key-row", u8(0), u8(0), u16(0), u8(1), b"\xff\xff")
        + token_rsa_step("sign", u8(0), bytes(36), u8(0), u8(0), u8(0)),
        "pin-row-changed": token_step("mutate-row", u8(17), u8(0), u8(4), data(b"\x01" * 40), data(b""))
        + open_app + verify_user + token_step("mutate-row", u8(5), u8(0), u8(4), data(b"\x01\x02"), data(b""))
        + auth,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vectors", default=os.path.join(HERE, "..", "..", "shared", "vectors"))
    args = parser.parse_args()
    sign, enc = sm2_cases(os.path.join(args.vectors, "sm2.txt"))
    for harness, seeds in {"caller_blobs": caller_blobs(sign, enc), "sm2_engine": sm2_engine(sign, enc),
                           "device_lists": device_lists(), "token_answers": token_answers(),
                           "store_records": store_records(), "token_inputs": token_inputs()}.items():
        out = os.path.join(HERE, "corpus", harness)
        os.makedirs(out, exist_ok=True)
        for name, seed in seeds.items():
            with open(os.path.join(out, "seed-" + name), "wb") as f:
                f.write(seed)


if __name__ == "__main__":
    main()
