#!/usr/bin/env python3
"""Writes the spy's 90 exports from the prototypes of include/skf.h.

Every export of the spy is a definition with the prototype of skf.h that
records its [in] arguments, forwards the call to the real library through
the client table and records its [out] arguments and result. The role of
each argument (a handle, a length, an algorithm id, a buffer and its length,
a secret, a structure read or written) follows from its type and name, with
the few exceptions listed below; an argument that fits no rule stops the
build, and so does a function of skf.h that the client's function list
(client/skf_functions.h) lacks, or the other way round.

    gen_spy_exports.py SKF_H SKF_FUNCTIONS_H OUTPUT
"""
import re
import sys

# Buffers whose contents are secrets: PIN-like values and keys given to the
# library, and what it answers after decrypting.
SECRET_INPUTS = {
    ("SKF_ChangeDevAuthKey", "pbKeyValue"),
    ("SKF_DevAuth", "pbAuthData"),
}
SECRET_OUTPUTS = {
    ("SKF_Decrypt", "pbData"),
    ("SKF_DecryptUpdate", "pbData"),
    ("SKF_DecryptFinal", "pbDecryptedData"),
    ("SKF_ExtECCDecrypt", "pbPlainText"),
    ("SKF_ECCDecrypt", "pbPlainText"),
    ("SKF_ECCDecryptExVexa", "pbPlainText"),
    ("SKF_RSADecrypt", "pbOutput"),
    ("SKF_RSADecryptExVexa", "pbOutput"),
    # A raw private-key operation: a signature or a decrypted block alike.
    ("SKF_ExtRSAPriKeyOperation", "pbOutput"),
}
# Buffers the library fills up to a length given by value.
FIXED_OUTPUTS = {("SKF_GenRandom", "pbRandom")}
# SKF_SetSymmKey's key: its length follows from the algorithm id.
SYMMETRIC_KEYS = {("SKF_SetSymmKey", "pbKey")}
# Identities of SM2 signers and agreement partners.
SM2_IDS = {"pucID", "pbID", "pbSponsorID"}
# Structures the library writes; every other structure pointer is read.
STRUCT_OUTPUTS = {
    ("SKF_GetDevInfo", "pDevInfo"),
    ("SKF_GetFileInfo", "pFileInfo"),
    ("SKF_GenExtRSAKey", "pBlob"),
    ("SKF_GenRSAKeyPair", "pBlob"),
    ("SKF_GenRSAKeyPairExVexa", "pBlob"),
    ("SKF_GenECCKeyPair", "pBlob"),
    ("SKF_GenECCKeyPairExVexa", "pBlob"),
    ("SKF_ECCSignData", "pSignature"),
    ("SKF_ECCSignDataExVexa", "pSignature"),
    ("SKF_ExtECCSign", "pSignature"),
    ("SKF_ExtECCEncrypt", "pCipherText"),
    ("SKF_ECCExportSessionKey", "pData"),
    ("SKF_GenerateAgreementDataWithECC", "pTempECCPubKeyBlob"),
    ("SKF_GenerateAgreementDataAndKeyWithECC", "pTempECCPubKeyBlob"),
}
STRUCT_TYPES = {
    "DEVINFO *", "FILEATTRIBUTE *", "RSAPUBLICKEYBLOB *", "RSAPRIVATEKEYBLOB *", "ECCPUBLICKEYBLOB *",
    "ECCPRIVATEKEYBLOB *", "PECCSIGNATUREBLOB", "PECCCIPHERBLOB", "PENVELOPEDKEYBLOB", "BLOCKCIPHERPARAM *",
    "BLOCKCIPHERPARAM",
}
HANDLE_TYPES = {"DEVHANDLE", "HAPPLICATION", "HCONTAINER", "HANDLE"}
NUMBER_TYPES = {"ULONG", "DWORD"}
BYTE_TYPES = {"BYTE *", "unsigned char *"}
# Numbers shown with the name of their value.
NUMBER_NAMES = [
    (re.compile(r"^ul(Sym)?Alg[Ii][Dd]$"), "AlgorithmName"),
    (re.compile(r"^ulPINType$"), "PinTypeName"),
    (re.compile(r"^(ul|dw)\w*Rights$"), "AccountName"),
]
OUT_NUMBER_NAMES = {
    "pulDevState": "DevStateName",
    "pulContainerType": "ContainerTypeName",
    "pulEvent": "DevEventName",
    "pulSecureState": "AccountName",
}
# The length of the buffer before it: ulDataLen, ulSize, pulSize, pulSignLen...
LENGTH_NAME = re.compile(r"^p?ul(Size|\w*Len)$")
# Counters the library reports also when it refuses the call.
ALWAYS_SHOWN = {"pulRetryCount"}


def fail(message):
    sys.exit(f"gen_spy_exports.py: {message}")


def prototypes(header):
    text = re.sub(r"/\*.*?\*/", " ", header, flags=re.S)
    found = []
    for m in re.finditer(r"ULONG\s+DEVAPI\s+(SKF_\w+)\s*\(([^)]*)\)\s*;", text):
        params = []
        arg_text = " ".join(m.group(2).split())
        if arg_text != "void":
            for raw in arg_text.split(","):
                p = re.match(r"^(.*?)(\w+)$", raw.strip())
                if not p:
                    fail(f"{m.group(1)}: cannot read the parameter '{raw}'")
                ctype = " ".join(p.group(1).replace("*", " * ").split()).replace(" *", " *")
                params.append((ctype, p.group(2)))
        found.append((m.group(1), params))
    return found


def listed_functions(list_header):
    return re.findall(r"X\((SKF_\w+)\)", list_header)


def number_namer(name, table):
    for pattern, namer in table:
        if pattern.match(name):
            return namer
    return None


class Emitter:
    """The [in] and [out] statements of one export, built argument by argument."""

    def __init__(self, fn):
        self.fn = fn
        self.before = []  # statements before the call (values the [out] side needs)
        self.ins = []
        self.outs = []

    def key(self, name):
        return (self.fn, name)

    def add(self, params):
        i = 0
        while i < len(params):
            ctype, name = params[i]
            nxt = params[i + 1] if i + 1 < len(params) else (None, None)
            i += 1 + self.one(ctype, name, nxt)

    def length_pair(self, name, nxt, by_value):
        """The name of the length that follows a buffer, or None."""
        ntype, nname = nxt
        if nname is None or not LENGTH_NAME.match(nname):
            return None
        if by_value:
            return nname if ntype in NUMBER_TYPES else None
        return nname if ntype in {t + " *" for t in NUMBER_TYPES} else None

    def out_buffer(self, name, length, kind):
        cap = f"cap_{length}"
        self.before.append(f"const ULONG {cap} = ::skfspy::Capacity({length});")
        self.ins.append(f'::skfspy::InCapacity(r, "{name}", {name}, {length});')
        self.outs.append(f'::skfspy::Out{kind}(r, "{name}", {name}, {cap}, {length}, rv);')

    def one(self, ctype, name, nxt):
        """Emits the statements of one parameter; returns how many parameters
        after it were taken with it (its length)."""
        key = self.key(name)
        if ctype in HANDLE_TYPES:
            self.ins.append(f'::skfspy::InHandle(r, "{name}", {name});')
            return 0
        if ctype in {t + " *" for t in HANDLE_TYPES}:
            self.outs.append(f'::skfspy::OutHandle(r, "{name}", {name}, rv);')
            return 0
        if ctype == "BOOL":
            self.ins.append(f'::skfspy::InBool(r, "{name}", {name});')
            return 0
        if ctype == "BOOL *":
            self.outs.append(f'::skfspy::OutBool(r, "{name}", {name}, rv);')
            return 0
        if ctype in NUMBER_TYPES:
            namer = number_namer(name, NUMBER_NAMES)
            if namer:
                self.ins.append(f'::skfspy::InNamed(r, "{name}", {name}, ::skfspy::{namer});')
            else:
                self.ins.append(f'::skfspy::InNumber(r, "{name}", {name});')
            return 0
        if ctype in {t + " *" for t in NUMBER_TYPES}:
            namer = OUT_NUMBER_NAMES.get(name)
            always = "true" if name in ALWAYS_SHOWN else "false"
            namer_arg = f"::skfspy::{namer}" if namer else "nullptr"
            self.outs.append(f'::skfspy::OutNumber(r, "{name}", {name}, rv, {always}, {namer_arg});')
            return 0
        if ctype == "LPSTR":
            size = self.length_pair(name, nxt, by_value=False)
            if size:
                self.out_buffer(name, size, "NameList")
                return 1
            kind = "Secret" if "pin" in name.lower() else ""
            self.ins.append(f'::skfspy::In{kind}Text(r, "{name}", {name});')
            return 0
        if ctype in BYTE_TYPES:
            if key in SYMMETRIC_KEYS:
                alg = nxt[1]
                self.ins.append(f'::skfspy::InSecret(r, "{name}", {name}, ::skfspy::SymmetricKeyLength({alg}));')
                return 0
            if key in FIXED_OUTPUTS:
                length = self.length_pair(name, nxt, by_value=True) or fail(f"{self.fn}.{name}: no length")
                self.ins.append(f'::skfspy::InNumber(r, "{length}", {length});')
                self.outs.append(f'::skfspy::OutBytes(r, "{name}", {name}, {length}, rv);')
                return 1
            length = self.length_pair(name, nxt, by_value=True)
            if length:
                if key in SECRET_INPUTS:
                    self.ins.append(f'::skfspy::InSecret(r, "{name}", {name}, {length});')
                elif name in SM2_IDS:
                    self.ins.append(f'::skfspy::InSm2Id(r, "{name}", {name}, {length});')
                else:
                    self.ins.append(f'::skfspy::InBytes(r, "{name}", {name}, {length});')
                return 1
            length = self.length_pair(name, nxt, by_value=False)
            if length:
                self.out_buffer(name, length, "SecretBuffer" if key in SECRET_OUTPUTS else "Buffer")
                return 1
            fail(f"{self.fn}: the buffer {name} has no length beside it and no rule")
        if ctype in STRUCT_TYPES:
            if key in STRUCT_OUTPUTS:
                self.outs.append(f'::skfspy::OutStruct(r, "{name}", {name}, rv);')
            else:
                self.ins.append(f'::skfspy::InStruct(r, "{name}", {name});')
            return 0
        fail(f"{self.fn}: no rule for the parameter '{ctype} {name}'")


def guarded(side, statements):
    """The statements of one side of the record; a failure to record (no
    memory) drops the record, never the call."""
    if not statements:
        return []
    body = [f"    ::skfspy::Record &r = call.{side}();"] + [f"    {s}" for s in statements]
    return ["  try {"] + body + ["  } catch (...) {", "    call.Lost();", "  }"]


def export_definition(fn, params):
    e = Emitter(fn)
    e.add(params)
    decl = ", ".join(f"{t} {n}" if not t.endswith("*") else f"{t}{n}" for t, n in params) or "void"
    args = ", ".join(n for _, n in params)
    forward = f"call.Forward<&::skfclient::SkfApi::{fn}>({args})"
    lines = [f"extern \"C\" ULONG DEVAPI {fn}({decl}) {{"]
    lines.append(f'  ::skfspy::Call call("{fn}");')
    lines += [f"  {s}" for s in e.before]
    lines += guarded("In", e.ins)
    lines.append(f"  const ULONG rv = {forward};")
    lines += guarded("Out", e.outs)
    lines.append("  return call.Finish(rv);")
    lines.append("}")
    return "\n".join(lines)


def main():
    if len(sys.argv) != 4:
        fail("usage: gen_spy_exports.py SKF_H SKF_FUNCTIONS_H OUTPUT")
    with open(sys.argv[1], encoding="utf-8") as f:
        protos = prototypes(f.read())
    with open(sys.argv[2], encoding="utf-8") as f:
        listed = listed_functions(f.read())
    declared = [fn for fn, _ in protos]
    if sorted(declared) != sorted(listed) or len(set(declared)) != len(declared):
        missing = sorted(set(declared) - set(listed))
        extra = sorted(set(listed) - set(declared))
        fail(f"skf.h and the client's function list differ: only in skf.h {missing}, only in the list {extra}")
    by_name = dict(protos)
    out = [
        "// Written by bridges/spy/gen_spy_exports.py from include/skf.h: do not edit.",
        '#include "spy_call.h"',
        "",
    ]
    for fn in listed:  # in the order of the ordinals
        out.append(export_definition(fn, by_name[fn]))
        out.append("")
    text = "\n".join(out)
    try:
        with open(sys.argv[3], encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(sys.argv[3], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
