"""The documentation site: MyST pages, the gallery (examples/gallery, run at
every build) and the API reference (sphinx-autoapi, from the stub of
morv_data_reader and the sources of morv_tools). `make docs` builds it with
warnings as errors into build/docs/html; nothing is fetched from the network.
"""

from __future__ import annotations

import importlib
import pathlib
import shutil
import sys
from typing import Any

import astroid
from autoapi import _astroid_utils, _parser

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import morv_data_reader  # noqa: E402  (the module the site documents, as installed)

import morv_tools  # noqa: E402

project = "morv_data_reader"
author = "the morv_data_reader developers"
copyright = "the morv_data_reader developers"  # noqa: A001  (Sphinx's name)
release = morv_tools.__version__
version = release

extensions = ["myst_parser", "sphinx_gallery.gen_gallery", "autoapi.extension"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build"]
root_doc = "index"
# Links to a heading of another page: [text](page.md#heading-text).
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence", "deflist"]

html_theme = "pydata_sphinx_theme"
html_title = "morv_data_reader"
html_static_path: list[str] = []
html_show_sourcelink = False
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "header_links_before_dropdown": 6,
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
    "secondary_sidebar_items": ["page-toc"],
}
html_sidebars = {"index": [], "getting-started": [], "changelog": []}

# The gallery: every examples/gallery/plot_*.py runs at each build, in a
# folder of its own under the system's temporary folder, and a failure fails
# the build.
sphinx_gallery_conf = {
    "examples_dirs": [str(ROOT / "examples" / "gallery")],
    "gallery_dirs": ["gallery"],
    "filename_pattern": r"/plot_",
    "abort_on_example_error": True,
    "download_all_examples": False,
    "remove_config_comments": True,
    "show_memory": False,
    "image_scrapers": ("matplotlib",),
    "matplotlib_animations": False,
    "reset_modules_order": "both",
    # The pages of execution times load their tables' scripts from the web.
    "write_computation_times": False,
}

# The API reference. morv_data_reader is an extension module, whose own
# docstrings are the class's one line and the methods' signatures: its texts
# are those of the stub installed with it, morv_data_reader.pyi, read here
# from a folder that holds it alone. morv_tools is read from its sources.
STUBS = ROOT / "build" / "docs" / "stubs"
STUBS.mkdir(parents=True, exist_ok=True)
shutil.copyfile(ROOT / "morv_data_reader.pyi", STUBS / "morv_data_reader.pyi")
autoapi_dirs = [str(STUBS), str(ROOT / "python")]
autoapi_root = "api"
autoapi_keep_files = False
autoapi_add_toctree_entry = False
autoapi_member_order = "groupwise"
autoapi_options = ["members", "show-inheritance", "show-module-summary", "imported-members"]
autoapi_python_class_content = "both"
suppress_warnings = ["autoapi.python_import_resolution"]


def _parse_if(parser: Any, node: Any) -> list[dict[str, Any]]:
    """autoapi's reading of an `if` at the top of a module, which takes the
    first statement that documents anything, with one addition: the imports
    of the package's own modules under `if TYPE_CHECKING:`, which is how
    morv_tools names write_sample_map (imported on first use, as it needs
    NumPy)."""
    test = node.test
    if isinstance(test, astroid.nodes.Name) and test.name == "TYPE_CHECKING" and len(parser._full_name_stack) == 1:
        top = parser._full_name_stack[0].split(".", 1)[0]
        return [
            data
            for child in node.body
            if _astroid_utils.is_local_import_from(child, top)
            for data in parser._parse_local_import_from(child)
        ]
    for child in node.get_children():
        if data := parser.parse(child):
            return list(data)
    return []


_parser.Parser.parse_if = _parse_if

# What the reference documents of each module: its __all__ where it has one;
# of the two public modules without it, the entry point of the command line
# and the table it prints, and the engine xarray loads by its name "morv".
PUBLIC: dict[str, set[str]] = {
    "morv_data_reader": set(morv_data_reader.__all__),
    "morv_tools": set(morv_tools.__all__),
    "morv_tools.cli": {"main", "summary", "as_json"},
    "morv_tools.xarray_backend": {"MorvBackendEntrypoint"},
}


def _skip_member(app: object, what: str, name: str, obj: Any, skip: bool, options: object) -> bool | None:
    """Skips every module but those of PUBLIC, and in them every name they do
    not make public; members of a documented class follow autoapi's rules."""
    if what == "package" or what == "module":
        return name not in PUBLIC
    module, _, member = name.rpartition(".")
    if module in PUBLIC:
        return member not in PUBLIC[module]
    return skip


def _check_reference(app: Any, exception: Exception | None) -> None:
    """Fails the build when a public name has no entry in the reference."""
    if exception is not None:
        return
    objects = app.env.get_domain("py").objects
    for module, names in PUBLIC.items():
        importlib.import_module(module)
        missing = sorted(name for name in names if f"{module}.{name}" not in objects)
        if missing:
            raise RuntimeError(f"the API reference lacks {', '.join(missing)} of {module}")


def setup(app: Any) -> None:
    app.connect("autoapi-skip-member", _skip_member)
    app.connect("build-finished", _check_reference)
