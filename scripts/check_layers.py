#!/usr/bin/python3
"""Fails when a source file includes a header of a higher layer.

The layers, lowest first: base < protocol < server, streaming, control, transfer, workspace (one rank, they may
include each other) < platform < app (app/ui included). A layer may include its own headers and those of any
lower rank. Usage: check_layers.py SRC_DIR
"""

import pathlib
import re
import sys

RANKS = {
    'base': 0,
    'protocol': 1,
    'server': 2, 'streaming': 2, 'control': 2, 'transfer': 2, 'workspace': 2,
    'platform': 3,
    'app': 4,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/([^"]+)"', re.MULTILINE)


def main(src):
    root = pathlib.Path(src)
    faults = []
    for path in sorted(root.rglob('*')):
        if path.suffix not in ('.h', '.cpp') or not path.is_file():
            continue
        layer = path.relative_to(root).parts[0]
        if layer not in RANKS:
            continue
        for match in INCLUDE.finditer(path.read_text(encoding='utf-8')):
            target = match.group(1)
            header = f'{target}/{match.group(2)}'
            if target in RANKS and RANKS[target] > RANKS[layer]:
                faults.append(f'{path.relative_to(root)}: {layer} includes "{header}" of the higher layer {target}')
    for fault in faults:
        print(fault)
    if faults:
        print(f'{len(faults)} include(s) across the layers the wrong way '
              '(base < protocol < server, streaming, control, transfer, workspace < platform < app)')
        return 1
    print('every include goes down the layers')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
