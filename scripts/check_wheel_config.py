"""Checks the release workflow without running it (it needs containers, macOS
and Windows), in a few seconds:

- .github/workflows/wheels.yml parses and is a valid workflow (against the
  workflow schema that check-jsonschema ships);
- each job of its wheel matrix gets, from `cibuildwheel
  --print-build-identifiers` with that job's platform, architectures and
  skip (the only CIBW_ settings of the workflow), the identifiers of one system, CPython 3.13 before 3.14, and all jobs
  together get exactly EXPECTED;
- for each 3.14 identifier cibuildwheel finds the 3.13 wheel of its system
  compatible (the wheel is cp313-abi3), so that the 3.14 run builds nothing
  and tests that same wheel;
- the release path: publishing only on a version tag, after the source
  distribution and every wheel, through trusted publishing (environment
  "pypi", id-token: write), with no secret named anywhere; every action
  pinned to a version vX.Y.Z, cibuildwheel's the one pyproject.toml pins.

Prints the identifiers of each job.

    python scripts/check_wheel_config.py

Run from the repository's root, with the "wheel-config" dependency group of
pyproject.toml installed.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tomllib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import yaml
from cibuildwheel.util.packaging import find_compatible_wheel

WORKFLOW = Path(".github/workflows/wheels.yml")
PYTHONS = ["cp313", "cp314"]
SYSTEMS = [
    "manylinux_x86_64",
    "manylinux_aarch64",
    "musllinux_x86_64",
    "musllinux_aarch64",
    "macosx_arm64",
    "macosx_x86_64",
    "win_amd64",
]
EXPECTED = {f"{python}-{system}" for python in PYTHONS for system in SYSTEMS}
# A platform tag the wheel of each system could have: the versioned ones are
# the images' glibc and musl, and the macOS deployment target.
VERSIONED_TAG = {"manylinux": "manylinux_2_28", "musllinux": "musllinux_1_2", "macosx": "macosx_11_0"}
PINNED_ACTION = re.compile(r"[\w.-]+/[\w.-]+@v\d+\.\d+\.\d+")

failures: list[str] = []


def check(condition: bool, failure: str) -> None:
    if not condition:
        failures.append(failure)


def identifiers_of(job: dict[str, Any]) -> list[str]:
    """What cibuildwheel would run for one job of the matrix, from this
    tree's pyproject.toml, with only that job's CIBW_ settings."""
    environment = {name: value for name, value in os.environ.items() if not name.startswith("CIBW_")}
    if job.get("skip"):
        environment["CIBW_SKIP"] = job["skip"]
    command = [sys.executable, "-m", "cibuildwheel", "--print-build-identifiers", "--platform", job["platform"]]
    printed = subprocess.run(
        [*command, "--archs", job["archs"]],
        env=environment,
        capture_output=True,
        text=True,
        check=False,
    )
    if printed.returncode != 0:
        sys.exit(f"error: cibuildwheel failed for {job['name']}:\n{printed.stderr}")
    return printed.stdout.split()


def wheel_name(version: str, system: str) -> str:
    kind, _, arch = system.partition("_")
    tag = f"{VERSIONED_TAG[kind]}_{arch}" if kind in VERSIONED_TAG else system
    return f"morv_data_reader-{version}-cp313-abi3-{tag}.whl"


def check_matrix(jobs: list[dict[str, Any]], version: str) -> None:
    seen: set[str] = set()
    with ThreadPoolExecutor() as pool:  # one cibuildwheel process per job, side by side
        printed = list(pool.map(identifiers_of, jobs))
    for job, identifiers in zip(jobs, printed, strict=True):
        print(f"{job['name']:<18} {job['runner']:<17} {' '.join(identifiers)}")
        systems = {identifier.split("-", 1)[1] for identifier in identifiers}
        pythons = [identifier.split("-", 1)[0] for identifier in identifiers]
        check(
            len(systems) == 1 and pythons == PYTHONS,
            f"{job['name']}: expected {' then '.join(PYTHONS)} of one system, got {identifiers}",
        )
        check(not seen & set(identifiers), f"{job['name']}: {sorted(seen & set(identifiers))} run in another job too")
        seen |= set(identifiers)
        for system in systems:
            wheel = Path(wheel_name(version, system))
            for python in PYTHONS[1:]:
                check(
                    find_compatible_wheel([wheel], f"{python}-{system}") == wheel,
                    f"{job['name']}: cibuildwheel would not test {wheel} on {python} but build another wheel",
                )
    check(seen == EXPECTED, f"the matrix runs {sorted(seen)}, expected {sorted(EXPECTED)}")


# The cibuildwheel step's settings, all from the matrix, as identifiers_of uses them.
STEP_ENVIRONMENT = {
    "CIBW_PLATFORM": "${{ matrix.platform }}",
    "CIBW_ARCHS": "${{ matrix.archs }}",
    "CIBW_SKIP": "${{ matrix.skip }}",
}


def check_wheel_step(workflow: dict[Any, Any], text: str) -> None:
    steps = workflow["jobs"]["wheels"]["steps"]
    (step,) = (step for step in steps if str(step.get("uses", "")).startswith("pypa/cibuildwheel@"))
    check(step.get("env") == STEP_ENVIRONMENT, f"the cibuildwheel step's env is not {STEP_ENVIRONMENT}")
    check(text.count("CIBW_") == len(STEP_ENVIRONMENT), "the workflow sets CIBW_ options beyond the matrix's")


def check_release(workflow: dict[Any, Any], text: str, cibuildwheel: str) -> None:
    # YAML 1.1 reads the key "on" as True.
    triggers: dict[str, Any] = workflow["on"] if "on" in workflow else workflow[True]
    check("v*" in triggers.get("push", {}).get("tags", []), "the workflow does not run on a v* tag")
    publish = workflow["jobs"].get("publish", {})
    check("refs/tags/v" in str(publish.get("if", "")), "publish does not wait for a version tag")
    check({"sdist", "wheels"} <= set(publish.get("needs", [])), "publish does not need the sdist and the wheels")
    environment = publish.get("environment")
    check(
        (environment.get("name") if isinstance(environment, dict) else environment) == "pypi",
        "publish is not in the environment pypi",
    )
    check(publish.get("permissions", {}).get("id-token") == "write", "publish lacks id-token: write")
    steps = publish.get("steps", [])
    check(
        any(str(step.get("uses", "")).startswith("pypa/gh-action-pypi-publish@") for step in steps),
        "publish does not use pypa/gh-action-pypi-publish",
    )
    for step in steps:
        check(
            not {"password", "user", "api-token"} & set(step.get("with", {})),
            f"a publish step passes credentials: {step}",
        )
    check("secrets." not in text, "the workflow names a secret; trusted publishing needs none")
    uses = [step["uses"] for job in workflow["jobs"].values() for step in job.get("steps", []) if "uses" in step]
    for action in uses:
        check(PINNED_ACTION.fullmatch(action) is not None, f"{action} is not pinned to a version vX.Y.Z")
    check(f"pypa/cibuildwheel@v{cibuildwheel}" in uses, f"the workflow does not use pypa/cibuildwheel@v{cibuildwheel}")


def main() -> None:
    project = tomllib.loads(Path("pyproject.toml").read_text())
    version = project["project"]["version"]
    check(
        project["tool"]["scikit-build"]["wheel"]["py-api"] == "cp313",
        "the wheel is not cp313-abi3, which the 3.14 runs need to test it",
    )
    (cibuildwheel,) = (
        requirement.split("==")[1]
        for requirement in project["dependency-groups"]["wheel-config"]
        if requirement.startswith("cibuildwheel==")
    )

    schema = subprocess.run(
        [sys.executable, "-m", "check_jsonschema", "--builtin-schema", "vendor.github-workflows", str(WORKFLOW)],
        capture_output=True,
        text=True,
        check=False,
    )
    if schema.returncode != 0:
        sys.exit(f"error: {WORKFLOW} is not a valid workflow:\n{schema.stdout}{schema.stderr}")
    text = WORKFLOW.read_text()
    workflow = yaml.safe_load(text)

    print(f"cibuildwheel {cibuildwheel}, {WORKFLOW}: valid workflow; identifiers per job:")
    check_matrix(workflow["jobs"]["wheels"]["strategy"]["matrix"]["include"], version)
    check_wheel_step(workflow, text)
    check_release(workflow, text, cibuildwheel)
    if failures:
        sys.exit("\n".join(f"error: {failure}" for failure in failures))
    tested = ", ".join(PYTHONS)
    print(f"{len(EXPECTED)} identifiers as expected: {len(SYSTEMS)} cp313-abi3 wheels, each tested on {tested}")


if __name__ == "__main__":
    main()
