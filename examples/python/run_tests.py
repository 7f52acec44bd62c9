"""Runs each test module in a process of its own, four at a time (each is an account of its own
in the sandbox), prints their reports in order, and exits with 1 when any failed."""

import argparse
import concurrent.futures
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
parser = argparse.ArgumentParser()
parser.add_argument("--workers", type=int, default=4)
parser.add_argument("modules", nargs="*", default=sorted(p.stem for p in here.glob("test_*.py")))
args = parser.parse_args()


def run(module):
    return module, subprocess.run([sys.executable, "-m", "unittest", "-v", module], cwd=here,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


with concurrent.futures.ThreadPoolExecutor(args.workers) as pool:
    results = list(pool.map(run, args.modules))
failed = [module for module, done in results if done.returncode != 0]
for module, done in results:
    print(f"== {module}\n{done.stdout}", end="")
print(f"{len(results) - len(failed)} of {len(results)} test modules passed" + (f"; failed: {' '.join(failed)}" if failed else ""))
sys.exit(1 if failed else 0)
