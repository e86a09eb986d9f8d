"""Sphinx configuration of the velmor_data site (make docs)."""

import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

# The site shows the defaults a fresh interpreter gets: the module constants
# read these when the modules load.
for name in ("BRIMEL_SANDBOX_BUCKET", "SHOW_WARNINGS"):
    os.environ.pop(name, None)

import velmor_data  # noqa: E402

project = "velmor_data"
author = "the velmor_data developers"
copyright = "the velmor_data developers"
release = velmor_data.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "myst_parser",
    "velmor_api",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build"]

nitpicky = True
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

add_module_names = False
autodoc_docstring_signature = False
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autoclass_content = "both"

html_theme = "pydata_sphinx_theme"
html_title = f"velmor_data {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
}
html_show_sourcelink = False
html_static_path = ["_static"]
html_css_files = ["velmor.css"]

# Bloomberg's bql.Service, as the cloud_sets annotations name it: Bloomberg
# documents it, and it is not installed where the site is built.
nitpick_ignore = [("py:class", "bql_Service")]

# Pages without pages of their own under them need no section navigation.
html_sidebars = {name: [] for name in ("index", "install", "quickstart", "development")}
