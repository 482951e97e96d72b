#!/usr/bin/env python3
"""Checks the includes of src/ against the layer map: the arrows between the engine's folders
written in src/tunnel/README.md, the order of the folders above it, and no include cycle."""
import pathlib
import re
import sys

# The tree checked: the project's own, or the one given as the only argument.
ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent).resolve()
SRC = ROOT / "src"
MAP = SRC / "tunnel" / "README.md"
# The folders of src/ and what each may include; the engine's own folders come from the map.
TOP = {
    "common": set(),
    "config": {"common"},
    "tunnel": {"common", "config"},
    "cli": {"common", "config", "tunnel"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_arrows():
    """The fenced block of the map: `folder -> folders it may include`."""
    text = MAP.read_text()
    block = re.search(r"```arrows\n(.*?)```", text, re.S)
    if not block:
        sys.exit(f"{MAP}: no ```arrows block")
    arrows = {}
    for number, line in enumerate(block.group(1).splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        folder, sep, allowed = line.partition("->")
        if not sep:
            sys.exit(f"{MAP}: arrows line {number}: no '->': {line}")
        arrows[folder.strip()] = set(allowed.split())
    for folder, allowed in arrows.items():
        unknown = allowed - arrows.keys()
        if unknown:
            sys.exit(f"{MAP}: {folder} -> unknown folder(s) {', '.join(sorted(unknown))}")
    return arrows


def folder_of(path):
    """("tunnel", "relay") for src/tunnel/relay/x.h, ("cli", None) for src/cli/x.h."""
    parts = pathlib.PurePosixPath(path).parts
    return parts[0], (parts[1] if parts[0] == "tunnel" and len(parts) > 2 else None)


def main():
    arrows = read_arrows()
    sources = sorted(p for p in SRC.rglob("*") if p.suffix in (".h", ".cpp"))
    graph = {}
    problems = []
    for path in sources:
        rel = path.relative_to(SRC).as_posix()
        top, sub = folder_of(rel)
        if top not in TOP:
            problems.append(f"src/{rel}: folder {top} is not in the layer map")
            continue
        if top == "tunnel" and sub not in arrows:
            problems.append(f"src/{rel}: engine folder {sub} is not in {MAP.relative_to(ROOT)}")
            continue
        graph[rel] = []
        for target in INCLUDE.findall(path.read_text()):
            if not (SRC / target).exists():
                continue  # a header of the system or a library
            graph[rel].append(target)
            to_top, to_sub = folder_of(target)
            if to_top != top:
                ok = to_top in TOP[top]
            elif top == "tunnel":
                ok = to_sub == sub or to_sub in arrows[sub]
            else:
                ok = True
            if not ok:
                src_name = f"tunnel/{sub}" if sub else top
                dst_name = f"tunnel/{to_sub}" if to_sub else to_top
                problems.append(f"src/{rel}: includes {target}: {src_name} -> {dst_name} is not an allowed arrow")
    problems += cycles(graph)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} layer problem(s); the map is {MAP.relative_to(ROOT)}")
        return 1
    print(f"layers: {len(graph)} files, every include follows the map")
    return 0


def cycles(graph):
    """Include cycles between files, each reported once by the file it was found from."""
    found, state = [], {}

    def visit(node, stack):
        state[node] = "open"
        stack.append(node)
        for target in graph.get(node, []):
            if state.get(target) == "open":
                loop = stack[stack.index(target):] + [target]
                found.append("include cycle: " + " -> ".join(loop))
            elif target not in state:
                visit(target, stack)
        stack.pop()
        state[node] = "done"

    for node in graph:
        if node not in state:
            visit(node, [])
    return found


if __name__ == "__main__":
    sys.exit(main())
