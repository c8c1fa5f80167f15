#!/usr/bin/env python3
"""Checks that the subsystems under src/ depend on each other one way only.

Usage: check-layers.py [SRC_DIR]   (default: the src/ next to this script)

Fails (exit 1) on:
  - a cycle of includes between folders;
  - an include of a folder that comes later in src/LAYERS (upward);
  - a folder with sources that src/LAYERS does not name;
  - an include of another folder's *_internal.h or *_int.h (private to it);
  - settings_rw() used outside the option code (options, daemon).
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]+)"')
SETTINGS_WRITE = re.compile(r'\bsettings_rw\s*\(')
SETTINGS_WRITERS = {'options', 'daemon'}
SETTINGS_HOME = {'support/settings.h', 'support/settings.cpp'}


def read_layers(src):
    names = []
    with open(os.path.join(src, 'LAYERS')) as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if line:
                names.append(line)
    return names


def strip_comments(text):
    # Enough for finding a call in code: line comments and block comments go.
    text = re.sub(r'/\*.*?\*/', '', text, flags=re.S)
    return re.sub(r'//[^\n]*', '', text)


def scan(src):
    """Yields (folder, file, line number, included folder, included header)."""
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith(('.cpp', '.h', '.cc')):
                continue
            with open(os.path.join(path, name), errors='replace') as f:
                for no, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m:
                        yield folder, f'{folder}/{name}', no, m.group(1), m.group(2)


def find_cycles(edges):
    """Strongly connected components of more than one folder (Tarjan)."""
    index, low, stack, on_stack, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, '..', 'src')
    layers = read_layers(src)
    rank = {name: i for i, name in enumerate(layers)}
    problems = []

    folders_with_sources = set()
    for folder in os.listdir(src):
        path = os.path.join(src, folder)
        if os.path.isdir(path) and any(n.endswith(('.cpp', '.h')) for n in os.listdir(path)):
            folders_with_sources.add(folder)
    for folder in sorted(folders_with_sources - set(rank)):
        problems.append(f'{folder}/: a folder that src/LAYERS does not place')

    edges, where = {}, {}
    for folder, fname, no, inc_folder, header in scan(src):
        if inc_folder not in folders_with_sources and inc_folder not in rank:
            continue  # not one of ours (e.g. a system header in quotes)
        if inc_folder != folder:
            edges.setdefault(folder, set()).add(inc_folder)
            where.setdefault((folder, inc_folder), f'{fname}:{no}')
            if header.endswith(('_internal.h', '_int.h')):
                problems.append(f'{fname}:{no}: includes {inc_folder}/{header}, private to {inc_folder}/')
        if folder in rank and inc_folder in rank and rank[inc_folder] > rank[folder]:
            problems.append(f'{fname}:{no}: includes {inc_folder}/{header}, but {inc_folder} '
                            f'is above {folder} in src/LAYERS')

    for comp in find_cycles(edges):
        path = ' -> '.join(comp + [comp[0]])
        at = ', '.join(where[(a, b)] for a in comp for b in comp if (a, b) in where)
        problems.append(f'cycle between folders {path} (includes at {at})')

    for folder in sorted(folders_with_sources):
        if folder in SETTINGS_WRITERS:
            continue
        path = os.path.join(src, folder)
        for name in sorted(os.listdir(path)):
            if not name.endswith(('.cpp', '.h')) or f'{folder}/{name}' in SETTINGS_HOME:
                continue
            with open(os.path.join(path, name), errors='replace') as f:
                if SETTINGS_WRITE.search(strip_comments(f.read())):
                    problems.append(f'{folder}/{name}: writes the settings (settings_rw); only the option '
                                    'code may, anything else uses a named step of support/settings.h')

    for p in problems:
        print(p)
    if problems:
        print(f'check-layers: {len(problems)} problem(s); the order is in src/LAYERS')
        return 1
    print(f'check-layers: {len(layers)} layers, includes one way')
    return 0


if __name__ == '__main__':
    sys.exit(main())
