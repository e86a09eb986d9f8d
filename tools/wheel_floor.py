"""Fails when a repaired wheel needs a newer glibc than its ceiling allows,
and names the symbols that raise it.

    python tools/wheel_floor.py dist/velmor_data-...whl [--ceiling manylinux_2_28]

The wheel's platform tag (as auditwheel named it) gives the oldest glibc it
installs on. When that is newer than the ceiling's, every shared object in the
wheel is read (its dynamic symbols and the versions they need), and each
symbol whose version the ceiling's manylinux policy (auditwheel's own policy
file) does not list is printed with the file and library it comes from, so
the line of source to change is one search away.
"""
import argparse
import io
import json
import re
import sys
import zipfile
from pathlib import Path

# The legacy names of manylinux tags, and the glibc each stands for.
LEGACY = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}


def glibc_of(tag):
    """(major, minor) of the glibc a platform tag requires; None for a tag that is not manylinux."""
    m = re.fullmatch(r"manylinux_(\d+)_(\d+)_\w+", tag)
    if m:
        return int(m[1]), int(m[2])
    for name, version in LEGACY.items():
        if tag.startswith(name + "_"):
            return version
    return None


def wheel_tags(path):
    """The platform tags of a wheel's file name (a compressed set: "a.b")."""
    return Path(path).name[:-len(".whl")].split("-")[-1].split(".")


def policy(name, arch):
    """{"GLIBC": {"2.2.5", ...}, "GLIBCXX": {...}, ...} of one manylinux policy of auditwheel's."""
    import auditwheel

    entries = json.loads((Path(auditwheel.__file__).parent / "policy" / "manylinux-policy.json").read_text())
    for entry in entries:
        if entry["name"] == name or name in entry.get("aliases", []):
            return {family: set(versions) for family, versions in entry["symbol_versions"][arch].items()}
    raise SystemExit(f"auditwheel knows no policy named {name}")


def versioned_needs(data):
    """[(symbol, library, version)] of the undefined dynamic symbols of one shared object."""
    from elftools.elf.elffile import ELFFile

    elf = ELFFile(io.BytesIO(data))
    needs = elf.get_section_by_name(".gnu.version_r")
    versym = elf.get_section_by_name(".gnu.version")
    dynsym = elf.get_section_by_name(".dynsym")
    if needs is None or versym is None or dynsym is None:
        return []
    by_index = {}
    for verneed, auxiliaries in needs.iter_versions():
        for aux in auxiliaries:
            by_index[aux["vna_other"]] = (verneed.name, aux.name)
    found = []
    for i, symbol in enumerate(dynsym.iter_symbols()):
        if symbol["st_shndx"] != "SHN_UNDEF" or not symbol.name:
            continue
        index = versym.get_symbol(i)["ndx"]
        if isinstance(index, int) and (index & 0x7FFF) in by_index:
            library, version = by_index[index & 0x7FFF]
            found.append((symbol.name, library, version))
    return found


def too_new(wheel, allowed):
    """[(file in the wheel, symbol, library, version)] that the policy `allowed` does not list."""
    out = []
    with zipfile.ZipFile(wheel) as z:
        for name in z.namelist():
            if not re.search(r"\.so(\.[\d.]+)?$", name):
                continue
            for symbol, library, version in versioned_needs(z.read(name)):
                family, _, number = version.partition("_")
                if family in allowed and number not in allowed[family]:
                    out.append((name, symbol, library, version))
    return sorted(set(out))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wheel")
    parser.add_argument("--ceiling", default="manylinux_2_28")
    args = parser.parse_args(argv)

    tags = wheel_tags(args.wheel)
    ceiling = glibc_of(args.ceiling + "_x86_64")
    floors = [v for v in map(glibc_of, tags) if v is not None]
    arch = re.search(r"_(x86_64|i686|aarch64|ppc64le|s390x|armv7l|riscv64)$", tags[0])
    if not floors or not arch:
        print(f"== {Path(args.wheel).name}: not a manylinux wheel (tags {tags}); auditwheel could not repair it")
        return 1
    floor = min(floors)
    if floor <= ceiling:
        print(f"== the wheel installs on glibc {floor[0]}.{floor[1]} and later ({'.'.join(tags)}): "
              f"within {args.ceiling}")
        return 0
    print(f"== the wheel needs glibc {floor[0]}.{floor[1]} ({'.'.join(tags)}), newer than {args.ceiling} allows.")
    offending = too_new(args.wheel, policy(args.ceiling, arch[1]))
    if offending:
        print(f"   Symbols outside {args.ceiling}, with the shared object that needs each:")
        for name, symbol, library, version in offending:
            print(f"     {symbol}@{version}  ({library})  in {name}")
        print("   Reach the same through an older interface, or through the running interpreter's own functions.")
    else:
        print(f"   auditwheel raised the tag for a reason other than a symbol version; see `auditwheel show`.")
    return 1


if __name__ == "__main__":
    sys.exit(main())
