"""python -m morv_tools: the morv-info inspector."""

import sys

from morv_tools.inspector import main

sys.exit(main())
