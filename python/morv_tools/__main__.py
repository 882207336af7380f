"""python -m morv_tools: the morv-info inspector."""

import sys

from morv_tools.cli import main

if __name__ == "__main__":
    sys.exit(main())
