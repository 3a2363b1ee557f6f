#!/usr/bin/env python3
"""Reads a finished BrivolaConnect.exe back and checks what the build promises:

- a 64-bit GUI-subsystem program (no console of its own);
- statically linked: it imports no MinGW runtime DLL;
- icon group 1 with its images, the version resource and exactly one manifest,
  with the settings the program relies on.

    check-windows-exe.py --version X.Y.Z path/to/BrivolaConnect.exe

Prints what it found and exits non-zero on the first mismatch.
"""

import struct
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
SUBSYSTEM_GUI = 2


class Fail(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Fail(what)


class PE:
    def __init__(self, data):
        self.data = data
        expect(data[:2] == b"MZ", "not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        expect(data[pe:pe + 4] == b"PE\0\0", "no PE header")
        machine, nsections = struct.unpack_from("<HH", data, pe + 4)
        opt_size = struct.unpack_from("<H", data, pe + 20)[0]
        opt = pe + 24
        expect(machine == 0x8664, "machine is 0x%04x, not x86-64" % machine)
        expect(struct.unpack_from("<H", data, opt)[0] == 0x20B, "not a PE32+ image")
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        ndirs = struct.unpack_from("<I", data, opt + 108)[0]
        self.dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(ndirs)]
        self.sections = []
        for i in range(nsections):
            s = opt + opt_size + 40 * i
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, s + 8)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise Fail("address 0x%x is in no section" % rva)

    def cstring(self, rva):
        o = self.offset(rva)
        return self.data[o:self.data.index(b"\0", o)].decode("ascii", "replace")

    def imports(self):
        rva, size = self.dirs[1]
        names = []
        if not rva:
            return names
        o = self.offset(rva)
        while True:
            fields = struct.unpack_from("<IIIII", self.data, o)
            if not any(fields):
                return names
            names.append(self.cstring(fields[3]))
            o += 20

    def resources(self):
        """{type: {id: [(language, bytes)]}} for numbered types and ids."""
        rva, size = self.dirs[2]
        expect(rva and size, "no resource section")
        base = self.offset(rva)

        def entries(off):
            named, ids = struct.unpack_from("<HH", self.data, base + off + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, base + off + 16 + 8 * i)
                yield (None if name & 0x80000000 else name), target

        out = {}
        for rtype, t1 in entries(0):
            for rid, t2 in entries(t1 & 0x7FFFFFFF):
                for lang, t3 in entries(t2 & 0x7FFFFFFF):
                    drva, dsize = struct.unpack_from("<II", self.data, base + t3)
                    o = self.offset(drva)
                    out.setdefault(rtype, {}).setdefault(rid, []).append((lang, self.data[o:o + dsize]))
        return out


def version_blocks(data, off=0):
    """Parses one VS_VERSIONINFO-style block: (key, value bytes, wType, children)."""
    length, vlen, vtype = struct.unpack_from("<HHH", data, off)
    end = off + length
    p = off + 6
    key_end = p
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[p:key_end].decode("utf-16-le")
    p = (key_end + 2 + 3) & ~3
    vbytes = vlen * 2 if vtype == 1 else vlen
    value = data[p:p + vbytes]
    p = (p + vbytes + 3) & ~3
    children = []
    while p < end:
        child = version_blocks(data, p)
        children.append(child[:4])
        p = (p + child[4] + 3) & ~3
    return key, value, vtype, children, length


def check_version(blob, version):
    key, value, _, children, _ = version_blocks(blob)
    expect(key == "VS_VERSION_INFO", "version resource key is %r" % key)
    sig, _, fms, fls, pms, pls = struct.unpack_from("<IIIIII", value, 0)
    expect(sig == 0xFEEF04BD, "no VS_FIXEDFILEINFO")
    major, minor, patch = (int(x) for x in version.split("."))
    want = ((major << 16) | minor, patch << 16)
    expect((fms, fls) == want, "binary file version is not %s.0" % version)
    expect((pms, pls) == want, "binary product version is not %s.0" % version)
    strings = {}
    for ckey, _, _, tables, *_ in children:
        if ckey == "StringFileInfo":
            for _, _, _, entries in tables:
                for skey, svalue, _, _ in entries:
                    strings[skey] = svalue.decode("utf-16-le").rstrip("\0")
    wanted = {
        "FileVersion": version,
        "ProductVersion": version,
        "ProductName": "Brivola Connect",
        "FileDescription": "Brivola Connect",
        "InternalName": "BrivolaConnect",
        "OriginalFilename": "BrivolaConnect.exe",
    }
    for k, v in wanted.items():
        expect(strings.get(k) == v, "version string %s is %r, not %r" % (k, strings.get(k), v))
    return strings


def check_manifest(blob, version):
    ns = {
        "v1": "urn:schemas-microsoft-com:asm.v1",
        "v3": "urn:schemas-microsoft-com:asm.v3",
        "c": "urn:schemas-microsoft-com:compatibility.v1",
        "ws05": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
        "ws16": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
    }
    root = ET.fromstring(blob)
    ident = root.find("v1:assemblyIdentity", ns)
    expect(ident is not None and ident.get("name") == "Brivola.Connect"
           and ident.get("version") == version + ".0", "manifest assemblyIdentity")
    level = root.find(".//v3:requestedExecutionLevel", ns)
    expect(level is not None and level.get("level") == "requireAdministrator"
           and level.get("uiAccess") == "false", "manifest requestedExecutionLevel")
    ids = [e.get("Id") for e in root.findall(".//c:supportedOS", ns)]
    expect(ids == ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"], "manifest supportedOS %r" % ids)
    settings = {
        "dpiAware": (root.find(".//ws05:dpiAware", ns), "true"),
        "dpiAwareness": (root.find(".//ws16:dpiAwareness", ns), "permonitorv2,system"),
        "longPathAware": (root.find(".//ws16:longPathAware", ns), "true"),
    }
    for name, (elem, want) in settings.items():
        expect(elem is not None and (elem.text or "").strip() == want, "manifest %s" % name)
    deps = [e.get("name") + " " + e.get("version")
            for e in root.findall(".//v1:dependentAssembly/v1:assemblyIdentity", ns)]
    expect("Microsoft.Windows.Common-Controls 6.0.0.0" in deps, "manifest common controls 6: %r" % deps)


def main(argv):
    if len(argv) != 4 or argv[1] != "--version":
        sys.exit(__doc__)
    version, path = argv[2], argv[3]
    with open(path, "rb") as f:
        pe = PE(f.read())
    try:
        expect(pe.subsystem == SUBSYSTEM_GUI, "subsystem is %d, not 2 (GUI)" % pe.subsystem)
        dlls = pe.imports()
        runtime = [d for d in dlls if d.lower().startswith("lib")]
        expect(not runtime, "imports MinGW runtime DLLs %r (not statically linked)" % runtime)

        res = pe.resources()
        groups = res.get(RT_GROUP_ICON, {})
        expect(1 in groups, "no icon group with id 1 (icon ids: %r)" % sorted(groups))
        group = groups[1][0][1]
        count = struct.unpack_from("<HHH", group, 0)[2]
        expect(count > 0, "icon group 1 is empty")
        icons = res.get(RT_ICON, {})
        sizes = []
        for i in range(count):
            w, h, _, _, _, bits, size, iid = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            expect(iid in icons, "icon image %d of group 1 is missing" % iid)
            sizes.append(w or 256)
        expect(16 in sizes and 32 in sizes and 256 in sizes, "icon sizes %r lack 16, 32 or 256" % sizes)

        versions = res.get(RT_VERSION, {})
        expect(list(versions) == [1] and len(versions[1]) == 1, "version resources %r" % list(versions))
        strings = check_version(versions[1][0][1], version)

        manifests = res.get(RT_MANIFEST, {})
        expect(list(manifests) == [1] and len(manifests[1]) == 1,
               "expected exactly one manifest, resource 1 (found %r)" % list(manifests))
        check_manifest(manifests[1][0][1], version)
    except Fail as e:
        print("%s: %s" % (path, e), file=sys.stderr)
        return 1
    print("%s: GUI subsystem, imports %s" % (path, ", ".join(sorted(dlls))))
    print("icon 1: %s px; version %s; manifest Brivola.Connect %s.0, requireAdministrator"
          % (" ".join(map(str, sorted(sizes))), strings["FileVersion"], version))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
