# Sphinx configuration of the morvane documentation: the tour and the
# equations as pages, the API reference from the compiled module's own
# docstrings, and the examples as notebooks executed on every build.
import os
import sys

# A direct build (make quick) may stand in for the installed package.
if os.environ.get("MORVANE_MODULE_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["MORVANE_MODULE_DIR"]))

import morvane  # noqa: E402

project = "morvane"
author = "The morvane developers"
copyright = "the morvane developers"
release = version = morvane.__version__

extensions = ["myst_nb", "sphinx.ext.autodoc", "sphinx.ext.mathjax"]
source_suffix = {".md": "myst-nb"}
exclude_patterns = ["_build", "jupyter_execute", ".jupyter_cache"]
myst_enable_extensions = ["dollarmath", "amsmath"]
myst_heading_anchors = 3
# The tour is read from the README, whose sections start at the third level.
suppress_warnings = ["myst.header"]

# Every notebook runs on every build; a cell that raises fails the build.
nb_execution_mode = "force"
nb_execution_raise_on_error = True
nb_execution_timeout = 600
nb_execution_show_tb = True

autodoc_default_options = {"members": True, "undoc-members": True, "show-inheritance": False}
autodoc_member_order = "bysource"
autodoc_typehints = "signature"

html_theme = "alabaster"
html_title = f"morvane {release}"


# The docstrings are written for help(): plain text, not reStructuredText
# (a bar in |correlation| is no substitution, an indented line no
# definition list). Each is shown as the text it is, a literal block.
def _as_text(app, what, name, obj, options, lines):
    if what == "module" and name == "morvane":
        # The module's docstring is the established one that help(morvane)
        # shows, kept word for word; this page describes the module instead.
        lines.clear()
        return
    if any(line.strip() for line in lines):
        lines[:] = ["::", ""] + ["    " + line for line in lines] + [""]


def setup(app):
    app.connect("autodoc-process-docstring", _as_text)
