"""Every fenced Python block of README.md and docs/*.md runs, page by page and
in order, as a reader pasting them into one interpreter would. A block whose
fence reads ```python gpu needs an NVIDIA GPU (OptiX) and is only compiled
here; ```python no-run marks the rare block that cannot run by its nature
(it is compiled too)."""
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
FENCE = re.compile(r"^```python([^\n]*)\n(.*?)^```\s*$", re.S | re.M)
NOT_RUN = {"gpu", "no-run"}


def blocks(page):
    """(first line, tags, code) of each Python block of a page."""
    text = page.read_text()
    for m in FENCE.finditer(text):
        yield text.count("\n", 0, m.start()) + 2, set(m.group(1).split()), m.group(2)


RUNNER = r"""
import sys, traceback
namespace = {"__name__": "__main__"}
for line, run, code in BLOCKS:
    compiled = compile(code, f"{PAGE}:{line}", "exec")
    if not run:
        continue
    try:
        exec(compiled, namespace)
    except BaseException:
        traceback.print_exc()
        print(f"the block at {PAGE}:{line} failed", file=sys.stderr)
        sys.exit(1)
"""


@pytest.mark.timeout(900, method="thread")
@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_page_blocks_run_in_order(page):
    found = list(blocks(page))
    for _, tags, _ in found:
        assert tags <= NOT_RUN, f"unknown fence tags {tags - NOT_RUN} in {page.name}"
    program = f"PAGE = {page.relative_to(ROOT).as_posix()!r}\nBLOCKS = {[(l, not (t & NOT_RUN), c) for l, t, c in found]!r}\n" + RUNNER
    done = subprocess.run([sys.executable, "-c", program], cwd=ROOT / "examples", capture_output=True, text=True,
                          timeout=900)
    if done.returncode != 0:
        pytest.fail(done.stderr[-4000:], pytrace=False)
