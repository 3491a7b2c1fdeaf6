"""The package as `cmake --install` puts it into a prefix (here one inside
the build tree): importable with that prefix alone on the path, the pytest
plugin loaded by its entry point, and the installed image its default."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import IMAGES

BUILD = Path(os.environ["KORVEL_BUILD_DIR"])
PREFIX = BUILD / "python-install-test"
WAIT = 300  # seconds


@pytest.fixture(scope="module")
def installed():
    """The environment of a process that sees only the installed package."""
    shutil.rmtree(PREFIX, ignore_errors=True)
    done = subprocess.run([os.environ["KORVEL_CMAKE"], "--install", str(BUILD), "--prefix", str(PREFIX)],
                          capture_output=True, text=True, timeout=WAIT, check=False)
    assert done.returncode == 0, done.stdout + done.stderr
    environment = dict(os.environ)
    environment["PYTHONPATH"] = str(PREFIX / "lib/python3/dist-packages")
    return environment


def python(environment, *arguments, cwd):
    return subprocess.run([sys.executable, *arguments], capture_output=True, text=True, env=environment, cwd=cwd,
                          timeout=WAIT, check=False)


def test_the_installed_package_answers_a_frame(installed, tmp_path):
    done = python(installed, "-c", f"""
import korvel
b = korvel.Board({IMAGES["korvel_chunk"]!r})
b.send(b'S,7,0A1B,C6\\r\\n')
print(b.expect(rb'A,7,C6'))
print(korvel.__file__)
""", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    match, where = done.stdout.splitlines()
    assert match == "<re.Match object; span=(0, 6), match=b'A,7,C6'>"
    assert Path(where).is_relative_to(PREFIX)


def test_the_installed_plugin_runs_the_examples_on_the_installed_image(installed, tmp_path):
    done = python(installed, "-m", "pytest", "-p", "no:cacheprovider", os.environ["KORVEL_EXAMPLES"], cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    image = PREFIX / "share/korvel/korvel_chunk.elf"
    assert f"korvel: target emu, image {image}" in done.stdout
    assert "4 passed" in done.stdout
