"""The former name of ombrix.io._pyformat (the pieces shared by the formats written in Python).
Importing it gives that module itself, so that modules which still import from here keep
working until they import from ombrix.io._pyformat."""

import sys

from . import _pyformat

sys.modules[__name__] = _pyformat
