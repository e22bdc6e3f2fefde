#!/usr/bin/env python3
"""A first run of the test command (no timings yet, as on CI) starts its tests
in the order of their COST, highest first. The chat browser pass takes the
longest: no other test may have as high a COST, whatever set its properties
last (cmake/KivoTestLoad.cmake gives every whole-machine test one).

  python3 scripts/tests/first_run_order_check.py <build dir> <test that starts first> [ctest]
"""
import json
import subprocess
import sys


def main():
    build, first = sys.argv[1], sys.argv[2]
    ctest = sys.argv[3] if len(sys.argv) > 3 else 'ctest'
    listing = subprocess.run([ctest, '--test-dir', build, '--show-only=json-v1'], check=True,
                             capture_output=True, text=True).stdout
    costs = {}
    for test in json.loads(listing)['tests']:
        props = {p['name']: p['value'] for p in test.get('properties', [])}
        costs[test['name']] = float(props.get('COST', 0))
    if first not in costs:
        print(f'FAIL: no test {first}')
        return 1
    rivals = sorted((c, n) for n, c in costs.items() if n != first and c >= costs[first])
    if rivals:
        print(f'FAIL: {first} has COST {costs[first]:g}; as high or higher: {rivals[-5:]}')
        return 1
    top = sorted(((c, n) for n, c in costs.items() if n != first), reverse=True)[:3]
    print(f'ok: {first} (COST {costs[first]:g}) starts first among {len(costs)} tests; next {top}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
