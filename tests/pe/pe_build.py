#!/usr/bin/env python3
"""Builds the driver for its real target on a Linux machine and checks the result.

    pe_build.py build --source DIR --out DIR   cross-compiles the driver folders,
        platform/text and platform/wince into "QLX4470Ce50.dll" and the bring-up program into a
        PE executable, against the project's own CE declarations and import libraries made from
        its own name lists; fails when an operation of platform/platform.h has no target
        implementation, when a folder's Platform Builder sources file is out of date, or when
        anything needs a C++ runtime. The same sources are also compiled in the x86 MSVC
        dialect (clang), without output. --driver-flags gives the driver's warning flags as the
        host build has them (CMake passes its own list).
    pe_build.py isr --source DIR --out DIR   builds the card's installable interrupt handler
        "zaniisr44x.dll" from isr/ (C89, no library at all: the link gets none, so any call
        outside the file fails it) and checks it in the x86 MSVC dialect too; its link map
        tells the simulator where the handler's register read is.
    pe_build.py check --source DIR --out DIR   reads the built files' tables with the cross
        objdump and fails unless they are what the target's loader and the device manager need,
        and unless every repository path docs/building-for-ce.md names exists.

No SDK is used or needed: the compiler sees no system header at all (sdk/include stands in for
the SDK's headers, tests/pe/include for the few C runtime and freestanding ones), and the link
sees only the generated import libraries.
"""
import argparse
import concurrent.futures
import glob
import os
import re
import subprocess
import sys

TOOL_PREFIX = "i686-w64-mingw32-"
DRIVER_FOLDERS = ["card", "uart", "serial", "parallel", "library", "platform/text",
                  "platform/wince"]
# The folders that implement the platform interface on the target.
PLATFORM_FOLDERS = ["platform/text", "platform/wince"]
BRINGUP_FOLDER = "bringup"
BRINGUP_HOST_PREFIX = "host_"  # the program's files for the simulated device only
DLL_NAME = "QLX4470Ce50.dll"
EXE_NAME = "zanbringup.exe"
ISR_FOLDER = "isr"
ISR_NAME = "zaniisr44x.dll"
ISR_FLAGS = ["-std=c89", "-pedantic-errors", "-Wall", "-Wextra", "-Werror", "-O2",
             "-ffreestanding", "-fno-builtin", "-fno-stack-protector",
             "-fno-asynchronous-unwind-tables", "-fno-ident"]
# A handler that grows past this has pulled in something it should not have.
ISR_MAX_BYTES = 16384
IMPORT_LISTS = {"coredll.dll": "platform/wince/coredll.names",
                "ceddk.dll": "platform/wince/ceddk.names"}
# The driver's flags when the build does not pass its own, and what the target build adds.
DEFAULT_DRIVER_FLAGS = ["-std=c++98", "-pedantic-errors", "-fno-exceptions", "-fno-rtti", "-Wall",
                        "-Wextra", "-Werror"]
TARGET_FLAGS = ["-O2", "-fno-threadsafe-statics", "-fno-asynchronous-unwind-tables"]
DRIVER_FLAGS = DEFAULT_DRIVER_FLAGS + TARGET_FLAGS
TARGET_DEFINES = ["-DUNDER_CE=0x600", "-D_WIN32_WCE=0x600"]
# The loader of the target takes only images for its own subsystem (9, Windows CE) and version.
CE_SUBSYSTEM = "-Wl,--subsystem,9:6.0"
# What only a C++ runtime provides: none of it may be needed on the target.
RUNTIME_SYMBOLS = re.compile(r"^_*(cxa_|gxx_personality|Unwind_|ZTI|ZTS|ZTV|Znw|Zna|ZdlPv|ZdaPv|"
                             r"atexit|_main|chkstk|alloca|GLOBAL__sub_I)")


def fail(message):
    print("pe_build: " + message, file=sys.stderr)
    sys.exit(1)


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        fail("%s failed:\n%s%s" % (" ".join(command), result.stdout, result.stderr))
    return result.stdout


def tool(name):
    return TOOL_PREFIX + name


def read_names(path):
    names = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line)
    return names


def def_exports(path):
    names = []
    with open(path) as f:
        for line in f:
            line = line.split(";", 1)[0].strip()
            if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", line) and line != "EXPORTS":
                names.append(line)
    return names


def system_includes(source):
    """Where the target's compiler would find the SDK's and the C runtime's headers."""
    return ["-nostdinc", "-isystem", os.path.join(source, "sdk", "include"),
            "-isystem", os.path.join(source, "tests", "pe", "include")]


def compile_all(source, out, files):
    flags = DRIVER_FLAGS + TARGET_DEFINES + system_includes(source) + ["-I", source]

    def build(path):
        relative = os.path.relpath(path, source)
        obj = os.path.join(out, "obj", relative.replace("/", "_") + ".o")
        os.makedirs(os.path.dirname(obj), exist_ok=True)
        run([tool("g++")] + flags + ["-c", path, "-o", obj])
        return obj

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(build, files))


def check_msvc_dialect(source, files):
    """The same files under the target compiler's dialect and record layout rules (clang as the
    x86 MSVC compiler), so _MSC_VER branches and the records' sizes are checked there too."""
    flags = ["--target=i686-pc-windows-msvc", "-fsyntax-only"] + DRIVER_FLAGS + \
        TARGET_DEFINES + system_includes(source) + ["-I", source]
    flags = [f for f in flags if f not in TARGET_FLAGS]

    def check(path):
        run(["clang++"] + flags + [path])

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        list(pool.map(check, files))


def sources_of(source, folders, skip_prefix=None):
    files = []
    for folder in folders:
        files += sorted(p for p in glob.glob(os.path.join(source, folder, "*.cpp"))
                        if not (skip_prefix and os.path.basename(p).startswith(skip_prefix)))
    return files


def make_import_libraries(source, out):
    paths = []
    for dll, names_file in IMPORT_LISTS.items():
        stem = dll.split(".")[0]
        def_path = os.path.join(out, stem + ".def")
        with open(def_path, "w") as f:
            f.write("LIBRARY %s\nEXPORTS\n" % dll)
            for name in read_names(os.path.join(source, names_file)):
                f.write("    %s\n" % name)
        lib = os.path.join(out, "lib%s.a" % stem)
        run([tool("dlltool"), "-d", def_path, "-l", lib])
        paths.append(lib)
    return paths


def platform_operations(source):
    """The functions platform.h declares, as the host sees it: name -> parameter count. Only
    platform.h's own lines count, not those of the SDK headers it includes."""
    header = os.path.join(source, "platform", "platform.h")
    output = run(["g++", "-std=c++98", "-E", "-x", "c++", "-I",
                  os.path.join(source, "sdk", "include"), header])
    own = []
    inside = False
    for line in output.splitlines():
        marker = re.match(r'# \d+ "([^"]+)"', line)
        if marker:
            inside = os.path.realpath(marker.group(1)) == os.path.realpath(header)
        elif inside:
            own.append(line)
    text = re.sub(r"\s+", " ", "\n".join(own))
    operations = {}
    for declaration in text.split(";"):
        declaration = declaration.strip()
        if declaration.startswith(("typedef", "struct", "enum", "const", "extern", "}", "{")):
            continue
        match = re.fullmatch(r"[A-Za-z_][\w\s\*]*?\b([A-Za-z_]\w*)\s*\((.*)\)", declaration)
        if not match:
            continue
        parameters = match.group(2).strip()
        count = 0 if parameters in ("", "void") else parameters.count(",") + 1
        operations[match.group(1)] = count
    return operations


def target_spelling(source, operations):
    """Each operation's name on the target, after the header's target-only renames."""
    probe = "".join("@%s %s(%s)\n" % (name, name, ",".join(["0"] * count))
                    for name, count in sorted(operations.items()))
    probe = '#include "platform/platform.h"\n' + probe
    text = run([tool("g++"), "-E", "-P", "-x", "c++"] + system_includes(source) +
               ["-I", source] + TARGET_DEFINES + ["-"], input=probe)
    spelling = {}
    for line in text.splitlines():
        match = re.match(r"@(\w+)\s+([A-Za-z_]\w*)\s*\(", line)
        if match:
            spelling[match.group(1)] = match.group(2)
    return spelling


def defined_functions(objects):
    names = set()
    output = run([tool("nm"), "--defined-only", "-C"] + objects)
    for line in output.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] in ("T", "t"):
            names.add(re.sub(r"\(.*", "", parts[2]).lstrip("_"))
    return names


def check_operations(source, platform_objects):
    operations = platform_operations(source)
    if len(operations) < 10:
        fail("could not read the operations of platform/platform.h")
    spelling = target_spelling(source, operations)
    defined = defined_functions(platform_objects)
    missing = sorted("%s%s" % (name, "" if spelling.get(name, name) == name
                               else " (as %s)" % spelling[name])
                     for name in operations if spelling.get(name, name) not in defined)
    if missing:
        fail("operations of platform/platform.h without a target implementation in %s: %s"
             % (" or ".join(PLATFORM_FOLDERS), ", ".join(missing)))
    print("pe_build: %s implement all %d operations of platform.h"
          % (" and ".join(PLATFORM_FOLDERS), len(operations)))


def check_runtime_free(objects, import_names):
    """No object may need the C++ runtime or the compiler's support library: every name an
    object leaves open is the driver's own or in the import lists."""
    defined = set()
    undefined = {}
    for obj in objects:
        for line in run([tool("nm"), obj]).splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0] == "U":
                undefined.setdefault(parts[1], obj)
            elif len(parts) == 3:
                defined.add(parts[2])
                if re.match(r"_*GLOBAL__sub_[ID]_", parts[2]):
                    fail("%s has static constructors or destructors" % os.path.basename(obj))
        sections = run([tool("objdump"), "-h", obj])
        if re.search(r"\s\.(ctors|dtors|init_array|fini_array)\b", sections):
            fail("%s has static constructors or destructors" % os.path.basename(obj))
    for symbol, obj in sorted(undefined.items()):
        if symbol in defined:
            continue
        plain = symbol[1:] if symbol.startswith("_") else symbol
        if plain in import_names:
            continue
        what = "the C++ runtime" if RUNTIME_SYMBOLS.match(symbol) else "a library"
        fail("%s needs %s from %s that neither the driver nor the import lists provide"
             % (os.path.basename(obj), symbol, what))


def check_source_lists(source):
    """Each folder's Platform Builder sources file lists exactly the folder's C++ files."""
    for folder in DRIVER_FOLDERS + [BRINGUP_FOLDER]:
        path = os.path.join(source, folder, "sources")
        if not os.path.exists(path):
            fail("%s/sources is missing" % folder)
        with open(path) as f:
            text = f.read().replace("\\\n", " ")
        match = re.search(r"^SOURCES\s*=(.*)$", text, re.M)
        listed = set(match.group(1).split()) if match else set()
        present = {os.path.basename(p) for p in glob.glob(os.path.join(source, folder, "*.cpp"))}
        if folder == BRINGUP_FOLDER:
            present = {p for p in present if not p.startswith(BRINGUP_HOST_PREFIX)}
        if listed != present:
            fail("%s/sources lists %s but the folder holds %s"
                 % (folder, sorted(listed), sorted(present)))


def build(args):
    source, out = os.path.abspath(args.source), os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    check_source_lists(source)
    libraries = make_import_libraries(source, out)
    import_names = set()
    for names_file in IMPORT_LISTS.values():
        import_names |= set(read_names(os.path.join(source, names_file)))

    driver_objects = compile_all(source, out, sources_of(source, DRIVER_FOLDERS))
    prefixes = tuple(folder.replace("/", "_") + "_" for folder in PLATFORM_FOLDERS)
    platform_objects = [o for o in driver_objects if os.path.basename(o).startswith(prefixes)]
    check_operations(source, platform_objects)
    check_runtime_free(driver_objects, import_names)
    def_file = os.path.join(source, "library", "QLX4470Ce50.def")
    run([tool("g++"), "-shared", "-nostdlib", "-o", os.path.join(out, DLL_NAME)] +
        driver_objects + [def_file, "-Wl,-e,_DllEntry", CE_SUBSYSTEM,
                          "-Wl,--disable-auto-import", "-Wl,--disable-runtime-pseudo-reloc",
                          "-s"] + libraries)

    bringup = sources_of(source, [BRINGUP_FOLDER], skip_prefix=BRINGUP_HOST_PREFIX)
    check_msvc_dialect(source, sources_of(source, DRIVER_FOLDERS) + bringup)
    if bringup:
        exe_objects = compile_all(source, out, bringup)
        check_runtime_free(exe_objects, import_names)
        run([tool("g++"), "-nostdlib", "-o", os.path.join(out, EXE_NAME)] + exe_objects +
            ["-Wl,-e,_WinMain", CE_SUBSYSTEM, "-Wl,--disable-auto-import",
             "-Wl,--disable-runtime-pseudo-reloc", "-s"] + libraries)
    print("pe_build: built %s" % ", ".join(n for n in (DLL_NAME, EXE_NAME)
                                           if os.path.exists(os.path.join(out, n))))


def build_isr(args):
    """The installable interrupt handler: its own folder, its own .def, linked with nothing."""
    source, out = os.path.abspath(args.source), os.path.abspath(args.out)
    folder = os.path.join(source, ISR_FOLDER)
    os.makedirs(os.path.join(out, "obj"), exist_ok=True)
    with open(os.path.join(folder, "sources")) as f:
        text = f.read().replace("\\\n", " ")
    match = re.search(r"^SOURCES\s*=(.*)$", text, re.M)
    listed = set(match.group(1).split()) if match else set()
    files = sorted(glob.glob(os.path.join(folder, "*.c")))
    if listed != {os.path.basename(p) for p in files}:
        fail("%s/sources lists %s but the folder holds %s"
             % (ISR_FOLDER, sorted(listed), sorted(os.path.basename(p) for p in files)))
    include = ["-nostdinc", "-I", source]
    objects = []
    for path in files:
        obj = os.path.join(out, "obj", "isr_" + os.path.basename(path) + ".o")
        run([tool("gcc")] + ISR_FLAGS + include + ["-c", path, "-o", obj])
        run(["clang", "--target=i686-pc-windows-msvc", "-fsyntax-only"] +
            [f for f in ISR_FLAGS if f != "-O2"] + include + [path])
        objects.append(obj)
    run([tool("gcc"), "-shared", "-nostdlib", "-o", os.path.join(out, ISR_NAME)] + objects +
        [os.path.join(folder, "zaniisr44x.def"), "-Wl,-e,_DllEntry", CE_SUBSYSTEM,
         "-Wl,--disable-auto-import", "-Wl,--disable-runtime-pseudo-reloc", "-s",
         "-Wl,-Map," + os.path.join(out, "zaniisr44x.map")])
    print("pe_build: built %s" % ISR_NAME)


def check_isr(source, out):
    path = os.path.join(out, ISR_NAME)
    private, _ = check_image(path, True, (), {})
    # The linker always writes the import directory's terminating entry; no library may precede
    # it, for the kernel links the handler to nothing.
    if imports_of(private) or "DLL Name:" in private:
        fail("%s imports from a library: the kernel links it to nothing" % ISR_NAME)
    wanted = def_exports(os.path.join(source, ISR_FOLDER, "zaniisr44x.def"))
    exported = exports_of(private)
    if sorted(exported) != sorted(wanted):
        fail("%s exports %s; the .def file lists %s" % (ISR_NAME, sorted(exported), sorted(wanted)))
    size = os.path.getsize(path)
    if size > ISR_MAX_BYTES:
        fail("%s is %d bytes, more than %d" % (ISR_NAME, size, ISR_MAX_BYTES))
    print("pe_check: %s: 32-bit x86 PE DLL, %d bytes, %d exports as the .def file lists, "
          "no imports" % (ISR_NAME, size, len(exported)))


def pe_tables(path):
    if not os.path.exists(path):
        fail("%s has not been built" % path)
    header = run([tool("objdump"), "-f", path])
    private = run([tool("objdump"), "-p", path])
    return header, private


def imports_of(private):
    """{dll name (lower case): [imported names]}"""
    imports = {}
    current = None
    for line in private.splitlines():
        match = re.match(r"\s*DLL Name: (\S+)", line)
        if match:
            current = match.group(1).lower()
            imports[current] = []
            continue
        if current is None:
            continue
        match = re.match(r"\s*[0-9a-fA-F]{4,}\s+(\d+)\s+(\S+)\s*$", line)
        if match:
            imports[current].append(match.group(2))
        elif line.strip() == "" or line.startswith("The Export") or line.startswith("There is"):
            if imports[current]:
                current = None
    return imports


def exports_of(private):
    names = []
    in_table = False
    for line in private.splitlines():
        if "[Ordinal/Name Pointer] Table" in line:
            in_table = True
            continue
        if in_table:
            match = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s*$", line)
            if match:
                names.append(match.group(1))
            elif line.strip():
                in_table = False
    return names


def check_image(path, is_dll, allowed, import_lists):
    header, private = pe_tables(path)
    name = os.path.basename(path)
    if "file format pei-i386" not in header:
        fail("%s is not a 32-bit x86 PE image" % name)
    if not re.search(r"^Magic\s+010b", private, re.M):
        fail("%s is not a PE32 image" % name)
    characteristics = private.split("Characteristics", 1)[1].split("Time/Date", 1)[0]
    if "32 bit words" not in characteristics:
        fail("%s is not marked for 32-bit words" % name)
    if is_dll != ("DLL" in characteristics):
        fail("%s is %sa DLL" % (name, "not " if is_dll else ""))
    if not re.search(r"^Subsystem\s+00000009\b", private, re.M) or \
            not re.search(r"^MajorSubsystemVersion\s+6$", private, re.M):
        fail("%s is not marked for the Windows CE 6 subsystem" % name)
    imports = imports_of(private)
    for dll, names in imports.items():
        if dll not in allowed:
            fail("%s imports from %s (only %s allowed)" % (name, dll, ", ".join(allowed)))
        strangers = sorted(set(names) - import_lists[dll])
        if strangers:
            fail("%s imports %s from %s, not in its list" % (name, ", ".join(strangers), dll))
    summary = ", ".join("%d from %s" % (len(n), d) for d, n in sorted(imports.items()))
    return private, summary


def check_guide_paths(source):
    """Every repository path the building guide names in backticks exists (build outputs and
    paths of the OS design aside)."""
    guide = os.path.join(source, "docs", "building-for-ce.md")
    with open(guide) as f:
        tokens = set(re.findall(r"`([^`\s]+)`", f.read()))
    missing = []
    for token in sorted(tokens):
        if "/" not in token or token.startswith("build/") or re.search(r"[<%\\(]", token):
            continue
        if not glob.glob(os.path.join(source, token.rstrip("/"))):
            missing.append(token)
    if missing:
        fail("docs/building-for-ce.md names files that do not exist: " + ", ".join(missing))


def check(args):
    source, out = os.path.abspath(args.source), os.path.abspath(args.out)
    check_guide_paths(source)
    import_lists = {dll: set(read_names(os.path.join(source, names)))
                    for dll, names in IMPORT_LISTS.items()}
    dll_path = os.path.join(out, DLL_NAME)
    private, summary = check_image(dll_path, True, ("coredll.dll", "ceddk.dll"), import_lists)
    wanted = def_exports(os.path.join(source, "library", "QLX4470Ce50.def"))
    exported = exports_of(private)
    if sorted(exported) != sorted(wanted):
        fail("%s exports %s; the .def file lists %s" % (DLL_NAME, sorted(exported), sorted(wanted)))
    decorated = [n for n in exported if n.startswith("_") or "@" in n]
    if decorated:
        fail("%s exports decorated names: %s" % (DLL_NAME, ", ".join(decorated)))
    print("pe_check: %s: 32-bit x86 PE DLL, %d bytes, %d exports as the .def file lists, "
          "imports %s" % (DLL_NAME, os.path.getsize(dll_path), len(exported), summary))

    exe_path = os.path.join(out, EXE_NAME)
    _, summary = check_image(exe_path, False, ("coredll.dll",), import_lists)
    print("pe_check: %s: 32-bit x86 PE executable, %d bytes, imports %s"
          % (EXE_NAME, os.path.getsize(exe_path), summary))
    check_isr(source, out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=("build", "isr", "check"))
    parser.add_argument("--source", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--driver-flags", help="the driver's compiler flags, blank-separated")
    args = parser.parse_args()
    if args.driver_flags:
        global DRIVER_FLAGS
        DRIVER_FLAGS = args.driver_flags.split() + TARGET_FLAGS
    {"build": build, "isr": build_isr, "check": check}[args.action](args)


if __name__ == "__main__":
    main()
